/* The same in C++, where a PFN_ND_ type that differs from its export does
 * not compile at all. */
#include "RevOro.h"

const PFN_ND_Init revoro_check_init = ND_Init;
const PFN_ND_Uninit revoro_check_uninit = ND_Uninit;
const PFN_ND_Open revoro_check_open = ND_Open;
const PFN_ND_Close revoro_check_close = ND_Close;
const PFN_ND_Write revoro_check_write = ND_Write;
const PFN_ND_Read revoro_check_read = ND_Read;
const PFN_ND_Read_ReceiveHeader revoro_check_receive_header = ND_Read_ReceiveHeader;
const PFN_ND_Read_ReceiveDataBlock revoro_check_receive_data_block = ND_Read_ReceiveDataBlock;
const PFN_ND_ErrorString revoro_check_error_string = ND_ErrorString;
const PFN_ND_GetHostName revoro_check_get_host_name = ND_GetHostName;

#if REVORO_VERSION != REVORO_VERSION_MAJOR * 10000 + REVORO_VERSION_MINOR * 100 + REVORO_VERSION_PATCH
#error "REVORO_VERSION does not follow its parts"
#endif

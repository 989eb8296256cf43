/* A host with its own DWORD, HRESULT, S_OK and E_FAIL, as compatibility
 * headers on Linux have them, opts out of the header's. */
typedef unsigned int DWORD;
typedef int HRESULT;
#define S_OK ((HRESULT)0L)
#define E_FAIL ((HRESULT)0x80004005L)
#define REVORO_HOST_TYPES
#include "RevOro.h"

HRESULT revoro_check_open_result(REVOROSTRUCT* h, DWORD* status) {
    return ND_Open(h, "127.0.0.1:1", status) == S_OK ? S_OK : E_FAIL;
}

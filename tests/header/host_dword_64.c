/* A host whose DWORD is 64 bits wide (unsigned long on 64-bit Linux) would
 * see a different record and different counts: the header refuses it. */
typedef unsigned long long DWORD;
typedef int HRESULT;
#define REVORO_HOST_TYPES
#include "RevOro.h"

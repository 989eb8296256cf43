// Result codes of the exports and the table of device error names.
#pragma once

#include "RevOro.h"

namespace revoro {

// Status that ND_Open reports through dwError when the connection was not
// made in time; 0 there means "no time-out".
constexpr DWORD QVRSIF_ERROR_CONNECTTIMEOUT = 90001;

struct ERRORSTRING {
    int nCode;  // -1 closes the table
    const char* pszName;
};

// 55 named rows in the device's own order (not sorted), then the closing row.
extern const ERRORSTRING error_string[56];

}  // namespace revoro

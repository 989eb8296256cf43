// The library's one interface for the project's own tools (revoro-scan and
// the programs beside it), which link the library statically: what a tool
// needs of the library's insides for one run, and nothing a driver sees.
// None of it is exported from the DLL, and none of it touches the platform
// table that the tests swap entries of.
#pragma once

#include <cstdint>

#include "RevOro.h"
#include "log/cause.h"

struct ssl_st;

namespace revoro::tool {

// Traces this process, with the detail, into `path` ("" for the library's
// own file name in the current directory). Call before the first ND_Init,
// which reads the switches.
void TraceThisRun(const char* path);
// Lays a value over the library's registry key for this process alone;
// the library reads it at the next ND_Init. Nothing is written anywhere.
void SetNumber(const char* name, std::uint32_t value);
void SetText(const char* name, const char* text);
// TlsPins for this run, in place of the registry's.
void SetPins(const char* pins);

// Why the handle's last call failed, or why its last data call brought
// nothing; kind kNone when that call went well.
Cause LastCause(const REVOROSTRUCT* handle);

// Called with every TLS connection object ND_Open makes, before its
// handshake, so that a tool can watch it (SSL_set_info_callback). Null
// stops it. Before the first ND_Open.
void WatchTls(void (*watch)(ssl_st* ssl));

}  // namespace revoro::tool

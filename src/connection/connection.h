// The record's lifetime, the module-wide mutex, and the TLS transport over
// the platform's sockets.
#pragma once

#include "RevOro.h"
#include "connection/handle_state.h"
#include "platform/platform.h"

struct bio_st;

namespace revoro {

// Handle of the named mutex "REVOroMutex", or null when it could not be made.
extern platform::HANDLE m_mtx;

// What the library's entry routine does on every platform: nothing, TRUE.
int DllMain(void* hModule, DWORD ul_reason_for_call, void* lpReserved);

namespace CUtility {
// A zero-filled block for a record, the mutex only ever tried (with a wait
// of 0 ms) and given back.
void* LockMemAlloc(DWORD length, platform::HANDLE hMutex);
void ReleaseMemAlloc(platform::HANDLE hMutex, void* hMem);
}  // namespace CUtility

constexpr DWORD kDefaultTimeout = 15000;
constexpr int kDefaultVersion = 2;

// A BIO that moves TLS records through the platform table's send and recv,
// so no send raises SIGPIPE, faults can be injected under TLS too, and a
// would-block leaves WSAEWOULDBLOCK as the thread's socket error.
bio_st* NewSocketBio(platform::SOCKET s);

// Frees the record's TLS objects, whichever exist, and sets them to null;
// with notifyDevice the device is sent the close notification first. The
// one teardown of ND_Close and of every failed TLS set-up.
void FreeTls(REVOROSTRUCT* record, bool notifyDevice);

}  // namespace revoro

// The handle record: ND_Init and ND_Uninit, the guarded allocation behind
// them, and the module's start-up.
#include <cstddef>  // offsetof
#include <cstring>

#include "connection/connection.h"
#include "connection/handle_state.h"
#include "connection/tls_keylog.h"
#include "connection/tls_trust.h"
#include "log/logwriter.h"

#if defined(_WIN32) && !defined(__cplusplus_cli)
#include <windows.h>
#endif

static_assert(sizeof(DWORD) == 4 && sizeof(HRESULT) == 4, "DWORD and HRESULT are 32-bit");
static_assert(sizeof(REVOROSOCKADDR) == 16, "the address is a 16-byte sockaddr_in");
#if !defined(_WIN64) && (defined(_WIN32) || defined(__i386__))
// The layout existing 32-bit drivers are built against.
static_assert(sizeof(REVOROSTRUCT) == 456, "record size");
static_assert(offsetof(REVOROSTRUCT, nUseSSL) == 0, "nUseSSL");
static_assert(offsetof(REVOROSTRUCT, bEndOfImage) == 4, "bEndOfImage");
static_assert(offsetof(REVOROSTRUCT, dwEndInfo) == 8, "dwEndInfo");
static_assert(offsetof(REVOROSTRUCT, pSSL) == 12, "pSSL");
static_assert(offsetof(REVOROSTRUCT, pCTX) == 16, "pCTX");
static_assert(offsetof(REVOROSTRUCT, dwReserved) == 20, "dwReserved");
static_assert(offsetof(REVOROSTRUCT, dwTimeout) == 24, "dwTimeout");
static_assert(offsetof(REVOROSTRUCT, nPortNo) == 28, "nPortNo");
static_assert(offsetof(REVOROSTRUCT, wsaData) == 32, "wsaData");
static_assert(offsetof(REVOROSTRUCT, sockAddr) == 432, "sockAddr");
static_assert(offsetof(REVOROSTRUCT, sock) == 448, "sock");
static_assert(offsetof(REVOROSTRUCT, nVersion) == 452, "nVersion");
#endif
#if defined(_WIN64)
// The layout 64-bit drivers are built against: 8-byte pointers and socket,
// a 408-byte WSADATA.
static_assert(sizeof(REVOROSTRUCT) == 488, "record size");
static_assert(offsetof(REVOROSTRUCT, pSSL) == 16, "pSSL");
static_assert(offsetof(REVOROSTRUCT, pCTX) == 24, "pCTX");
static_assert(offsetof(REVOROSTRUCT, dwReserved) == 32, "dwReserved");
static_assert(offsetof(REVOROSTRUCT, dwTimeout) == 36, "dwTimeout");
static_assert(offsetof(REVOROSTRUCT, nPortNo) == 40, "nPortNo");
static_assert(offsetof(REVOROSTRUCT, wsaData) == 44, "wsaData");
static_assert(offsetof(REVOROSTRUCT, sockAddr) == 452, "sockAddr");
static_assert(offsetof(REVOROSTRUCT, sock) == 472, "sock");
static_assert(offsetof(REVOROSTRUCT, nVersion) == 480, "nVersion");
#endif

namespace revoro {

// Created after m_Log, which is constant-initialised and so ready first.
platform::HANDLE m_mtx = platform::table().CreateMutexA(nullptr, 0, "REVOroMutex");

void* CUtility::LockMemAlloc(DWORD length, platform::HANDLE hMutex) {
    const platform::Table& os = platform::table();
    // Only ever tried: the allocation goes on whether or not it was had.
    if (hMutex != nullptr) os.WaitForSingleObject(hMutex, 0);
    void* block = os.GlobalAlloc(0, length);
    if (block != nullptr) std::memset(block, 0, length);
    if (hMutex != nullptr) os.ReleaseMutex(hMutex);
    return block;
}

void CUtility::ReleaseMemAlloc(platform::HANDLE hMutex, void* hMem) {
    const platform::Table& os = platform::table();
    if (hMutex != nullptr) os.WaitForSingleObject(hMutex, 0);
    if (hMem != nullptr) {
        try {
            os.GlobalFree(hMem);
        } catch (...) {
        }
    }
    if (hMutex != nullptr) os.ReleaseMutex(hMutex);
}

}  // namespace revoro

namespace CUtility = revoro::CUtility;

extern "C" REVORO_API REVOROSTRUCT* REVORO_CALL ND_Init(void) {
    revoro::ExportCall call("ND_Init()", revoro::ExportCall::kAlways);  // the switch is read below
    // The library's own state of the handle lives behind the shared layout.
    auto* record = static_cast<REVOROSTRUCT*>(
        CUtility::LockMemAlloc(static_cast<DWORD>(revoro::HandleBlockSize()), revoro::m_mtx));
    if (record == nullptr) return call.NewHandle(record, revoro::HandleNumber);
    std::memset(record, 0, sizeof *record);
    record->nUseSSL = 0;
    record->bEndOfImage = 0;
    record->dwEndInfo = 0;
    record->sock = revoro::platform::INVALID_SOCKET;
    record->nVersion = revoro::kDefaultVersion;
    record->dwTimeout = revoro::kDefaultTimeout;
    revoro::NoteNewHandle(record);
    revoro::m_Log.Create(revoro::kLogFileName, "a", "RevOro");
    revoro::m_Log.AddHandle();
    revoro::ReadTlsSettings();
    revoro::ReadTlsKeyLogSetting();
    return call.NewHandle(record, revoro::HandleNumber);
}

extern "C" REVORO_API void REVORO_CALL ND_Uninit(REVOROSTRUCT* pStruct) {
    revoro::ExportCall call("ND_Uninit()", pStruct, revoro::HandleNumber);
    // A share left by an unclosed record stays taken; its state goes with
    // the block, so a later ND_Init that gets the same address inherits none.
    CUtility::ReleaseMemAlloc(revoro::m_mtx, pStruct);
    call.Done();
    if (pStruct != nullptr) revoro::m_Log.RemoveHandle();
}

namespace revoro {
// The entry routine touches nothing: sockets, TLS and the log are set up
// by the exports themselves.
int DllMain(void* /*hModule*/, DWORD /*ul_reason_for_call*/, void* /*lpReserved*/) { return 1; }
}  // namespace revoro

#if defined(_WIN32)
extern "C" BOOL WINAPI DllMain(HINSTANCE hModule, DWORD reason, LPVOID reserved) {
    return revoro::DllMain(hModule, reason, reserved);
}
#endif

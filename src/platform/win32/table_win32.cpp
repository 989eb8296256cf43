// The platform table on Windows: memory, the named mutex, time, the
// registry and the trace file straight through to Win32 and the C run-time,
// the sockets from sockets_win32.cpp, and the three OpenSSL entries.
#include <openssl/ssl.h>

#include <cstdlib>

#include "platform/win32/win32.h"

namespace revoro::platform {

// The predefined key's own value, sign-extended on 64-bit as Windows has it,
// so that it goes to RegOpenKeyExA unchanged.
const HKEY HKEY_LOCAL_MACHINE =
    reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<std::int32_t>(0x80000002u)));
// Text mode turns "\n" into CRLF on the way to the file.
const char* const kTraceLineEnd = "\n";
// An open file cannot be deleted or renamed unless opened with
// FILE_SHARE_DELETE, and the name's identity costs an open of its own: the
// log is opened and closed around each line, so the user may always move it.
const bool kTraceFileStaysOpen = false;
// Winsock leaves a connection whose blocking receive timed out in an
// indeterminate state, fit only to be closed: the split pair's data call
// ends at its deadline and the handle goes on, so transfers keep the
// non-blocking socket and wait in select.
const bool kTimedBlockingCalls = false;

namespace {

void* GlobalAllocWin32(unsigned flags, std::size_t bytes) { return ::GlobalAlloc(flags, bytes); }
void* GlobalFreeWin32(void* block) { return ::GlobalFree(block); }

// The named mutex lives as long as the module and is closed when it
// unloads: a host that loads the DLL for every session would otherwise keep
// one handle per load. Nothing in the library closes it before that.
class ModuleMutexes {
public:
    void Keep(::HANDLE handle) {
        for (::HANDLE& slot : handles_) {
            ::HANDLE empty = nullptr;
            if (__atomic_compare_exchange_n(&slot, &empty, handle, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return;
        }
    }
    ~ModuleMutexes() {
        for (::HANDLE& slot : handles_) {
            if (::HANDLE handle = __atomic_exchange_n(&slot, nullptr, __ATOMIC_ACQ_REL)) ::CloseHandle(handle);
        }
    }

private:
    ::HANDLE handles_[4] = {};
};
// Constructed before, and so destroyed after, every other static of the
// module that might still take the mutex.
__attribute__((init_priority(101))) ModuleMutexes g_moduleMutexes;

HANDLE CreateMutexWin32(void* security, int initialOwner, const char* name) {
    ::HANDLE handle = ::CreateMutexA(static_cast<SECURITY_ATTRIBUTES*>(security), initialOwner, name);
    if (handle != nullptr) g_moduleMutexes.Keep(handle);
    return handle;
}
std::uint32_t WaitForSingleObjectWin32(HANDLE handle, std::uint32_t milliseconds) {
    return ::WaitForSingleObject(handle, milliseconds);
}
int ReleaseMutexWin32(HANDLE handle) { return ::ReleaseMutex(handle); }

void GetLocalTimeWin32(SYSTEMTIME* out) {
    ::SYSTEMTIME now{};
    ::GetLocalTime(&now);
    out->wYear = now.wYear;
    out->wMonth = now.wMonth;
    out->wDayOfWeek = now.wDayOfWeek;
    out->wDay = now.wDay;
    out->wHour = now.wHour;
    out->wMinute = now.wMinute;
    out->wSecond = now.wSecond;
    out->wMilliseconds = now.wMilliseconds;
}
std::uint32_t GetTickCountWin32() { return ::GetTickCount(); }
void SleepWin32(std::uint32_t milliseconds) { ::Sleep(milliseconds); }
std::uint32_t GetCurrentProcessIdWin32() { return ::GetCurrentProcessId(); }
std::uint32_t GetCurrentThreadIdWin32() { return ::GetCurrentThreadId(); }

long RegOpenKeyWin32(HKEY root, const char* subKey, std::uint32_t options, std::uint32_t access, HKEY* out) {
    ::HKEY opened = nullptr;
    const LONG rc = ::RegOpenKeyExA(static_cast<::HKEY>(root), subKey, options, access, &opened);
    if (out != nullptr) *out = opened;
    return rc;
}
long RegQueryValueWin32(HKEY key, const char* name, std::uint32_t* /*reserved*/, std::uint32_t* type,
                        std::uint8_t* data, std::uint32_t* dataSize) {
    // DWORD is unsigned long here, a different type of the same width.
    DWORD valueType = 0;
    DWORD size = dataSize != nullptr ? *dataSize : 0;
    const LONG rc = ::RegQueryValueExA(static_cast<::HKEY>(key), name, nullptr, type != nullptr ? &valueType : nullptr,
                                       data, dataSize != nullptr ? &size : nullptr);
    if (type != nullptr) *type = valueType;
    if (dataSize != nullptr) *dataSize = size;
    return rc;
}
long RegCloseKeyWin32(HKEY key) { return ::RegCloseKey(static_cast<::HKEY>(key)); }
// The registry's own codes say it all; its ACLs decide who may write a key.
const char* RegFailureTextWin32(long) { return ""; }

int fputsWin32(const char* text, std::FILE* file) { return std::fputs(text, file); }
int fcloseWin32(std::FILE* file) { return std::fclose(file); }
// Never asked, as the log is not kept open; a stream without identity.
int IdentifyFileWin32(std::FILE*, FileIdentity*) { return 0; }
int NameIsFileWin32(const char*, const FileIdentity*) { return 0; }

int WSACleanupWin32() { return ::WSACleanup(); }
int WSAGetLastErrorWin32() { return ::WSAGetLastError(); }
void WSASetLastErrorWin32(int error) { ::WSASetLastError(error); }

}  // namespace

extern const Table kDefaultTable;
const Table kDefaultTable = {
    GlobalAllocWin32,
    GlobalFreeWin32,
    std::malloc,
    std::free,
    CreateMutexWin32,
    WaitForSingleObjectWin32,
    ReleaseMutexWin32,
    GetLocalTimeWin32,
    GetTickCountWin32,
    SleepWin32,
    GetCurrentProcessIdWin32,
    GetCurrentThreadIdWin32,
    RegOpenKeyWin32,
    RegQueryValueWin32,
    RegCloseKeyWin32,
    RegFailureTextWin32,
    win32::fopen,
    fputsWin32,
    fcloseWin32,
    IdentifyFileWin32,
    NameIsFileWin32,
    win32::ReadTrustFile,
    win32::OpenSecretsFile,
    win32::WSAStartup,
    WSACleanupWin32,
    WSAGetLastErrorWin32,
    WSASetLastErrorWin32,
    win32::socket,
    win32::ioctlsocket,
    win32::connect,
    win32::select,
    win32::SocketError,
    win32::setsockopt,
    win32::SetSocketTimeout,
    win32::send,
    win32::recv,
    win32::shutdown,
    win32::closesocket,
    win32::inet_addr,
    win32::gethostbyname,
    win32::htons,
    win32::getnameinfo,
    ::SSL_CTX_new,
    ::SSL_CTX_set_cipher_list,
    ::SSL_new,
};

}  // namespace revoro::platform

// The POSIX stand-in put together into the platform table.
#include <arpa/inet.h>
#include <openssl/ssl.h>

#include <cstdlib>

#include "platform/posix/posix.h"

namespace revoro::platform {

const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));
const char* const kTraceLineEnd = "\r\n";
// One stat of the name per line tells whether it is still the same file.
const bool kTraceFileStaysOpen = true;
// A blocking receive sleeps in the call that takes the bytes: no poll
// before it. A timed-out receive leaves the socket as it was.
const bool kTimedBlockingCalls = true;

namespace {

// malloc(0) may return null, which would look like exhausted memory, so a request for 0 bytes asks
// for 1.
void* GlobalAllocPosix(unsigned /*flags*/, std::size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
void* GlobalFreePosix(void* block) {
    std::free(block);
    return nullptr;
}
// Reads the calling thread's own slot, not errno.
int WSAGetLastErrorPosix() { return posix::LastError(); }
void WSASetLastErrorPosix(int error) { posix::SetLastError(error); }
int fputsPosix(const char* text, std::FILE* file) { return std::fputs(text, file); }
int fclosePosix(std::FILE* file) { return std::fclose(file); }

}  // namespace

extern const Table kDefaultTable;
const Table kDefaultTable = {
    GlobalAllocPosix,
    GlobalFreePosix,
    std::malloc,
    std::free,
    posix::CreateMutexA,
    posix::WaitForSingleObject,
    posix::ReleaseMutex,
    posix::GetLocalTime,
    posix::GetTickCount,
    posix::Sleep,
    posix::GetCurrentProcessId,
    posix::GetCurrentThreadId,
    posix::RegOpenKeyExA,
    posix::RegQueryValueExA,
    posix::RegCloseKey,
    posix::RegFailureText,
    posix::fopen,
    fputsPosix,
    fclosePosix,
    posix::IdentifyFile,
    posix::NameIsFile,
    posix::ReadTrustFile,
    posix::OpenSecretsFile,
    posix::WSAStartup,
    posix::WSACleanup,
    WSAGetLastErrorPosix,
    WSASetLastErrorPosix,
    posix::socket,
    posix::ioctlsocket,
    posix::connect,
    posix::select,
    posix::SocketError,
    posix::setsockopt,
    posix::SetSocketTimeout,
    posix::send,
    posix::recv,
    posix::shutdown,
    posix::closesocket,
    posix::inet_addr,
    posix::gethostbyname,
    posix::htons,
    posix::getnameinfo,
    ::SSL_CTX_new,
    ::SSL_CTX_set_cipher_list,
    ::SSL_new,
};

}  // namespace revoro::platform

// The one seam between the library and the operating system.
//
// Every call the library makes of the platform goes through the table that
// table() returns. win32/ fills it straight through to Winsock and Win32;
// posix/ fills it with our stand-in, which speaks Winsock error numbers.
// A test may overwrite one entry to inject a fault (a failing socket(), an
// allocator that returns null, a tick counter about to wrap) and put the
// default back afterwards; ScopedOverride does both.
//
// The entries keep the names and the semantics of the Windows calls, so the
// library code reads like the platform it was written for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "RevOro.h"

struct ssl_ctx_st;
struct ssl_st;
struct ssl_method_st;

#if defined(_WIN32)
// The Windows headers define these names as macros; the constants below
// carry the same values under the same names, inside the namespace.
#undef INVALID_SOCKET
#undef SOCKET_ERROR
#undef WSAEINTR
#undef WSAEBADF
#undef WSAEACCES
#undef WSAEFAULT
#undef WSAEINVAL
#undef WSAEMFILE
#undef WSAEWOULDBLOCK
#undef WSAEINPROGRESS
#undef WSAEALREADY
#undef WSAENOTSOCK
#undef WSAEMSGSIZE
#undef WSAEAFNOSUPPORT
#undef WSAEADDRINUSE
#undef WSAEADDRNOTAVAIL
#undef WSAENETDOWN
#undef WSAENETUNREACH
#undef WSAECONNABORTED
#undef WSAECONNRESET
#undef WSAENOBUFS
#undef WSAEISCONN
#undef WSAENOTCONN
#undef WSAESHUTDOWN
#undef WSAETIMEDOUT
#undef WSAECONNREFUSED
#undef WSAEHOSTUNREACH
#undef WSASYSNOTREADY
#undef WSAVERNOTSUPPORTED
#undef WSANOTINITIALISED
#undef WSAHOST_NOT_FOUND
#undef WSATRY_AGAIN
#undef WSANO_RECOVERY
#undef WSANO_DATA
#undef SD_SEND
#undef HKEY_LOCAL_MACHINE
#undef KEY_READ
#undef ERROR_SUCCESS
#undef ERROR_FILE_NOT_FOUND
#undef ERROR_ACCESS_DENIED
#undef ERROR_INVALID_HANDLE
#undef ERROR_OUTOFMEMORY
#undef ERROR_MORE_DATA
#undef ERROR_CANTREAD
#undef ERROR_REGISTRY_CORRUPT
#undef REG_NONE
#undef REG_SZ
#undef REG_BINARY
#undef REG_DWORD
#undef WAIT_OBJECT_0
#undef WAIT_TIMEOUT
#undef WAIT_FAILED
#undef INFINITE
#endif

namespace revoro::platform {

using SOCKET = REVORO_SOCKET;
constexpr SOCKET INVALID_SOCKET = static_cast<SOCKET>(~static_cast<SOCKET>(0));
constexpr int SOCKET_ERROR = -1;

// Winsock error numbers that the library tests for or reports.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

constexpr int AF_INET_ = 2;
constexpr int SOCK_STREAM_ = 1;
constexpr int IPPROTO_TCP_ = 6;
constexpr long FIONBIO_ = static_cast<long>(0x8004667EUL);
constexpr int SD_SEND = 1;
constexpr int TCP_NODELAY_ = 1;  // same number in Winsock and BSD sockets
constexpr std::uint32_t INADDR_NONE_ = 0xFFFFFFFFu;

// select() of one socket: which conditions to wait for, and which came.
constexpr unsigned kSelectRead = 1;
constexpr unsigned kSelectWrite = 2;
constexpr unsigned kSelectExcept = 4;

struct Timeval {
    long tv_sec;
    long tv_usec;
};

// Wall-clock time as GetLocalTime gives it.
struct SYSTEMTIME {
    std::uint16_t wYear;
    std::uint16_t wMonth;
    std::uint16_t wDayOfWeek;
    std::uint16_t wDay;
    std::uint16_t wHour;
    std::uint16_t wMinute;
    std::uint16_t wSecond;
    std::uint16_t wMilliseconds;
};

using HANDLE = void*;
using HKEY = void*;
extern const HKEY HKEY_LOCAL_MACHINE;
constexpr std::uint32_t KEY_READ = 0x20019;
constexpr long ERROR_SUCCESS = 0;
constexpr long ERROR_FILE_NOT_FOUND = 2;
constexpr long ERROR_ACCESS_DENIED = 5;
constexpr long ERROR_INVALID_HANDLE = 6;
constexpr long ERROR_OUTOFMEMORY = 14;
constexpr long ERROR_MORE_DATA = 234;
constexpr long ERROR_CANTREAD = 1012;          // the registry could not be read
constexpr long ERROR_REGISTRY_CORRUPT = 1015;  // what holds it is damaged
constexpr std::uint32_t REG_NONE = 0;
constexpr std::uint32_t REG_SZ = 1;
constexpr std::uint32_t REG_BINARY = 3;
constexpr std::uint32_t REG_DWORD = 4;

constexpr std::uint32_t WAIT_OBJECT_0 = 0;
constexpr std::uint32_t WAIT_TIMEOUT = 258;
constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFFu;
constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;

// Which file an open stream is, as the file system tells files apart.
struct FileIdentity {
    std::uint64_t device;
    std::uint64_t inode;
    std::uint64_t owner;  // who owned it when it was opened (POSIX)
};

// What ReadTrustFile found, when it read nothing.
enum TrustFileResult : int {
    kTrustFileRead = 0,
    kTrustFileNotLocal,    // not an absolute path to a local file (relative, UNC, device, pipe)
    kTrustFileMissing,
    kTrustFileDirectory,
    kTrustFileNotRegular,  // a FIFO, a device, a socket
    kTrustFileEmpty,
    kTrustFileTooLarge,
    kTrustFileUnreadable,  // the system's reason in `why`
    kTrustFileTimedOut,
    kTrustFileNoMemory,
};

// Why OpenSecretsFile refused a file.
enum class SecretsRefusal : int {
    kNone = 0,
    kCannotOpen,      // the system's error number says why
    kLink,            // the last component is a symbolic link (or a reparse point)
    kNotPlainFile,    // a directory, a device, a pipe
    kOtherOwner,      // made by another account
    kOthersMayRead,   // its permissions let other accounts read it
    kSeveralNames,    // a second hard link
};

struct Table {
    // Memory: records through GlobalAlloc (flags 0, a fixed block), small
    // texts (hex dumps, the date-time text) through malloc.
    void* (*GlobalAlloc)(unsigned flags, std::size_t bytes);
    void* (*GlobalFree)(void* block);  // null on success, as on Windows
    void* (*malloc)(std::size_t bytes);
    void (*free)(void* block);

    // The named mutex. A release by a thread that does not own the mutex
    // fails and returns 0.
    HANDLE (*CreateMutexA)(void* security, int initialOwner, const char* name);
    std::uint32_t (*WaitForSingleObject)(HANDLE handle, std::uint32_t milliseconds);
    int (*ReleaseMutex)(HANDLE handle);

    // Time.
    void (*GetLocalTime)(SYSTEMTIME* out);
    std::uint32_t (*GetTickCount)();
    void (*Sleep)(std::uint32_t milliseconds);

    // Who is calling, for the detailed trace: the process, and the thread
    // as the system's own tools show it.
    std::uint32_t (*GetCurrentProcessId)();
    std::uint32_t (*GetCurrentThreadId)();

    // Registry (HKEY_LOCAL_MACHINE only on POSIX).
    long (*RegOpenKeyExA)(HKEY root, const char* subKey, std::uint32_t options, std::uint32_t access, HKEY* out);
    long (*RegQueryValueExA)(HKEY key, const char* name, std::uint32_t* reserved, std::uint32_t* type,
                             std::uint8_t* data, std::uint32_t* dataSize);
    long (*RegCloseKey)(HKEY key);
    // Why this thread's last RegOpenKeyExA failed with `rc`, naming what
    // an administrator must mend (the POSIX settings file and its fault);
    // "" when the code says all there is.
    const char* (*RegFailureText)(long rc);

    // Trace file, as the C run-time has it. The line end is written by
    // the log writer: text mode on Windows turns "\n" into CRLF, the POSIX
    // stand-in writes CRLF itself so the file is the same on both.
    std::FILE* (*fopen)(const char* name, const char* mode);
    int (*fputs)(const char* text, std::FILE* file);
    int (*fclose)(std::FILE* file);
    // The identity of an open file, taken once after fopen (1 on success),
    // and whether `name` still denotes that file as fopen would take it (one
    // name, not a link, the caller's own): one stat of the name. When not,
    // the caller opens the name anew.
    int (*IdentifyFile)(std::FILE* file, FileIdentity* out);
    int (*NameIsFile)(const char* name, const FileIdentity* identity);

    // A file the administrator named for the trust settings, read whole
    // into a block from `malloc` (the caller frees it): only an absolute
    // path to a local regular file, opened without blocking, at most
    // maxBytes, given up once GetTickCount() - startTick passes timeoutMs.
    // `why` receives the system's reason for kTrustFileUnreadable.
    int (*ReadTrustFile)(const char* path, std::size_t maxBytes, std::uint32_t startTick, std::uint32_t timeoutMs,
                         char** data, std::size_t* size, char* why, std::size_t whyCapacity);
    // A file for secrets, opened to append: created readable and writable
    // by the calling account alone, never through a link, and refused when
    // it exists but is not this account's own private plain file. Null with
    // the refusal (and for kCannotOpen the system's error) otherwise.
    std::FILE* (*OpenSecretsFile)(const char* name, SecretsRefusal* refusal, int* error);

    // Sockets, with Winsock semantics and error numbers.
    int (*WSAStartup)(std::uint16_t version, void* wsaData);
    int (*WSACleanup)();
    int (*WSAGetLastError)();
    void (*WSASetLastError)(int error);
    SOCKET (*socket)(int af, int type, int protocol);
    int (*ioctlsocket)(SOCKET s, long cmd, unsigned long* arg);
    int (*connect)(SOCKET s, const REVOROSOCKADDR* addr, int addrLen);
    // Waits until s is ready for one of `interest` (kSelect* bits) or the
    // wait ends; a null wait waits without end. Returns 1 and sets *ready
    // when ready, 0 when the wait ended, SOCKET_ERROR on failure. Unlike
    // the fd_set form, any socket value works.
    int (*select)(SOCKET s, unsigned interest, const Timeval* wait, unsigned* ready);
    // The pending error of a socket (SO_ERROR) as a Winsock number, 0 if none.
    int (*SocketError)(SOCKET s);
    int (*setsockopt)(SOCKET s, int level, int name, const char* value, int length);
    // How long a blocking receive (kSelectRead) or send (kSelectWrite) on
    // s may wait, in milliseconds, at least 1 (SO_RCVTIMEO, SO_SNDTIMEO);
    // one that runs out fails with WSAEWOULDBLOCK. A non-blocking socket
    // does not notice it.
    int (*SetSocketTimeout)(SOCKET s, unsigned direction, std::uint32_t milliseconds);
    int (*send)(SOCKET s, const char* buf, int len, int flags);
    int (*recv)(SOCKET s, char* buf, int len, int flags);
    int (*shutdown)(SOCKET s, int how);
    int (*closesocket)(SOCKET s);
    std::uint32_t (*inet_addr)(const char* text);
    // First IPv4 address of a host name, network byte order, into addr[4].
    // Returns 1 when found, 0 when not (the last error says why). Safe to
    // call from several threads at once.
    int (*gethostbyname)(const char* name, unsigned char addr[4]);
    std::uint16_t (*htons)(std::uint16_t value);
    int (*getnameinfo)(const struct sockaddr* sa, int salen, char* host, DWORD hostlen, char* serv, DWORD servlen,
                       int flags);

    // The OpenSSL calls that fail only when memory runs out.
    ssl_ctx_st* (*SSL_CTX_new)(const ssl_method_st* method);
    int (*SSL_CTX_set_cipher_list)(ssl_ctx_st* ctx, const char* list);
    ssl_st* (*SSL_new)(ssl_ctx_st* ctx);
};

// The table in force; entries may be overwritten by tests.
Table& table();
// The table as the platform fills it, for restoring entries.
const Table& defaults();

// Line end of a trace line as handed to fputs.
extern const char* const kTraceLineEnd;
// Whether a transfer may switch the socket to blocking for the length of
// one export call, its waits bounded by SetSocketTimeout.
extern const bool kTimedBlockingCalls;
// Whether the trace log may stay open between lines (checked with SameFile
// before each one), or must be closed after every line.
extern const bool kTraceFileStaysOpen;

// Replaces one entry for the life of the object.
template <typename Fn>
class ScopedOverride {
public:
    ScopedOverride(Fn Table::*entry, Fn replacement) : entry_(entry), saved_(table().*entry) {
        table().*entry_ = replacement;
    }
    ~ScopedOverride() { table().*entry_ = saved_; }
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

private:
    Fn Table::*entry_;
    Fn saved_;
};

template <typename Fn>
ScopedOverride(Fn Table::*, Fn) -> ScopedOverride<Fn>;

}  // namespace revoro::platform

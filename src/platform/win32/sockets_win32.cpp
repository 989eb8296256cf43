// Winsock behind the table's socket entries: straight calls, with the
// table's fixed-width types turned into Winsock's.
#include <atomic>
#include <cstddef>
#include <cstring>

#include "platform/win32/win32.h"

static_assert(sizeof(WSADATA) == REVORO_WSADATA_SIZE, "the record's start-up area is a WSADATA");
static_assert(sizeof(::SOCKET) == sizeof(revoro::platform::SOCKET), "the record's socket is a Winsock SOCKET");
static_assert(sizeof(sockaddr_in) == sizeof(REVOROSOCKADDR), "the record's address is a sockaddr_in");

namespace revoro::platform::win32 {
namespace {

using GetNameInfoFn = int(WSAAPI*)(const sockaddr*, socklen_t, char*, DWORD, char*, DWORD, int);

// Resolved once per process. Every Windows since XP has it; an older
// socket library leaves the lookup failing with a clear error.
GetNameInfoFn FindGetNameInfo() {
    static std::atomic<GetNameInfoFn> cached{nullptr};
    static std::atomic<bool> searched{false};
    if (!searched.load(std::memory_order_acquire)) {
        GetNameInfoFn found = nullptr;
        if (HMODULE ws2 = ::GetModuleHandleA("ws2_32.dll")) {
            found = reinterpret_cast<GetNameInfoFn>(reinterpret_cast<void*>(::GetProcAddress(ws2, "getnameinfo")));
        }
        cached.store(found, std::memory_order_release);
        searched.store(true, std::memory_order_release);
    }
    return cached.load(std::memory_order_acquire);
}

}  // namespace

int WSAStartup(std::uint16_t version, void* wsaData) {
    return ::WSAStartup(version, static_cast<WSADATA*>(wsaData));
}

SOCKET socket(int af, int type, int protocol) {
    const ::SOCKET s = ::socket(af, type, protocol);
    // Like close-on-exec: a process that the driver starts must not keep
    // the device connection alive after the driver has closed it.
    if (s != ~static_cast<::SOCKET>(0)) {
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return static_cast<SOCKET>(s);
}

int ioctlsocket(SOCKET s, long cmd, unsigned long* arg) { return ::ioctlsocket(s, cmd, arg); }

int connect(SOCKET s, const REVOROSOCKADDR* addr, int addrLen) {
    if (addr == nullptr || addrLen < static_cast<int>(sizeof(REVOROSOCKADDR))) {
        ::WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    sockaddr_in target{};
    target.sin_family = static_cast<ADDRESS_FAMILY>(addr->sin_family);
    target.sin_port = addr->sin_port;
    target.sin_addr.s_addr = addr->sin_addr;
    return ::connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target);
}

int select(SOCKET s, unsigned interest, const Timeval* wait, unsigned* ready) {
    // One socket in each set that is asked for. A refused connect shows
    // only in the exception set, so that one matters as much as the others.
    fd_set sets[3];
    const unsigned bits[3] = {kSelectRead, kSelectWrite, kSelectExcept};
    fd_set* used[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; ++i) {
        if ((interest & bits[i]) == 0) continue;
        sets[i].fd_count = 1;
        sets[i].fd_array[0] = s;
        used[i] = &sets[i];
    }
    timeval tv{};
    if (wait != nullptr) {
        tv.tv_sec = wait->tv_sec;
        tv.tv_usec = wait->tv_usec;
    }
    const int rc = ::select(0, used[0], used[1], used[2], wait != nullptr ? &tv : nullptr);
    if (rc == SOCKET_ERROR || rc == 0) return rc;
    unsigned got = 0;
    for (int i = 0; i < 3; ++i) {
        if (used[i] != nullptr && used[i]->fd_count > 0) got |= bits[i];
    }
    if (ready != nullptr) *ready = got;
    return got != 0 ? 1 : 0;
}

int SocketError(SOCKET s) {
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return ::WSAGetLastError();
    return err;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
    return ::setsockopt(s, level, name, value, length);
}

int SetSocketTimeout(SOCKET s, unsigned direction, std::uint32_t milliseconds) {
    if (milliseconds == 0 || (direction != kSelectRead && direction != kSelectWrite)) {
        ::WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    const DWORD wait = milliseconds;  // Winsock takes milliseconds as a DWORD
    return ::setsockopt(s, SOL_SOCKET, direction == kSelectRead ? SO_RCVTIMEO : SO_SNDTIMEO,
                        reinterpret_cast<const char*>(&wait), sizeof wait);
}

int send(SOCKET s, const char* buf, int len, int flags) { return ::send(s, buf, len, flags); }
int recv(SOCKET s, char* buf, int len, int flags) { return ::recv(s, buf, len, flags); }
int shutdown(SOCKET s, int how) { return ::shutdown(s, how); }
int closesocket(SOCKET s) { return ::closesocket(s); }

std::uint32_t inet_addr(const char* text) {
    if (text == nullptr) return INADDR_NONE_;
    return ::inet_addr(text);
}

int gethostbyname(const char* name, unsigned char addr[4]) {
    // Windows answers an empty name with this machine's own address; a
    // device endpoint without a host is a mistake, as on every platform.
    if (name == nullptr || *name == '\0') {
        ::WSASetLastError(WSAHOST_NOT_FOUND);
        return 0;
    }
    // The entry lives in storage of the calling thread until its next call.
    const hostent* entry = ::gethostbyname(name);
    if (entry == nullptr) return 0;
    if (entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list == nullptr ||
        entry->h_addr_list[0] == nullptr) {
        ::WSASetLastError(WSANO_DATA);
        return 0;
    }
    std::memcpy(addr, entry->h_addr_list[0], 4);
    return 1;
}

std::uint16_t htons(std::uint16_t value) { return ::htons(value); }

int getnameinfo(const struct sockaddr* sa, int salen, char* host, DWORD hostlen, char* serv, DWORD servlen,
                int flags) {
    const GetNameInfoFn lookup = FindGetNameInfo();
    if (lookup == nullptr) {
        ::WSASetLastError(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    // The argument errors Winsock documents, checked here so that every
    // Windows (and Wine, which passes some on to the host) reports them alike.
    if (sa == nullptr || salen <= 0 || (host == nullptr && hostlen != 0) || (serv == nullptr && servlen != 0)) {
        ::WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    const int rc = lookup(sa, salen, host, hostlen, serv, servlen, flags);
    // The result is itself a Winsock error number; Wine leaves the thread's
    // last error alone, where the trace line reads it.
    if (rc != 0) ::WSASetLastError(rc);
    return rc;
}

}  // namespace revoro::platform::win32

// BSD sockets behind Winsock's names: every failure leaves a Winsock error
// number for WSAGetLastError, so the library's trace lines read the same on
// every platform.
//
// What a library inside someone else's process owes it: no send raises
// SIGPIPE (MSG_NOSIGNAL), sockets are close-on-exec, and a socket is never
// descriptor 0, 1 or 2, so the record's 0 ("closed") never names a live
// socket and a transfer on a closed handle never touches standard input.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/posix/posix.h"

namespace revoro::platform::posix {
namespace {

thread_local int t_lastError = 0;
std::atomic<int> g_startups{0};

int Fail(int winsockError) {
    t_lastError = winsockError;
    return SOCKET_ERROR;
}

int FailErrno() { return Fail(WinsockErrorFromErrno(errno)); }

// The descriptor behind a socket value, or -1 for a value that cannot be one
// of ours (all ones, 0 to 2, beyond int).
int Descriptor(SOCKET s) {
    if (s < 3 || s > static_cast<SOCKET>(INT_MAX)) return -1;
    return static_cast<int>(s);
}

bool Started() { return g_startups.load(std::memory_order_acquire) > 0; }

long long MonotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int WinsockErrorFromErrno(int err) {
    switch (err) {
        case 0: return 0;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINPROGRESS: return WSAEWOULDBLOCK;
        case EALREADY: return WSAEALREADY;
        case EINTR: return WSAEINTR;
        case EBADF:
        case ENOTSOCK: return WSAENOTSOCK;
        case EACCES:
        case EPERM: return WSAEACCES;
        case EFAULT: return WSAEFAULT;
        case EINVAL: return WSAEINVAL;
        case EMFILE:
        case ENFILE: return WSAEMFILE;
        case EMSGSIZE: return WSAEMSGSIZE;
        case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
        case EADDRINUSE: return WSAEADDRINUSE;
        case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
        case ENETDOWN: return WSAENETDOWN;
        case ENETUNREACH: return WSAENETUNREACH;
        case ECONNABORTED: return WSAECONNABORTED;
        case ECONNRESET:
        case EPIPE: return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM: return WSAENOBUFS;
        case EISCONN: return WSAEISCONN;
        case ENOTCONN: return WSAENOTCONN;
        case ESHUTDOWN: return WSAESHUTDOWN;
        case ETIMEDOUT: return WSAETIMEDOUT;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case EHOSTUNREACH:
        case EHOSTDOWN: return WSAEHOSTUNREACH;
        default: return WSAEINVAL;
    }
}

int LastError() { return t_lastError; }
void SetLastError(int error) { t_lastError = error; }

int WSAStartup(std::uint16_t version, void* /*wsaData*/) {
    // The record's start-up area stays zero here: nothing reads it.
    if ((version & 0xFF) < 2) return WSAVERNOTSUPPORTED;
    g_startups.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

int WSACleanup() {
    int current = g_startups.load(std::memory_order_acquire);
    while (current > 0) {
        if (g_startups.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) return 0;
    }
    return Fail(WSANOTINITIALISED);
}

SOCKET socket(int af, int type, int protocol) {
    if (!Started()) {
        Fail(WSANOTINITIALISED);
        return INVALID_SOCKET;
    }
    int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        FailErrno();
        return INVALID_SOCKET;
    }
    if (fd < 3) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int saved = errno;
        ::close(fd);
        if (moved < 0) {
            Fail(WinsockErrorFromErrno(saved));
            return INVALID_SOCKET;
        }
        fd = moved;
    }
    return static_cast<SOCKET>(fd);
}

int ioctlsocket(SOCKET s, long cmd, unsigned long* arg) {
    const int fd = Descriptor(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (cmd != FIONBIO_ || arg == nullptr) return Fail(WSAEINVAL);
    // One call, where fcntl takes two: a transfer switches the mode twice
    // per export call.
    int on = *arg != 0 ? 1 : 0;
    return ::ioctl(fd, FIONBIO, &on) == 0 ? 0 : FailErrno();
}

int connect(SOCKET s, const REVOROSOCKADDR* addr, int addrLen) {
    const int fd = Descriptor(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (addr == nullptr || addrLen < static_cast<int>(sizeof(REVOROSOCKADDR))) return Fail(WSAEFAULT);
    sockaddr_in target{};
    target.sin_family = addr->sin_family;
    target.sin_port = addr->sin_port;
    target.sin_addr.s_addr = addr->sin_addr;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : FailErrno();
}

int select(SOCKET s, unsigned interest, const Timeval* wait, unsigned* ready) {
    const int fd = Descriptor(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    pollfd p{fd, 0, 0};
    if (interest & kSelectRead) p.events |= POLLIN;
    if (interest & kSelectWrite) p.events |= POLLOUT;
    if (interest & kSelectExcept) p.events |= POLLPRI;
    long long waitMs = -1;
    if (wait != nullptr) {
        const long long ms = static_cast<long long>(wait->tv_sec) * 1000 + (wait->tv_usec + 999) / 1000;
        waitMs = ms < 0 ? 0 : ms;
    }
    // A signal handler of the host process must not end the wait early:
    // Winsock's select is not interrupted, and callers map a failed select
    // to a time-out. So an interrupted poll goes on for the time left.
    const long long end = waitMs < 0 ? 0 : MonotonicMs() + waitMs;
    int rc;
    for (;;) {
        const long long left = waitMs < 0 ? -1 : std::max(0LL, end - MonotonicMs());
        rc = ::poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (rc >= 0) {
            // A wait longer than poll can take in one go goes on until its end.
            if (rc == 0 && left > INT_MAX) continue;
            break;
        }
        if (errno != EINTR) return FailErrno();
    }
    if (rc == 0) return 0;
    // An error or hang-up makes every wanted condition "ready": the next
    // call then reports what happened, as select does.
    unsigned got = 0;
    const bool broken = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    if ((interest & kSelectRead) && (broken || (p.revents & POLLIN))) got |= kSelectRead;
    if ((interest & kSelectWrite) && (broken || (p.revents & POLLOUT))) got |= kSelectWrite;
    if ((interest & kSelectExcept) && (p.revents & (POLLPRI | POLLERR))) got |= kSelectExcept;
    if (ready != nullptr) *ready = got;
    return got != 0 ? 1 : 0;
}

int SocketError(SOCKET s) {
    const int fd = Descriptor(s);
    if (fd < 0) return WSAENOTSOCK;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return WinsockErrorFromErrno(errno);
    return WinsockErrorFromErrno(err);
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
    const int fd = Descriptor(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (value == nullptr || length < 0) return Fail(WSAEFAULT);
    return ::setsockopt(fd, level, name, value, static_cast<socklen_t>(length)) == 0 ? 0 : FailErrno();
}

int SetSocketTimeout(SOCKET s, unsigned direction, std::uint32_t milliseconds) {
    const int fd = Descriptor(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (milliseconds == 0 || (direction != kSelectRead && direction != kSelectWrite)) return Fail(WSAEINVAL);
    const timeval wait{static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>(milliseconds % 1000) * 1000};
    const int name = direction == kSelectRead ? SO_RCVTIMEO : SO_SNDTIMEO;
    return ::setsockopt(fd, SOL_SOCKET, name, &wait, sizeof wait) == 0 ? 0 : FailErrno();
}

// A signal ends a blocking send or receive with WSAEINTR rather than being
// retried here: a retry would start the socket's time-out over, and the
// caller's deadline must not move. A non-blocking call is never interrupted.
int send(SOCKET s, const char* buf, int len, int flags) {
    const int fd = Descriptor(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (len < 0) return Fail(WSAEINVAL);
    const ssize_t n = ::send(fd, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
    return n < 0 ? FailErrno() : static_cast<int>(n);
}

int recv(SOCKET s, char* buf, int len, int flags) {
    const int fd = Descriptor(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (len < 0) return Fail(WSAEINVAL);
    const ssize_t n = ::recv(fd, buf, static_cast<size_t>(len), flags);
    return n < 0 ? FailErrno() : static_cast<int>(n);
}

int shutdown(SOCKET s, int how) {
    const int fd = Descriptor(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    const int posixHow = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    return ::shutdown(fd, posixHow) == 0 ? 0 : FailErrno();
}

int closesocket(SOCKET s) {
    const int fd = Descriptor(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    // The descriptor is gone after close whatever it returns; never retry.
    return ::close(fd) == 0 || errno == EINTR ? 0 : FailErrno();
}

std::uint32_t inet_addr(const char* text) {
    if (text == nullptr) return INADDR_NONE_;
    return ::inet_addr(text);
}

int gethostbyname(const char* name, unsigned char addr[4]) {
    if (!Started()) return Fail(WSANOTINITIALISED), 0;
    if (name == nullptr || *name == '\0') return Fail(WSAHOST_NOT_FOUND), 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        Fail(rc == EAI_AGAIN ? WSATRY_AGAIN : rc == EAI_FAIL ? WSANO_RECOVERY : WSAHOST_NOT_FOUND);
        return 0;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    std::memcpy(addr, &in->sin_addr.s_addr, 4);
    ::freeaddrinfo(found);
    return 1;
}

std::uint16_t(htons)(std::uint16_t value) { return ::htons(value); }

int getnameinfo(const struct sockaddr* sa, int salen, char* host, DWORD hostlen, char* serv, DWORD servlen,
                int flags) {
    if (!Started()) return Fail(WSANOTINITIALISED);
    if (sa == nullptr || salen <= 0) return Fail(WSAEFAULT);
    // Winsock refuses a buffer that is not there; glibc would skip it.
    if ((host == nullptr && hostlen != 0) || (serv == nullptr && servlen != 0)) return Fail(WSAEFAULT);
    const int rc = ::getnameinfo(sa, static_cast<socklen_t>(salen), host, hostlen, serv, servlen, flags);
    if (rc == 0) return 0;
    switch (rc) {
        case EAI_AGAIN: return Fail(WSATRY_AGAIN);
        case EAI_FAIL: return Fail(WSANO_RECOVERY);
        case EAI_FAMILY: return Fail(WSAEAFNOSUPPORT);
        case EAI_MEMORY: return Fail(WSAENOBUFS);
        case EAI_OVERFLOW: return Fail(WSAEFAULT);
        case EAI_BADFLAGS: return Fail(WSAEINVAL);
        case EAI_SYSTEM: return FailErrno();
        default: return Fail(WSAHOST_NOT_FOUND);
    }
}

}  // namespace revoro::platform::posix

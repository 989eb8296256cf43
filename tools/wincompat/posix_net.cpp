// The socket calls of posix_net.h on Winsock, and close() that closes
// sockets too.
#include "posix_net.h"

#include <io.h>
#include <stdarg.h>

#include <vector>

namespace revoro::wincompat {
namespace {

// Lets POSIX code test errno as it is used to. Codes without an entry become EIO, so a new case is
// needed when a caller has to tell one of them apart.
int ErrnoFromWinsock(int error) {
    switch (error) {
        case 0: return 0;
        case WSAEWOULDBLOCK: return EWOULDBLOCK;
        case WSAEINPROGRESS: return EINPROGRESS;
        case WSAEALREADY: return EALREADY;
        case WSAEINTR: return EINTR;
        case WSAENOTSOCK: return ENOTSOCK;
        case WSAEBADF: return EBADF;
        case WSAEACCES: return EACCES;
        case WSAEFAULT: return EFAULT;
        case WSAEINVAL: return EINVAL;
        case WSAEMFILE: return EMFILE;
        case WSAEMSGSIZE: return EMSGSIZE;
        case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
        case WSAEADDRINUSE: return EADDRINUSE;
        case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
        case WSAENETDOWN: return ENETDOWN;
        case WSAENETUNREACH: return ENETUNREACH;
        case WSAECONNABORTED: return ECONNABORTED;
        case WSAECONNRESET: return ECONNRESET;
        case WSAENOBUFS: return ENOBUFS;
        case WSAEISCONN: return EISCONN;
        case WSAENOTCONN: return ENOTCONN;
        // POSIX reports a send after shutdown as EPIPE.
        case WSAESHUTDOWN: return EPIPE;
        case WSAETIMEDOUT: return ETIMEDOUT;
        case WSAECONNREFUSED: return ECONNREFUSED;
        case WSAEHOSTUNREACH: return EHOSTUNREACH;
        default: return EIO;
    }
}


}  // namespace

// Asks Winsock for the socket's type, which fails for anything that is no socket. A miss
// overwrites the thread's last Winsock error, so FailFromWinsock has to be called before this, not
// after.
bool IsSocket(int fd) {
    int type = 0;
    int len = sizeof type;
    return ::getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

namespace {

// Winsock takes lengths as int. A larger request turns into a shorter transfer, which callers of
// recv() and send() have to expect anyway.
int Clamp(size_t n) { return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n); }

// Winsock for the whole process, before main and before any device starts.
struct Startup {
    // C++ sets no order between the static objects of different source files, so a constructor
    // elsewhere that opens a socket cannot count on this having run.
    Startup() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
} g_startup;

}  // namespace

int FailFromWinsock() {
    // Must run before the next Winsock call, which may replace the error it reads. Its -1 lets
    // callers return it directly.
    errno = ErrnoFromWinsock(::WSAGetLastError());
    return -1;
}

int RecvImpl(int fd, void* buf, size_t n, int flags) {
    // Winsock has no per-call MSG_DONTWAIT, so the bit is taken out. Whether the call waits
    // depends on the mode set through fcntl(). A result of 0, the peer's orderly close, passes
    // through unchanged.
    const int r = ::recv(static_cast<SOCKET>(fd), static_cast<char*>(buf), Clamp(n), flags & ~MSG_DONTWAIT);
    return r == SOCKET_ERROR ? FailFromWinsock() : r;
}

int SendImpl(int fd, const void* buf, size_t n, int flags) {
    const int r =
        ::send(static_cast<SOCKET>(fd), static_cast<const char*>(buf), Clamp(n), flags & ~MSG_DONTWAIT);
    return r == SOCKET_ERROR ? FailFromWinsock() : r;
}

int SetSockOptImpl(int fd, int level, int name, const void* value, size_t len) {
    // Declared outside the branch because value may point to it when setsockopt runs.
    DWORD ms = 0;
    if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO) && len == sizeof(timeval)) {
        // Winsock takes these as milliseconds, not as a timeval.
        const auto* tv = static_cast<const timeval*>(value);
        // A timeval of 1 s and 500000 us becomes 1500. The size test above lets an option value of
        // another size through as it is.
        ms = static_cast<DWORD>(tv->tv_sec * 1000 + tv->tv_usec / 1000);
        value = &ms;
        len = sizeof ms;
    }
    const int r = ::setsockopt(static_cast<SOCKET>(fd), level, name, static_cast<const char*>(value), Clamp(len));
    return r == SOCKET_ERROR ? FailFromWinsock() : 0;
}

int GetSockOptImpl(int fd, int level, int name, void* value, socklen_t* len) {
    const int r = ::getsockopt(static_cast<SOCKET>(fd), level, name, static_cast<char*>(value), len);
    return r == SOCKET_ERROR ? FailFromWinsock() : 0;
}

int ConnectImpl(int fd, const void* addr, size_t len) {
    const int r = ::connect(static_cast<SOCKET>(fd), static_cast<const sockaddr*>(addr), Clamp(len));
    return r == SOCKET_ERROR ? FailFromWinsock() : 0;
}

}  // namespace revoro::wincompat

using revoro::wincompat::FailFromWinsock;

int poll(pollfd* fds, unsigned long nfds, int timeoutMs) {
    // WSAPoll refuses events it does not know (POLLPRI among them), and
    // reports a peer's hang-up as POLLHUP.
    std::vector<WSAPOLLFD> native(nfds);
    // The caller's array cannot be passed on, as Winsock's entries hold a SOCKET where these hold
    // an int. Events are copied in, and results are copied out after the call.
    for (unsigned long i = 0; i < nfds; ++i) {
        native[i].fd = static_cast<SOCKET>(fds[i].fd);
        native[i].events = static_cast<SHORT>(fds[i].events & (POLLRDNORM | POLLRDBAND | POLLWRNORM));
        native[i].revents = 0;
    }
    const int r = ::WSAPoll(native.data(), nfds, timeoutMs);
    // On failure the caller's revents are left untouched.
    if (r == SOCKET_ERROR) return FailFromWinsock();
    for (unsigned long i = 0; i < nfds; ++i) {
        short got = native[i].revents;
        // POLLRDHUP was masked out of the request, so it is made up here from POLLHUP, and just
        // for entries that asked for it. POLLHUP stays set beside it.
        if ((fds[i].events & POLLRDHUP) && (got & POLLHUP)) got |= POLLRDHUP;
        fds[i].revents = got;
    }
    return r;
}

int fcntl(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    // Read for F_SETFL alone: fetching an argument the caller did not pass is undefined behaviour.
    const int arg = cmd == F_SETFL ? va_arg(args, int) : 0;
    va_end(args);
    switch (cmd) {
        case F_GETFD:
            // Serves as a test of whether the descriptor is an open socket. A C run-time file
            // gives EBADF here.
            if (revoro::wincompat::IsSocket(fd)) return 0;
            errno = EBADF;
            return -1;
        case F_GETFL:
            // Winsock cannot tell whether a socket blocks; the callers only
            // ever set the flag.
            return 0;
        case F_SETFL: {
            // O_NONBLOCK is the one flag looked at. Leaving it out turns blocking back on, so a
            // caller that adds it to the 0 from F_GETFL gets what it expects.
            u_long on = (arg & O_NONBLOCK) != 0 ? 1 : 0;
            return ::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on) == 0 ? 0 : FailFromWinsock();
        }
        default:
            errno = EINVAL;
            return -1;
    }
}

int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
    const SOCKET s = ::accept(static_cast<SOCKET>(fd), addr, len);
    if (s == INVALID_SOCKET) return FailFromWinsock();
    (void)flags;  // SOCK_NONBLOCK is none here; callers set it with fcntl()
    return static_cast<int>(s);
}

// Sends the pieces in one call without joining them first: the WSABUF entries point at the
// caller's memory. Just the pieces are taken from msg, not an address or control data, so the
// socket has to be connected. With no OVERLAPPED given, the memory need not outlive the call.
ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
    std::vector<WSABUF> bufs(msg->msg_iovlen);
    for (size_t i = 0; i < msg->msg_iovlen; ++i) {
        bufs[i].buf = static_cast<char*>(msg->msg_iov[i].iov_base);
        bufs[i].len = static_cast<ULONG>(msg->msg_iov[i].iov_len);
    }
    DWORD sent = 0;
    if (::WSASend(static_cast<SOCKET>(fd), bufs.data(), static_cast<DWORD>(bufs.size()), &sent,
                  static_cast<DWORD>(flags & ~MSG_DONTWAIT), nullptr, nullptr) == SOCKET_ERROR) {
        return FailFromWinsock();
    }
    return static_cast<ssize_t>(sent);
}

// Stands in for an eventfd with a UDP socket on the loopback address that is connected to itself:
// a write() to it queues a datagram, and poll() then finds it readable. There is no counter, so
// several writes leave several datagrams to read.
int eventfd(unsigned int initval, int /*flags*/) {
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return FailFromWinsock();
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof self;
    u_long on = 1;
    // The order matters: bind with port 0 lets the system choose a port, getsockname learns which,
    // and connect then aims the socket at itself.
    if (::bind(s, reinterpret_cast<sockaddr*>(&self), len) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&self), len) != 0 || ::ioctlsocket(s, FIONBIO, &on) != 0) {
        // Comes before closesocket, which could replace the error that is to be reported.
        FailFromWinsock();
        ::closesocket(s);
        return -1;
    }
    // Any starting value other than 0 queues a single byte: the socket starts out readable, but
    // the number is not kept.
    if (initval != 0) ::send(s, "\1", 1, 0);
    return static_cast<int>(s);
}

// The C run-time's close() and write() know only its own descriptors;
// POSIX code uses them on sockets too. These definitions take the place of
// the run-time's in the programs linked with them.
extern "C" int write(int fd, const void* buf, unsigned int n) {
    // Sockets are sorted out first, since the run-time would take their number for one of its own
    // descriptors. The underscore name below reaches the run-time; plain write() would call this
    // function again.
    if (revoro::wincompat::IsSocket(fd)) return revoro::wincompat::SendImpl(fd, buf, n, 0);
    return ::_write(fd, buf, n);
}

extern "C" int close(int fd) {
    if (revoro::wincompat::IsSocket(fd)) {
        // Also the way to release what eventfd() returned, as that is a socket too.
        return ::closesocket(static_cast<SOCKET>(fd)) == 0 ? 0 : FailFromWinsock();
    }
    return ::_close(fd);
}

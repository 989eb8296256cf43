// BSD socket calls on Winsock, for the simulated device and the tests when
// they are built for Windows: the POSIX names, argument types and errno
// reporting they are written against. The headers beside this one stand in
// for <poll.h>, <sys/socket.h> and friends, which Windows lacks.
//
// A socket is a Winsock SOCKET kept in an int, as the POSIX code has it;
// Winsock hands out small handle values, so they fit. close() and write()
// on a socket work on it (see posix_net.cpp). Winsock is started for the whole process
// before main, so the device's sockets never depend on a share that the
// library under test gives back.
#pragma once

#ifndef _WIN32
#error "posix_net.h is the Windows stand-in for the POSIX socket headers"
#endif

#include <winsock2.h>
#include <ws2tcpip.h>

#include <errno.h>
#include <cstddef>
#include <sys/types.h>

// Flags Winsock has no use for: sends never raise a signal, and sockets
// are made non-blocking with fcntl(). (socket() is Winsock's own, which
// refuses flags in the type, so SOCK_NONBLOCK is none: a listening socket
// that blocks is only ever accepted from once poll() found it ready.)
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif
#define MSG_DONTWAIT 0x40000000
#define SOCK_CLOEXEC 0
#define SOCK_NONBLOCK 0
#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
// Peer hang-up: Winsock reports it as POLLHUP.
#define POLLRDHUP 0x4000

#define F_GETFD 1
#define F_GETFL 3
#define F_SETFL 4
#ifndef O_NONBLOCK
#define O_NONBLOCK 0x0004
#endif

// poll()'s record with the descriptor as an int, as POSIX code fills it
// (Winsock's own holds a SOCKET, which an int may not narrow into).
struct revoro_pollfd {
    int fd;
    short events;
    short revents;
};
#define pollfd revoro_pollfd

struct iovec {
    void* iov_base;
    size_t iov_len;
};
struct msghdr {
    void* msg_name;
    socklen_t msg_namelen;
    iovec* msg_iov;
    size_t msg_iovlen;
    void* msg_control;
    size_t msg_controllen;
    int msg_flags;
};

namespace revoro::wincompat {
// errno from the thread's Winsock error; returns -1 for the caller.
int FailFromWinsock();
bool IsSocket(int fd);
int RecvImpl(int fd, void* buf, size_t n, int flags);
int SendImpl(int fd, const void* buf, size_t n, int flags);
int SetSockOptImpl(int fd, int level, int name, const void* value, size_t len);
int GetSockOptImpl(int fd, int level, int name, void* value, socklen_t* len);
int ConnectImpl(int fd, const void* addr, size_t len);
}  // namespace revoro::wincompat

#define EFD_CLOEXEC 0
#define EFD_NONBLOCK 0

int poll(pollfd* fds, unsigned long nfds, int timeoutMs);
// A descriptor that poll() finds readable once something was written to
// it: a loopback datagram socket connected to itself.
int eventfd(unsigned int initval, int flags);
int fcntl(int fd, int cmd, ...);
int accept4(int fd, sockaddr* addr, socklen_t* len, int flags);
ssize_t sendmsg(int fd, const msghdr* msg, int flags);

// Templates so that they win over Winsock's own (SOCKET, char*, int)
// declarations for the POSIX argument types, and set errno as POSIX does.
template <typename B, typename N>
inline ssize_t recv(int fd, B* buf, N n, int flags) {
    return revoro::wincompat::RecvImpl(fd, buf, static_cast<size_t>(n), flags);
}
template <typename B, typename N>
inline ssize_t send(int fd, const B* buf, N n, int flags) {
    return revoro::wincompat::SendImpl(fd, buf, static_cast<size_t>(n), flags);
}
template <typename V, typename N>
inline int setsockopt(int fd, int level, int name, const V* value, N len) {
    return revoro::wincompat::SetSockOptImpl(fd, level, name, value, static_cast<size_t>(len));
}
template <typename V>
inline int getsockopt(int fd, int level, int name, V* value, socklen_t* len) {
    return revoro::wincompat::GetSockOptImpl(fd, level, name, value, len);
}
template <typename A, typename N>
inline int connect(int fd, const A* addr, N len) {
    return revoro::wincompat::ConnectImpl(fd, addr, static_cast<size_t>(len));
}

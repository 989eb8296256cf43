/* Preloaded into a test server that cannot be told where to listen
 * (gnutls-serv binds every interface): its IPv4 sockets bind to 127.0.0.1
 * instead of any address, its IPv6 ones not at all, so nothing of a test
 * is reachable from outside the machine. Once a socket listens, its port
 * is printed to standard error as `openssl s_server` prints it,
 * "ACCEPT 127.0.0.1:PORT", so that a server started with port 0 tells
 * which port it got. tests/tls_profiles.sh builds it at start. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>

int bind(int fd, const struct sockaddr* address, socklen_t length) {
    static int (*real)(int, const struct sockaddr*, socklen_t);
    if (real == NULL) real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
    if (address != NULL && address->sa_family == AF_INET6) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    if (address != NULL && address->sa_family == AF_INET && length >= (socklen_t)sizeof(struct sockaddr_in)) {
        struct sockaddr_in loopback = *(const struct sockaddr_in*)address;
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return real(fd, (const struct sockaddr*)&loopback, sizeof loopback);
    }
    return real(fd, address, length);
}

int listen(int fd, int backlog) {
    static int (*real)(int, int);
    if (real == NULL) real = (int (*)(int, int))dlsym(RTLD_NEXT, "listen");
    const int result = real(fd, backlog);
    struct sockaddr_in bound;
    socklen_t length = sizeof bound;
    if (result == 0 && getsockname(fd, (struct sockaddr*)&bound, &length) == 0 && bound.sin_family == AF_INET) {
        fprintf(stderr, "\nACCEPT 127.0.0.1:%u\n", (unsigned)ntohs(bound.sin_port));
        fflush(stderr);
    }
    return result;
}

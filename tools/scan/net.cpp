// Endpoint checks and probes for revoro-scan's diagnosis. Written against
// BSD sockets; on Windows the tools' compatibility layer maps them.
#include "scan/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace revoro::scan {
namespace {

using Clock = std::chrono::steady_clock;

int LeftMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A non-blocking socket connected to the address, or -1 with the outcome.
int Connect(const std::string& address, unsigned port, Clock::time_point deadline, Reach& reach) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    reach = Reach::kError;
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return -1;
    const int fd = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
    if (fd < 0) return -1;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS && errno != EWOULDBLOCK && errno != EAGAIN) {
        reach = errno == ECONNREFUSED ? Reach::kRefused : Reach::kError;
        close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, LeftMs(deadline)) <= 0) {
        reach = Reach::kTimedOut;
        close(fd);
        return -1;
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
        reach = error == ECONNREFUSED ? Reach::kRefused : Reach::kError;
        close(fd);
        return -1;
    }
    reach = Reach::kAccepts;
    return fd;
}

}  // namespace

bool ParseEndpoint(const std::string& text, Endpoint& out, std::string& why) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        why = "\"" + text + "\" is no endpoint: the device is given as HOST:PORT, such as 192.0.2.20:443";
        return false;
    }
    out.host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (out.host.empty() || out.host.find(':') != std::string::npos || out.host.size() > 253) {
        why = "\"" + text + "\" is no endpoint: the host must be an IPv4 address or a name, such as 192.0.2.20:443";
        return false;
    }
    unsigned long value = 0;
    bool digits = !port.empty() && port.size() <= 5;
    for (const char c : port) {
        digits = digits && c >= '0' && c <= '9';
        if (digits) value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!digits || value < 1 || value > 65535) {
        why = "\"" + text + "\": the port must be a number from 1 to 65535, not \"" + port + "\"";
        return false;
    }
    out.port = static_cast<unsigned>(value);
    return true;
}

bool Resolve(const std::string& host, std::string& address, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int r = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (r != 0 || found == nullptr) {
        why = r != 0 ? gai_strerror(r) : "no IPv4 address";
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    address = text;
    return true;
}

Reach ProbeTcp(const std::string& address, unsigned port, int timeoutMs) {
    Reach reach;
    const int fd = Connect(address, port, Clock::now() + std::chrono::milliseconds(timeoutMs), reach);
    if (fd >= 0) close(fd);
    return reach;
}

bool SpeaksTls(const std::string& address, unsigned port, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Reach reach;
    const int fd = Connect(address, port, deadline, reach);
    if (fd < 0) return false;
    bool done = false;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    if (ssl != nullptr) {
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
        SSL_set_fd(ssl, fd);
        for (;;) {
            const int r = SSL_connect(ssl);
            if (r == 1) {
                done = true;
                break;
            }
            const int e = SSL_get_error(ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
            pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            if (LeftMs(deadline) == 0 || poll(&p, 1, LeftMs(deadline)) <= 0) break;
        }
    }
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    ERR_clear_error();
    close(fd);
    return done;
}

bool Connected(REVORO_SOCKET sock) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    return getpeername(static_cast<int>(sock), reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

SocketState PeekState(REVORO_SOCKET sock) {
    const int fd = static_cast<int>(sock);
    unsigned char byte;
    const ssize_t r = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0) return SocketState::kClosed;
    if (r < 0 && (errno == ECONNRESET || errno == ECONNABORTED || errno == EPIPE)) return SocketState::kReset;
    return SocketState::kOpen;
}

}  // namespace revoro::scan

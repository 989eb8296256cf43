// What revoro-scan finds out about an endpoint on its own, beside the
// library: whether the text is one, whether the host resolves, whether the
// port accepts TCP or answers a TLS hello, and what state the library's
// socket is in after a failed call. These let it name a failure from the
// results alone, without the trace.
#pragma once

#include <string>

#include "RevOro.h"

namespace revoro::scan {

struct Endpoint {
    std::string host;
    unsigned port = 0;
};

// HOST:PORT with a port from 1 to 65535; false with the reason.
bool ParseEndpoint(const std::string& text, Endpoint& out, std::string& why);

// The host's first IPv4 address in dotted form; false with the reason.
bool Resolve(const std::string& host, std::string& address, std::string& why);

enum class Reach { kAccepts, kRefused, kTimedOut, kError };
// One TCP connect within timeoutMs.
Reach ProbeTcp(const std::string& address, unsigned port, int timeoutMs);
// Whether something at the endpoint completes a TLS handshake within
// timeoutMs (any certificate: this only asks whether it speaks TLS).
bool SpeaksTls(const std::string& address, unsigned port, int timeoutMs);

// Whether the library's socket has a peer (the TCP connection came up).
bool Connected(REVORO_SOCKET sock);

enum class SocketState { kOpen, kClosed, kReset };
// The library's socket after a failed call, looked at without taking any
// bytes: closed by the device (end of stream), reset, or still open.
SocketState PeekState(REVORO_SOCKET sock);

}  // namespace revoro::scan

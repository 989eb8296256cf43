// What revoro-scan finds out about an endpoint on its own, beside the
// library: whether the text is one, whether the host resolves, whether the
// port accepts TCP or answers a TLS hello, and what more a device sent
// after a header the library refused.
#pragma once

#include <string>

#include "RevOro.h"

struct ssl_st;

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
// What a TLS handshake of the tool's own shows of a device: whether it
// completes, and the device's protocol, suite and certificate. It uses the
// library's client profile without the administrator's trust settings, so
// it reaches every device the library reaches and verifies nothing.
struct TlsPeer {
    Reach reach = Reach::kError;  // of the TCP connect
    bool handshake = false;       // the handshake completed
    bool timedOut = false;        // the handshake did not end within the time
    std::string reason;           // OpenSSL's reason when it failed
    std::string protocol, cipher;
    int version = 0;              // the protocol as an OpenSSL number, such as TLS1_2_VERSION
    bool haveKey = false;
    unsigned char key[32] = {};   // SHA-256 of the certificate's public key (SPKI)
    std::string keySha256;        // the same as 64 lower-case hex digits
    std::string subject, issuer;  // RFC 2253, such as "CN=revoro-devsim"
    std::string altNames;         // "DNS:scanner.example, IP:192.0.2.20"; "" when none
    std::string notBefore, notAfter;  // "2026-12-22 07:00:00 UTC"
    int validity = 0;             // -1 not yet valid, 0 within its dates, 1 expired
};
TlsPeer ProbeTls(const std::string& address, unsigned port, int timeoutMs);
// Fills in protocol, suite and certificate after a completed handshake.
void DescribePeer(ssl_st* ssl, TlsPeer& peer);

// What more the device sent after a header the library refused, up to a
// line's end or `max` bytes, waiting at most waitMs for it.
std::string ReadOn(REVORO_SOCKET sock, int waitMs, std::size_t max);


}  // namespace revoro::scan

// The two transports, and the mapping of OpenSSL's results to what an
// attempt did, in Winsock's numbers as the plain path has them.
#include "connection/transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <climits>

namespace revoro {
namespace {

namespace p = platform;

int Clamp(std::uint32_t len) { return len > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(len); }

// A plain call's -1 carries its cause in the thread's socket error.
Attempt PlainResult(int n, unsigned waitFor) {
    if (n > 0) return Attempt{Attempt::kMoved, static_cast<std::uint32_t>(n), 0, 0};
    if (n == 0) return Attempt{Attempt::kClosed, 0, 0, 0};
    const int error = p::table().WSAGetLastError();
    if (error == p::WSAEWOULDBLOCK) return Attempt{Attempt::kWouldBlock, 0, waitFor, error};
    return Attempt{Attempt::kError, 0, 0, error};
}

Attempt PlainSend(const Transport& t, const unsigned char* data, std::uint32_t len) {
    return PlainResult(p::table().send(t.socket(), reinterpret_cast<const char*>(data), Clamp(len), 0),
                       p::kSelectWrite);
}

Attempt PlainReceive(const Transport& t, unsigned char* data, std::uint32_t len) {
    return PlainResult(p::table().recv(t.socket(), reinterpret_cast<char*>(data), Clamp(len), 0), p::kSelectRead);
}

int NothingPending(const Transport&) { return 0; }

Attempt TlsResult(SSL* ssl, int n) {
    if (n > 0) return Attempt{Attempt::kMoved, static_cast<std::uint32_t>(n), 0, 0};
    switch (SSL_get_error(ssl, n)) {
        case SSL_ERROR_WANT_READ: return Attempt{Attempt::kWouldBlock, 0, p::kSelectRead, p::WSAEWOULDBLOCK};
        case SSL_ERROR_WANT_WRITE: return Attempt{Attempt::kWouldBlock, 0, p::kSelectWrite, p::WSAEWOULDBLOCK};
        case SSL_ERROR_ZERO_RETURN: return Attempt{Attempt::kClosed, 0, 0, 0};
        case SSL_ERROR_SYSCALL: {
            ERR_clear_error();
            const int error = p::table().WSAGetLastError();
            if (n == 0 || error == 0) return Attempt{Attempt::kClosed, 0, 0, 0};  // the device went away
            return Attempt{Attempt::kError, 0, 0, error == p::WSAEWOULDBLOCK ? p::WSAECONNRESET : error};
        }
        default: {
            const unsigned long reason = ERR_peek_last_error();
            ERR_clear_error();
            // A TCP close in the middle of a record is the device going away.
            if (ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return Attempt{Attempt::kClosed, 0, 0, 0};
            return Attempt{Attempt::kError, 0, 0, p::WSAECONNABORTED};
        }
    }
}

// SSL_get_error reads the thread's error queue first: an entry the caller's
// own use of OpenSSL left there would turn a plain want-read into a fatal
// error, hence the clearing before each call.
Attempt TlsSend(const Transport& t, const unsigned char* data, std::uint32_t len) {
    ERR_clear_error();
    return TlsResult(t.tls(), SSL_write(t.tls(), data, Clamp(len)));
}

Attempt TlsReceive(const Transport& t, unsigned char* data, std::uint32_t len) {
    ERR_clear_error();
    return TlsResult(t.tls(), SSL_read(t.tls(), data, Clamp(len)));
}

int TlsPending(const Transport& t) { return SSL_pending(t.tls()); }

constexpr TransportOps kPlain{PlainSend, PlainReceive, NothingPending, true};
constexpr TransportOps kTls{TlsSend, TlsReceive, TlsPending, false};

}  // namespace

Transport Transport::Of(const REVOROSTRUCT* record) {
    if (!UsesTls(record)) return Transport(&kPlain, record->sock, nullptr);
    auto* ssl = static_cast<SSL*>(record->pSSL);
    return Transport(ssl != nullptr ? &kTls : nullptr, record->sock, ssl);
}

}  // namespace revoro

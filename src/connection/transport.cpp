// The two transports, and the mapping of OpenSSL's results to what an
// attempt did, in Winsock's numbers as the plain path has them.
#include "connection/transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <climits>

#include "connection/deadline.h"
#include "connection/handle_state.h"
#include "connection/tls_profile.h"
#include "log/export_call.h"
#include "log/logwriter.h"

namespace revoro {
namespace {

namespace p = platform;

int Clamp(std::uint32_t len) { return len > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(len); }

// A plain call's -1 carries its cause in the thread's socket error. A
// blocking call that ran into its time-out reports would-block, and one a
// signal cut short is tried again like one: the deadline decides.
Attempt PlainResult(int n, unsigned waitFor) {
    if (n > 0) return Attempt{Attempt::kMoved, static_cast<std::uint32_t>(n), 0, 0};
    if (n == 0) return Attempt{Attempt::kClosed, 0, 0, 0};
    const int error = p::table().WSAGetLastError();
    if (error == p::WSAEWOULDBLOCK || error == p::WSAEINTR) return Attempt{Attempt::kWouldBlock, 0, waitFor, p::WSAEWOULDBLOCK};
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
            // A device that gives up once its renegotiation was refused ends
            // with an alert; the trace says it was that.
            const char* function = CurrentExportFunction();
            if (TlsRenegotiationRefused(ssl) && function != nullptr) {
                const char* text = ERR_reason_error_string(reason);
                REVORO_TRACE(function, "SSL_read()", "ERROR the device ended the TLS connection after its renegotiation was refused (%s)",
                             text != nullptr ? text : "no reason given");
            }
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

thread_local const Transport* t_blocking = nullptr;

}  // namespace

Transport Transport::Of(REVOROSTRUCT* record) {
    if (!UsesTls(record)) return Transport(&kPlain, record, record->sock, nullptr);
    auto* ssl = static_cast<SSL*>(record->pSSL);
    return Transport(ssl != nullptr ? &kTls : nullptr, record, record->sock, ssl);
}

Transport::~Transport() { Leave(); }

Attempt Transport::Send(const unsigned char* data, std::uint32_t len) const {
    if (blocking_) Arm(p::kSelectWrite);
    return ops_->send(*this, data, len);
}

Attempt Transport::Receive(unsigned char* data, std::uint32_t len) const {
    if (blocking_) Arm(p::kSelectRead);
    return ops_->receive(*this, data, len);
}

bool Transport::BlockInsteadOfWaiting() const {
    if (blocking_ || tried_) return blocking_;
    tried_ = true;
    if (!p::kTimedBlockingCalls || !Connected() || deadline_ == nullptr || record_->dwTimeout == 0) return false;
    unsigned long nonBlocking = 0;
    if (p::table().ioctlsocket(sock_, p::FIONBIO_, &nonBlocking) != 0) return false;  // today's wait, then
    blocking_ = true;
    t_blocking = this;
    HandleState* state = StateOf(record_);
    if (state->timedSocket != sock_) state->timeoutsKnown = false;
    if (ssl_ != nullptr) {
        // OpenSSL would go on reading after a record that carries no data,
        // each read with a fresh time-out; without the retry the call comes
        // back and the deadline is asked again.
        autoRetry_ = (SSL_get_mode(ssl_) & SSL_MODE_AUTO_RETRY) != 0;
        SSL_clear_mode(ssl_, SSL_MODE_AUTO_RETRY);
    }
    return true;
}

void Transport::Arm(unsigned direction) const {
    if (!blocking_) return;
    if (deadline_ == nullptr) {
        Leave();  // no deadline to bound a blocking call: back to today's waits
        return;
    }
    HandleState* state = StateOf(record_);
    const std::uint32_t wanted = deadline_->LeftMilliseconds();
    std::uint32_t& last = direction == p::kSelectRead ? state->receiveTimeout : state->sendTimeout;
    if (state->timeoutsKnown && last == wanted) return;
    if (p::table().SetSocketTimeout(sock_, direction, wanted) != 0) {
        // A blocking socket without a time-out could outlive the deadline.
        Leave();
        return;
    }
    if (!state->timeoutsKnown) {
        state->timeoutsKnown = true;
        state->timedSocket = sock_;
        state->receiveTimeout = 0;  // no time-out is 0: the other one is set when first needed
        state->sendTimeout = 0;
    }
    last = wanted;
}

const Transport* Transport::BlockingOn(p::SOCKET s) {
    const Transport* t = t_blocking;
    return t != nullptr && t->sock_ == s ? t : nullptr;
}

void Transport::Leave() const {
    if (!blocking_) return;
    blocking_ = false;
    if (t_blocking == this) t_blocking = nullptr;
    const int saved = p::table().WSAGetLastError();
    unsigned long nonBlocking = 1;
    p::table().ioctlsocket(sock_, p::FIONBIO_, &nonBlocking);
    if (ssl_ != nullptr && autoRetry_) SSL_set_mode(ssl_, SSL_MODE_AUTO_RETRY);
    // The caller may still report the error of the call that failed.
    p::table().WSASetLastError(saved);
}

}  // namespace revoro

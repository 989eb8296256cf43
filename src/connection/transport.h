// The transport of a connected handle: plain socket or TLS, chosen once per
// call from the record, and the socket's mode for the call. Each kind sends, receives, says how many bytes it
// already holds and which readiness of the socket it waits for, behind one
// table of functions (as a TLS client swaps its read and write once the
// handshake is done), so nothing above asks "is this TLS?" again.
#pragma once

#include <cstdint>

#include "RevOro.h"
#include "platform/platform.h"

struct ssl_st;

namespace revoro {

// What one attempt did.
struct Attempt {
    enum Kind { kMoved, kClosed, kWouldBlock, kError };
    Kind kind;
    std::uint32_t moved;  // kMoved: bytes moved, at least 1
    unsigned waitFor;     // kWouldBlock: the kSelect* readiness to wait for
    int error;            // kError: the Winsock error number
};

class Transport;

struct TransportOps {
    Attempt (*send)(const Transport& t, const unsigned char* data, std::uint32_t len);
    Attempt (*receive)(const Transport& t, unsigned char* data, std::uint32_t len);
    // Bytes the transport holds already, which no wait for the socket sees.
    int (*pending)(const Transport& t);
    // Whether a call that moved less than offered leaves the socket with
    // nothing more for now. True for a plain socket; a TLS read returns one
    // record at most, while the next may already have arrived.
    bool shortMeansDrained;
};

class Deadline;

class Transport {
public:
    // The record's transport for one export call: TLS for nUseSSL exactly
    // 1 (see UsesTls).
    static Transport Of(REVOROSTRUCT* record);
    // Puts the socket back into non-blocking mode if the call switched it,
    // on every way out of the call.
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    Attempt Send(const unsigned char* data, std::uint32_t len) const;
    Attempt Receive(unsigned char* data, std::uint32_t len) const;
    int Pending() const { return ops_->pending(*this); }
    bool ShortMeansDrained() const { return ops_->shortMeansDrained; }
    // False for a TLS handle without a TLS connection object (never opened,
    // or its handshake failed): OpenSSL must not be reached then.
    bool Connected() const { return ops_ != nullptr; }
    platform::SOCKET socket() const { return sock_; }
    ssl_st* tls() const { return ssl_; }

    // The deadline of the phase under way, which bounds every blocking
    // send and receive through the socket's time-outs.
    void Track(const Deadline& deadline) const { deadline_ = &deadline; }
    // Where the phase would wait for the socket: the first time in a call
    // with a timeout, switches the socket to blocking for the rest of the
    // call, so that the next send or receive sleeps in the call that moves
    // the bytes, one system call where a wait and a retry take two. True
    // when the socket is blocking (no wait is needed), false when the call
    // keeps the non-blocking socket: a timeout of 0 (the socket's 0 means
    // "forever"), a platform without the switch, or a switch that failed.
    bool BlockInsteadOfWaiting() const;
    // The phase is over: its deadline is gone, and a send or receive
    // outside a phase must not block on it.
    void Untrack() const { deadline_ = nullptr; }
    // True while the socket is blocking: no wait for readiness is needed
    // before a send or receive.
    bool Blocking() const { return blocking_; }
    // Sets the socket's time-out for `direction` (kSelectRead or
    // kSelectWrite) to what the deadline leaves, when it differs from the
    // last one set. A failure puts the socket back to non-blocking.
    void Arm(unsigned direction) const;
    // The blocking call under way on this thread on socket s, or null: the
    // TLS socket BIO arms the time-out before each of OpenSSL's reads and
    // writes, as a record may take several.
    static const Transport* BlockingOn(platform::SOCKET s);

private:
    Transport(const TransportOps* ops, REVOROSTRUCT* record, platform::SOCKET sock, ssl_st* ssl)
        : ops_(ops), record_(record), sock_(sock), ssl_(ssl) {}
    void Leave() const;

    const TransportOps* ops_;
    REVOROSTRUCT* record_;
    platform::SOCKET sock_;
    ssl_st* ssl_;
    mutable const Deadline* deadline_ = nullptr;
    mutable bool tried_ = false;  // the switch was tried in this call
    mutable bool blocking_ = false;
    mutable bool autoRetry_ = false;  // the TLS object's SSL_MODE_AUTO_RETRY, cleared for the call
};

// The one rule for the path a record takes, in ND_Open, ND_Close and every
// transfer: TLS only for exactly 1, so a value outside 0 and 1 never
// reaches OpenSSL without a connection object.
inline bool UsesTls(const REVOROSTRUCT* record) { return record->nUseSSL == 1; }

}  // namespace revoro

// The transport of a connected handle: plain socket or TLS, chosen once per
// call from the record. Each kind sends, receives, says how many bytes it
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

class Transport {
public:
    // The record's transport: TLS for nUseSSL exactly 1 (see UsesTls).
    static Transport Of(const REVOROSTRUCT* record);

    Attempt Send(const unsigned char* data, std::uint32_t len) const { return ops_->send(*this, data, len); }
    Attempt Receive(unsigned char* data, std::uint32_t len) const { return ops_->receive(*this, data, len); }
    int Pending() const { return ops_->pending(*this); }
    bool ShortMeansDrained() const { return ops_->shortMeansDrained; }
    // False for a TLS handle without a TLS connection object (never opened,
    // or its handshake failed): OpenSSL must not be reached then.
    bool Connected() const { return ops_ != nullptr; }
    platform::SOCKET socket() const { return sock_; }
    ssl_st* tls() const { return ssl_; }

private:
    Transport(const TransportOps* ops, platform::SOCKET sock, ssl_st* ssl) : ops_(ops), sock_(sock), ssl_(ssl) {}
    const TransportOps* ops_;
    platform::SOCKET sock_;
    ssl_st* ssl_;
};

// The one rule for the path a record takes, in ND_Open, ND_Close and every
// transfer: TLS only for exactly 1, so a value outside 0 and 1 never
// reaches OpenSSL without a connection object.
inline bool UsesTls(const REVOROSTRUCT* record) { return record->nUseSSL == 1; }

}  // namespace revoro

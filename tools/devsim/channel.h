// One accepted connection as the device sees it: a non-blocking socket,
// optionally inside TLS, with reads, writes and closes that each end by a
// deadline or the device's stop flag, and never raise SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devsim/state.h"

typedef struct ssl_st SSL;

namespace revoro::devsim {

using Clock = std::chrono::steady_clock;
inline Clock::time_point After(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }
inline Clock::time_point Never() { return Clock::time_point::max(); }

class Channel {
public:
    enum class Io { kOk, kClosed, kTimeout, kStopped, kError };

    Channel(DeviceState& state, int fd);
    ~Channel();  // closes gracefully if still open
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    Io AcceptTls(SSL_CTX* ctx, Clock::time_point deadline);

    // Reads exactly n bytes (into out when it is not null); *got tells how
    // many arrived when it ends early.
    Io ReadExact(uint8_t* out, size_t n, Clock::time_point deadline, size_t* got = nullptr);
    // Reads at least one byte more into the input buffer; kClosed at the end.
    // Unrecorded bytes (a hello answered with garbage) are no part of received().
    Io Fill(Clock::time_point deadline, bool record = true);
    // Whatever arrives is read and recorded until the peer closes.
    Io DrainUntilClosed(Clock::time_point deadline);
    // Looks at up to n bytes the peer sent first, without taking them (for
    // a TLS connection, before the handshake).
    Io Peek(uint8_t* out, size_t n, size_t& got, Clock::time_point deadline);
    // Reads nothing; waits until the peer closes its side.
    Io HoldUntilPeerCloses(Clock::time_point deadline);

    Io Write(const uint8_t* bytes, size_t n, Clock::time_point deadline);
    // Header and body as one write where the transport allows it.
    Io WriteTwo(const uint8_t* a, size_t na, const uint8_t* b, size_t nb, Clock::time_point deadline);
    // Straight onto the socket, past TLS: bytes that are no TLS record.
    Io WriteRaw(const uint8_t* bytes, size_t n, Clock::time_point deadline);

    // Asks the client to renegotiate (a TLS 1.2 or older HelloRequest), then
    // reads until it answers: kError once it refused (a client that refuses
    // gets a fatal alert, as OpenSSL gives it), kOk when it renegotiated.
    Io AskToRenegotiate(Clock::time_point deadline);

    // Graceful: close_notify (TLS), FIN, unread input discarded so that the
    // kernel does not answer with a reset. Abrupt: a reset, no close_notify.
    void Close(bool abrupt);
    // A graceful FIN, but without the close_notify: a TLS peer that just
    // drops the connection.
    void CloseWithoutNotify();
    // A FIN with the read side left open, so what the peer still sends is
    // taken rather than answered with a reset.
    void HalfClose();

    bool open() const { return fd_ >= 0; }
    bool tls() const { return ssl_ != nullptr; }
    bool peerClosed() const { return peerClosed_; }
    const std::string& error() const { return error_; }  // why the last kError/kClosed

    // Sleeps up to ms; false when the device stops first.
    bool Sleep(int ms) const;

private:
    Io Wait(short events, Clock::time_point deadline);
    Io ReadSome(uint8_t* out, size_t n, size_t& got, Clock::time_point deadline);
    Io PeerGone(const char* what, int err);
    Io Put(const uint8_t* a, size_t na, const uint8_t* b, size_t nb, Clock::time_point deadline, bool viaTls);
    void Shut(bool abrupt, bool notify);

    DeviceState& state_;
    int fd_;
    SSL* ssl_ = nullptr;
    bool peerClosed_ = false;
    std::string error_;
    std::vector<uint8_t> in_;  // read ahead of the current step, from inPos_
    size_t inPos_ = 0;
    std::vector<uint8_t> scratch_;  // header and body joined for one TLS write
};

}  // namespace revoro::devsim

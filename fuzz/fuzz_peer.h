// The device's side of the targets that talk to the library over a socket:
// the input's stream as what the device sends, through a real socketpair,
// plain or inside TLS, and the clock the library reads.
//
// Delivery is driven by the library itself: nothing is on the wire until it
// finds its socket not ready and waits in select, and that wait (an entry
// of the platform table, FeedingSelect) puts the next piece on the wire (a
// TLS record of its own under TLS), or moves the clock past part or all of
// the deadline instead, or, with the stream used up, ends it. So every piece
// boundary is a real would-block, no run waits on the wall clock, and a
// crash replays exactly. Each wait also takes in what the library sent, so
// its sends never block for good and a target can check them.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devsim/tls_identity.h"
#include "fuzz_env.h"

namespace revoro::fuzz {

enum Delivery { kWhole = 0, kByteByByte = 1, kPieces = 2, kPiecesAndStalls = 3 };
// How the device ends a TLS stream.
enum class Ending { kCloseNotify, kTcpClose, kCutRecord, kForgedRecord };

// OpenSSL's socket BIO writes the device's records without MSG_NOSIGNAL,
// so a library that has closed its end would raise SIGPIPE in the device.
// Held back and discarded for the device's steps alone, so that a send of
// the library's own still shows one.
class DeviceSignals {
public:
    DeviceSignals() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    }
    ~DeviceSignals() {
        const timespec none{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &none) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    DeviceSignals(const DeviceSignals&) = delete;
    DeviceSignals& operator=(const DeviceSignals&) = delete;

private:
    sigset_t pipe_;
    sigset_t saved_;
};

class Peer {
public:
    // `timeout`: the deadline a stall moves the clock against (half of it,
    // or just past it). `waitsPassTime`: a wait that the device's step
    // leaves unready moves the clock by the whole wait, as the real select
    // would have taken it; else the clock moves by stalls alone.
    Peer(const std::uint8_t* stream, std::size_t size, Delivery delivery, std::uint32_t seed, std::uint32_t clock,
         std::uint32_t timeout, bool waitsPassTime = false)
        : stream_(stream),
          size_(size),
          delivery_(delivery),
          choices_(seed),
          clock_(clock),
          timeout_(timeout),
          waitsPassTime_(waitsPassTime) {}
    ~Peer() { Disconnect(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // A new connection, whose library end is returned; the device's end of
    // the one before is closed. With a context the device answers a TLS
    // handshake and sends in records. The stream goes on where it was.
    int Connect(SSL_CTX* tlsContext, Ending ending) {
        Disconnect();
        int fds[2];
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
        library_ = fds[0];
        device_ = fds[1];
        written_ = released_;  // a record cut short by the old connection is not sent again
        ended_ = false;
        handshaken_ = false;
        tlsBroken_ = false;
        received_.clear();
        ending_ = ending;
        if (tlsContext != nullptr) {
            tls_ = SSL_new(tlsContext);
            FUZZ_CHECK(tls_ != nullptr && SSL_set_fd(tls_, device_) == 1, "device TLS object");
            SSL_set_accept_state(tls_);
        }
        return library_;
    }

    int librarySocket() const { return library_; }
    std::uint32_t clock() const { return clock_; }
    // The clock as the library reads it: with ticks per read, time also
    // passes while the library works, by so much each time it looks.
    std::uint32_t ReadClock() { return clock_ += ticksPerRead_; }
    void set_ticksPerRead(std::uint32_t ticks) { ticksPerRead_ = ticks; }
    bool tls() const { return tls_ != nullptr; }
    void set_timeout(std::uint32_t timeout) { timeout_ = timeout; }
    // At the stream's end the device closes its socket outright, rather
    // than only ending its side: the library's sends fail from then on,
    // and bytes of its still unread reset the connection.
    void set_hangsUp(bool hangsUp) { hangsUp_ = hangsUp; }

    // The library waits for its socket: take in what it sent, then the
    // handshake's next step, the next piece, a stall, or the end.
    void Feed() {
        if (device_ < 0) return;
        const DeviceSignals quiet;
        Drain();
        Step();
    }
    // The wait ended with the socket still not ready.
    void WaitedInVain(const p::Timeval* wait) {
        if (!waitsPassTime_) return;
        clock_ += wait == nullptr ? timeout_ + 1
                                  : static_cast<std::uint32_t>(wait->tv_sec) * 1000u +
                                        static_cast<std::uint32_t>(wait->tv_usec + 999) / 1000u;
    }

    // Everything the library has sent on this connection so far, after
    // taking in what is on the wire. Under TLS only the records that came
    // whole, and nothing once the library broke the TLS stream.
    const std::vector<std::uint8_t>& Received() {
        const DeviceSignals quiet;
        // The library's part of the handshake may be on the wire still.
        if (device_ >= 0 && Handshaking()) Handshake();
        Drain();
        return received_;
    }
    // Whether the library has sent anything at all on this connection,
    // handshake included: bytes the device took in, or still waiting on
    // its socket. Once the device has hung up that is no longer known, and
    // only what it took in before counts.
    bool Heard() const {
        if (!received_.empty()) return true;
        if (device_ < 0) return false;
        if (tls_ != nullptr && BIO_number_read(SSL_get_rbio(tls_)) > 0) return true;
        int unread = 0;
        FUZZ_CHECK(ioctl(device_, FIONREAD, &unread) == 0, "FIONREAD");
        return unread > 0;
    }
    // Whether Received() is what the library meant to send.
    bool receivedIsExact() const { return !tlsBroken_ && (tls_ == nullptr || handshaken_); }

    // Stream bytes the library has taken from its socket (plain only).
    std::size_t Consumed() const {
        int unread = 0;
        FUZZ_CHECK(ioctl(library_, FIONREAD, &unread) == 0, "FIONREAD");
        return written_ - static_cast<std::size_t>(unread);
    }
    bool ended() const { return ended_; }
    const std::uint8_t* At(std::size_t offset) const { return stream_ + offset; }
    std::size_t size() const { return size_; }

private:
    void Disconnect() {
        if (tls_ != nullptr) SSL_free(tls_);
        tls_ = nullptr;
        if (device_ >= 0) close(device_);
        device_ = -1;
        ERR_clear_error();
    }

    bool Handshaking() const { return tls_ != nullptr && !handshaken_ && !tlsBroken_; }

    // The device's next handshake step, with what the library has sent.
    void Handshake() {
        ERR_clear_error();
        const int r = SSL_do_handshake(tls_);
        if (r == 1) {
            handshaken_ = true;
            return;
        }
        const int error = SSL_get_error(tls_, r);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
        // The library spoke no TLS, or broke off: the device hangs up.
        tlsBroken_ = true;
        ERR_clear_error();
        shutdown(device_, SHUT_WR);
        ended_ = true;
    }

    void Step() {
        if (Handshaking()) {
            Handshake();
            return;
        }
        if (ended_) return;
        if (!Flush()) return;  // the socket is full; the library reads on first
        if (released_ == size_) {
            End();
            return;
        }
        if (delivery_ == kPiecesAndStalls && stalls_ < kMaxStalls && choices_.Below(4) == 0) {
            ++stalls_;
            clock_ += choices_.Below(2) == 0 ? timeout_ / 2 : timeout_ + 1;
            return;
        }
        std::size_t piece = size_;
        // Single bytes where the headers are; beyond that they only cost time.
        if (delivery_ == kByteByByte && released_ < kByteByByteSpan) piece = 1;
        if (delivery_ >= kPieces) piece = choices_.Below(4) == 0 ? 1 + choices_.Below(4096) : 1 + choices_.Below(32);
        released_ += std::min(piece, size_ - released_);
        Flush();
    }

    // Takes in whatever the library sent. Bytes that break the device's TLS
    // are read and dropped, so the library's sends still go out.
    void Drain() {
        if (device_ < 0) return;
        unsigned char buffer[16384];
        for (;;) {
            if (tls_ != nullptr && !tlsBroken_) {
                if (!handshaken_) return;  // the handshake reads its own
                ERR_clear_error();
                const int n = SSL_read(tls_, buffer, sizeof buffer);
                if (n > 0) {
                    received_.insert(received_.end(), buffer, buffer + n);
                    continue;
                }
                const int error = SSL_get_error(tls_, n);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
                ERR_clear_error();
                tlsBroken_ = error != SSL_ERROR_ZERO_RETURN;
                if (!tlsBroken_) return;
            }
            const ssize_t n = recv(device_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) return;
            if (tls_ == nullptr) received_.insert(received_.end(), buffer, buffer + n);
        }
    }

    // True once everything released is on the wire.
    bool Flush() {
        while (written_ < released_) {
            const std::size_t n = released_ - written_;
            if (tls_ != nullptr) {
                if (tlsBroken_) return false;
                // A retry after a full socket repeats the same record, as OpenSSL requires.
                ERR_clear_error();
                if (SSL_write(tls_, stream_ + written_, static_cast<int>(n)) <= 0) {
                    const int error = SSL_get_error(tls_, -1);
                    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) tlsBroken_ = true;
                    ERR_clear_error();
                    return false;
                }
                written_ += n;
            } else {
                const ssize_t sent = send(device_, stream_ + written_, n, MSG_NOSIGNAL);
                if (sent <= 0) return false;
                written_ += static_cast<std::size_t>(sent);
            }
        }
        return true;
    }

    void End() {
        if (ended_) return;
        ended_ = true;
        if (tls_ != nullptr) {
            // Application data records whose bytes cannot be right: one cut
            // short by the close, one that fails authentication.
            static const std::uint8_t kCut[] = {0x17, 0x03, 0x03, 0x00, 0x40, 'c', 'u', 't'};
            static const std::uint8_t kForged[] = {0x17, 0x03, 0x03, 0x00, 0x18, 1, 2,  3,  4,  5,  6,  7, 8,
                                                   9,    10,   11,   12,   13,   14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
            switch (ending_) {
                case Ending::kCloseNotify: SSL_shutdown(tls_); break;
                case Ending::kTcpClose: break;
                case Ending::kCutRecord: send(device_, kCut, sizeof kCut, MSG_NOSIGNAL); break;
                case Ending::kForgedRecord: send(device_, kForged, sizeof kForged, MSG_NOSIGNAL); break;
            }
            ERR_clear_error();
        }
        if (hangsUp_) {
            close(device_);
            device_ = -1;
        } else {
            shutdown(device_, SHUT_WR);
        }
    }

    static constexpr int kMaxStalls = 16;
    static constexpr std::size_t kByteByByteSpan = 256;

    const std::uint8_t* stream_;
    std::size_t size_;
    Delivery delivery_;
    Choices choices_;
    std::uint32_t clock_;
    std::uint32_t timeout_;
    bool waitsPassTime_;
    bool hangsUp_ = false;
    std::uint32_t ticksPerRead_ = 0;
    int library_ = -1;
    int device_ = -1;
    SSL* tls_ = nullptr;
    Ending ending_ = Ending::kCloseNotify;
    bool handshaken_ = false;
    bool tlsBroken_ = false;
    std::size_t released_ = 0;
    std::size_t written_ = 0;
    bool ended_ = false;
    int stalls_ = 0;
    std::vector<std::uint8_t> received_;
};

// The device's TLS identity, made once for the process.
inline SSL_CTX* DeviceTlsContext() {
    static SSL_CTX* ctx = [] {
        std::string error;
        SSL_CTX* made = revoro::devsim::AcquireServerContext(revoro::devsim::TlsIdentity{}, error);
        FUZZ_CHECK(made != nullptr, error.c_str());
        return made;
    }();
    return ctx;
}

// The one peer of the input in hand, which the seam entries below serve.
inline Peer* g_peer = nullptr;

inline std::uint32_t FuzzTickCount() { return g_peer->ReadClock(); }

// The peer is fed from the library's waits in select. A call turns its
// socket blocking only with a time-out it can set: refused, every wait of
// a call stays a select, and the input replays the same way.
inline int NoSocketTimeout(p::SOCKET, unsigned, std::uint32_t) {
    p::table().WSASetLastError(p::WSAEINVAL);
    return p::SOCKET_ERROR;
}

inline int FeedingSelect(p::SOCKET s, unsigned interest, const p::Timeval* wait, unsigned* ready) {
    g_peer->Feed();
    const p::Timeval now{0, 0};
    const int selected = p::defaults().select(s, interest, &now, ready);
    if (selected == 0) g_peer->WaitedInVain(wait);
    return selected;
}

}  // namespace revoro::fuzz

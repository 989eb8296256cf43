// Bounded, SIGPIPE-free I/O on one device connection, plain or TLS. TLS runs
// over a BIO of our own so that its writes, too, go out with MSG_NOSIGNAL.
#include "devsim/channel.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

namespace revoro::devsim {
namespace {

constexpr int kSliceMs = 500;  // a fallback: the wake descriptor ends waits at once
// Fill enlarges the input buffer by this much before each read, so one read delivers at most 64
// KiB.
constexpr size_t kReadChunk = 64 * 1024;

// EINTR counts as "try again" too: the callers then go through Wait, which looks at the stop flag
// and the deadline before the call is repeated.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// The BIO's data pointer holds the descriptor number itself, not an address, so there is nothing
// to free behind it.
int BioFd(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// The retry flag is what tells OpenSSL a full socket from a broken one. It is cleared first,
// because a flag left from an earlier call would make a real error look like WANT_WRITE.
int BioWrite(BIO* bio, const char* data, int len) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = send(BioFd(bio), data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0 && WouldBlock(errno)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

// A return of 0 sets no retry flag, so OpenSSL takes it as the end of the stream.
int BioRead(BIO* bio, char* data, int len) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = recv(BioFd(bio), data, static_cast<size_t>(len), 0);
    if (n < 0 && WouldBlock(errno)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

// OpenSSL flushes the BIO during a handshake and needs success for it; nothing is buffered here,
// so 1 is the whole job. Other commands get 0.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

// The method table is built once, shared by all connections and kept for the life of the process.
// If its creation fails, the null stays, and AcceptTls reports it on each attempt.
BIO_METHOD* SocketMethod() {
    static BIO_METHOD* method = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "revoro-devsim socket");
        if (method == nullptr) return;
        BIO_meth_set_write(method, BioWrite);
        BIO_meth_set_read(method, BioRead);
        BIO_meth_set_ctrl(method, BioCtrl);
        BIO_meth_set_create(method, BioCreate);
    });
    return method;
}

std::string OpenSslError() {
    const unsigned long code = ERR_get_error();
    if (code == 0) return "no detail";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    // Only the oldest error is reported; the rest are dropped so that they cannot colour the next
    // SSL_get_error on this thread.
    ERR_clear_error();
    return text;
}

}  // namespace

Channel::Channel(DeviceState& state, int fd) : state_(state), fd_(fd) {}

Channel::~Channel() {
    if (open()) Close(false);
}

// Returns true when the time has passed and false when the simulator stops. The end is fixed once,
// so early wake-ups do not lengthen the sleep: 1200 ms become polls of about 500, 500 and 200 ms.
bool Channel::Sleep(int ms) const {
    const auto end = After(ms);
    for (;;) {
        if (state_.stop) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return true;
        pollfd wake{state_.wakeFd, POLLIN, 0};
        poll(&wake, 1, static_cast<int>(std::min<long long>(left, kSliceMs)));
    }
}

// Stop is tested before the deadline, and both before the poll, so an expired deadline gives
// kTimeout even if the socket is ready.
Channel::Io Channel::Wait(short events, Clock::time_point deadline) {
    for (;;) {
        if (state_.stop) return Io::kStopped;
        const auto now = Clock::now();
        if (now >= deadline) return Io::kTimeout;
        int slice = kSliceMs;
        if (deadline != Never()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            // The cast rounds down, so with 0.4 ms left the wait would be 0 and the loop would
            // spin; the added 1 makes poll really sleep.
            slice = static_cast<int>(std::min<long long>(left + 1, kSliceMs));
        }
        pollfd p[2] = {{fd_, events, 0}, {state_.wakeFd, POLLIN, 0}};
        const int r = poll(p, 2, slice);
        if (r > 0 && p[0].revents != 0) return Io::kOk;  // readiness, hang-up or error: the next call tells which
        if (r < 0 && errno != EINTR) {
            error_ = std::string("poll: ") + std::strerror(errno);
            return Io::kError;
        }
    }
}

// Notes the loss but leaves the descriptor open. From then on ReadSome returns kClosed at once and
// Shut sends no close_notify. An err of 0 means an orderly end.
Channel::Io Channel::PeerGone(const char* what, int err) {
    peerClosed_ = true;
    error_ = err == 0 ? std::string(what) + ": peer closed" : std::string(what) + ": " + std::strerror(err);
    return Io::kClosed;
}

Channel::Io Channel::AcceptTls(SSL_CTX* ctx, Clock::time_point deadline) {
    BIO* bio = SocketMethod() ? BIO_new(SocketMethod()) : nullptr;
    ssl_ = bio ? SSL_new(ctx) : nullptr;
    if (ssl_ == nullptr) {
        // Until SSL_set_bio hands it over, the BIO belongs to this function; afterwards SSL_free
        // releases it.
        if (bio) BIO_free(bio);
        error_ = "TLS: cannot create the connection object: " + OpenSslError();
        return Io::kError;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
    SSL_set_bio(ssl_, bio, bio);
    // Partial writes let Put advance after each record; the moving-buffer mode lets a retried
    // write come from another address, as long as the content is the same.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_accept_state(ssl_);
    for (;;) {
        ERR_clear_error();
        const int r = SSL_accept(ssl_);
        if (r == 1) return Io::kOk;
        const int e = SSL_get_error(ssl_, r);
        // Saved at once, since later calls may overwrite errno.
        const int err = errno;
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            const Io w = Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
            if (w != Io::kOk) return w;
            continue;
        }
        if (e == SSL_ERROR_SYSCALL && !ERR_peek_error()) return PeerGone("TLS handshake", err);
        error_ = "TLS handshake failed (error class " + std::to_string(e) + "): " + OpenSslError();
        return Io::kError;
    }
}

Channel::Io Channel::AskToRenegotiate(Clock::time_point deadline) {
    if (ssl_ == nullptr) {
        error_ = "a renegotiation needs TLS";
        return Io::kError;
    }
    ERR_clear_error();
    // This only schedules the request, and it fails on TLS 1.3, which has no renegotiation. The
    // SSL_do_handshake loop below sends the HelloRequest.
    if (SSL_renegotiate(ssl_) != 1) {
        error_ = std::string("no renegotiation on ") + SSL_get_version(ssl_) + ": " + OpenSslError();
        return Io::kError;
    }
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_);
        if (r == 1) break;
        const int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            error_ = "HelloRequest not sent: " + OpenSslError();
            return Io::kError;
        }
        const Io w = Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (w != Io::kOk) return w;
    }
    // The client's answer: its refusal, or a new hello that SSL_read takes
    // through the handshake.
    while (SSL_renegotiate_pending(ssl_) == 1) {
        // Application data that arrives meanwhile stays in the input buffer for ReadExact, but is
        // not passed to Record.
        const Io r = Fill(deadline, false);
        if (r != Io::kOk) return r;
    }
    return Io::kOk;
}

// The read is tried before any wait, because OpenSSL may already hold decrypted bytes that poll on
// the socket cannot show. n must be above zero: a plain recv that returns 0 is taken as the peer's
// close.
Channel::Io Channel::ReadSome(uint8_t* out, size_t n, size_t& got, Clock::time_point deadline) {
    got = 0;
    if (!open() || peerClosed_) return Io::kClosed;
    for (;;) {
        if (ssl_ == nullptr) {
            const ssize_t r = recv(fd_, out, n, 0);
            if (r > 0) {
                got = static_cast<size_t>(r);
                return Io::kOk;
            }
            if (r == 0) return PeerGone("read", 0);
            if (!WouldBlock(errno)) return PeerGone("read", errno);
        } else {
            ERR_clear_error();
            const int r = SSL_read_ex(ssl_, out, n, &got);
            if (r == 1) return Io::kOk;
            const int e = SSL_get_error(ssl_, r);
            const int err = errno;
            if (e == SSL_ERROR_ZERO_RETURN) {
                state_.Update([&] { state_.sawCloseNotify = true; });
                return PeerGone("read", 0);
            }
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                // An EOF without close_notify (OpenSSL 3 calls it an error) or a reset.
                if (e == SSL_ERROR_SYSCALL) return PeerGone("TLS read", err);
                if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                    ERR_clear_error();
                    return PeerGone("TLS read", 0);
                }
                // The TLS session is unusable after this, so further reads are stopped as after a
                // close, although the result is kError.
                peerClosed_ = true;
                error_ = "TLS read failed: " + OpenSslError();
                return Io::kError;
            }
            // A read may have to send first, for instance when it carries a renegotiation.
            if (e == SSL_ERROR_WANT_WRITE) {
                const Io w = Wait(POLLOUT, deadline);
                if (w != Io::kOk) return w;
                continue;
            }
        }
        const Io w = Wait(POLLIN, deadline);
        if (w != Io::kOk) return w;
    }
}

// Unread bytes run from inPos_ to the end of in_. The buffer is reset once they are used up;
// otherwise new data is appended behind them.
Channel::Io Channel::Fill(Clock::time_point deadline, bool record) {
    if (inPos_ == in_.size()) {
        in_.clear();
        inPos_ = 0;
    }
    const size_t old = in_.size();
    in_.resize(old + kReadChunk);
    size_t got = 0;
    const Io r = ReadSome(in_.data() + old, kReadChunk, got, deadline);
    // Cuts off the unused part, also after a failure. With 100 unread bytes and 50 received, the
    // size goes from 100 to 65636 and back to 150.
    in_.resize(old + got);
    if (got > 0 && record) state_.Record(in_.data() + old, got);
    return r;
}

// A null out discards the bytes. On failure the bytes already taken are not put back, and got
// tells how many there were. Surplus stays buffered: if 3 bytes are waiting, 8 are wanted and 10
// more arrive, 5 remain.
Channel::Io Channel::ReadExact(uint8_t* out, size_t n, Clock::time_point deadline, size_t* got) {
    size_t done = 0;
    if (got != nullptr) *got = 0;
    while (done < n) {
        if (inPos_ == in_.size()) {
            const Io r = Fill(deadline);
            if (r != Io::kOk) return r;
        }
        const size_t take = std::min(n - done, in_.size() - inPos_);
        if (out != nullptr) std::memcpy(out + done, in_.data() + inPos_, take);
        inPos_ += take;
        done += take;
        if (got != nullptr) *got = done;
    }
    return Io::kOk;
}

// Never returns kOk: kClosed is the expected end, and a timeout, stop or error comes back as it
// is.
Channel::Io Channel::DrainUntilClosed(Clock::time_point deadline) {
    for (;;) {
        inPos_ = in_.size();
        const Io r = Fill(deadline);
        if (r != Io::kOk) return r;
    }
}

// Looks at the socket itself and leaves the bytes there, so it sees neither what Fill has buffered
// nor decrypted TLS data. It may give fewer than n bytes.
Channel::Io Channel::Peek(uint8_t* out, size_t n, size_t& got, Clock::time_point deadline) {
    got = 0;
    const Io w = Wait(POLLIN, deadline);
    if (w != Io::kOk) return w;
    const ssize_t r = recv(fd_, out, n, MSG_PEEK);
    if (r > 0) got = static_cast<size_t>(r);
    return r > 0 ? Io::kOk : Io::kClosed;
}

Channel::Io Channel::HoldUntilPeerCloses(Clock::time_point deadline) {
    if (peerClosed_) return Io::kClosed;
    for (;;) {
        // POLLRDHUP reports the peer's FIN without reading the data before it.
        const Io w = Wait(POLLRDHUP, deadline);
        if (w != Io::kOk) return w;
        pollfd p{fd_, POLLRDHUP, 0};
        // Wait does not pass on which events it saw, so a poll without delay asks again.
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return PeerGone("hold", 0);
    }
}

Channel::Io Channel::Write(const uint8_t* bytes, size_t n, Clock::time_point deadline) {
    return WriteTwo(bytes, n, nullptr, 0, deadline);
}

Channel::Io Channel::WriteTwo(const uint8_t* a, size_t na, const uint8_t* b, size_t nb, Clock::time_point deadline) {
    if (ssl_ != nullptr && nb > 0) {
        // One TLS write: the encryption copies anyway, and the header then
        // shares a record with the start of the body.
        scratch_.resize(na + nb);
        std::memcpy(scratch_.data(), a, na);
        std::memcpy(scratch_.data() + na, b, nb);
        a = scratch_.data();
        na = scratch_.size();
        b = nullptr;
        nb = 0;
    }
    return Put(a, na, b, nb, deadline, ssl_ != nullptr);
}

// Bypasses TLS even on a TLS connection, so the bytes reach the peer unencrypted between its
// records.
Channel::Io Channel::WriteRaw(const uint8_t* bytes, size_t n, Clock::time_point deadline) {
    return Put(bytes, n, nullptr, 0, deadline, false);
}

// The TLS branch sends only a, so b must be empty there; WriteTwo sees to that by joining the two.
Channel::Io Channel::Put(const uint8_t* a, size_t na, const uint8_t* b, size_t nb, Clock::time_point deadline,
                         bool viaTls) {
    if (!open()) return Io::kClosed;
    while (na + nb > 0) {
        size_t sent = 0;
        int want = POLLOUT;
        if (!viaTls) {
            iovec iov[2] = {{const_cast<uint8_t*>(a), na}, {const_cast<uint8_t*>(b), nb}};
            msghdr msg{};
            // Once a is fully sent, the message starts at the second entry.
            msg.msg_iov = na > 0 ? iov : iov + 1;
            msg.msg_iovlen = na > 0 ? (nb > 0 ? 2 : 1) : 1;
            const ssize_t r = sendmsg(fd_, &msg, MSG_NOSIGNAL);
            if (r >= 0) {
                sent = static_cast<size_t>(r);
            } else if (!WouldBlock(errno)) {
                return PeerGone("write", errno);
            }
        } else {
            ERR_clear_error();
            const int r = SSL_write_ex(ssl_, a, na, &sent);
            if (r != 1) {
                const int e = SSL_get_error(ssl_, r);
                const int err = errno;
                if (e == SSL_ERROR_WANT_READ) {
                    want = POLLIN;
                } else if (e != SSL_ERROR_WANT_WRITE) {
                    if (e == SSL_ERROR_SYSCALL) return PeerGone("TLS write", err);
                    error_ = "TLS write failed: " + OpenSslError();
                    return Io::kError;
                }
                sent = 0;
            }
        }
        // Splits the progress over both parts: with na 16, nb 100 and 50 bytes sent, a is
        // finished, b moves on by 34 and 66 remain.
        const size_t fromA = std::min(sent, na);
        a += fromA;
        na -= fromA;
        b += sent - fromA;
        nb -= sent - fromA;
        // The deadline and the stop flag are looked at only when nothing could be sent; a write
        // that keeps progressing is not interrupted.
        if (sent == 0) {
            const Io w = Wait(static_cast<short>(want), deadline);
            if (w != Io::kOk) return w;
        }
    }
    return Io::kOk;
}

void Channel::Close(bool abrupt) { Shut(abrupt, !abrupt); }

// A TLS peer then sees the stream end without a close_notify.
void Channel::CloseWithoutNotify() { Shut(false, false); }

// Sends only the FIN, with no close_notify under TLS; the channel stays open and can still read.
void Channel::HalfClose() {
    if (open()) shutdown(fd_, SHUT_WR);
}

void Channel::Shut(bool abrupt, bool notify) {
    if (!open()) return;
    if (abrupt) {
        // Lingering for zero seconds makes close() drop unsent data and reset the connection.
        linger hard{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
        if (notify && ssl_ != nullptr && !peerClosed_) {
            // One attempt plus a short wait: a peer that stopped reading must
            // not hold the close up.
            const auto deadline = After(500);
            for (;;) {
                ERR_clear_error();
                const int r = SSL_shutdown(ssl_);
                // 0 means our close_notify went out but the peer's has not come; it is not waited
                // for.
                if (r >= 0) break;
                const int e = SSL_get_error(ssl_, r);
                if (e != SSL_ERROR_WANT_WRITE || Wait(POLLOUT, deadline) != Io::kOk) break;
            }
        }
        shutdown(fd_, SHUT_WR);
        uint8_t sink[4096];
        // Closing a socket with unread input makes Linux send a reset, which could cost the peer
        // the last data sent to it. What has already arrived is therefore emptied first, without
        // waiting for more.
        while (recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    if (ssl_ != nullptr) {
        // Frees the BIO too, but that has no destroy callback, so the descriptor is closed
        // separately.
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    ::close(fd_);
    fd_ = -1;
    ERR_clear_error();
}

}  // namespace revoro::devsim

// The benchmark's fast device: blocking socket, one thread, blocks served
// from a buffer in memory (header and body in one system call on the plain
// path, one SSL_write on the TLS path).
#include "fast_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "devsim/tls_identity.h"
#include "transfer/packet.h"

namespace bench {
namespace {

// Has to stay a multiple of 8, because Pattern() fills it in steps of 8 bytes.
constexpr std::uint64_t kPatternBytes = 8u << 20;
constexpr std::uint32_t kMaxBlock = revoro::kMaxBodyLength;
// A connection that stops moving for this long is given up, so a broken
// client cannot hold the device (and the benchmark) for ever.
constexpr int kIdleLimitSeconds = 30;

// An 8 MiB pseudo-random pattern followed by its own first 1 MiB, so any
// block of up to 1 MiB at any offset is one contiguous read.
const std::vector<unsigned char>& Pattern() {
    // Built once and only read afterwards, so the device's thread and the checking clients share
    // it without a lock. The fixed start value gives the same bytes in every run.
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> out(kPatternBytes + kMaxBlock);
        // Must not be 0: the shifts and XORs below would then give 0 for ever.
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::uint64_t i = 0; i < kPatternBytes; i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&out[i], &x, 8);
        }
        // A 16-byte read at offset 8388600 takes the last 8 bytes of the pattern and then 8 from
        // this copy, the same bytes as at offset 0.
        std::memcpy(&out[kPatternBytes], &out[0], kMaxBlock);
        return out;
    }();
    return bytes;
}

// Plain or TLS stream over one blocking socket.
class Stream {
public:
    // Owns nothing: Serve frees the SSL object, Run closes the descriptor, and the scratch buffer
    // belongs to the device.
    Stream(int fd, SSL* ssl, std::vector<unsigned char>& scratch) : fd_(fd), ssl_(ssl), scratch_(scratch) {}

    bool ReadAll(unsigned char* out, std::size_t n) {
        while (n > 0) {
            std::size_t got = 0;
            if (ssl_ != nullptr) {
                if (SSL_read_ex(ssl_, out, n, &got) != 1) return false;
            } else {
                const ssize_t r = ::recv(fd_, out, n, MSG_WAITALL);
                if (r < 0 && errno == EINTR) continue;
                // False covers a closed connection, an error and the receive timeout that Serve
                // sets; callers treat them alike and end the connection.
                if (r <= 0) return false;
                got = static_cast<std::size_t>(r);
            }
            out += got;
            n -= got;
        }
        return true;
    }

    // Header and body as one write, so the client never waits for half.
    bool WritePacket(const revoro::HeaderBytes& header, const unsigned char* body, std::size_t n) {
        if (ssl_ != nullptr) {
            // SSL_write takes one contiguous buffer, so header and body are joined here first. n
            // must not exceed kMaxBlock, the room scratch_ has after the header.
            std::memcpy(scratch_.data(), header.bytes, revoro::kHeaderSize);
            if (n > 0) std::memcpy(scratch_.data() + revoro::kHeaderSize, body, n);
            std::size_t written = 0;
            return SSL_write_ex(ssl_, scratch_.data(), revoro::kHeaderSize + n, &written) == 1;
        }
        // iovec has no const form, but sendmsg only reads from these parts.
        iovec parts[2] = {{const_cast<unsigned char*>(header.bytes), revoro::kHeaderSize},
                          {const_cast<unsigned char*>(body), n}};
        // Without a body the second part is left out, so a null body pointer is fine when n is 0.
        int count = n > 0 ? 2 : 1;
        iovec* at = parts;
        while (count > 0) {
            msghdr message{};
            message.msg_iov = at;
            message.msg_iovlen = static_cast<std::size_t>(count);
            ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return false;
            // Steps over the parts that went out whole, then moves the next one forward. With
            // parts of 8 and 100 bytes and 50 sent, the first drops out and the second resumes at
            // its byte 42 with 58 left.
            while (count > 0 && static_cast<std::size_t>(sent) >= at->iov_len) {
                sent -= static_cast<ssize_t>(at->iov_len);
                ++at;
                --count;
            }
            if (count > 0) {
                at->iov_base = static_cast<unsigned char*>(at->iov_base) + sent;
                at->iov_len -= static_cast<std::size_t>(sent);
            }
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_;
    std::vector<unsigned char>& scratch_;  // room for a header and the largest body
};

double ThreadCpu() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// The image repeats the pattern, so offset 8388708 maps to index 100. At least kMaxBlock bytes can
// be read from the returned pointer.
const unsigned char* SourceAt(std::uint64_t imageOffset) { return &Pattern()[imageOffset % kPatternBytes]; }

FastDevice::FastDevice(bool tls) {
    Pattern();  // made before any timing starts
    // Once for the device's life, so its own memory stays put while the
    // benchmark watches the library's.
    scratch_.resize(revoro::kHeaderSize + kMaxBlock);
    if (tls) {
        std::string error;
        ctx_ = revoro::devsim::AcquireServerContext(revoro::devsim::TlsIdentity{}, error);  // the process's own, kept
        if (ctx_ == nullptr) throw std::runtime_error("TLS context: " + error);
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left at 0, so the kernel picks a free one; getsockname then reads it back for
    // port_.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 8) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Read before close(), which may change errno.
        const std::string reason = std::strerror(errno);
        ::close(listenFd_);
        throw std::runtime_error("listen: " + reason);
    }
    port_ = ntohs(address.sin_port);
    // Started last, because Run uses the listening socket, the context and the scratch buffer at
    // once. A constructor that throws earlier leaves no thread to join.
    thread_ = std::thread([this] { Run(); });
}

FastDevice::~FastDevice() {
    // Set before the shutdowns, so the thread finds it when they wake it. The listening socket is
    // closed only after the join, while nothing can still be accepting on it.
    stop_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept
    const int conn = connFd_.load();
    if (conn >= 0) ::shutdown(conn, SHUT_RDWR);  // wakes a blocked read or write
    thread_.join();
    ::close(listenFd_);
}

std::string FastDevice::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

// Serve copies these settings when a connection starts, so a change applies from the next
// connection on. Call it before the client connects.
void FastDevice::Configure(const Behaviour& behaviour) {
    std::lock_guard<std::mutex> hold(lock_);
    next_ = behaviour;
}

void FastDevice::Drop() {
    const int conn = connFd_.load();
    // Only shuts the connection down. The device's thread then sees its read or write fail, closes
    // the descriptor itself and counts the connection as ended.
    if (conn >= 0) ::shutdown(conn, SHUT_RDWR);
}

int FastDevice::connectionsEnded() const {
    std::lock_guard<std::mutex> hold(lock_);
    return ended_;
}

bool FastDevice::WaitEnded(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> hold(lock_);
    // count is a total over the device's life: after 3 ended connections, wait for 4 to catch the
    // next. Returns at once if the total is already reached, and false on timeout.
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return ended_ >= count; });
}

double FastDevice::lastConnectionCpuSeconds() const {
    // Run stores this together with the ended count under the lock, so after WaitEnded succeeds it
    // belongs to a counted connection.
    std::lock_guard<std::mutex> hold(lock_);
    return lastCpu_;
}

std::vector<std::string> FastDevice::failures() const {
    std::lock_guard<std::mutex> hold(lock_);
    return failures_;
}

void FastDevice::Fail(const std::string& what) {
    std::lock_guard<std::mutex> hold(lock_);
    // Keeps the first 16 messages and drops later ones, so a client that fails repeatedly cannot
    // grow the list without limit.
    if (failures_.size() < 16) failures_.push_back(what);
}

void FastDevice::Run() {
    // One connection is served at a time; a second client waits in the listen backlog until the
    // first has ended.
    while (!stop_) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A signal, or a client that left before it was accepted, does not end the device.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;  // the listening socket was shut down
        }
        connFd_ = fd;
        const double cpu0 = ThreadCpu();
        // connFd_ is stored before stop_ is tested, while the destructor sets stop_ before it
        // reads connFd_. A connection that arrives during shutdown is thus noticed by one side or
        // the other.
        if (!stop_) Serve(fd);
        // Cleared before the close, so a later Drop does not pick up a number the system may have
        // given to something else.
        connFd_ = -1;
        ::close(fd);
        // Covers the TLS handshake and the clean-up as well as the blocks served.
        const double cpu = ThreadCpu() - cpu0;
        {
            std::lock_guard<std::mutex> hold(lock_);
            ++ended_;
            lastCpu_ = cpu;
        }
        changed_.notify_all();
    }
}

void FastDevice::Serve(int fd) {
    Behaviour behaviour;
    {
        std::lock_guard<std::mutex> hold(lock_);
        behaviour = next_;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval idle{kIdleLimitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);

    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
        ssl = SSL_new(ctx_);
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
            ERR_clear_error();
            SSL_free(ssl);
            // While the device is stopping, its own shutdown can break the handshake, so that is
            // not recorded as a failure.
            if (!stop_) Fail("TLS handshake failed");
            return;
        }
    }
    Stream stream(fd, ssl, scratch_);

    if (behaviour.mode == Mode::kNeverRead) {
        // Holds until the client goes or the benchmark drops the connection;
        // the peer's data stays unread, so its sends back up.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kIdleLimitSeconds);
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            // POLLRDHUP reports the peer's close even with unread data queued, where a read would
            // have to drain that first. The 50 ms wait lets the loop look at stop_ regularly.
            pollfd p{fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
        }
    } else {
        std::uint64_t offset = 0;
        // Refilled after each data or end block. With 2, requests one and two get NOTYET and the
        // third gets the block.
        int notYetsOwed = behaviour.notYetsBeforeBlock;
        unsigned char raw[revoro::kHeaderSize];
        unsigned char discard[64 * 1024];
        while (!stop_ && stream.ReadAll(raw, sizeof raw)) {
            const revoro::SCANPACKETHEADER h = revoro::DecodeHeader(raw);
            const std::uint32_t bodyLength = revoro::BodyLength(h);
            // The length is checked before any body is read: below the header size it leaves no
            // valid body length, and bodies above 64 MiB are refused.
            if (h.version != 2 || h.length < revoro::kHeaderSize || bodyLength > (64u << 20)) {
                Fail("bad packet from the client");
                break;
            }
            // A read request whose body is not 4 bytes long also lands here: it is read, dropped
            // and not answered.
            if (h.type != revoro::READREQUEST || bodyLength != 4) {
                // A driver's command: read and drop it.
                std::uint32_t left = bodyLength;
                bool ok = true;
                while (ok && left > 0) {
                    // A body of 150000 bytes is read as 65536, 65536 and 18928. Reading all of it
                    // leaves the stream at the next header.
                    const std::uint32_t piece = left < sizeof discard ? left : sizeof discard;
                    ok = stream.ReadAll(discard, piece);
                    left -= piece;
                }
                if (!ok) break;
                continue;
            }
            unsigned char sizeWord[4];
            if (!stream.ReadAll(sizeWord, 4)) break;
            // The request has been read in full by now, so the client's sends do not back up as
            // they do with kNeverRead; it just waits for an answer.
            if (behaviour.mode == Mode::kNeverAnswer) continue;
            const std::uint32_t requested = revoro::GetWord(sizeWord);

            bool ok;
            if (notYetsOwed > 0) {
                --notYetsOwed;
                ok = stream.WritePacket(revoro::EncodeHeader({2, revoro::kHeaderSize, revoro::NOTYET}), nullptr, 0);
            } else if (offset >= behaviour.imageBytes) {
                unsigned char end[4];
                revoro::PutWord(end, behaviour.endWord);
                ok = stream.WritePacket(revoro::EncodeHeader({2, revoro::kHeaderSize + 4, revoro::ENDOFIMAGEDATA}),
                                        end, 4);
                offset = 0;  // the next page
                notYetsOwed = behaviour.notYetsBeforeBlock;
            } else {
                // The smallest of the size asked for, kMaxBlock and what remains of the image.
                // With a 100000-byte image and requests of 65536, the answers are 65536 bytes,
                // 34464 bytes and then the end block.
                std::uint64_t n = requested < kMaxBlock ? requested : kMaxBlock;
                if (n > behaviour.imageBytes - offset) n = behaviour.imageBytes - offset;
                const auto body = static_cast<std::uint32_t>(n);
                ok = stream.WritePacket(revoro::EncodeHeader({2, revoro::kHeaderSize + body, 5}), SourceAt(offset),
                                        body);
                offset += body;
                notYetsOwed = behaviour.notYetsBeforeBlock;
            }
            if (!ok) break;
        }
    }
    if (ssl != nullptr) {
        SSL_free(ssl);  // no close_notify: the client has gone or is being dropped
        // The same thread serves the next connection, so its error queue is emptied first.
        ERR_clear_error();
    }
}

}  // namespace bench

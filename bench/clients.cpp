// The ideal client and the two library clients.
#include "clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "RevOro.h"
#include "connection/tls_profile.h"
#include "connection/tls_trust.h"
#include "counters.h"
#include "fast_device.h"
#include "transfer/packet.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// The ideal and split clients compare a body length with this before they read a body, so a longer
// one throws before any of it is stored.
constexpr std::uint32_t kBufferBytes = revoro::kMaxBodyLength;
// However slow the machine, one scan of the benchmark ends within this.
constexpr auto kScanLimit = std::chrono::seconds(300);
constexpr std::uint32_t kCommandBytes = 64;

// Seconds as a double, from the steady clock, so a change of the system time during a scan cannot
// bend a figure.
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Books one data block. The first-block time is taken while blocks is still 0, so the test must
// come before the increment. The byte total is also the image offset of the next block, which is
// why callers run CheckBlock first: with 32 KiB blocks the checks use offsets 0, 32768, 65536.
void CountBlock(ScanStats& stats, std::uint32_t n, Clock::time_point started) {
    if (stats.blocks == 0) stats.firstBlockSeconds = Since(started);
    stats.bytes += n;
    ++stats.blocks;
}

[[noreturn]] void Throw(const std::string& what) { throw std::runtime_error(what); }

// Spot check of a block: its first and last bytes against the device's
// source, so a lost or shifted block shows without costing the clients
// more than a few cache lines.
void CheckBlock(const unsigned char* got, std::uint32_t n, std::uint64_t offset) {
    // Blocks under 16 bytes are compared whole. For n = 20 the two comparisons cover bytes 0 to 15
    // and 4 to 19; for n = 0 both have length zero and pass.
    const std::uint32_t edge = n < 16 ? n : 16;
    if (std::memcmp(got, SourceAt(offset), edge) != 0 ||
        std::memcmp(got + n - edge, SourceAt(offset + n - edge), edge) != 0) {
        Throw("block at image offset " + std::to_string(offset) + " holds the wrong bytes");
    }
}

// Looked at on each turn of the scan loops, so a device that keeps answering NOTYET cannot hold a
// client in its loop without end.
void CheckDeadline(Clock::time_point started) {
    if (Clock::now() - started > kScanLimit) Throw("scan took longer than its limit");
}

// The ideal client: blocking socket, whole header, whole body, next.
class Ideal {
public:
    Ideal(std::uint16_t port, bool tls) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) Throw("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A constructor that throws gets no destructor call, so the socket has to be closed by
        // hand here and in the handshake failure below.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            Throw("connect failed");
        }
        // A request-and-answer client sends small packets that must not
        // wait for the acknowledgement of the one before (Nagle).
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // For a plain connection ssl_ stays null, and that null is what WriteAll, ReadAll and the
        // destructor use to choose the transport.
        if (!tls) return;
        SSL_CTX* ctx = Context();
        ssl_ = ctx != nullptr ? revoro::NewTlsClientConnection(ctx, NoTrust(), "127.0.0.1", nullptr) : nullptr;
        // The three steps share one failure path because SSL_free accepts null. The error queue
        // belongs to the thread and is emptied, so that stale entries do not disturb a later
        // OpenSSL call on it.
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) {
            ERR_clear_error();
            SSL_free(ssl_);
            ::close(fd_);
            Throw("TLS handshake failed");
        }
    }
    // SSL_shutdown needs the socket, so it comes before close. SSL_set_fd leaves the descriptor
    // with the caller, and SSL_free therefore does not close it.
    ~Ideal() {
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }
    // A copy would free the same SSL object and close the same descriptor a second time.
    Ideal(const Ideal&) = delete;
    Ideal& operator=(const Ideal&) = delete;

    void WriteAll(const unsigned char* data, std::size_t n) {
        if (ssl_ != nullptr) {
            std::size_t written = 0;
            if (SSL_write_ex(ssl_, data, n, &written) != 1) Throw("SSL_write failed");
            return;
        }
        // send may take fewer bytes than offered: if it accepts 40 of 96, the pointer moves on by
        // 40 and 56 are left for the next turn.
        while (n > 0) {
            // With MSG_NOSIGNAL a peer that has gone shows up as an error here instead of a
            // SIGPIPE that ends the process.
            const ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) Throw("send failed");
            data += r;
            n -= static_cast<std::size_t>(r);
        }
    }
    // Returns once exactly n bytes are in, and at once for n = 0. The loop is needed on both
    // transports: SSL_read_ex hands out at most one TLS record, 16 KiB, per call, and MSG_WAITALL
    // can still come back short after a signal.
    void ReadAll(unsigned char* out, std::size_t n) {
        while (n > 0) {
            std::size_t got = 0;
            if (ssl_ != nullptr) {
                if (SSL_read_ex(ssl_, out, n, &got) != 1) Throw("SSL_read failed");
            } else {
                const ssize_t r = ::recv(fd_, out, n, MSG_WAITALL);
                if (r < 0 && errno == EINTR) continue;
                // Zero means the peer closed in the middle of a header or body, which is as much a
                // failure here as an error.
                if (r <= 0) Throw("recv failed");
                got = static_cast<std::size_t>(r);
            }
            out += got;
            n -= got;
        }
    }

private:
    // The library's own client profile, so both get the same cipher.
    static const revoro::TlsTrust& NoTrust() {
        // A function-local static is built once, on first use, even when several threads arrive
        // together, and the reference stays valid for later connections.
        static const revoro::TlsTrust none{revoro::TlsSettings{}};
        return none;
    }
    static SSL_CTX* Context() {
        // One context serves all ideal clients of the process, so just the first TLS connection
        // pays for building it. A null result is kept too: each later TLS client then throws from
        // its constructor.
        static SSL_CTX* ctx = [] {
            revoro::InitTlsLibrary();
            return revoro::NewTlsClientContext(NoTrust(), nullptr);
        }();
        return ctx;
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
};

// Asks for one block at a time until the end block arrives. Progress goes into the caller's stats,
// whose byte count must start at zero because it serves as the image offset for CheckBlock.
void IdealImage(Ideal& ideal, const ScanSpec& spec, unsigned char* buffer, ScanStats& stats) {
    const Clock::time_point started = Clock::now();
    // Each request of the scan is the same, so it is encoded once and the loop sends the finished
    // bytes.
    const revoro::ReadRequestBytes request =
        revoro::EncodeReadRequest(revoro::MakeReadRequest(2, spec.blockSize));
    for (;;) {
        CheckDeadline(started);
        ideal.WriteAll(request.bytes, sizeof request.bytes);
        unsigned char raw[revoro::kHeaderSize];
        ideal.ReadAll(raw, sizeof raw);
        const revoro::SCANPACKETHEADER h = revoro::DecodeHeader(raw);
        // The loop goes straight back to a new request without reading a body for this answer.
        if (h.type == revoro::NOTYET) {
            ++stats.notYets;
            continue;
        }
        const std::uint32_t n = revoro::BodyLength(h);
        // The length comes off the wire, so it has to be bounded before ReadAll writes that many
        // bytes into the buffer.
        if (h.version != 2 || n > kBufferBytes) Throw("bad header");
        ideal.ReadAll(buffer, n);
        // The end block returns before CountBlock, so bytes and blocks hold image data alone. Its
        // length is tested first, because GetWord needs the four bytes to be there.
        if (h.type == revoro::ENDOFIMAGEDATA) {
            if (n != 4 || revoro::GetWord(buffer) != spec.endWord) Throw("wrong end block");
            return;
        }
        CheckBlock(buffer, n, stats.bytes);
        CountBlock(stats, n, started);
    }
}

// The driver's loop around ND_Read: a NOTYET is asked again at once.
void ReadLoop(REVOROSTRUCT* h, const ScanSpec& spec, unsigned char* buffer, ScanStats& stats) {
    const Clock::time_point started = Clock::now();
    for (;;) {
        CheckDeadline(started);
        // The variable goes in as the size wanted and is read back as the size received, so it is
        // set anew each turn; otherwise a short block would shrink the next request.
        DWORD n = spec.blockSize;
        const HRESULT hr = ND_Read(h, buffer, &n, nullptr, 0);
        if (hr == S_FALSE) {
            ++stats.notYets;
            continue;
        }
        if (hr != S_OK) Throw("ND_Read failed");
        // An end block also arrives with S_OK, so the flag must be looked at before the bytes are
        // compared with the image. Its word is taken from the handle, not from the buffer.
        if (h->bEndOfImage) {
            if (n != 4 || h->dwEndInfo != spec.endWord) Throw("wrong end block");
            return;
        }
        CheckBlock(buffer, n, stats.bytes);
        CountBlock(stats, n, started);
    }
}

// The driver's loop around the split pair: header, then data calls until
// the block is in.
void SplitLoop(REVOROSTRUCT* h, const ScanSpec& spec, unsigned char* buffer, ScanStats& stats) {
    const Clock::time_point started = Clock::now();
    for (;;) {
        CheckDeadline(started);
        DWORD size = 0;
        const HRESULT hr = ND_Read_ReceiveHeader(h, spec.blockSize, &size, 0);
        if (hr == S_FALSE) {
            ++stats.notYets;
            continue;
        }
        if (hr != S_OK || size > kBufferBytes) Throw("ND_Read_ReceiveHeader failed");
        // An empty block leaves this at 0 and skips the data calls altogether.
        DWORD left = size;
        DWORD total = 0;
        DWORD room = 0;
        while (left > 0) {
            CheckDeadline(started);
            // The call moves total and left forward, and the destination follows: with 20480 bytes
            // in, the next part goes to buffer + 20480 and the space offered is smaller by the
            // same amount.
            if (ND_Read_ReceiveDataBlock(h, buffer + total, kBufferBytes - total, &room, &total, &left) != S_OK) {
                Throw("ND_Read_ReceiveDataBlock failed");
            }
        }
        if (h->bEndOfImage) {
            if (size != 4 || h->dwEndInfo != spec.endWord) Throw("wrong end block");
            return;
        }
        CheckBlock(buffer, size, stats.bytes);
        CountBlock(stats, size, started);
    }
}

}  // namespace

const char* ClientName(Client client) {
    switch (client) {
        case Client::kIdeal: return "ideal";
        case Client::kRead: return "ND_Read";
        case Client::kSplit: return "split";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

// Adds user and system time; the microsecond parts are divided by 1e6, so 2 s and 250000 us give
// 2.25. RUSAGE_THREAD leaves out the device's threads, which share the process.
double ThreadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The transport and the timeout are set between ND_Init and ND_Open, so that they are in place
// when the connection is made. The caller owns the returned handle and gives it to CloseLibrary;
// on failure it is released here before the throw.
REVOROSTRUCT* OpenLibrary(std::uint16_t port, bool tls, unsigned timeoutMs) {
    REVOROSTRUCT* h = ND_Init();
    if (h == nullptr) Throw("ND_Init failed");
    h->nUseSSL = tls ? 1 : 0;
    h->dwTimeout = timeoutMs;
    DWORD status = 0;
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    if (ND_Open(h, endpoint.c_str(), &status) != S_OK) {
        ND_Close(h);
        ND_Uninit(h);
        Throw("ND_Open failed (" + std::to_string(status) + ")");
    }
    return h;
}

void CloseLibrary(REVOROSTRUCT* handle) {
    ND_Close(handle);
    ND_Uninit(handle);
}

void ReadImage(REVOROSTRUCT* handle, Client client, const ScanSpec& spec, unsigned char* buffer, ScanStats& stats) {
    if (client == Client::kSplit) {
        SplitLoop(handle, spec, buffer, stats);
    } else {
        ReadLoop(handle, spec, buffer, stats);
    }
}

ScanStats Scan(Client client, const ScanSpec& spec, unsigned char* buffer) {
    ScanStats stats;
    if (client == Client::kIdeal) {
        Ideal ideal(spec.port, spec.tls);
        // Readings start after the connection is up and stop before it is closed, so neither the
        // handshake nor the shutdown is in the figures. The clock is read innermost, next to the
        // scan itself.
        const std::uint64_t ssl0 = ThreadOpenSslAllocs();
        const double cpu0 = ThreadCpuSeconds();
        const Clock::time_point t0 = Clock::now();
        IdealImage(ideal, spec, buffer, stats);
        stats.seconds = Since(t0);
        stats.cpuSeconds = ThreadCpuSeconds() - cpu0;
        stats.sslAllocs = ThreadOpenSslAllocs() - ssl0;
    } else {
        REVOROSTRUCT* h = OpenLibrary(spec.port, spec.tls, 10000);
        try {
            const std::uint64_t ssl0 = ThreadOpenSslAllocs();
            const double cpu0 = ThreadCpuSeconds();
            const Clock::time_point t0 = Clock::now();
            ReadImage(h, client, spec, buffer, stats);
            stats.seconds = Since(t0);
            stats.cpuSeconds = ThreadCpuSeconds() - cpu0;
            stats.sslAllocs = ThreadOpenSslAllocs() - ssl0;
        } catch (...) {
            CloseLibrary(h);
            throw;
        }
        CloseLibrary(h);
    }
    // The blocks were checked one by one, but an end block that comes too soon would still pass;
    // only the total shows it.
    if (stats.bytes != spec.imageBytes) Throw(std::string(ClientName(client)) + " got a short image");
    return stats;
}

// All round trips share one image, and an end block counts as a failure, so the device's image
// must be larger than count blocks. The local stats serve to carry the offset for CheckBlock.
std::vector<double> CommandRoundTrips(Client client, const ScanSpec& spec, int count, unsigned char* buffer) {
    std::vector<double> times;
    unsigned char command[kCommandBytes];
    for (std::uint32_t i = 0; i < kCommandBytes; ++i) command[i] = static_cast<unsigned char>(i);
    const Clock::time_point started = Clock::now();
    ScanStats stats;
    if (client == Client::kIdeal) {
        Ideal ideal(spec.port, spec.tls);
        // Header and command leave in one write, as an ideal client sends them.
        unsigned char packet[revoro::kHeaderSize + kCommandBytes];
        const revoro::HeaderBytes header = revoro::EncodeHeader(revoro::MakeWriteHeader(2, kCommandBytes));
        std::memcpy(packet, header.bytes, revoro::kHeaderSize);
        std::memcpy(packet + revoro::kHeaderSize, command, kCommandBytes);
        const revoro::ReadRequestBytes request =
            revoro::EncodeReadRequest(revoro::MakeReadRequest(2, spec.blockSize));
        for (int i = 0; i < count; ++i) {
            CheckDeadline(started);
            const Clock::time_point t0 = Clock::now();
            ideal.WriteAll(packet, sizeof packet);
            ideal.WriteAll(request.bytes, sizeof request.bytes);
            unsigned char raw[revoro::kHeaderSize];
            ideal.ReadAll(raw, sizeof raw);
            const revoro::SCANPACKETHEADER h = revoro::DecodeHeader(raw);
            const std::uint32_t n = revoro::BodyLength(h);
            if (h.type != 5 || n > kBufferBytes) Throw("bad answer");
            ideal.ReadAll(buffer, n);
            // The time is taken before the bytes are checked, so the check is not part of the
            // round trip.
            times.push_back(Since(t0));
            CheckBlock(buffer, n, stats.bytes);
            CountBlock(stats, n, started);
        }
        return times;
    }
    REVOROSTRUCT* h = OpenLibrary(spec.port, spec.tls, 10000);
    try {
        for (int i = 0; i < count; ++i) {
            CheckDeadline(started);
            const Clock::time_point t0 = Clock::now();
            if (ND_Write(h, command, kCommandBytes, nullptr) != S_OK) Throw("ND_Write failed");
            DWORD n = spec.blockSize;
            if (ND_Read(h, buffer, &n, nullptr, 0) != S_OK || h->bEndOfImage) Throw("ND_Read failed");
            times.push_back(Since(t0));
            CheckBlock(buffer, n, stats.bytes);
            CountBlock(stats, n, started);
        }
    } catch (...) {
        CloseLibrary(h);
        throw;
    }
    CloseLibrary(h);
    return times;
}

}  // namespace bench

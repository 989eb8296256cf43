// The benchmark's own device: a loopback server on one thread that answers
// read requests with blocks cut from memory as fast as the kernel (and, for
// TLS, OpenSSL) lets it, so that what the benchmark measures is the client.
//
// It serves one connection at a time, which is all the benchmark makes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace bench {

enum class Mode {
    kServe,        // answer every request: NOTYETs owed, then the next block
    kNeverRead,    // complete the handshake, then read nothing until the peer goes
    kNeverAnswer,  // read requests, answer none
};

struct Behaviour {
    Mode mode = Mode::kServe;
    std::uint64_t imageBytes = 0;  // one image; the next one starts over
    int notYetsBeforeBlock = 0;
    std::uint32_t endWord = 0x00C0FFEE;
};

// The bytes of every image: image byte i is SourceAt(i)[0]. Blocks of up
// to 1 MiB read straight from the returned pointer.
const unsigned char* SourceAt(std::uint64_t imageOffset);

class FastDevice {
public:
    // Listens on 127.0.0.1 at once. Throws std::runtime_error on failure.
    explicit FastDevice(bool tls);
    ~FastDevice();
    FastDevice(const FastDevice&) = delete;
    FastDevice& operator=(const FastDevice&) = delete;

    // Applies to the next connection accepted.
    void Configure(const Behaviour& behaviour);
    std::uint16_t port() const { return port_; }
    std::string endpoint() const;
    bool tls() const { return ctx_ != nullptr; }

    // Ends the connection being served now (a held one, above all).
    void Drop();
    // Connections that have ended on the device's side.
    int connectionsEnded() const;
    // Until at least `count` connections have ended; false on timeout.
    bool WaitEnded(int count, int timeoutMs) const;
    // CPU seconds the device's thread spent on the last connection that ended.
    double lastConnectionCpuSeconds() const;
    // Failures seen (bad request, handshake failure), for the report.
    std::vector<std::string> failures() const;

private:
    void Run();
    void Serve(int fd);
    void Fail(const std::string& what);

    SSL_CTX* ctx_ = nullptr;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connFd_{-1};

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    Behaviour next_;
    int ended_ = 0;
    double lastCpu_ = 0;
    std::vector<std::string> failures_;

    std::vector<unsigned char> scratch_;
    std::thread thread_;
};

}  // namespace bench

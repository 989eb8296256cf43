// What the device threads share with the test thread: the options, the stop
// flag, and everything the accessors report, under one mutex.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devsim/device.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace revoro::devsim {

struct DeviceState {
    explicit DeviceState(Options o) : options(std::move(o)) {}
    ~DeviceState();
    DeviceState(const DeviceState&) = delete;
    DeviceState& operator=(const DeviceState&) = delete;

    const Options options;
    SSL_CTX* tls = nullptr;  // one reference, given back when the state goes
    std::atomic<bool> stop{false};
    // An eventfd that turns readable, for good, when the device stops, so
    // that every poll in every device thread wakes at once.
    int wakeFd = -1;

    mutable std::mutex mu;
    std::condition_variable changed;  // notified on every change a Wait* looks at

    int listenFd = -1;  // owned by the accept thread
    bool stopListening = false;
    bool listening = false;
    uint16_t port = 0;

    std::vector<uint8_t> received;
    std::vector<std::string> failures;
    bool sawCloseNotify = false;
    int accepted = 0;
    int active = 0;
    int closed = 0;
    int handshakes = 0;
    bool latestDone = false;  // of the connection accepted last

    std::vector<std::vector<uint8_t>> writePackets;
    std::vector<uint32_t> requestSizes;
    uint64_t bytesServed = 0;
    int notYets = 0;
    int blocks = 0;
    int images = 0;

    std::thread acceptThread;
    struct Worker {
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    std::list<Worker> workers;  // list: a Worker's address must not move

    void Log(LogLevel level, const std::string& text) const {
        if (options.log) options.log(level, text);
    }
    void Fail(const std::string& text) {
        {
            std::lock_guard<std::mutex> lock(mu);
            failures.push_back(text);
        }
        changed.notify_all();
        Log(LogLevel::kInfo, "failure: " + text);
    }
    void Record(const uint8_t* bytes, size_t n) {
        std::lock_guard<std::mutex> lock(mu);
        received.insert(received.end(), bytes, bytes + n);
    }
    template <typename F>
    void Update(F&& f) {
        {
            std::lock_guard<std::mutex> lock(mu);
            f();
        }
        changed.notify_all();
    }
};

}  // namespace revoro::devsim

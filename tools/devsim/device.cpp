// Device: the listening socket, the accept thread with one thread per
// connection, and the accessors the test thread reads while they run.
#include "devsim/device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "devsim/serve.h"
#include <openssl/ssl.h>

#include "devsim/tls_identity.h"

namespace revoro::devsim {
namespace {

constexpr int kSliceMs = 20;  // how soon StopListening takes effect

// Runs on the accept thread alone, so the descriptor is never closed while that thread is polling
// it. The lock is for the other threads that read listening. Calling it again is harmless, and it
// does not notify changed itself.
void CloseListener(DeviceState& s) {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.listenFd >= 0) ::close(s.listenFd);
    s.listenFd = -1;
    s.listening = false;
}

// Without all it joins only workers that have set finished, so the accept loop is hardly held up.
// With all it blocks until each connection has ended, which is meant for after stop is set. The
// accept thread alone uses the worker list here, so no lock is taken.
void ReapFinished(DeviceState& s, bool all) {
    for (auto it = s.workers.begin(); it != s.workers.end();) {
        if (all || it->finished) {
            it->thread.join();
            it = s.workers.erase(it);
        } else {
            ++it;
        }
    }
}

// Accepts connections and starts a worker for each until stop is set. Ids count from 1 in step
// with accepted, because this one thread raises both; ServeConnection relies on that when it
// compares accepted with its id to see whether it is the latest connection.
void AcceptLoop(DeviceState& s) {
    int id = 0;
    while (!s.stop) {
        int fd;
        bool stopNow;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            fd = s.listenFd;
            stopNow = s.stopListening;
        }
        // StopListening only sets the flag; the closing happens here, and the notification ends
        // its wait.
        if (fd >= 0 && stopNow) {
            CloseListener(s);
            s.changed.notify_all();
            fd = -1;
        }
        ReapFinished(s, false);
        // With the listener gone the loop keeps running, so that finished workers are still joined
        // while open connections go on.
        if (fd < 0) {
            pollfd wake{s.wakeFd, POLLIN, 0};
            poll(&wake, 1, kSliceMs);
            continue;
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
        if (poll(p, 2, kSliceMs) <= 0 || p[0].revents == 0) continue;
        const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) continue;  // the client gave up before we took it, or out of descriptors
        const int connId = ++id;
        // Closed before the count shows, so a test that sees the count also
        // finds the port refusing.
        if (s.options.maxConnections > 0 && connId >= s.options.maxConnections) CloseListener(s);
        // Counted before the worker starts; otherwise WaitClosed could see enough connections
        // accepted and none active while the newest had yet to begin.
        s.Update([&] {
            ++s.accepted;
            ++s.active;
            s.latestDone = false;
        });
        s.workers.emplace_back();
        // The thread holds a reference to its entry, so the container must keep entries in place
        // while others are added or erased.
        DeviceState::Worker& w = s.workers.back();
        w.thread = std::thread([&s, &w, conn, connId] {
            ServeConnection(s, conn, connId);
            // Must be the worker's last step, as ReapFinished joins and erases the entry once it
            // sees this.
            w.finished = true;
        });
    }
    CloseListener(s);
    // New connections are shut out first, then the open ones are waited for. The thread thus ends
    // only after all workers, and joining it in ~Device covers them too.
    ReapFinished(s, true);
}

// Takes a dotted IPv4 address; a host name such as "localhost" or an IPv6 address throws.
sockaddr_in LoopbackAddress(const std::string& address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        throw std::invalid_argument("not an IPv4 address: " + address);
    return sa;
}

}  // namespace

// Also cleans up after a Device constructor that threw halfway: SSL_CTX_free accepts null, and a
// negative wakeFd is skipped.
DeviceState::~DeviceState() {
    if (wakeFd >= 0) close(wakeFd);
    SSL_CTX_free(tls);
}

// Everything that can be refused is checked before the accept thread starts, so a bad option or a
// taken port reaches the caller as an exception. Once the constructor returns, the port is already
// listening and clients can connect.
Device::Device(Options options) : state_(std::make_shared<DeviceState>(std::move(options))) {
    DeviceState& s = *state_;
    if ((s.options.script ? 1 : 0) + (s.options.image ? 1 : 0) + (s.options.replay ? 1 : 0) > 1)
        throw std::invalid_argument("a device takes one of a script, an image and a replay");
    // A device that stalls or answers with garbage never gets as far as AcceptTls, so it needs no
    // certificate.
    if (s.options.transport == Transport::kTls && s.options.handshake == Handshake::kComplete) {
        std::string error;
        s.tls = AcquireServerContext(s.options.tlsIdentity, error);
        if (s.tls == nullptr) throw std::runtime_error("cannot set up TLS: " + error);
    }
    const sockaddr_in sa = LoopbackAddress(s.options.bindAddress, s.options.port);
    // Must exist before the accept thread, which polls it along with the connections.
    s.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wakeFd < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    // Lets a fixed port be bound again while connections of an earlier run are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
        // Saved because close() may overwrite errno before the message is built.
        const int err = errno;
        ::close(fd);
        throw std::runtime_error("cannot listen on " + s.options.bindAddress + ":" + std::to_string(s.options.port) +
                                 ": " + std::strerror(err));
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // With port 0 the kernel picks a free one, and this is how the device learns which.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    s.port = ntohs(bound.sin_port);
    // No lock is needed yet, as no other thread has seen the state.
    s.listenFd = fd;
    s.listening = true;
    s.acceptThread = std::thread([&s] { AcceptLoop(s); });
}

Device::~Device() {
    // Set before the descriptor is written: a thread woken earlier would find stop still false and
    // go round again. These waits never read the eventfd, so it stays readable and wakes every
    // thread that polls it.
    state_->stop = true;
    const uint64_t one = 1;
    if (write(state_->wakeFd, &one, sizeof one) < 0) {
        // Cannot happen for an eventfd below its limit; the slices still end every wait.
    }
    state_->changed.notify_all();
    if (state_->acceptThread.joinable()) state_->acceptThread.join();
}

uint16_t Device::port() const { return state_->port; }

std::string Device::endpoint() const { return state_->options.bindAddress + ":" + std::to_string(state_->port); }

std::string Device::keySha256() const { return KeySha256(state_->tls); }

// Looks at the latest connection only, and a newly accepted one resets the answer. With a script
// that means the script has run, though the connection may still be open; otherwise it means
// closed. False when the time runs out.
bool Device::WaitDone(int timeoutMs) {
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return state_->accepted > 0 && state_->latestDone; });
}

bool Device::WaitAccepted(int timeoutMs, int connections) {
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return state_->accepted >= connections; });
}

bool Device::WaitClosed(int timeoutMs, int connections) {
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        // The accepted count is needed because active is also 0 before the first client comes.
        return state_->accepted >= connections && state_->active == 0;
    });
}

void Device::StopListening() {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->stopListening = true;
    // Waiting releases the mutex, which CloseListener needs. The accept thread looks at the flag
    // about every 20 ms, so 2 seconds is ample; a listener already closed returns at once.
    state_->changed.wait_for(lock, std::chrono::seconds(2), [&] { return !state_->listening; });
}

// Each getter returns a copy made under the lock, a snapshot that stays valid while the workers go
// on changing the state.
#define REVORO_DEVSIM_GET(type, name, field)              \
    type Device::name() const {                           \
        std::lock_guard<std::mutex> lock(state_->mu);     \
        return state_->field;                             \
    }
REVORO_DEVSIM_GET(std::vector<uint8_t>, received, received)
REVORO_DEVSIM_GET(std::vector<std::string>, failures, failures)
REVORO_DEVSIM_GET(bool, sawCloseNotify, sawCloseNotify)
REVORO_DEVSIM_GET(int, connectionsAccepted, accepted)
REVORO_DEVSIM_GET(int, connectionsActive, active)
REVORO_DEVSIM_GET(int, handshakesCompleted, handshakes)
REVORO_DEVSIM_GET(std::vector<std::vector<uint8_t>>, writePackets, writePackets)
REVORO_DEVSIM_GET(std::vector<uint32_t>, readRequestSizes, requestSizes)
REVORO_DEVSIM_GET(uint64_t, bytesServed, bytesServed)
REVORO_DEVSIM_GET(int, notYetsSent, notYets)
REVORO_DEVSIM_GET(int, blocksSent, blocks)
REVORO_DEVSIM_GET(int, imagesCompleted, images)
#undef REVORO_DEVSIM_GET

int Device::readRequests() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return static_cast<int>(state_->requestSizes.size());
}

// Binds to port 0, notes the number the kernel gave and closes the socket without ever listening.
// The port is not held after the return. 0 means that no port could be had.
uint16_t Device::UnusedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in sa = LoopbackAddress("127.0.0.1", 0);
    socklen_t len = sizeof sa;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    ::close(fd);
    return port;
}

}  // namespace revoro::devsim

// What the open and close suites share: a traced test with one handle, the
// exact trace lines ND_Open writes, seam overrides that count or capture
// calls before passing them on, and small probes of the process (open
// descriptors, whether the socket library is started).
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RevOro.h"
#include "platform/platform.h"
#include "support/trace_fixture.h"

namespace revoro::test {

namespace p = revoro::platform;

// --- Trace lines as TraceLines() gives them --------------------------------

inline std::string OpenLine(const std::string& api, const std::string& message) {
    // A missing label or message leaves a single space in its place.
    return "(RevOro.dll) ND_Open() " + (api.empty() ? std::string(" ") : api + " ") +
           (message.empty() ? std::string(" ") : message);
}
inline std::string EndpointLine(const std::string& host, int port) {
    return OpenLine("", "IpAddress=" + host + " PortNo=" + std::to_string(port));
}
inline const std::string kBannerLine = OpenLine("", "########## Non Blocking Mode Socket ##########");
inline std::string ConnectLine(int code) { return OpenLine("connect()", "error code=" + std::to_string(code)); }
// What a TLS open adds after its handshake, when the device is trusted;
// the defaults are what the simulated device negotiates.
inline std::string TlsAcceptedLine(const std::string& keySha256, const std::string& protocol = "TLSv1.3",
                                   const std::string& cipher = "TLS_AES_256_GCM_SHA384") {
    return OpenLine("SSL_connect()", "protocol=" + protocol + " cipher=" + cipher + " key-sha256=" + keySha256);
}

// --- Seam ------------------------------------------------------------------

// Several overrides at once, undone in reverse order.
class Seam {
public:
    template <typename Fn>
    void Set(Fn p::Table::*entry, Fn replacement) {
        guards_.push_back(std::make_unique<Guard<Fn>>(entry, replacement));
    }
    ~Seam() {
        while (!guards_.empty()) guards_.pop_back();
    }

private:
    struct Base {
        virtual ~Base() = default;
    };
    template <typename Fn>
    struct Guard : Base {
        Guard(Fn p::Table::*entry, Fn replacement) : override_(entry, replacement) {}
        p::ScopedOverride<Fn> override_;
    };
    std::vector<std::unique_ptr<Base>> guards_;
};

// Call counts of the entries whose use the suites check; each test runs in
// a process of its own, and the fixture zeroes them anyway.
struct Calls {
    static inline std::atomic<int> wsaStartup{0};
    static inline std::atomic<int> wsaCleanup{0};
    static inline std::atomic<int> select{0};
    static void Reset() {
        wsaStartup = 0;
        wsaCleanup = 0;
        select = 0;
    }
};

inline int CountedStartup(std::uint16_t version, void* data) {
    ++Calls::wsaStartup;
    return p::defaults().WSAStartup(version, data);
}
inline int CountedCleanup() {
    ++Calls::wsaCleanup;
    return p::defaults().WSACleanup();
}
inline int CountedSelect(p::SOCKET s, unsigned interest, const p::Timeval* wait, unsigned* ready) {
    ++Calls::select;
    return p::defaults().select(s, interest, wait, ready);
}

// Names under .invalid never resolve (RFC 6761), but the system resolver
// still asks the configured name server, off this host. Tests answer them
// here; every other name goes to the real lookup (localhost stays in
// /etc/hosts).
inline int LocalInvalidLookup(const char* name, unsigned char addr[4]) {
    static const std::string kInvalid = ".invalid";
    const std::string text = name != nullptr ? name : "";
    if (text.size() >= kInvalid.size() &&
        strcasecmp(text.c_str() + text.size() - kInvalid.size(), kInvalid.c_str()) == 0) {
        p::table().WSASetLastError(p::WSAHOST_NOT_FOUND);
        return 0;
    }
    return p::defaults().gethostbyname(name, addr);
}

// --- Process probes --------------------------------------------------------

// Entries of /proc/self/fd, the directory's own descriptor not counted.
inline int OpenDescriptors() {
#if defined(_WIN32)
    // Sockets are kernel handles here; /proc under Wine would list Wine's
    // own descriptors instead.
    DWORD handles = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &handles) ? static_cast<int>(handles) : -1;
#endif
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int n = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n - 1;
}

inline bool IsOpenDescriptor(REVORO_SOCKET s) {
    return s > 2 && s < 0x7FFFFFFF && fcntl(static_cast<int>(s), F_GETFD) != -1;
}

// The platform refuses socket() while no start-up share is held.
inline bool SocketLibraryStarted() {
    const p::SOCKET s = p::defaults().socket(p::AF_INET_, p::SOCK_STREAM_, p::IPPROTO_TCP_);
    if (s == p::INVALID_SOCKET) return p::defaults().WSAGetLastError() != p::WSANOTINITIALISED;
    p::defaults().closesocket(s);
    return true;
}

// Polls `done` every 5 ms until it holds or `ms` have passed.
template <typename Pred>
bool WaitFor(Pred done, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// --- Fixture ---------------------------------------------------------------

// One handle, created after tracing is switched on, closed and freed at the
// end whatever the test left it in.
class ConnectionTest : public TraceTest {
protected:
    void SetUp() override {
        TraceTest::SetUp();
        Calls::Reset();
        resolver_ = std::make_unique<p::ScopedOverride<decltype(p::Table::gethostbyname)>>(
            &p::Table::gethostbyname, &LocalInvalidLookup);
        rec_ = ND_Init();
        ASSERT_NE(rec_, nullptr);
    }
    void TearDown() override {
        if (rec_ != nullptr) {
            ND_Close(rec_);
            ND_Uninit(rec_);
        }
        resolver_.reset();
        TraceTest::TearDown();
    }

    // ND_Open with a status that must be overwritten.
    HRESULT Open(const std::string& endpoint) {
        status_ = 0xDEADBEEF;
        return ND_Open(rec_, endpoint.c_str(), &status_);
    }

    REVOROSTRUCT* rec_ = nullptr;
    DWORD status_ = 0;
    std::unique_ptr<p::ScopedOverride<decltype(p::Table::gethostbyname)>> resolver_;
};

}  // namespace revoro::test

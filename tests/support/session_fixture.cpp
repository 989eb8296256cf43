// The device-and-handle fixture, byte and trace helpers, and the seam spies.
#include "support/session_fixture.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace revoro::test {

namespace p = revoro::platform;

// Values wrap at 256: seed 250 and n 8 give 250 to 255, then 0 and 1.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i);
    return out;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::string HexOf(const std::uint8_t* data, std::size_t n) {
    std::string out;
    // Two hex digits and the terminator snprintf writes.
    char cell[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(cell, sizeof cell, "%02x", data[i]);
        out += cell;
    }
    return out;
}

std::string TraceLine(const std::string& function, const std::string& api, const std::string& message) {
    return "(RevOro.dll) " + function + " " + api + " " + message;
}

// The duration is the literal letter N, so this equals a trace line only once its milliseconds
// have been replaced the same way.
std::string TimeoutLine(const std::string& function, const std::string& api, const std::string& what,
                        std::uint32_t moved, std::uint32_t count) {
    return TraceLine(function, api,
                     "ERROR TIMEOUT " + what + " after N ms, " + std::to_string(moved) + " of " +
                         std::to_string(count) + " byte(s)");
}

std::vector<std::string> RecordLines(const std::string& function, const std::string& api, const std::string& what,
                                     const Bytes& moved) {
    char size[32];
    std::snprintf(size, sizeof size, "0x%zx", moved.size());
    // At most 127 bytes appear in the dump: 127 moved bytes are shown whole, 128 or more are cut
    // to 127, which is 254 hex digits. The SIZE line still gives the full count.
    const std::size_t shown = moved.size() < 128 ? moved.size() : 127;
    return {TraceLine(function, api, what + " SIZE=" + size + " byte(s)"),
            TraceLine(function, api, what + " MESSAGE: " + HexOf(moved.data(), shown))};
}

// Keeps the original order and repeated lines; an empty part matches every line.
std::vector<std::string> LinesWith(const std::vector<std::string>& lines, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
}

devsim::Options ScriptDevice(devsim::Script script, devsim::Transport transport) {
    devsim::Options o;
    o.transport = transport;
    o.script = std::move(script);
    o.stepTimeoutMs = 5000;
    return o;
}

void SessionTest::Connect(devsim::Options options) {
    // Read before options is moved into the device, after which its content can no longer be
    // relied on.
    const bool tls = options.transport == devsim::Transport::kTls;
    device_ = std::make_unique<devsim::Device>(std::move(options));
    h_ = ND_Init();
    // Failures throw because a fatal gtest assertion would only return from this helper and let
    // the test body carry on without a connection.
    if (h_ == nullptr) throw std::runtime_error("ND_Init returned null");
    h_->nUseSSL = tls ? 1 : 0;
    // If ND_Open fails without writing a status, the message shows this marker, 3735928559 in
    // decimal.
    DWORD status = 0xDEADBEEF;
    const HRESULT opened = ND_Open(h_, device_->endpoint().c_str(), &status);
    if (opened != S_OK) {
        throw std::runtime_error("ND_Open to " + device_->endpoint() + " failed, status " + std::to_string(status));
    }
    // Drops the lines written while opening, so a test sees just what its own calls trace.
    ClearTrace();
}

// Safe to repeat: the null handle makes a second call return at once, which lets DeviceReceived
// close early and TearDown call it again.
void SessionTest::Disconnect() {
    if (h_ == nullptr) return;
    ND_Close(h_);
    ND_Uninit(h_);
    h_ = nullptr;
    if (device_) {
        EXPECT_TRUE(device_->WaitClosed(5000)) << "the device did not see the connection close";
    }
}

// Ends the session first, so the bytes are collected after the wait for the device to see the
// close. The handle is gone afterwards.
Bytes SessionTest::DeviceReceived() {
    Disconnect();
    return device_ ? device_->received() : Bytes{};
}

void SessionTest::ExpectDeviceContent() const {
    if (!device_) return;
    for (const auto& failure : device_->failures()) ADD_FAILURE() << "device: " << failure;
}

// The device must outlive Disconnect, which waits on it for the close.
void SessionTest::TearDown() {
    Disconnect();
    device_.reset();
    TraceTest::TearDown();
}

// --- Seam ------------------------------------------------------------------

namespace {

// SpySend has no object to keep its settings in, so they live here and are shared by all
// ScopedSendSpy instances.
std::atomic<int> g_sendCap{0};
std::atomic<int> g_sendCalls{0};
std::atomic<int> g_sendWouldBlocks{0};

int SpySend(p::SOCKET s, const char* buf, int len, int flags) {
    ++g_sendCalls;
    const int cap = g_sendCap.load();
    // A cap of 0 means no limit. With cap 100, a send of 250 offers 100 bytes and one of 60 goes
    // through whole, so the caller sees a short count and has the rest still to send.
    const int n = p::defaults().send(s, buf, cap > 0 && len > cap ? cap : len, flags);
    if (n < 0 && p::defaults().WSAGetLastError() == p::WSAEWOULDBLOCK) ++g_sendWouldBlocks;
    return n;
}

std::atomic<int> g_faultLen{-1};
std::atomic<int> g_faultError{0};
std::atomic<bool> g_faultFired{false};

int FaultyRecv(p::SOCKET s, char* buf, int len, int flags) {
    bool expected = false;
    // The length is compared first, so calls asking for another size do not use up the fault. The
    // exchange then lets exactly one matching call fail, even if several threads arrive together.
    if (len == g_faultLen.load() && g_faultFired.compare_exchange_strong(expected, true)) {
        // The real recv is not called, so waiting bytes stay on the connection for the next
        // attempt.
        p::defaults().WSASetLastError(g_faultError.load());
        return p::SOCKET_ERROR;
    }
    return p::defaults().recv(s, buf, len, flags);
}

std::atomic<std::uint32_t> g_tickShift{0};
std::uint32_t ShiftedTicks() { return p::defaults().GetTickCount() + g_tickShift.load(); }

std::atomic<std::uint32_t> g_tickNext{0};
std::atomic<std::uint32_t> g_tickStep{0};
// Time moves per call, not with the clock: first 1000 and step 50 give 1000, 1050, 1100.
std::uint32_t SteppingTicks() { return g_tickNext.fetch_add(g_tickStep.load()); }

std::atomic<int> g_mallocs{0};
void* CountedMalloc(std::size_t bytes) {
    ++g_mallocs;
    return p::defaults().malloc(bytes);
}

}  // namespace

ScopedSendSpy::ScopedSendSpy(int cap) : override_(&p::Table::send, SpySend) {
    g_sendCap = cap;
    g_sendCalls = 0;
    g_sendWouldBlocks = 0;
}
// Lifts the cap but leaves the counts, which the next spy's constructor zeroes.
ScopedSendSpy::~ScopedSendSpy() { g_sendCap = 0; }
int ScopedSendSpy::calls() const { return g_sendCalls.load(); }
int ScopedSendSpy::wouldBlocks() const { return g_sendWouldBlocks.load(); }

ScopedRecvFault::ScopedRecvFault(int len, int error) : override_(&p::Table::recv, FaultyRecv) {
    g_faultLen = len;
    g_faultError = error;
    g_faultFired = false;
}
bool ScopedRecvFault::fired() const { return g_faultFired.load(); }

ScopedShiftedTicks::ScopedShiftedTicks(std::uint32_t first) : override_(&p::Table::GetTickCount, ShiftedTicks) {
    // Unsigned wrap is intended. With first 0xFFFFFF00 and a real tick of 0x3E8 the shift is
    // 0xFFFFFB18; the sum starts at 0xFFFFFF00 and passes through 0 after 0x100 ticks, which
    // exercises a counter rollover.
    g_tickShift = first - p::defaults().GetTickCount();
}

ScopedSteppingTicks::ScopedSteppingTicks(std::uint32_t first, std::uint32_t step)
    : override_(&p::Table::GetTickCount, SteppingTicks) {
    g_tickNext = first;
    g_tickStep = step;
}

// Counts allocations made through the platform table's malloc entry; operator new and direct
// std::malloc calls do not pass here.
ScopedMallocCount::ScopedMallocCount() : override_(&p::Table::malloc, CountedMalloc) { g_mallocs = 0; }
int ScopedMallocCount::count() const { return g_mallocs.load(); }

}  // namespace revoro::test

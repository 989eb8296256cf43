// What the packet exchange suites share: a traced test with a simulated
// device and a handle connected to it, helpers that spell out wire bytes and
// trace lines, and seam overrides for the faults a real device cannot cause
// (a send that takes only part, a recv failing with a chosen error, a tick
// counter that wraps or jumps, a count of the library's allocations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "RevOro.h"
#include "devsim/device.h"
#include "platform/platform.h"
#include "support/trace_fixture.h"

namespace revoro::devsim {
// How gtest shows a transport among a test's parameters.
inline void PrintTo(Transport t, std::ostream* os) { *os << (t == Transport::kTls ? "Tls" : "Plain"); }
}  // namespace revoro::devsim

namespace revoro::test {

using Bytes = std::vector<std::uint8_t>;

// n bytes counting up from seed, wrapping, so a shifted or lost byte shows.
Bytes Pattern(std::size_t n, std::uint8_t seed = 0);
Bytes Concat(const Bytes& a, const Bytes& b);
// Lower-case hex, two digits a byte, as the trace renders bytes.
std::string HexOf(const std::uint8_t* data, std::size_t n);
inline std::string HexOf(const Bytes& b) { return HexOf(b.data(), b.size()); }

// A trace line as TraceLines() gives it: "(RevOro.dll) <function> <api> <message>".
std::string TraceLine(const std::string& function, const std::string& api, const std::string& message);
// The size and message lines of one call that moved `moved`; `what` is the
// packet label and direction, e.g. "SCANPACKETHEADER SEND". The dump shows
// at most the first 127 bytes.
std::vector<std::string> RecordLines(const std::string& function, const std::string& api, const std::string& what,
                                     const Bytes& moved);
// The cause line of a phase that ran out of time, its milliseconds masked
// as TraceLines() gives them.
std::string TimeoutLine(const std::string& function, const std::string& api, const std::string& what,
                        std::uint32_t moved, std::uint32_t count);
// Lines that contain `part`.
std::vector<std::string> LinesWith(const std::vector<std::string>& lines, const std::string& part);

// "Plain" or "Tls", for the names of parameterised tests.
inline std::string TransportName(devsim::Transport t) { return t == devsim::Transport::kTls ? "Tls" : "Plain"; }

// What the read suites share: the size most reads ask for, the value an
// out-value starts as so that a write to it shows, the request of that size,
// and the two ways of reading a block (ND_Read in one call, or the split
// pair), named "Read" and "SplitPair" in test names.
constexpr DWORD kAsk = 0x8000;
constexpr DWORD kSentinel = 0xDEADBEEF;
inline Bytes Request(DWORD size = kAsk) { return devsim::ReadRequestPacket(2, size); }
enum class Reader { kWhole, kSplit };
inline std::string ReaderName(Reader r) { return r == Reader::kWhole ? "Read" : "SplitPair"; }
inline void PrintTo(Reader r, std::ostream* os) { *os << ReaderName(r); }

// A device playing `script` on every connection.
devsim::Options ScriptDevice(devsim::Script script, devsim::Transport transport = devsim::Transport::kPlain);

class SessionTest : public TraceTest {
protected:
    void TearDown() override;

    // Starts the device, opens a handle to it (TLS when the device speaks
    // TLS) and clears the trace, so it holds only what the test does next.
    // Throws when either fails, which ends the test as a failure.
    void Connect(devsim::Options options);
    // Closes the handle and waits until the device has seen the close, so
    // received() is complete.
    void Disconnect();
    // Every byte the device received, once the handle is closed.
    Bytes DeviceReceived();
    // Fails the test with the device's own failures, if any.
    void ExpectDeviceContent() const;

    REVOROSTRUCT* h_ = nullptr;
    std::unique_ptr<devsim::Device> device_;
};

// --- Seam ------------------------------------------------------------------
// Each object replaces one table entry for its lifetime. Their state is
// process-wide: one of each kind at a time.

// Counts send calls and would-block results; with a cap, each call moves
// at most that many bytes (a send the kernel accepts only in part).
class ScopedSendSpy {
public:
    explicit ScopedSendSpy(int cap = 0);
    ~ScopedSendSpy();
    int calls() const;
    int wouldBlocks() const;

private:
    platform::ScopedOverride<int (*)(platform::SOCKET, const char*, int, int)> override_;
};

// The first recv that asks for exactly `len` bytes returns -1 and leaves
// `error` as the thread's socket error; every other call passes through.
class ScopedRecvFault {
public:
    ScopedRecvFault(int len, int error);
    bool fired() const;

private:
    platform::ScopedOverride<int (*)(platform::SOCKET, char*, int, int)> override_;
};

// GetTickCount reads the real milliseconds moved so that the first reading
// is `first` (a counter just before 2^32, say).
class ScopedShiftedTicks {
public:
    explicit ScopedShiftedTicks(std::uint32_t first);

private:
    platform::ScopedOverride<std::uint32_t (*)()> override_;
};

// GetTickCount starts at `first` and moves on by `step` at every reading
// (0: a frozen counter).
class ScopedSteppingTicks {
public:
    ScopedSteppingTicks(std::uint32_t first, std::uint32_t step);

private:
    platform::ScopedOverride<std::uint32_t (*)()> override_;
};

// Counts the library's malloc calls (the hex dump buffers go through it).
class ScopedMallocCount {
public:
    ScopedMallocCount();
    int count() const;

private:
    platform::ScopedOverride<void* (*)(std::size_t)> override_;
};

}  // namespace revoro::test

// The socket's mode during a transfer: blocking from the first wait to the
// end of one export call, bounded by time-outs from the call's deadline, and the
// non-blocking socket the driver was promised on every way out. A signal
// neither fails a call nor moves its deadline, and a device that trickles a
// TLS record cannot stretch a call past it.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/posix/posix.h"
#include "support/session_fixture.h"
#include "transfer/packet.h"

namespace revoro::test {
namespace {

namespace p = platform;
using devsim::PacketBytes;
using devsim::Script;
using devsim::Transport;
using Clock = std::chrono::steady_clock;

bool NonBlocking(p::SOCKET s) { return (fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK) != 0; }

// Whether the socket was blocking at the library's receives.
std::atomic<int> g_blockingRecvs{0};
std::atomic<int> g_nonBlockingRecvs{0};
int WatchedRecv(p::SOCKET s, char* buf, int len, int flags) {
    ++(NonBlocking(s) ? g_nonBlockingRecvs : g_blockingRecvs);
    return p::defaults().recv(s, buf, len, flags);
}

class SocketModeTest : public SessionTest, public ::testing::WithParamInterface<Transport> {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        g_blockingRecvs = 0;
        g_nonBlockingRecvs = 0;
    }

public:  // for the cases' calls
    HRESULT Read() {
        count_ = kAsk;
        return ND_Read(h_, buffer_.data(), &count_, nullptr, 0);
    }

    Bytes buffer_ = Bytes(0x100000);
    DWORD count_ = 0;
    p::ScopedOverride<int (*)(p::SOCKET, char*, int, int)> watch_{&p::Table::recv, &WatchedRecv};
};

struct ModeCase {
    const char* name;
    std::function<Script()> script;
    std::function<HRESULT(SocketModeTest&, REVOROSTRUCT*)> call;
    HRESULT result;
};

const Bytes kBody = Pattern(3000);

HRESULT SplitPair(REVOROSTRUCT* h, Bytes& buffer, DWORD* total) {
    DWORD size = 0, bufferLeft = 0;
    const HRESULT hr = ND_Read_ReceiveHeader(h, kAsk, &size, 0);
    if (hr != S_OK) return hr;
    DWORD left = size;
    *total = 0;
    return ND_Read_ReceiveDataBlock(h, buffer.data(), 4096, &bufferLeft, total, &left);
}

const ModeCase kModeCases[] = {
    {"ReadWhole", [] { return Script().Expect(Request()).Send(Concat(PacketBytes(2, 12 + 3000, 5), kBody), {700, 900}, 20); },
     [](SocketModeTest& t, REVOROSTRUCT*) { return t.Read(); }, S_OK},
    {"ReadTimesOut", [] { return Script().Expect(Request()).Hold(5000); },
     [](SocketModeTest& t, REVOROSTRUCT*) { return t.Read(); }, E_FAIL},
    {"ReadDeviceCloses", [] { return Script().Expect(Request()).Send(PacketBytes(2, 12 + 3000, 5)).Close(); },
     [](SocketModeTest& t, REVOROSTRUCT*) { return t.Read(); }, E_FAIL},
    {"Write", [] { return Script().Receive(12 + 3000); },
     [](SocketModeTest&, REVOROSTRUCT* h) { return ND_Write(h, kBody.data(), 3000, nullptr); }, S_OK},
    {"SplitPair", [] { return Script().Expect(Request()).Send(Concat(PacketBytes(2, 12 + 3000, 5), kBody)); },
     [](SocketModeTest& t, REVOROSTRUCT* h) {
         DWORD total = 0;
         const HRESULT hr = SplitPair(h, t.buffer_, &total);
         return hr == S_OK && total == 3000 ? S_OK : E_FAIL;
     },
     S_OK},
    // The data call's deadline ends it with what came, which is no failure.
    {"DataCallEndsAtItsDeadline", [] { return Script().Expect(Request()).Send(PacketBytes(2, 12 + 3000, 5)).Hold(5000); },
     [](SocketModeTest& t, REVOROSTRUCT* h) {
         DWORD total = kSentinel;
         const HRESULT hr = SplitPair(h, t.buffer_, &total);
         return hr == S_OK && total == 0 ? S_OK : E_FAIL;
     },
     S_OK},
};

// Every export call, on each way out: the socket was blocking while the
// call waited for the device and is non-blocking again when it returns.
TEST_P(SocketModeTest, DriverGetsANonBlockingSocketBackOnEveryPath) {
    for (const ModeCase& c : kModeCases) {
        SCOPED_TRACE(c.name);
        Connect(ScriptDevice(c.script(), GetParam()));
        h_->dwTimeout = 300;
        ASSERT_TRUE(NonBlocking(h_->sock));
        g_blockingRecvs = 0;
        g_nonBlockingRecvs = 0;
        EXPECT_EQ(c.call(*this, h_), c.result);
        EXPECT_TRUE(NonBlocking(h_->sock));
        // Each of these waits for the device at least once.
        if (std::string(c.name) != "Write") {
            EXPECT_GT(g_blockingRecvs.load(), 0);
        }
        Disconnect();
    }
}

// A timeout of 0 means "at once"; the socket's own 0 would mean "forever",
// so such a call keeps the non-blocking socket and waits in select.
TEST_P(SocketModeTest, ZeroTimeoutKeepsTheSocketNonBlocking) {
    Connect(ScriptDevice(Script().Expect(Request()).Hold(5000), GetParam()));
    h_->dwTimeout = 0;
    const auto start = Clock::now();
    EXPECT_EQ(Read(), E_FAIL);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(g_blockingRecvs.load(), 0);
    EXPECT_TRUE(NonBlocking(h_->sock));
}

// A socket whose time-out cannot be set must not block without one: the
// call goes on non-blocking, as before, and still succeeds.
TEST_P(SocketModeTest, FailingTimeoutFallsBackToTheNonBlockingWait) {
    const Bytes body = Pattern(500);
    Connect(ScriptDevice(Script().Expect(Request()).Pause(50).Send(Concat(PacketBytes(2, 12 + 500, 5), body)), GetParam()));
    p::ScopedOverride failing(&p::Table::SetSocketTimeout, +[](p::SOCKET, unsigned, std::uint32_t) {
        p::table().WSASetLastError(p::WSAEINVAL);
        return p::SOCKET_ERROR;
    });
    EXPECT_EQ(Read(), S_OK);
    EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + count_), body);
    EXPECT_EQ(g_blockingRecvs.load(), 0);
    EXPECT_TRUE(NonBlocking(h_->sock));
}

// --- Signals -------------------------------------------------------------------

void OnSignal(int) {}

// Interrupts `thread` every `everyMs` while alive, with a handler installed
// without SA_RESTART, so a blocking receive comes back with EINTR.
class SignalStorm {
public:
    SignalStorm(pthread_t thread, int everyMs) {
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &saved_);
        worker_ = std::thread([this, thread, everyMs] {
            while (!stop_) {
                pthread_kill(thread, SIGUSR1);
                ++sent_;
                std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
            }
        });
    }
    ~SignalStorm() {
        stop_ = true;
        worker_.join();
        sigaction(SIGUSR1, &saved_, nullptr);
    }
    int sent() const { return sent_; }

private:
    struct sigaction saved_ {};
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread worker_;
};

TEST_P(SocketModeTest, SignalsNeitherFailACallNorMoveItsDeadline) {
    {
        SCOPED_TRACE("the header comes after many signals");
        const Bytes body = Pattern(100);
        Connect(ScriptDevice(Script().Expect(Request()).Pause(400).Send(Concat(PacketBytes(2, 12 + 100, 5), body)),
                             GetParam()));
        h_->dwTimeout = 5000;
        SignalStorm storm(pthread_self(), 20);
        EXPECT_EQ(Read(), S_OK);
        EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + count_), body);
        EXPECT_GT(storm.sent(), 2);
        Disconnect();
    }
    {
        // Signals more often than the timeout: a receive that started its
        // time-out over at each would never end.
        SCOPED_TRACE("the header never comes");
        ClearTrace();
        Connect(ScriptDevice(Script().Expect(Request()).Hold(15000), GetParam()));
        h_->dwTimeout = 300;
        SignalStorm storm(pthread_self(), 50);
        const auto start = Clock::now();
        EXPECT_EQ(Read(), E_FAIL);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
        EXPECT_EQ(LinesWith(TraceLines(), "ERROR TIMEOUT").size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, SocketModeTest, ::testing::Values(Transport::kPlain, Transport::kTls),
                         [](const auto& info) { return TransportName(info.param); });

// A TLS record that arrives a byte at a time moves no data until it is
// whole; each of OpenSSL's reads of it gets only what the deadline leaves,
// so the call ends at the deadline, long before the record would.
TEST_F(SocketModeTest, TrickledTlsRecordCannotStretchTheDeadline) {
    Script script;
    script.Expect(Request()).SendRaw({0x17, 0x03, 0x03, 0x00, 0x40});
    for (int i = 0; i < 30; ++i) script.Pause(200).SendRaw({static_cast<std::uint8_t>(i)});
    Connect(ScriptDevice(script, Transport::kTls));
    h_->dwTimeout = 300;
    const auto start = Clock::now();
    EXPECT_EQ(Read(), E_FAIL);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));  // the record would take 6 s
    EXPECT_EQ(LinesWith(TraceLines(), "ERROR TIMEOUT").size(), 1u);
    EXPECT_TRUE(NonBlocking(h_->sock));
}

}  // namespace
}  // namespace revoro::test

#endif

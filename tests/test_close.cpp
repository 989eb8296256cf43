// ND_Close from every state a record can be in, the record's share of the
// socket library, open/close cycles that must leave nothing behind, and the
// reverse lookup ND_GetHostName.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "devsim/device.h"
#include "log/logwriter.h"
#include "support/connection_fixture.h"

namespace revoro::test {
namespace {

using devsim::Device;
using devsim::Handshake;
using devsim::Transport;

// Checks ND_Close and ND_GetHostName through the library's own entry points, with socket calls
// swapped for versions that record their arguments and pass them on. CloseState brings a record
// into one state and compares the recorded calls with that row; CloseShares uses several records
// to show that a close gives back only its own share of the socket library. CloseCycles compares
// descriptor counts around many opens and closes, and HostName compares the library's answer with
// the system's. The recorded values are globals, so CloseState resets the ones it needs before it
// installs the captures.
devsim::Options DeviceOptions(Transport transport, Handshake handshake = Handshake::kComplete) {
    devsim::Options o;
    o.transport = transport;
    o.handshake = handshake;
    return o;
}

// What ND_Close asked of the socket calls, passed on to the real ones.
std::atomic<int> g_shutdowns{0};
std::atomic<p::SOCKET> g_shutdownSocket{0};
std::atomic<int> g_shutdownHow{-1};
std::atomic<int> g_closes{0};
std::atomic<p::SOCKET> g_closedSocket{0};
// A real close gives 0 or SOCKET_ERROR, so 99 makes the check fail if the capture never ran.
std::atomic<int> g_closeResult{99};

// Passes on through defaults(), since the active table entry is this function while the override
// stands.
int CaptureShutdown(p::SOCKET s, int how) {
    ++g_shutdowns;
    g_shutdownSocket = s;
    g_shutdownHow = how;
    return p::defaults().shutdown(s, how);
}
// Keeps the result too, because ND_Close returns S_OK even when closing the socket fails.
int CaptureClose(p::SOCKET s) {
    ++g_closes;
    g_closedSocket = s;
    const int rc = p::defaults().closesocket(s);
    g_closeResult = rc;
    return rc;
}

// --- ND_Close in every state -----------------------------------------------

enum class State { kFresh, kStartupFailed, kHalfOpen, kHandshakeFailed, kOpenPlain, kOpenTls };

// The cleanup count depends on how far ND_Open came. StartupFailed expects 0 because WSAStartup
// itself failed; HalfOpen expects 1 because startup succeeded before the name lookup failed.
struct StateCase {
    const char* name;
    State state;
    int cleanups;  // WSACleanup calls: only for a share the open took
};
// gtest finds this by argument lookup and shows the row's name instead of its raw bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class CloseState : public ConnectionTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(CloseState, ReleasesWhatTheOpenLeftAndTracesNothing) {
    const StateCase& c = GetParam();
    const bool tls = c.state == State::kOpenTls || c.state == State::kHandshakeFailed;
    // With kGarbage the TCP connection succeeds and only the TLS handshake fails, so the record
    // has gone further than in HalfOpen.
    Device device(DeviceOptions(tls ? Transport::kTls : Transport::kPlain,
                                c.state == State::kHandshakeFailed ? Handshake::kGarbage : Handshake::kComplete));
    rec_->nUseSSL = tls ? 1 : 0;
    DWORD status = 0;
    switch (c.state) {
        case State::kFresh: break;
        case State::kStartupFailed: {
            // The override ends with this case's block, so later opens start the library normally.
            // The unary plus turns the lambda into the plain function pointer that the table entry
            // holds.
            p::ScopedOverride fail(&p::Table::WSAStartup, +[](std::uint16_t, void*) { return p::WSASYSNOTREADY; });
            ASSERT_EQ(ND_Open(rec_, device.endpoint().c_str(), &status), E_FAIL);
            break;
        }
        case State::kHalfOpen:
            // The .invalid domain is reserved and never resolves, so the open stops at the name
            // lookup.
            ASSERT_EQ(ND_Open(rec_, "nosuchdevice.invalid:80", &status), E_FAIL);
            break;
        case State::kHandshakeFailed:
            ASSERT_EQ(ND_Open(rec_, device.endpoint().c_str(), &status), E_FAIL);
            ASSERT_EQ(rec_->pSSL, nullptr);
            break;
        case State::kOpenPlain:
        case State::kOpenTls: ASSERT_EQ(ND_Open(rec_, device.endpoint().c_str(), &status), S_OK); break;
    }
    // ND_Close sets sock to 0, so the value is saved now to compare with what the captures
    // received.
    const p::SOCKET before = rec_->sock;
    // Whatever the open traced is removed, so the file can exist later only if ND_Close wrote to
    // it.
    ClearTrace();
    g_shutdowns = 0;
    g_shutdownHow = -1;
    g_closes = 0;
    g_closeResult = 99;
    // Installed after the open, so the captures see only the calls that ND_Close makes.
    Seam seam;
    seam.Set(&p::Table::shutdown, &CaptureShutdown);
    seam.Set(&p::Table::closesocket, &CaptureClose);
    seam.Set(&p::Table::WSACleanup, &CountedCleanup);

    EXPECT_EQ(ND_Close(rec_), S_OK);
    EXPECT_EQ(rec_->sock, 0u);
    EXPECT_EQ(rec_->pSSL, nullptr);
    EXPECT_EQ(rec_->pCTX, nullptr);
    EXPECT_FALSE(TraceExists()) << TraceFile();
    EXPECT_EQ(Calls::wsaCleanup.load(), c.cleanups);
    EXPECT_FALSE(SocketLibraryStarted());
    // Tested against 0, not all ones: a never-created socket gets both
    // calls too, which fail quietly.
    EXPECT_EQ(g_shutdowns.load(), 1);
    EXPECT_EQ(g_shutdownSocket.load(), before);
    EXPECT_EQ(g_shutdownHow.load(), p::SD_SEND);
    EXPECT_EQ(g_closes.load(), 1);
    EXPECT_EQ(g_closedSocket.load(), before);
    // Closing INVALID_SOCKET fails and a real descriptor closes with 0; the captured result tells
    // the two apart.
    EXPECT_EQ(g_closeResult.load(), before == p::INVALID_SOCKET ? p::SOCKET_ERROR : 0);

    if (c.state == State::kOpenPlain || c.state == State::kOpenTls) {
        // The device notices the close in its own time, so its records are read only after waiting
        // up to five seconds.
        ASSERT_TRUE(device.WaitClosed(5000));
        EXPECT_TRUE(device.failures().empty());
    }
    // The device read the close notification before the connection ended.
    if (c.state == State::kOpenTls) {
        EXPECT_TRUE(device.sawCloseNotify());
    }
}

INSTANTIATE_TEST_SUITE_P(States, CloseState,
                         ::testing::Values(StateCase{"Fresh", State::kFresh, 0},
                                           StateCase{"StartupFailed", State::kStartupFailed, 0},
                                           StateCase{"HalfOpen", State::kHalfOpen, 1},
                                           StateCase{"HandshakeFailed", State::kHandshakeFailed, 1},
                                           StateCase{"OpenPlain", State::kOpenPlain, 1},
                                           StateCase{"OpenTls", State::kOpenTls, 1}),
                         [](const ::testing::TestParamInfo<StateCase>& info) { return info.param.name; });

// --- The share of the socket library ---------------------------------------

class CloseShares : public ConnectionTest {};

// A second close, or a close of a record never opened, must not stop the
// socket library under another handle that is still open.
TEST_F(CloseShares, StrayClosesKeepAnotherHandleWorking) {
    Device device(DeviceOptions(Transport::kPlain));
    REVOROSTRUCT* other = ND_Init();
    REVOROSTRUCT* never = ND_Init();
    ASSERT_TRUE(other != nullptr && never != nullptr);
    DWORD status = 0;
    ASSERT_EQ(ND_Open(rec_, device.endpoint().c_str(), &status), S_OK);
    ASSERT_EQ(ND_Open(other, device.endpoint().c_str(), &status), S_OK);
    Seam seam;
    seam.Set(&p::Table::WSACleanup, &CountedCleanup);

    // Only the first of these three closes has a share to give back: the second finds the record
    // already closed, and the third record never took one. The cleanup count must therefore stop
    // at 1.
    ND_Close(rec_);
    ND_Close(rec_);
    ND_Close(never);
    EXPECT_EQ(Calls::wsaCleanup.load(), 1);
    EXPECT_TRUE(SocketLibraryStarted());
    // One byte sent on the other handle's socket shows that it still works after the stray closes.
    EXPECT_EQ(p::table().send(other->sock, "x", 1, 0), 1);

    ND_Close(other);
    // The last open handle returns its share, which brings the count to 2 and stops the library.
    EXPECT_EQ(Calls::wsaCleanup.load(), 2);
    EXPECT_FALSE(SocketLibraryStarted());
    ND_Uninit(other);
    ND_Uninit(never);
}

// A record freed while open keeps its share for good; a record that the
// allocator hands out again at the same address must not give it back.
TEST_F(CloseShares, FreedOpenRecordPassesNoShareOn) {
    Device device(DeviceOptions(Transport::kPlain));
    DWORD status = 0;
    ASSERT_EQ(ND_Open(rec_, device.endpoint().c_str(), &status), S_OK);
    // Copied before ND_Uninit frees the record, as the descriptor stays open and must be closed at
    // the end.
    const p::SOCKET leftOpen = rec_->sock;
    ND_Uninit(rec_);
    // The allocator may or may not return the same address; the expectations below hold in both
    // cases.
    rec_ = ND_Init();
    ASSERT_NE(rec_, nullptr);
    Seam seam;
    seam.Set(&p::Table::WSACleanup, &CountedCleanup);

    ND_Close(rec_);
    EXPECT_EQ(Calls::wsaCleanup.load(), 0);
    EXPECT_TRUE(SocketLibraryStarted());

    // What the driver leaked, undone so the process ends clean.
    p::defaults().closesocket(leftOpen);
    // Returns the share that the first ND_Open took. Going through defaults() bypasses the
    // counting override, which is still installed.
    p::defaults().WSACleanup();
}

// --- Cycles on one handle --------------------------------------------------

class CloseCycles : public ConnectionTest, public ::testing::WithParamInterface<std::pair<Transport, int>> {};

TEST_P(CloseCycles, LeaveNoDescriptorBehind) {
    const Transport transport = GetParam().first;
    const int cycles = GetParam().second;
    Device device(DeviceOptions(transport));
    rec_->nUseSSL = transport == Transport::kTls ? 1 : 0;
    // The trace log stays open while a handle lives: open it before counting.
    m_Log.WriteLog(kModuleName, "ND_Open()", nullptr, "cycles");
    const int before = OpenDescriptors();
    for (int i = 0; i < cycles; ++i) {
        DWORD status = 1;
        ASSERT_EQ(ND_Open(rec_, device.endpoint().c_str(), &status), S_OK) << "cycle " << i;
        ASSERT_EQ(ND_Close(rec_), S_OK);
        ASSERT_EQ(rec_->sock, 0u);
    }
    // The device's ends are descriptors of this process too.
    ASSERT_TRUE(device.WaitClosed(20000, cycles));
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_FALSE(SocketLibraryStarted());
    EXPECT_TRUE(device.failures().empty());
    if (transport == Transport::kTls) {
        EXPECT_EQ(device.handshakesCompleted(), cycles);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, CloseCycles,
                         ::testing::Values(std::make_pair(Transport::kPlain, 1000),
                                           std::make_pair(Transport::kTls, 100)),
                         [](const ::testing::TestParamInfo<std::pair<Transport, int>>& info) {
                             // Yields names such as Plain1000 and Tls100, since gtest accepts only
                             // letters, digits and underscores.
                             return std::string(info.param.first == Transport::kTls ? "Tls" : "Plain") +
                                    std::to_string(info.param.second);
                         });

// --- ND_GetHostName --------------------------------------------------------

struct HostCase {
    const char* name;
    bool started;  // an open handle holds the socket library
    DWORD hostlen;
    int flags;
    int result;
    const char* message;  // null: the name found, else the trace message
};
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class HostName : public ConnectionTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostName, LoopbackAddress) {
    const HostCase& c = GetParam();
    std::optional<Device> device;
    // Without an open handle nothing has started the socket library, which is the state the last
    // row tests.
    if (c.started) {
        device.emplace(DeviceOptions(Transport::kPlain));
        ASSERT_EQ(Open(device->endpoint()), S_OK);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // What the system itself says, to compare with.
    char expected[NI_MAXHOST] = "";
    ASSERT_EQ(getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, expected, sizeof expected, nullptr, 0, c.flags),
              0);
    ClearTrace();

    char host[NI_MAXHOST];
    // The filler makes a write past the allowed length visible. The largest hostlen is NI_MAXHOST
    // - 1, so host[hostlen] is still inside the array; with hostlen 2 the byte checked is host[2].
    std::memset(host, 'Q', sizeof host);
    EXPECT_EQ(ND_GetHostName(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, c.hostlen, c.flags), c.result);
    const std::string label = "(RevOro.dll) ND_GetHostName() getnameinfo() ";
    if (c.message == nullptr) {
        EXPECT_STREQ(host, expected);
        // A successful lookup also leaves one trace line, whose message is a single space.
        EXPECT_EQ(TraceLines(), std::vector<std::string>{label + " "});
    } else {
        EXPECT_EQ(TraceLines(), std::vector<std::string>{label + c.message});
    }
    EXPECT_EQ(host[c.hostlen], 'Q') << "written beyond hostlen";
}

// The two bytes of BufferTooSmall hold one character and the terminator, too little for the
// loopback name. FlagsPassedOn asks for the numeric form, so it fails if the flags are dropped.
INSTANTIATE_TEST_SUITE_P(
    Rows, HostName,
    ::testing::Values(HostCase{"NameFound", true, NI_MAXHOST - 1, 0, 1, nullptr},
                      HostCase{"FlagsPassedOn", true, NI_MAXHOST - 1, NI_NUMERICHOST, 1, nullptr},
                      HostCase{"BufferTooSmall", true, 2, 0, 0, "error=10014"},
                      HostCase{"SocketLibraryNotStarted", false, NI_MAXHOST - 1, 0, 0, "error=10093"}),
    [](const ::testing::TestParamInfo<HostCase>& info) { return info.param.name; });

}  // namespace
}  // namespace revoro::test

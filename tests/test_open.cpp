// ND_Open against the simulated device over loopback: every way it can fail
// (result, status, what it leaves in the record, the exact trace), the plain
// and TLS opens, the endpoint text, the connect wait, and what the socket it
// leaves behind must survive.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "devsim/device.h"
#include "support/connection_fixture.h"

namespace revoro::test {
namespace {

using devsim::Device;
using devsim::Handshake;
using devsim::Transport;
using Lines = std::vector<std::string>;

constexpr DWORD kTimeoutStatus = 90001;

devsim::Options DeviceOptions(Transport transport, Handshake handshake = Handshake::kComplete) {
    devsim::Options o;
    o.transport = transport;
    o.handshake = handshake;
    return o;
}

// The 16 bytes of sockAddr for 127.0.0.1:port on a little-endian host.
std::array<unsigned char, 16> LoopbackAddressBytes(std::uint16_t port) {
    return {2, 0, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xFF), 127, 0, 0, 1,
            0, 0, 0, 0, 0, 0, 0, 0};
}
std::array<unsigned char, 16> BytesOf(const REVOROSOCKADDR& a) {
    std::array<unsigned char, 16> out{};
    std::memcpy(out.data(), &a, sizeof a);
    return out;
}

bool Connected(REVORO_SOCKET s) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    return IsOpenDescriptor(s) && getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}
std::uint16_t PeerPort(REVORO_SOCKET s) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(&peer), &len);
    return ntohs(peer.sin_port);
}

#ifdef _WIN32
// Winsock cannot be asked whether a socket blocks. A receive with nothing to
// take answers "would block" at once on a non-blocking socket; a blocking
// one would wait out the receive time-out set first and fail otherwise.
bool NonBlocking(REVORO_SOCKET s) {
    const DWORD wait = 2000;
    char c = 0;
    if (p::defaults().setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait) != 0)
        return false;
    return p::defaults().recv(s, &c, 1, 0) == p::SOCKET_ERROR && p::defaults().WSAGetLastError() == p::WSAEWOULDBLOCK;
}
#else
bool NonBlocking(REVORO_SOCKET s) { return (fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK) != 0; }
#endif

// --- Fault injections ------------------------------------------------------

std::atomic<std::uint32_t> g_tick{0};
std::atomic<std::uint32_t> g_tickStep{0};
std::uint32_t SteppingTick() { return g_tick.fetch_add(g_tickStep) + g_tickStep; }

void FailWsaStartup(Seam& s) { s.Set(&p::Table::WSAStartup, +[](std::uint16_t, void*) { return p::WSASYSNOTREADY; }); }
void FailSocket(Seam& s) {
    s.Set(&p::Table::socket, +[](int, int, int) -> p::SOCKET {
        p::table().WSASetLastError(p::WSAEMFILE);
        return p::INVALID_SOCKET;
    });
}
void FailIoctl(Seam& s) {
    s.Set(&p::Table::ioctlsocket, +[](p::SOCKET, long, unsigned long*) {
        p::table().WSASetLastError(p::WSAEINVAL);
        return p::SOCKET_ERROR;
    });
}
void TickJumps(Seam& s) {
    g_tickStep = 20000;
    s.Set(&p::Table::GetTickCount, &SteppingTick);
}
void TickMovesByOne(Seam& s) {
    g_tickStep = 1;
    s.Set(&p::Table::GetTickCount, &SteppingTick);
}
template <int kError>
void FailConnect(Seam& s) {
    s.Set(&p::Table::connect, +[](p::SOCKET, const REVOROSOCKADDR*, int) {
        p::table().WSASetLastError(kError);
        return p::SOCKET_ERROR;
    });
}
void FailSelect(Seam& s) {
    s.Set(&p::Table::select, +[](p::SOCKET, unsigned, const p::Timeval*, unsigned*) {
        p::table().WSASetLastError(p::WSAENETDOWN);
        return p::SOCKET_ERROR;
    });
}
void SelectWaitEnds(Seam& s) {
    s.Set(&p::Table::select, +[](p::SOCKET, unsigned, const p::Timeval*, unsigned*) { return 0; });
}
void FailCtxNew(Seam& s) { s.Set(&p::Table::SSL_CTX_new, +[](const ssl_method_st*) -> ssl_ctx_st* { return nullptr; }); }
void FailCipherList(Seam& s) { s.Set(&p::Table::SSL_CTX_set_cipher_list, +[](ssl_ctx_st*, const char*) { return 0; }); }
void FailSslNew(Seam& s) { s.Set(&p::Table::SSL_new, +[](ssl_ctx_st*) -> ssl_st* { return nullptr; }); }
void ThrowInSslNew(Seam& s) { s.Set(&p::Table::SSL_new, +[](ssl_ctx_st*) -> ssl_st* { throw std::bad_alloc(); }); }

// --- Every way ND_Open can fail --------------------------------------------

enum class Sock {
    kUntouched,  // still the 0 the test put there
    kAllOnes,
    kOpenUnconnected,
    kOpen,       // a live descriptor; the device may already have dropped it
    kConnected,
};

struct FailureCase {
    const char* name;
    void (*inject)(Seam&);
    int useSsl;
    Handshake handshake;
    DWORD timeout;
    const char* endpoint;  // null: the device's, or a refused port when `refused`
    bool refused;
    DWORD status;
    Lines tail;  // the lines after the endpoint line
    Sock sock;
    bool ctxLeft;  // an exception left the context behind
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const Lines kToConnect = {kBannerLine, ConnectLine(10035)};

Lines Then(Lines head, const Lines& more) {
    head.insert(head.end(), more.begin(), more.end());
    return head;
}

std::vector<FailureCase> FailureCases() {
    const std::string ctx = OpenLine("SSL_CTX_new()", "");
    const std::string ssl = OpenLine("SSL_new()", "");
    const Handshake ok = Handshake::kComplete;
    return {
        {"WSAStartup", FailWsaStartup, 0, ok, 15000, nullptr, false, 0,
         {OpenLine("WSAStartup()", "WINAPI Open Failed to load Winsock library!")}, Sock::kUntouched, false},
        {"Socket", FailSocket, 0, ok, 15000, nullptr, false, 0,
         {OpenLine("socket()", "WINAPI Open socket() failed: 10024")}, Sock::kAllOnes, false},
        {"Unresolved", nullptr, 0, ok, 15000, "nosuchdevice.invalid:80", false, 0,
         {OpenLine("gethostbyname()", "WINAPI Open Unable to resolve server: nosuchdevice.invalid:80")},
         Sock::kOpenUnconnected, false},
        {"Ioctlsocket", FailIoctl, 0, ok, 15000, nullptr, false, 0,
         {kBannerLine, OpenLine("ioctlsocket()", "error code=10022")}, Sock::kOpenUnconnected, false},
        {"DeadlinePassed", TickJumps, 0, ok, 15000, nullptr, false, kTimeoutStatus,
         {kBannerLine, OpenLine("", "Timeout")}, Sock::kOpenUnconnected, false},
        {"ZeroTimeoutTickMoves", TickMovesByOne, 0, ok, 0, nullptr, false, kTimeoutStatus,
         {kBannerLine, OpenLine("", "Timeout")}, Sock::kOpenUnconnected, false},
        {"ConnectTimedOut", FailConnect<p::WSAETIMEDOUT>, 0, ok, 15000, nullptr, false, kTimeoutStatus,
         {kBannerLine, ConnectLine(10060)}, Sock::kOpenUnconnected, false},
        {"ConnectUnreachable", FailConnect<p::WSAENETUNREACH>, 0, ok, 15000, nullptr, false, 0,
         {kBannerLine, ConnectLine(10051)}, Sock::kOpenUnconnected, false},
        {"Refused", nullptr, 0, ok, 15000, nullptr, true, 0, Then(kToConnect, {ConnectLine(10061)}), Sock::kOpen,
         false},
        {"SelectFailed", FailSelect, 0, ok, 15000, nullptr, false, kTimeoutStatus,
         Then(kToConnect, {OpenLine("select()", "error code=10050")}), Sock::kOpen, false},
        {"SelectWaitEnded", SelectWaitEnds, 0, ok, 15000, nullptr, false, kTimeoutStatus,
         Then(kToConnect, {OpenLine("select()", "Timeout"), OpenLine("select()", "ERROR CONNECT TIMEOUT after N ms")}),
         Sock::kOpen, false},
        {"CtxNew", FailCtxNew, 1, ok, 15000, nullptr, false, 0, kToConnect, Sock::kConnected, false},
        {"CipherList", FailCipherList, 1, ok, 15000, nullptr, false, 0, Then(kToConnect, {ctx}), Sock::kConnected,
         false},
        {"SslNew", FailSslNew, 1, ok, 15000, nullptr, false, 0, Then(kToConnect, {ctx}), Sock::kConnected, false},
        {"ExceptionInSetUp", ThrowInSslNew, 1, ok, 15000, nullptr, false, 0, Then(kToConnect, {ctx}),
         Sock::kConnected, true},
        {"HandshakeGarbage", nullptr, 1, Handshake::kGarbage, 15000, nullptr, false, 0,
         Then(kToConnect, {ctx, ssl, OpenLine("SSL_connect()", "error=1"),
                           OpenLine("SSL_connect()", "ERROR TLS HANDSHAKE error=1 reason=wrong version number")}),
         Sock::kOpen, false},
        // The connect and the handshake share the 1500 ms.
        {"HandshakeNeverCompletes", nullptr, 1, Handshake::kStall, 1500, nullptr, false, 0,
         Then(kToConnect, {ctx, ssl, OpenLine("SSL_connect()", "Timeout")}), Sock::kConnected, false},
    };
}

class OpenFailure : public ConnectionTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OpenFailure, ReturnsStatusLeavesRecordAndTraces) {
    const FailureCase& c = GetParam();
    Device device(DeviceOptions(c.useSsl == 1 ? Transport::kTls : Transport::kPlain, c.handshake));
    std::string endpoint = device.endpoint();
    if (c.endpoint != nullptr) endpoint = c.endpoint;
    if (c.refused) endpoint = "127.0.0.1:" + std::to_string(Device::UnusedPort());
    const std::string host = endpoint.substr(0, endpoint.find(':'));
    const int port = std::stoi(endpoint.substr(endpoint.find(':') + 1));

    rec_->nUseSSL = c.useSsl;
    rec_->dwTimeout = c.timeout;
    rec_->sock = 0;  // as a closed record has it, so "untouched" shows
    Seam seam;
    if (c.inject != nullptr) c.inject(seam);

    EXPECT_EQ(Open(endpoint), E_FAIL);
    EXPECT_EQ(status_, c.status);
    EXPECT_EQ(TraceLines(), Then({EndpointLine(host, port)}, c.tail));
    switch (c.sock) {
        case Sock::kUntouched: EXPECT_EQ(rec_->sock, 0u); break;
        case Sock::kAllOnes: EXPECT_EQ(rec_->sock, p::INVALID_SOCKET); break;
        case Sock::kOpenUnconnected:
            EXPECT_TRUE(IsOpenDescriptor(rec_->sock));
            EXPECT_FALSE(Connected(rec_->sock));
            break;
        case Sock::kOpen: EXPECT_TRUE(IsOpenDescriptor(rec_->sock)); break;
        case Sock::kConnected: EXPECT_TRUE(Connected(rec_->sock)); break;
    }
    EXPECT_EQ(rec_->pSSL, nullptr);
    if (c.ctxLeft) {
        // Left as the set-up got it; ND_Close frees a context even without
        // a connection object, so nothing leaks.
        ASSERT_NE(rec_->pCTX, nullptr);
        EXPECT_EQ(ND_Close(rec_), S_OK);
        EXPECT_EQ(rec_->pCTX, nullptr);
    } else {
        EXPECT_EQ(rec_->pCTX, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, OpenFailure, ::testing::ValuesIn(FailureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// --- Opens that succeed ----------------------------------------------------

class OpenPlain : public ConnectionTest, public ::testing::WithParamInterface<int> {};

// Only exactly 1 selects TLS: 2 is as plain as 0, and no hello is sent.
TEST_P(OpenPlain, ThreeLinesAndAConnectedNonBlockingSocket) {
    Device device(DeviceOptions(Transport::kPlain));
    rec_->nUseSSL = GetParam();
    ASSERT_EQ(Open(device.endpoint()), S_OK);
    EXPECT_EQ(status_, 0u);
    EXPECT_EQ(TraceLines(), (Lines{EndpointLine("127.0.0.1", device.port()), kBannerLine, ConnectLine(10035)}));
    EXPECT_EQ(rec_->nPortNo, device.port());
    EXPECT_EQ(BytesOf(rec_->sockAddr), LoopbackAddressBytes(device.port()));
    ASSERT_TRUE(Connected(rec_->sock));
    EXPECT_EQ(PeerPort(rec_->sock), device.port());
    EXPECT_TRUE(NonBlocking(rec_->sock));
    EXPECT_EQ(rec_->pSSL, nullptr);
    EXPECT_EQ(rec_->pCTX, nullptr);

    ND_Close(rec_);
    ASSERT_TRUE(device.WaitClosed(5000));
    EXPECT_TRUE(device.received().empty());
}

INSTANTIATE_TEST_SUITE_P(UseSsl, OpenPlain, ::testing::Values(0, 2));

class OpenTls : public ConnectionTest {};

TEST_F(OpenTls, HostNameSevenLinesAndAWorkingSession) {
    Device device(DeviceOptions(Transport::kTls));
    rec_->nUseSSL = 1;
    const std::string endpoint = "localhost:" + std::to_string(device.port());
    ASSERT_EQ(Open(endpoint), S_OK);
    EXPECT_EQ(status_, 0u);
    EXPECT_EQ(TraceLines(), (Lines{EndpointLine("localhost", device.port()), kBannerLine, ConnectLine(10035),
                                   OpenLine("SSL_CTX_new()", ""), OpenLine("SSL_new()", ""),
                                   OpenLine("SSL_connect()", ""), TlsAcceptedLine(device.keySha256())}));
    EXPECT_EQ(BytesOf(rec_->sockAddr), LoopbackAddressBytes(device.port()));
    ASSERT_NE(rec_->pSSL, nullptr);
    EXPECT_NE(rec_->pCTX, nullptr);

    // The session carries data over the record's own socket.
    ERR_clear_error();
    ASSERT_EQ(SSL_write(static_cast<SSL*>(rec_->pSSL), "ping", 4), 4);
    ND_Close(rec_);
    ASSERT_TRUE(device.WaitClosed(5000));
    EXPECT_EQ(device.handshakesCompleted(), 1);
    EXPECT_EQ(device.received(), (std::vector<std::uint8_t>{'p', 'i', 'n', 'g'}));
}

// A failure elsewhere in the caller's thread must not read as a failed
// handshake: OpenSSL judges SSL_get_error by the thread's error queue.
TEST_F(OpenTls, StaleErrorOnTheThreadDoesNotFailTheHandshake) {
    Device device(DeviceOptions(Transport::kTls));
    rec_->nUseSSL = 1;
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    EXPECT_EQ(Open(device.endpoint()), S_OK);
    EXPECT_EQ(TraceLines().back(), TlsAcceptedLine(device.keySha256()));
}

// Every deadline is a difference of ticks, so a counter near 2^32 changes
// nothing: a start so close to it that start + timeout wraps (both the
// connect's and the handshake's), a counter wrapping within the connect's
// wait, and one wrapping between the handshake's start and its first retry.
//
// Where the wrap falls must not depend on how often the library reads the
// counter or on how fast the device answers: the counter stands still
// between waits and moves kTicksPerWait while the library waits in select,
// and the handshake's first look at the socket always finds the device's
// answer not yet there (as it mostly does), so it always waits once.
constexpr std::uint32_t kTicksPerWait = 4;
std::atomic<bool> g_answerNotYetThere{false};
std::atomic<std::uint32_t> g_tickAtFirstHandshakeWait{0};
std::atomic<int> g_handshakeWaits{0};

std::uint32_t StandingTick() { return g_tick.load(); }
int TicksPassWhileWaiting(p::SOCKET s, unsigned interest, const p::Timeval* wait, unsigned* ready) {
    // The connect's wait asks for writability and exceptions together.
    if (interest != (p::kSelectWrite | p::kSelectExcept) && g_handshakeWaits++ == 0) {
        g_tickAtFirstHandshakeWait = g_tick.load();
    }
    g_tick += kTicksPerWait;
    return p::defaults().select(s, interest, wait, ready);
}
int FirstHandshakeReceiveWouldBlock(p::SOCKET s, char* buf, int len, int flags) {
    if (g_answerNotYetThere.exchange(false)) {
        p::table().WSASetLastError(p::WSAEWOULDBLOCK);
        return p::SOCKET_ERROR;
    }
    return p::defaults().recv(s, buf, len, flags);
}

TEST_F(OpenTls, TickCounterNearTheWrap) {
    struct Row {
        std::uint32_t start;
        bool wrapsBeforeTheHandshake;  // else between its start and its first retry
    };
    Device device(DeviceOptions(Transport::kTls));
    rec_->nUseSSL = 1;
    Seam seam;
    seam.Set(&p::Table::GetTickCount, &StandingTick);
    seam.Set(&p::Table::select, &TicksPassWhileWaiting);
    seam.Set(&p::Table::recv, &FirstHandshakeReceiveWouldBlock);
    for (const Row row : {Row{0xFFFFFFFEu, true}, Row{0xFFFFFFF8u, false}}) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.start);
        g_tick = row.start;
        g_handshakeWaits = 0;
        g_answerNotYetThere = true;
        EXPECT_EQ(Open(device.endpoint()), S_OK);
        EXPECT_EQ(status_, 0u);
        ASSERT_GE(g_handshakeWaits.load(), 1);
        EXPECT_EQ(g_tickAtFirstHandshakeWait.load() < row.start, row.wrapsBeforeTheHandshake);
        EXPECT_LT(g_tick.load(), row.start) << "the counter did not wrap";
        ND_Close(rec_);
    }
}

// Connect and handshake share one deadline: a connect that took all but a
// millisecond of the timeout leaves the stalled handshake that millisecond,
// not a timeout of its own.
std::atomic<std::uint32_t> g_clockAhead{0};
TEST_F(OpenTls, HandshakeGetsWhatTheConnectLeftOfTheTimeout) {
    Device device(DeviceOptions(Transport::kTls, Handshake::kStall));
    rec_->nUseSSL = 1;
    rec_->dwTimeout = 5000;
    g_clockAhead = 0;
    Seam seam;
    seam.Set(&p::Table::GetTickCount, +[]() -> std::uint32_t { return p::defaults().GetTickCount() + g_clockAhead; });
    seam.Set(&p::Table::select, +[](p::SOCKET s, unsigned interest, const p::Timeval* wait, unsigned* ready) {
        const int rc = p::defaults().select(s, interest, wait, ready);
        // The connect's wait (the only one that watches for exceptions)
        // seems to have taken 4999 ms.
        if ((interest & p::kSelectExcept) != 0) g_clockAhead = 4999;
        return rc;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Open(device.endpoint()), E_FAIL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500))
        << "the handshake waited a timeout of its own";
    EXPECT_EQ(status_, 0u);
    EXPECT_EQ(TraceLines().back(), OpenLine("SSL_connect()", "Timeout"));
    EXPECT_EQ(rec_->pSSL, nullptr);
    EXPECT_EQ(rec_->pCTX, nullptr);
}

TEST_F(OpenTls, TwoHandlesOnTwoThreadsAtOnce) {
    Device device(DeviceOptions(Transport::kTls));
    REVOROSTRUCT* other = ND_Init();
    ASSERT_NE(other, nullptr);
    rec_->nUseSSL = other->nUseSSL = 1;
    std::atomic<int> ready{0};
    HRESULT results[2] = {E_FAIL, E_FAIL};
    DWORD statuses[2] = {1, 1};
    auto run = [&](int i, REVOROSTRUCT* r) {
        ++ready;
        WaitFor([&] { return ready.load() == 2; }, 2000);
        results[i] = ND_Open(r, device.endpoint().c_str(), &statuses[i]);
    };
    std::thread a(run, 0, rec_);
    std::thread b(run, 1, other);
    a.join();
    b.join();
    EXPECT_EQ(results[0], S_OK);
    EXPECT_EQ(results[1], S_OK);
    EXPECT_EQ(statuses[0], 0u);
    EXPECT_EQ(statuses[1], 0u);
    const Lines lines = TraceLines();
    EXPECT_EQ(lines.size(), 14u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), OpenLine("SSL_connect()", "")), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), TlsAcceptedLine(device.keySha256())), 2);
    ND_Close(other);
    ND_Uninit(other);
    ND_Close(rec_);
    ASSERT_TRUE(device.WaitClosed(5000, 2));
    EXPECT_EQ(device.handshakesCompleted(), 2);
}

// --- The endpoint text -----------------------------------------------------

// What connect was asked for, and the name the lookup was asked for.
std::atomic<int> g_connectLength{0};
REVOROSOCKADDR g_connectAddress{};
std::string g_lookedUp;

int CaptureConnect(p::SOCKET, const REVOROSOCKADDR* addr, int len) {
    g_connectAddress = *addr;
    g_connectLength = len;
    p::table().WSASetLastError(p::WSAECONNREFUSED);
    return p::SOCKET_ERROR;
}
int LookupGivesLoopback(const char* name, unsigned char addr[4]) {
    g_lookedUp = name;
    const unsigned char loopback[4] = {127, 0, 0, 1};
    std::memcpy(addr, loopback, 4);
    return 1;
}

int LookupFindsNothing(const char* name, unsigned char*) {
    g_lookedUp = name;
    p::table().WSASetLastError(p::WSAHOST_NOT_FOUND);
    return 0;
}

struct PortCase {
    const char* name;
    const char* endpoint;
    const char* host;  // as traced
    int portNo;
    std::uint16_t port;  // where the connection goes
    const char* lookup;  // the name looked up, or null for none
};
void PrintTo(const PortCase& c, std::ostream* os) { *os << c.endpoint; }

class OpenEndpoint : public ConnectionTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(OpenEndpoint, PortTextAndAddress) {
    const PortCase& c = GetParam();
    Seam seam;
    seam.Set(&p::Table::connect, &CaptureConnect);
    seam.Set(&p::Table::gethostbyname, &LookupGivesLoopback);
    g_lookedUp = "(none)";
    g_connectAddress = REVOROSOCKADDR{};
    g_connectLength = 0;

    EXPECT_EQ(Open(c.endpoint), E_FAIL);
    EXPECT_EQ(TraceLines(), (Lines{EndpointLine(c.host, c.portNo), kBannerLine, ConnectLine(10061)}));
    EXPECT_EQ(rec_->nPortNo, c.portNo);
    EXPECT_EQ(BytesOf(rec_->sockAddr), LoopbackAddressBytes(c.port));
    EXPECT_EQ(BytesOf(g_connectAddress), LoopbackAddressBytes(c.port));
    EXPECT_EQ(g_connectLength.load(), 16);
    EXPECT_EQ(g_lookedUp, c.lookup != nullptr ? c.lookup : "(none)");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OpenEndpoint,
    ::testing::Values(PortCase{"Dotted", "127.0.0.1:5000", "127.0.0.1", 5000, 5000, nullptr},
                      PortCase{"PortBeyond16Bits", "127.0.0.1:70000", "127.0.0.1", 70000, 4464, nullptr},
                      PortCase{"Negative", "127.0.0.1:-1", "127.0.0.1", -1, 65535, nullptr},
                      PortCase{"SpaceSignAndTail", "127.0.0.1: +81x", "127.0.0.1", 81, 81, nullptr},
                      PortCase{"NoDigits", "127.0.0.1:http", "127.0.0.1", 0, 0, nullptr},
                      PortCase{"TrailingColon", "127.0.0.1:", "127.0.0.1", 0, 0, nullptr},
                      PortCase{"TwoColons", "a:b:80", "a", 0, 0, "a"},
                      PortCase{"HostName", "scanner.example:443", "scanner.example", 443, 443, "scanner.example"}),
    [](const ::testing::TestParamInfo<PortCase>& info) { return info.param.name; });

struct LengthCase {
    const char* name;
    std::string endpoint;
    bool accepted;
};
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

std::string DnsName(std::size_t length) {
    // Labels of 63, the most DNS allows, under .invalid, which never resolves.
    std::string name;
    while (name.size() + 64 + 8 <= length) name += std::string(63, 'a' + static_cast<char>(name.size() % 26)) + ".";
    name += std::string(length - name.size() - 8, 'z') + ".invalid";
    return name;
}

class OpenEndpointLength : public ConnectionTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(OpenEndpointLength, RefusedBeyondTheBuffersOnly) {
    const LengthCase& c = GetParam();
    rec_->nPortNo = 4242;
    Seam seam;
    seam.Set(&p::Table::WSAStartup, &CountedStartup);
    seam.Set(&p::Table::gethostbyname, &LookupFindsNothing);
    g_lookedUp = "(none)";

    EXPECT_EQ(Open(c.endpoint), E_FAIL);
    EXPECT_EQ(status_, 0u);
    if (c.accepted) {
        // Got as far as the lookup, with the host uncut.
        const std::size_t colon = c.endpoint.find(':');
        EXPECT_EQ(g_lookedUp, c.endpoint.substr(0, colon));
        EXPECT_EQ(TraceLines(),
                  (Lines{EndpointLine(c.endpoint.substr(0, colon), std::stoi(c.endpoint.substr(colon + 1))),
                         OpenLine("gethostbyname()", "WINAPI Open Unable to resolve server: " + c.endpoint)}));
        EXPECT_EQ(Calls::wsaStartup.load(), 1);
    } else {
        EXPECT_EQ(TraceLines(), Lines{OpenLine("", "WINAPI Open Invalid endpoint, host:port expected: " + c.endpoint)});
        EXPECT_EQ(Calls::wsaStartup.load(), 0);
        EXPECT_EQ(rec_->nPortNo, 4242);
        EXPECT_EQ(rec_->sock, p::INVALID_SOCKET);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OpenEndpointLength,
    ::testing::Values(LengthCase{"DnsName253", DnsName(253) + ":80", true},
                      LengthCase{"Host255", DnsName(255) + ":80", true},
                      LengthCase{"Host256", DnsName(256) + ":80", false},
                      LengthCase{"Host300", DnsName(300) + ":80", false},
                      LengthCase{"Port31", "nosuchdevice.invalid:" + std::string(29, '0') + "80", true},
                      LengthCase{"Port32", "nosuchdevice.invalid:" + std::string(30, '0') + "80", false},
                      LengthCase{"NoColon", "127.0.0.1", false}, LengthCase{"Empty", "", false}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

// --- The connect wait ------------------------------------------------------

std::atomic<long> g_waitSec{-1};
std::atomic<long> g_waitUsec{-1};
std::atomic<unsigned> g_interest{0};

int CaptureWait(p::SOCKET s, unsigned interest, const p::Timeval* wait, unsigned* ready) {
    g_waitSec = wait != nullptr ? wait->tv_sec : -2;
    g_waitUsec = wait != nullptr ? wait->tv_usec : -2;
    g_interest = interest;
    // Long enough for loopback whatever the handle asked for.
    const p::Timeval bounded{5, 0};
    return p::defaults().select(s, interest, &bounded, ready);
}

// The last n trace lines.
class PendingConnectTest : public ConnectionTest {
protected:
    Lines LastLines(std::size_t n) const {
        const Lines all = TraceLines();
        return Lines(all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
    }
};

class OpenConnectWaitTime : public ConnectionTest, public ::testing::WithParamInterface<std::pair<DWORD, long>> {};

// To the millisecond, until the deadline has passed (one more than the
// timeout, since the deadline is "more than dwTimeout gone by").
TEST_P(OpenConnectWaitTime, MillisecondsUpToTheDeadline) {
    Device device(DeviceOptions(Transport::kPlain));
    rec_->dwTimeout = GetParam().first;
    Seam seam;
    seam.Set(&p::Table::select, &CaptureWait);
    g_waitSec = g_waitUsec = -1;
    g_interest = 0;
    seam.Set(&p::Table::GetTickCount, +[]() -> std::uint32_t { return 1000; });  // no time passes
    EXPECT_EQ(Open(device.endpoint()), S_OK);
    EXPECT_EQ(g_waitSec.load() * 1000 + g_waitUsec.load() / 1000, GetParam().second);
    EXPECT_EQ(g_waitUsec.load() % 1000, 0);
    EXPECT_NE(g_interest.load() & p::kSelectWrite, 0u);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, OpenConnectWaitTime,
                         ::testing::Values(std::make_pair(DWORD{15000}, 15001L), std::make_pair(DWORD{2500}, 2501L),
                                           std::make_pair(DWORD{999}, 1000L), std::make_pair(DWORD{300}, 301L),
                                           std::make_pair(DWORD{0}, 1L)));

int ConnectAtOnce(p::SOCKET s, const REVOROSOCKADDR* addr, int len) {
    const int rc = p::defaults().connect(s, addr, len);
    if (rc == 0 || p::defaults().WSAGetLastError() != p::WSAEWOULDBLOCK) return rc;
    pollfd pfd{static_cast<int>(s), POLLOUT, 0};
    return poll(&pfd, 1, 5000) == 1 && p::defaults().SocketError(s) == 0 ? 0 : p::SOCKET_ERROR;
}

class OpenConnect : public PendingConnectTest {};

TEST_F(OpenConnect, ConnectReturningZeroIsUp) {
    Device device(DeviceOptions(Transport::kPlain));
    Seam seam;
    seam.Set(&p::Table::connect, &ConnectAtOnce);
    seam.Set(&p::Table::select, &CountedSelect);
    EXPECT_EQ(Open(device.endpoint()), S_OK);
    EXPECT_EQ(status_, 0u);
    EXPECT_EQ(TraceLines(), (Lines{EndpointLine("127.0.0.1", device.port()), kBannerLine}));
    EXPECT_EQ(Calls::select.load(), 0);
    EXPECT_TRUE(Connected(rec_->sock));
}

// A listener whose accept queue is full: the kernel drops further SYNs, so
// a connect to it stays pending, as to a device that does not answer.
class FullListener {
public:
    FullListener() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener_, 0) != 0) return;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(filler_, reinterpret_cast<sockaddr*>(&a), len) != 0) port_ = 0;
    }
    ~FullListener() {
        close(filler_);
        close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
};

// A connect that stays pending waits out the timeout itself, not the whole
// seconds in it: a timeout below a second must still reach a device with a
// real round trip.
class OpenPendingConnect : public PendingConnectTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(OpenPendingConnect, WaitsTheTimeoutInMilliseconds) {
    FullListener full;
    ASSERT_NE(full.port(), 0);
    rec_->dwTimeout = GetParam();
    Seam seam;
    seam.Set(&p::Table::select, +[](p::SOCKET s, unsigned interest, const p::Timeval* wait, unsigned* ready) {
        g_waitSec = wait->tv_sec;
        g_waitUsec = wait->tv_usec;
        return p::defaults().select(s, interest, wait, ready);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Open("127.0.0.1:" + std::to_string(full.port())), E_FAIL);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status_, kTimeoutStatus);
    EXPECT_EQ(LastLines(2), (Lines{OpenLine("select()", "Timeout"), OpenLine("select()", "ERROR CONNECT TIMEOUT after N ms")}));
    const long waitMs = g_waitSec.load() * 1000 + g_waitUsec.load() / 1000;
    EXPECT_LE(waitMs, static_cast<long>(GetParam()) + 1);
    EXPECT_GE(waitMs, static_cast<long>(GetParam()) - 100) << "the wait lost more than the open took before it";
    EXPECT_GE(waited, std::chrono::milliseconds(GetParam() - 100));
}

INSTANTIATE_TEST_SUITE_P(Timeouts, OpenPendingConnect, ::testing::Values(DWORD{300}, DWORD{2500}));

#ifndef _WIN32
// A signal handler that does nothing, as a host application may install;
// without SA_RESTART it interrupts every wait in progress.
void Ignore(int) {}
#endif

TEST_F(OpenConnect, UnansweredConnectWaitsOutTheWaitDespiteSignals) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no signals that break into a wait";
#else
    FullListener full;
    ASSERT_NE(full.port(), 0);
    struct sigaction action {};
    action.sa_handler = Ignore;
    sigemptyset(&action.sa_mask);
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

    rec_->dwTimeout = 1000;
    std::atomic<bool> done{false};
    const pthread_t opener = pthread_self();
    std::thread interrupter([&] {
        for (int i = 0; i < 400 && !done; ++i) {
            pthread_kill(opener, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const HRESULT result = Open("127.0.0.1:" + std::to_string(full.port()));
    done = true;
    interrupter.join();
    sigaction(SIGUSR1, &saved, nullptr);

    EXPECT_EQ(result, E_FAIL);
    EXPECT_EQ(status_, kTimeoutStatus);
    EXPECT_EQ(LastLines(2), (Lines{OpenLine("select()", "Timeout"), OpenLine("select()", "ERROR CONNECT TIMEOUT after N ms")}));
#endif
}

// --- The socket left behind ------------------------------------------------

devsim::Script ResetAtOnce() {
    devsim::Script script;
    script.CloseAbrupt();
    return script;
}

std::atomic<int> g_failedSends{0};
int CountFailedSend(p::SOCKET s, const char* buf, int len, int flags) {
    const int n = p::defaults().send(s, buf, len, flags);
    if (n == p::SOCKET_ERROR) ++g_failedSends;
    return n;
}

// The process must live: no SIGPIPE handler is installed here on purpose.
class OpenSocket : public ConnectionTest {};

// The device resets only once the client's first byte shows the connection
// is up, so the reset can never meet a connect still under way; the sends
// begin once the reset has reached the socket.
TEST_F(OpenSocket, SendAfterDeviceResetRaisesNoSignal) {
    devsim::Options o = DeviceOptions(Transport::kPlain);
    o.script.emplace().Receive(1).CloseAbrupt();
    Device device(o);
    ASSERT_EQ(Open(device.endpoint()), S_OK);
    ASSERT_EQ(p::table().send(rec_->sock, "x", 1, 0), 1);
    ASSERT_TRUE(device.WaitClosed(5000));
    pollfd reset{static_cast<int>(rec_->sock), POLLIN, 0};
    ASSERT_EQ(poll(&reset, 1, 5000), 1) << "the reset never arrived";
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(p::table().send(rec_->sock, "x", 1, 0), p::SOCKET_ERROR) << i;
        EXPECT_EQ(p::table().WSAGetLastError(), p::WSAECONNRESET) << i;
    }
    EXPECT_EQ(ND_Close(rec_), S_OK);
}

TEST_F(OpenSocket, TlsWriteAfterDeviceResetRaisesNoSignal) {
    devsim::Options o = DeviceOptions(Transport::kTls);
    o.script = ResetAtOnce();
    Device device(o);
    rec_->nUseSSL = 1;
    ASSERT_EQ(Open(device.endpoint()), S_OK);
    ASSERT_TRUE(device.WaitClosed(5000));
    pollfd reset{static_cast<int>(rec_->sock), POLLIN, 0};
    ASSERT_EQ(poll(&reset, 1, 5000), 1) << "the reset never arrived";
    auto* ssl = static_cast<SSL*>(rec_->pSSL);
    Seam seam;
    seam.Set(&p::Table::send, &CountFailedSend);
    g_failedSends = 0;
    int failures = 0;
    for (int i = 0; i < 200 && failures < 5; ++i) {
        ERR_clear_error();
        if (SSL_write(ssl, "x", 1) <= 0) {
            ++failures;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_EQ(failures, 5);
    // The TLS layer really went back to the dead socket after the reset.
    EXPECT_GE(g_failedSends.load(), 2);
    ERR_clear_error();
    EXPECT_EQ(ND_Close(rec_), S_OK);
    EXPECT_EQ(rec_->pSSL, nullptr);
}

// The record's 0 means "closed", so the socket must never be descriptor 0,
// not even in a service whose standard input is closed. No device here: no
// other thread may take descriptor 0 while it is free.
TEST_F(OpenSocket, NeverDescriptorZeroWithStandardInputClosed) {
#ifdef _WIN32
    GTEST_SKIP() << "a Winsock socket is a handle, never a descriptor that standard input frees";
#else
    const int saved = fcntl(0, F_DUPFD_CLOEXEC, 10);
    close(0);
    const HRESULT result = Open("nosuchdevice.invalid:80");
    const REVORO_SOCKET sock = rec_->sock;
    if (saved >= 0) {
        dup2(saved, 0);
        close(saved);
    }
    EXPECT_EQ(result, E_FAIL);
    EXPECT_GT(sock, 2u);
    EXPECT_TRUE(IsOpenDescriptor(sock));
#endif
}

}  // namespace
}  // namespace revoro::test

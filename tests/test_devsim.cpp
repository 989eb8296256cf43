// The simulated device itself, driven by a bare socket (and a bare OpenSSL
// client with the library's settings): scripts, TLS, protocol mode, faults,
// and that it stops promptly whatever the client does.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devsim/device.h"
#include "transfer/packet.h"

namespace revoro::devsim {
namespace {

using Bytes = std::vector<uint8_t>;
// Runs the simulated device against a minimal client and checks both the bytes that the client
// reads and what the device recorded. Client needs Connect first and then, for TLS, Handshake;
// after that its sends and reads use TLS because ssl_ is set. The device either plays a fixed
// script or serves an image, where Answer sends one read request and collects one packet. The
// device works alongside the client, so the script tests that read its records call WaitDone
// first.
constexpr int kWaitMs = 5000;  // bound on every wait of these tests

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A client as plain as possible: blocking socket with receive and send
// timeouts, so that no read here waits longer than its bound.
class Client {
public:
    // The TLS objects go first, while the socket they use is still open. SSL_set_fd does not hand
    // over ownership, so the descriptor is closed here, unless Reset already did so and left -1.
    ~Client() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) close(fd_);
    }

    // False when the connection is refused.
    bool Connect(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // Set before connecting because on Linux the send timeout also bounds connect().
        SetTimeout(kWaitMs);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }

    // The library's client settings: the given options, "ALL:@STRENGTH",
    // no verification. maxVersion 0 leaves OpenSSL's highest.
    bool Handshake(uint64_t options = SSL_OP_ALL, int maxVersion = 0) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_options(ctx_, options);
        SSL_CTX_set_cipher_list(ctx_, "ALL:@STRENGTH");
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        if (maxVersion) SSL_CTX_set_max_proto_version(ctx_, maxVersion);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        // Only 1 means a finished handshake; 0 and negative results both give false. ssl_ is kept
        // after a failure so that a test can still ask it for the reason.
        return SSL_connect(ssl_) == 1;
    }

    void SetTimeout(int ms) {
        // Splits milliseconds into seconds and microseconds: 300 becomes 0 and 300000, 5000
        // becomes 5 and 0.
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

    void Send(const Bytes& b) {
        // MSG_NOSIGNAL makes a plain send to a closed connection return an error instead of
        // raising SIGPIPE, which would end the whole test process.
        const long n = ssl_ ? SSL_write(ssl_, b.data(), static_cast<int>(b.size()))
                            : send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
        // A fatal assertion leaves only this function: the calling test is marked failed but goes
        // on.
        ASSERT_EQ(n, static_cast<long>(b.size()));
    }

    // One read call: >0 bytes, 0 at the end of the stream, -1 on timeout or error.
    long ReadOnce(uint8_t* out, size_t n) {
        if (!ssl_) return recv(fd_, out, n, 0);
        const int r = SSL_read(ssl_, out, static_cast<int>(n));
        if (r > 0) return r;
        const int e = SSL_get_error(ssl_, r);
        // Over TLS a timeout on the blocking socket shows as WANT_READ and gives -1. Every other
        // failure gives 0, so a connection cut without a close notify also counts as ended.
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? -1 : 0;
    }

    // Up to n bytes; fewer only when the stream ended or a read timed out.
    Bytes Read(size_t n) {
        Bytes out(n);
        size_t got = 0;
        while (got < n) {
            // One call may return only part of what was asked, so the loop asks for the remainder
            // until n bytes are there.
            const long r = ReadOnce(out.data() + got, n - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        // Cut to what arrived, so a short read shows up as a mismatch when compared with the
        // expected bytes.
        out.resize(got);
        return out;
    }

    bool AtEnd() {
        uint8_t b;
        // A timeout gives -1 and a waiting byte gives 1, so both mean false; the waiting byte is
        // consumed.
        return ReadOnce(&b, 1) == 0;
    }

    // A single call sends the close notify without waiting for the peer's. It needs the session
    // that Handshake creates.
    void CloseNotify() { SSL_shutdown(ssl_); }

    void Reset() {
        // Lingering for zero seconds makes close() send a reset and drop unsent data instead of
        // ending the stream in order.
        linger hard{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd_);
        // Keeps the destructor from closing the same number again, which the device in this
        // process could have reused by then.
        fd_ = -1;
    }

    SSL* ssl() const { return ssl_; }

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

Options ScriptOptions(Script script, Transport transport = Transport::kPlain) {
    Options o;
    o.transport = transport;
    o.script = std::move(script);
    return o;
}

TEST(DevsimScript, ExpectsBytesAndSendsEachPieceAsItsOwnWrite) {
    const Bytes request = ReadRequestPacket(2, 16);
    const Bytes answer = PacketBytes(2, 16, 5, Text("abcd"));
    // The answer has 16 bytes, 12 of header and 4 of body, so the first piece of 3 ends inside the
    // header.
    Device device(ScriptOptions(Script().Expect(request).Send(answer, {3, 9}, 250)));
    Client c;
    ASSERT_TRUE(c.Connect(device.port()));
    c.Send(request);
    uint8_t first[64];
    // The buffer could take the whole answer, so getting 3 shows that the first piece was written
    // on its own.
    EXPECT_EQ(c.ReadOnce(first, sizeof first), 3);  // the pause keeps the rest back
    Bytes all(first, first + 3);
    const Bytes rest = c.Read(answer.size() - 3);
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, answer);
    ASSERT_TRUE(device.WaitDone(kWaitMs));
    // gtest evaluates the streamed message only when the check fails, so the index is never
    // applied to an empty list.
    EXPECT_TRUE(device.failures().empty()) << device.failures()[0];
    EXPECT_EQ(device.received(), request);
}

TEST(DevsimScript, RecordsAMismatchAndGoesOnButEndsWhenThePeerLeaves) {
    Device device(ScriptOptions(Script().Expect({1, 2, 3}).Send({9}).Expect({4, 4, 4, 4})));
    Client c;
    ASSERT_TRUE(c.Connect(device.port()));
    c.Send({1, 7, 3});
    EXPECT_EQ(c.Read(1), Bytes{9});  // the script went on after the mismatch
    c.Send({4, 4});
    // Two of the four expected bytes have been sent, so the reset cuts the last Expect short and
    // gives the second failure.
    c.Reset();
    ASSERT_TRUE(device.WaitDone(kWaitMs));
    const auto failures = device.failures();
    ASSERT_EQ(failures.size(), 2u);
    // Steps are counted from 1 and bytes from 0: the 07 sent in place of 02 is byte 1 of step 1.
    EXPECT_NE(failures[0].find("step 1 Expect(3 bytes): byte 1 differs; got 01 07 03, expected 01 02 03"),
              std::string::npos) << failures[0];
    EXPECT_NE(failures[1].find("step 3 Expect(4 bytes)"), std::string::npos) << failures[1];
    EXPECT_NE(failures[1].find("after 2 bytes: 04 04"), std::string::npos) << failures[1];
}

struct TlsCase {
    const char* name;
    uint64_t options;
    int maxVersion;
    int expectVersion;
};

class DevsimTls : public testing::TestWithParam<TlsCase> {};

TEST_P(DevsimTls, AcceptsTheLibrarysClientSettingsAndSeesItsCloseNotify) {
    const TlsCase& tc = GetParam();
    Device device(ScriptOptions(Script().Expect(Text("ping")).Send(Text("pong")).Drain(), Transport::kTls));
    Client c;
    ASSERT_TRUE(c.Connect(device.port()));
    ASSERT_TRUE(c.Handshake(tc.options, tc.maxVersion));
    // The row capped at TLS 1.2 must settle there. The uncapped rows must reach 1.3, which also
    // shows that their option bits do not switch it off.
    EXPECT_EQ(SSL_version(c.ssl()), tc.expectVersion);
    c.Send(Text("ping"));
    EXPECT_EQ(c.Read(4), Text("pong"));
    c.CloseNotify();
    ASSERT_TRUE(device.WaitDone(kWaitMs));
    EXPECT_TRUE(device.failures().empty()) << device.failures()[0];
    EXPECT_TRUE(device.sawCloseNotify());
    EXPECT_EQ(device.handshakesCompleted(), 1);
}

INSTANTIATE_TEST_SUITE_P(ClientSettings, DevsimTls,
                         testing::Values(TlsCase{"OpAll_Tls13", SSL_OP_ALL, 0, TLS1_3_VERSION},
                                         TlsCase{"OpAll_Tls12", SSL_OP_ALL, TLS1_2_VERSION, TLS1_2_VERSION},
                                         // the raw value of the old interface, as a client may still pass it
                                         TlsCase{"Raw010FFFFF", 0x010FFFFFu, 0, TLS1_3_VERSION}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DevsimTlsClose, CloseSendsCloseNotifyAndCloseAbruptDoesNot) {
    for (const bool abrupt : {false, true}) {
        SCOPED_TRACE(abrupt ? "CloseAbrupt" : "Close");
        Script script = Script().Send(Text("bye"));
        Device device(ScriptOptions(abrupt ? script.CloseAbrupt() : script.Close(), Transport::kTls));
        Client c;
        ASSERT_TRUE(c.Connect(device.port()));
        ASSERT_TRUE(c.Handshake());
        EXPECT_EQ(c.Read(3), Text("bye"));
        uint8_t b;
        // Calls SSL_read directly because ReadOnce returns 0 for both kinds of ending and would
        // hide the difference.
        const int r = SSL_read(c.ssl(), &b, 1);
        EXPECT_LE(r, 0);
        const int e = SSL_get_error(c.ssl(), r);
        if (abrupt) {
            // OpenSSL releases differ in which of these two they report for a stream that ends
            // without a close notify.
            EXPECT_TRUE(e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL) << e;
        } else {
            // This code is given only after the peer's close notify has been received.
            EXPECT_EQ(e, SSL_ERROR_ZERO_RETURN);
        }
    }
}

TEST(DevsimTlsFaults, StallNeverAnswersAndGarbageFailsTheHandshake) {
    Options stall;
    stall.transport = Transport::kTls;
    stall.handshake = Handshake::kStall;
    Device stalling(stall);
    Client a;
    ASSERT_TRUE(a.Connect(stalling.port()));
    // Shortened from five seconds before the handshake, so that the stalled one gives up after 300
    // ms.
    a.SetTimeout(300);
    EXPECT_FALSE(a.Handshake());
    // Handshake returns only a bool, so the failed call's -1 is passed again. SSL_get_error also
    // looks at the thread's error queue, so no other OpenSSL call may come between the two.
    EXPECT_EQ(SSL_get_error(a.ssl(), -1), SSL_ERROR_WANT_READ);  // still waiting for the server's hello
    EXPECT_EQ(stalling.connectionsAccepted(), 1);
    EXPECT_EQ(stalling.handshakesCompleted(), 0);

    // The copy keeps the TLS transport; only the handshake behaviour changes.
    Options garbage = stall;
    garbage.handshake = Handshake::kGarbage;
    Device garbled(garbage);
    Client b;
    ASSERT_TRUE(b.Connect(garbled.port()));
    EXPECT_FALSE(b.Handshake());
    EXPECT_EQ(SSL_get_error(b.ssl(), -1), SSL_ERROR_SSL);  // a protocol error, not a timeout
}

// Reads the header first and takes the body's length from it, so the result is one whole packet
// however the device splits it. A header cut short is returned undecoded, and the caller's
// comparison then fails.
Bytes Answer(Client& c, uint32_t requestSize) {
    c.Send(ReadRequestPacket(2, requestSize));
    Bytes h = c.Read(kHeaderSize);
    if (h.size() < kHeaderSize) return h;
    const Bytes body = c.Read(BodyLength(DecodeHeader(h.data())));
    h.insert(h.end(), body.begin(), body.end());
    return h;
}

struct ServeCase {
    const char* name;
    Transport transport;
    // With 7, a 16-byte answer takes at least three pieces, and the first ends inside the 12-byte
    // header.
    size_t pieceSize;
};

class DevsimServe : public testing::TestWithParam<ServeCase> {};

TEST_P(DevsimServe, AnswersEachRequestWithAtMostItsSizeThenTheEndBlockThenStartsAgain) {
    Options o;
    o.transport = GetParam().transport;
    o.image = ImageOptions{};
    o.image->data = Text("0123456789");
    o.image->endWord = 0xDEADBEEF;
    o.image->pieceSize = GetParam().pieceSize;
    Device device(o);
    Client c;
    ASSERT_TRUE(c.Connect(device.port()));
    if (o.transport == Transport::kTls) {
        ASSERT_TRUE(c.Handshake());
    }
    // A write packet gets no answer, so the next bytes read belong to the first image block.
    c.Send(PacketBytes(2, 15, WRITEPACKET, Text("cmd")));
    EXPECT_EQ(Answer(c, 4), PacketBytes(2, 16, 5, Text("0123")));
    EXPECT_EQ(Answer(c, 4), PacketBytes(2, 16, 5, Text("4567")));
    // Ten image bytes in blocks of at most 4 make 4, 4 and 2. The last packet is therefore 12 + 2
    // = 14 long.
    EXPECT_EQ(Answer(c, 4), PacketBytes(2, 14, 5, Text("89")));
    // The end block carries endWord with its lowest byte first, so 0xDEADBEEF arrives as EF BE AD
    // DE.
    EXPECT_EQ(Answer(c, 4), PacketBytes(2, 16, ENDOFIMAGEDATA, {0xEF, 0xBE, 0xAD, 0xDE}));
    EXPECT_EQ(Answer(c, 100), PacketBytes(2, 22, 5, Text("0123456789")));
    EXPECT_EQ(device.writePackets(), std::vector<Bytes>{Text("cmd")});
    EXPECT_EQ(device.readRequestSizes(), (std::vector<uint32_t>{4, 4, 4, 4, 100}));
    // Both passes over the ten bytes count, 10 + 10; the four bytes of the end block do not.
    EXPECT_EQ(device.bytesServed(), 20u);
    // Still 1, because the second pass has delivered its data but its end block was never
    // requested.
    EXPECT_EQ(device.imagesCompleted(), 1);
    EXPECT_TRUE(device.failures().empty()) << device.failures()[0];
}

INSTANTIATE_TEST_SUITE_P(Transports, DevsimServe,
                         testing::Values(ServeCase{"Plain", Transport::kPlain, 0},
                                         ServeCase{"PlainByteByByte", Transport::kPlain, 1},
                                         ServeCase{"Tls", Transport::kTls, 0},
                                         ServeCase{"TlsInPiecesOf7", Transport::kTls, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DevsimServeLimits, NoBlockExceedsTheLargestBodyAClientAccepts) {
    ImageOptions image;
    // Five bytes more than one block may carry. A request for 0xFFFFFFFF must still be cut to
    // kMaxBodyLength, which leaves a second packet of 12 + 5 = 17.
    image.data.assign(kMaxBodyLength + 5, 0x5A);
    Options o;
    o.image = std::move(image);
    Device device(o);
    Client c;
    ASSERT_TRUE(c.Connect(device.port()));
    const Bytes first = Answer(c, 0xFFFFFFFFu);
    // DecodeHeader needs a full header, so a shorter answer must stop the test here.
    ASSERT_GE(first.size(), kHeaderSize);
    EXPECT_EQ(DecodeHeader(first.data()).length, kHeaderSize + kMaxBodyLength);
    EXPECT_EQ(first.size(), kHeaderSize + kMaxBodyLength);
    EXPECT_EQ(Answer(c, 0xFFFFFFFFu), PacketBytes(2, 17, 5, Bytes(5, 0x5A)));
}

TEST(DevsimServeNotYet, AnswersTheConfiguredNotYetsBeforeEachBlock) {
    const Bytes notYet = PacketBytes(2, 12, NOTYET);
    for (const bool follows : {false, true}) {
        SCOPED_TRACE(follows ? "block follows unasked" : "one answer per request");
        Options o;
        o.image = ImageOptions{};
        o.image->data = Text("ab");
        o.image->notYetBeforeBlock = 2;
        o.image->blockFollowsNotYet = follows;
        Device device(o);
        Client c;
        ASSERT_TRUE(c.Connect(device.port()));
        EXPECT_EQ(Answer(c, 8), notYet);
        // When the block follows unasked, one request brings both NOTYET packets and the block, so
        // the client only reads. Otherwise each packet needs its own request.
        EXPECT_EQ(follows ? c.Read(12) : Answer(c, 8), notYet);
        const Bytes block = PacketBytes(2, 14, 5, Text("ab"));
        EXPECT_EQ(follows ? c.Read(14) : Answer(c, 8), block);
        EXPECT_EQ(Answer(c, 8), notYet);  // owed again before the end block
        const Bytes end = PacketBytes(2, 16, ENDOFIMAGEDATA, {1, 0, 0, 0});
        if (follows) {
            EXPECT_EQ(c.Read(12), notYet);
            EXPECT_EQ(c.Read(16), end);
        } else {
            EXPECT_EQ(Answer(c, 8), notYet);
            EXPECT_EQ(Answer(c, 8), end);
        }
        EXPECT_EQ(device.notYetsSent(), 4);
        // Two NOTYETs and a block, then two more and the end block, make six packets. That is one
        // request for each packet, or one for each group of three.
        EXPECT_EQ(device.readRequests(), follows ? 2 : 6);
    }
}

struct FaultCase {
    const char* name;
    std::function<void(ImageOptions&)> set;  // each fault hits the second block
    std::function<void(Client&)> check;      // after the first block was served whole
};

class DevsimFaults : public testing::TestWithParam<FaultCase> {};

// The first block must arrive intact before the row's check runs. The fault indexes count from 0,
// so a fault set at 1 hits the second request.
TEST_P(DevsimFaults, HitTheBlockTheyAreSetFor) {
    ImageOptions image;
    image.data = Text("0123456789");
    GetParam().set(image);
    Options o;
    o.image = std::move(image);
    Device device(o);
    Client c;
    ASSERT_TRUE(c.Connect(device.port()));
    ASSERT_EQ(Answer(c, 4), PacketBytes(2, 16, 5, Text("0123")));
    GetParam().check(c);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DevsimFaults,
    testing::Values(
        FaultCase{"WrongVersion", [](ImageOptions& i) { i.wrongVersionAt = 1; },
                  [](Client& c) {
                      // The faulty packet differs only in its version and still uses up its four
                      // image bytes, so the next answer goes on with "89".
                      EXPECT_EQ(Answer(c, 4), PacketBytes(3, 16, 5, Text("4567")));
                      EXPECT_EQ(Answer(c, 4), PacketBytes(2, 14, 5, Text("89")));
                  }},
        FaultCase{"Oversize", [](ImageOptions& i) { i.oversizeAt = 1; },
                  [](Client& c) {
                      const Bytes a = Answer(c, 4);
                      ASSERT_GE(a.size(), kHeaderSize);
                      EXPECT_EQ(DecodeHeader(a.data()).length, kHeaderSize + kMaxBodyLength + 1);
                      EXPECT_EQ(a.size(), kHeaderSize + kMaxBodyLength + 1);  // the body follows whole
                      // The oversized packet used up no image data: the block it displaced comes
                      // with the next request.
                      EXPECT_EQ(Answer(c, 4), PacketBytes(2, 16, 5, Text("4567")));
                  }},
        FaultCase{"Garbage", [](ImageOptions& i) { i.garbageAt = 1; },
                  [](Client& c) {
                      c.Send(ReadRequestPacket(2, 4));
                      EXPECT_EQ(c.Read(64).size(), 64u);
                      // A proper answer right after the 64 bytes shows that the garbage was
                      // exactly that long and did not move the image position.
                      EXPECT_EQ(Answer(c, 4), PacketBytes(2, 16, 5, Text("4567")));
                  }},
        FaultCase{"CloseMidHeader", [](ImageOptions& i) { i.closeMidHeaderAt = 1; },
                  [](Client& c) {
                      c.Send(ReadRequestPacket(2, 4));
                      // Read returns early when the stream ends, so asking for 64 shows everything
                      // that was sent: the first 6 of the 12 header bytes.
                      EXPECT_EQ(c.Read(64), Bytes({2, 0, 0, 0, 16, 0}));
                      EXPECT_TRUE(c.AtEnd());
                  }},
        FaultCase{"CloseMidBody", [](ImageOptions& i) { i.closeMidBodyAt = 1; },
                  [](Client& c) {
                      c.Send(ReadRequestPacket(2, 4));
                      // The header still announces 16 bytes, but only 14 arrive, because the body
                      // stops after "45".
                      EXPECT_EQ(c.Read(64), PacketBytes(2, 16, 5, Text("45")));
                      EXPECT_TRUE(c.AtEnd());
                  }},
        FaultCase{"StallThenClose",
                  [](ImageOptions& i) {
                      i.stallAt = 1;
                      i.stallMs = 400;
                  },
                  [](Client& c) {
                      c.Send(ReadRequestPacket(2, 4));
                      // Shorter than the 400 ms stall, so the read times out while the connection
                      // is still open. The longer limit set afterwards then lets the client see
                      // the close.
                      c.SetTimeout(150);
                      uint8_t b;
                      EXPECT_EQ(c.ReadOnce(&b, 1), -1);  // no answer, connection still open
                      c.SetTimeout(kWaitMs);
                      EXPECT_TRUE(c.AtEnd());
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DevsimServeErrors, AMalformedClientPacketIsRecordedAndEndsTheConnection) {
    // In turn: type 7, version 3, a read request that claims 20 bytes, and a write packet that
    // claims 11, less than its own 12-byte header.
    for (const Bytes& bad : {PacketBytes(2, 12, 7), PacketBytes(3, 16, READREQUEST), PacketBytes(2, 20, READREQUEST),
                             PacketBytes(2, 11, WRITEPACKET)}) {
        SCOPED_TRACE(testing::PrintToString(bad));
        Options o;
        o.image = ImageOptions{};
        Device device(o);
        Client c;
        ASSERT_TRUE(c.Connect(device.port()));
        c.Send(bad);
        // Blocks until the device closes the connection, so the failure list is read after it has
        // judged the packet.
        EXPECT_TRUE(c.AtEnd());
        ASSERT_EQ(device.failures().size(), 1u);
        EXPECT_NE(device.failures()[0].find("malformed client packet"), std::string::npos) << device.failures()[0];
    }
}

struct StuckCase {
    const char* name;
    // A function, so the options are built when the test runs; the row with a 32 MiB script does
    // not hold that memory from registration on.
    std::function<Options()> options;
    Bytes clientSends;
};

class DevsimStop : public testing::TestWithParam<StuckCase> {};

TEST_P(DevsimStop, DestructorReturnsPromptlyWhileTheClientHoldsOn) {
    // Held by pointer so that the destructor runs at a chosen moment and can be timed.
    auto device = std::make_unique<Device>(GetParam().options());
    Client c;
    ASSERT_TRUE(c.Connect(device->port()));
    // ImageStall needs this: the device comes to its stall only when a block has been requested.
    if (!GetParam().clientSends.empty()) c.Send(GetParam().clientSends);
    ASSERT_TRUE(device->WaitAccepted(kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the device get stuck
    const auto start = std::chrono::steady_clock::now();
    device.reset();
    // A destructor that waited out the script would take 60 seconds in the ScriptHold row, far
    // beyond this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// The rows block the device in different places: a pause, a read, a write, a handshake and an
// image stall. The 32 MiB send is more than the socket buffers take, so it blocks while the client
// reads nothing.
INSTANTIATE_TEST_SUITE_P(
    Stuck, DevsimStop,
    testing::Values(StuckCase{"ScriptHold", [] { return ScriptOptions(Script().Hold(60000)); }, {}},
                    StuckCase{"ScriptExpectNothingComes", [] { return ScriptOptions(Script().Expect({1})); }, {}},
                    StuckCase{"WritingToAClientThatDoesNotRead",
                              [] { return ScriptOptions(Script().Send(Bytes(32 << 20, 1))); }, {}},
                    StuckCase{"TlsStall",
                              [] {
                                  Options o;
                                  o.transport = Transport::kTls;
                                  o.handshake = Handshake::kStall;
                                  return o;
                              },
                              {}},
                    StuckCase{"ImageStall",
                              [] {
                                  Options o;
                                  o.image = ImageOptions{};
                                  o.image->stallAt = 0;
                                  return o;
                              },
                              ReadRequestPacket(2, 8)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DevsimStop, APeerResetWhileSendingIsAFailureNotASignal) {
    for (const Transport t : {Transport::kPlain, Transport::kTls}) {
        SCOPED_TRACE(t == Transport::kTls ? "tls" : "plain");
        // Too large for the socket buffers, so the device is still sending when the client resets
        // the connection.
        Device device(ScriptOptions(Script().Send(Bytes(32 << 20, 1)), t));
        Client c;
        ASSERT_TRUE(c.Connect(device.port()));
        if (t == Transport::kTls) {
            ASSERT_TRUE(c.Handshake());
        }
        // Having read some of the data, the client knows that the send is under way before it
        // resets.
        EXPECT_EQ(c.Read(1000).size(), 1000u);
        c.Reset();
        ASSERT_TRUE(device.WaitDone(kWaitMs));
        // Getting here at all shows that the failed write raised no fatal signal, since device and
        // client share one process.
        ASSERT_EQ(device.failures().size(), 1u);
        EXPECT_NE(device.failures()[0].find("step 1 Send: sent"), std::string::npos) << device.failures()[0];
    }
}

TEST(DevsimListen, RefusesOnceItHasStoppedListening) {
    Options o;
    o.maxConnections = 1;
    Device one(o);
    Client first, second;
    ASSERT_TRUE(first.Connect(one.port()));
    // The kernel completes a connection before the device accepts it, so the client's successful
    // connect does not yet mean that the device has reached its limit of one.
    ASSERT_TRUE(one.WaitAccepted(kWaitMs));
    EXPECT_FALSE(second.Connect(one.port()));

    Device open{Options{}};
    open.StopListening();
    Client third, fourth;
    EXPECT_FALSE(third.Connect(open.port()));
    EXPECT_FALSE(fourth.Connect(Device::UnusedPort()));
}

}  // namespace
}  // namespace revoro::devsim

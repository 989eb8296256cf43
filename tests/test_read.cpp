// ND_Read against a simulated device: the request on the wire, what each
// kind of header leads to, bodies in pieces and the deadline between them,
// the end information, a device that goes away, the tick counter, and the
// trace (or, with tracing off, no trace and no dump buffers).
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <optional>

#include "support/session_fixture.h"
#include "transfer/packet.h"

namespace revoro::test {
namespace {

using devsim::PacketBytes;
using devsim::Script;
using devsim::Transport;

constexpr const char* kRead = "ND_Read()";

// Logged for a header that is neither NOTYET nor end of image, even when the header is refused
// right after for its version or length.
const std::string kDataLine = TraceLine(kRead, "recv()", "WINAPI Read Some Data Not NOTYET packet");
const std::string kNotYetLine = TraceLine(kRead, "recv()", "WINAPI Read, NOTYET is received");
const std::string kEndLine = TraceLine(kRead, "recv()", "WINAPI Read, ENDOFIMAGEDATA is received");

// The device's answer to one request: a header, then a body in pieces.
Script Answer(const Bytes& header, const Bytes& body = {}, std::vector<size_t> pieces = {}, int pauseMs = 0) {
    Script s;
    s.Expect(Request()).Send(header);
    if (!body.empty()) s.Send(body, std::move(pieces), pauseMs);
    return s;
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// The trace a read opens with when the header comes in a single recv. Each RecordLines call gives
// a size line and a dump line, which is why tests below pick index 1 for a dump.
std::vector<std::string> RequestAndHeader(const Bytes& header) {
    std::vector<std::string> lines = RecordLines(kRead, "send()", "READSCLPACKET SEND", Request());
    Append(lines, RecordLines(kRead, "recv()", "SCANPACKETHEADER RECEIVE", header));
    return lines;
}

class ReadTest : public SessionTest {
protected:
    // ND_Read asking for kAsk bytes; count_ is what it leaves behind.
    HRESULT Read(int notYet = 0) {
        // Reset before each read, because ND_Read takes the size to ask for here and leaves the
        // number of bytes received in the same place.
        count_ = kAsk;
        return ND_Read(h_, buffer_.data(), &count_, nullptr, notYet);
    }
    // Meaningful after a read that reached the body. After NOTYET or a refused header count_ is
    // still kAsk, and this would hand back old buffer contents.
    Bytes Received() const { return Bytes(buffer_.begin(), buffer_.begin() + count_); }

    // Sized for the largest body plus a margin, not for kAsk: the device may answer with up to
    // 0x100000 bytes although the request names 0x8000, and the BodyAtLimit row does so.
    Bytes buffer_ = Bytes(0x100000 + 64);
    DWORD count_ = 0;
};

// --- The whole exchange --------------------------------------------------------

class ReadExchangeTest : public ReadTest, public ::testing::WithParamInterface<Transport> {};

TEST_P(ReadExchangeTest, RequestsTakesHeaderAndBodyAndTracesEachStep) {
    const Bytes body = Pattern(20, 0x30);
    const Bytes header = PacketBytes(2, 32, 5);
    Connect(ScriptDevice(Answer(header, body), GetParam()));
    // Values as an earlier image could leave them; the read of a plain data block has to clear
    // both.
    h_->bEndOfImage = 1;
    h_->dwEndInfo = kSentinel;

    ASSERT_EQ(Read(), S_OK);
    EXPECT_EQ(Received(), body);
    EXPECT_EQ(h_->bEndOfImage, 0);
    EXPECT_EQ(h_->dwEndInfo, 0u);

    std::vector<std::string> expected = RequestAndHeader(header);
    expected.push_back(kDataLine);
    Append(expected, RecordLines(kRead, "recv()", "SCANPACKETBODY RECEIVE", body));
    EXPECT_EQ(TraceLines(), expected);
    EXPECT_EQ(DeviceReceived(), Request());
    ExpectDeviceContent();
}

INSTANTIATE_TEST_SUITE_P(Transports, ReadExchangeTest, ::testing::Values(Transport::kPlain, Transport::kTls),
                         [](const auto& info) { return TransportName(info.param); });

TEST_F(ReadTest, RequestBytesOnTheWire) {
    // Written out by hand, so that Request() is not checked against itself. The last word is kAsk,
    // 0x8000, least significant byte first.
    const Bytes expected = {2, 0, 0, 0, 0x10, 0, 0, 0, 2, 0, 0, 0, 0x00, 0x80, 0, 0};
    Connect(ScriptDevice(Script().Expect(expected).Send(PacketBytes(2, 12, 5))));
    EXPECT_EQ(Read(), S_OK);
    EXPECT_EQ(DeviceReceived(), expected);
    ExpectDeviceContent();
}

// --- What each header leads to -------------------------------------------------

struct HeaderCase {
    const char* name;
    std::uint32_t version, length, type;
    // May differ from what `length` promises: a header refused for its length gets no body sent at
    // all.
    std::size_t bodySent;  // body bytes the device sends behind the header
    HRESULT result;
    // Stays at kAsk unless the read got as far as the body; an empty body makes it 0.
    DWORD count;  // left behind lpdwNumberOfBytes
    int endOfImage;
    std::string typeLine;
    std::string cause = {};  // the line that says why the read failed
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

std::string CauseLine(const std::string& message) { return TraceLine(kRead, "recv()", message); }

class ReadHeaderTest : public ReadTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(ReadHeaderTest, SetsResultCountAndEndFlag) {
    const HeaderCase& c = GetParam();
    const Bytes header = PacketBytes(c.version, c.length, c.type);
    const Bytes body = Pattern(c.bodySent, 0x11);
    Connect(ScriptDevice(Answer(header, body)));
    // Starts as the opposite of the wanted value, so that a read which leaves the flag alone fails
    // on every row.
    h_->bEndOfImage = 1 - c.endOfImage;
    h_->dwEndInfo = kSentinel;

    EXPECT_EQ(Read(), c.result);
    EXPECT_EQ(count_, c.count);
    EXPECT_EQ(h_->bEndOfImage, c.endOfImage);
    EXPECT_EQ(h_->dwEndInfo, 0u);  // no end body arrives in any of these

    const auto lines = TraceLines();
    std::vector<std::string> head = RequestAndHeader(header);
    head.push_back(c.typeLine);
    ASSERT_GE(lines.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(head.size())), head);
    // A refused header leaves its body unread, and the line after the type
    // line says why.
    if (c.result != S_OK) {
        // NOTYET has no cause, so its trace has to end at the type line; a refused header adds one
        // line. Comparing the whole list also proves that no body record follows.
        if (!c.cause.empty()) head.push_back(c.cause);
        EXPECT_EQ(lines, head);
    } else {
        EXPECT_EQ(Received(), body);
    }
}

// A length of 11 has a message of its own instead of showing as a wrapped size. 0x10000D minus the
// 12 header bytes is 0x100001, one above the limit; 0x10000C is exactly at it and must pass. The
// end block of a foreign version sets the flag to 1 along with E_FAIL.
INSTANTIATE_TEST_SUITE_P(
    Headers, ReadHeaderTest,
    ::testing::Values(
        HeaderCase{"NotYet", 2, 12, NOTYET, 0, S_FALSE, kAsk, 0, kNotYetLine},
        HeaderCase{"NotYetOfForeignVersion", 7, 12, NOTYET, 0, S_FALSE, kAsk, 0, kNotYetLine},
        HeaderCase{"EmptyDataBlock", 2, 12, 5, 0, S_OK, 0, 0, kDataLine},
        HeaderCase{"EmptyEndBlock", 2, 12, ENDOFIMAGEDATA, 0, S_OK, 0, 1, kEndLine},
        HeaderCase{"ForeignVersion", 3, 20, 5, 8, E_FAIL, kAsk, 0, kDataLine,
                   CauseLine("ERROR VERSION MISMATCH header version=3 expected=2")},
        HeaderCase{"EndBlockOfForeignVersion", 3, 16, ENDOFIMAGEDATA, 4, E_FAIL, kAsk, 1, kEndLine,
                   CauseLine("ERROR VERSION MISMATCH header version=3 expected=2")},
        HeaderCase{"LengthBelowHeader", 2, 11, 5, 0, E_FAIL, kAsk, 0, kDataLine,
                   CauseLine("ERROR LENGTH TOO SHORT length=0xb")},
        HeaderCase{"BodyOneBeyondLimit", 2, 0x10000D, 5, 0, E_FAIL, kAsk, 0, kDataLine,
                   CauseLine("ERROR BODY TOO LONG length=0x100001 limit=0x100000")},
        HeaderCase{"BodyAtLimit", 2, 0x10000C, 5, 0x100000, S_OK, 0x100000, 0, kDataLine}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused header is all that is taken: the next read on the connection
// starts right behind it (here the stream holds a bare data header there).
TEST_F(ReadTest, RefusedHeaderLeavesTheRestOnTheConnection) {
    for (const Bytes& refused : {PacketBytes(3, 20, 5), PacketBytes(2, 0x10000D, 5)}) {
        SCOPED_TRACE(HexOf(refused));
        // The version 3 header claims 8 body bytes. A reader that skipped them would have 4 of the
        // next 12 left and no full header to read.
        Connect(ScriptDevice(Answer(refused, PacketBytes(2, 12, 5))));
        ASSERT_EQ(Read(), E_FAIL);
        ClearTrace();
        EXPECT_EQ(Read(1), S_OK);
        EXPECT_EQ(count_, 0u);
        EXPECT_EQ(TraceLines()[1], RecordLines(kRead, "recv()", "SCANPACKETHEADER RECEIVE", PacketBytes(2, 12, 5))[1]);
        Disconnect();
    }
}

// --- Bodies in pieces, and the deadline between them ---------------------------

TEST_F(ReadTest, BodyInTwoPiecesHasTwoRecordsAndANewDeadlineAfterTheFirst) {
    const Bytes header = PacketBytes(2, 12 + 3000, 5);
    const Bytes body = Pattern(3000, 0x21);
    // Each pause is within the timeout, both together are not.
    Connect(ScriptDevice(Script().Expect(Request()).Send(Concat(header, body), {12, 1460, 1540}, 650)));
    // The pieces are the header, 1460 and 1540 bytes. The last one comes about 1300 ms after the
    // header, past a 1000 ms limit, so the read succeeds only if the deadline starts again at the
    // first body piece, 650 ms before.
    h_->dwTimeout = 1000;

    ASSERT_EQ(Read(), S_OK);
    EXPECT_EQ(count_, 3000u);
    EXPECT_EQ(Received(), body);
    const auto bodyLines = LinesWith(TraceLines(), "SCANPACKETBODY");
    std::vector<std::string> expected = RecordLines(kRead, "recv()", "SCANPACKETBODY RECEIVE", Bytes(body.begin(), body.begin() + 1460));
    Append(expected, RecordLines(kRead, "recv()", "SCANPACKETBODY RECEIVE", Bytes(body.begin() + 1460, body.end())));
    EXPECT_EQ(bodyLines, expected);
    EXPECT_EQ(bodyLines[0], TraceLine(kRead, "recv()", "SCANPACKETBODY RECEIVE SIZE=0x5b4 byte(s)"));
    EXPECT_EQ(bodyLines[2], TraceLine(kRead, "recv()", "SCANPACKETBODY RECEIVE SIZE=0x604 byte(s)"));
}

TEST_F(ReadTest, HeaderInTwoPiecesIsCompletedWithinItsDeadline) {
    const Bytes header = PacketBytes(2, 12, 5);
    Connect(ScriptDevice(Script().Expect(Request()).Pause(300).Send(header, {6, 6}, 300)));
    // The header is complete after some 600 ms, far inside the limit, so the outcome does not hang
    // on whether the first half renews the deadline.
    h_->dwTimeout = 3000;

    ASSERT_EQ(Read(), S_OK);
    EXPECT_EQ(count_, 0u);
    std::vector<std::string> expected = RecordLines(kRead, "recv()", "SCANPACKETHEADER RECEIVE", Bytes(header.begin(), header.begin() + 6));
    Append(expected, RecordLines(kRead, "recv()", "SCANPACKETHEADER RECEIVE", Bytes(header.begin() + 6, header.end())));
    EXPECT_EQ(LinesWith(TraceLines(), "SCANPACKETHEADER"), expected);
}

TEST_F(ReadTest, SlowSteadyBodySucceedsWhereAStallFails) {
    const Bytes body = Pattern(1000, 0x55);
    const Bytes header = PacketBytes(2, 12 + 1000, 5);
    {
        SCOPED_TRACE("five pieces 200 ms apart, 500 ms timeout");
        Connect(ScriptDevice(Answer(header, body, {200, 200, 200, 200, 200}, 200)));
        // The four gaps add up to 800 ms, more than the timeout, yet each 200 ms gap is within it.
        h_->dwTimeout = 500;
        EXPECT_EQ(Read(), S_OK);
        EXPECT_EQ(Received(), body);
        Disconnect();
    }
    {
        SCOPED_TRACE("100 bytes, then 900 ms of nothing");
        ClearTrace();
        Connect(ScriptDevice(Answer(header, body, {100}, 900)));
        h_->dwTimeout = 500;
        EXPECT_EQ(Read(), E_FAIL);
        // A failed body still reports what was stored, so the caller can use the first 100 bytes.
        EXPECT_EQ(count_, 100u);
        EXPECT_EQ(Received(), Bytes(body.begin(), body.begin() + 100));
        // The last piece, then the line that says how long nothing came.
        const auto lines = TraceLines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 2],
                  RecordLines(kRead, "recv()", "SCANPACKETBODY RECEIVE", Bytes(body.begin(), body.begin() + 100))[1]);
        EXPECT_EQ(lines.back(), TimeoutLine(kRead, "recv()", "SCANPACKETBODY RECEIVE", 100, 1000));
    }
}

// --- The end information -------------------------------------------------------

struct EndCase {
    const char* name;
    Bytes body;
    std::vector<size_t> pieces;
    DWORD endInfo;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ReadEndInfoTest : public ReadTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ReadEndInfoTest, KeepsTheFirstFourBodyBytesHoweverTheyArrive) {
    const EndCase& c = GetParam();
    const Bytes header = PacketBytes(2, static_cast<std::uint32_t>(12 + c.body.size()), ENDOFIMAGEDATA);
    Connect(ScriptDevice(Answer(header, c.body, c.pieces, 50)));
    // The row without a body expects 0, so the old value must be cleared even when no end byte
    // arrives.
    h_->dwEndInfo = kSentinel;

    ASSERT_EQ(Read(), S_OK);
    EXPECT_EQ(h_->bEndOfImage, 1);
    EXPECT_EQ(h_->dwEndInfo, c.endInfo);
    EXPECT_EQ(Received(), c.body);
}

// In the three-and-three row the second piece starts at offset 3: its 4 fills the top byte, and 5
// and 6 fall outside the word.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ReadEndInfoTest,
    ::testing::Values(EndCase{"FourWhole", {0x11, 0x22, 0x33, 0x44}, {}, 0x44332211},
                      EndCase{"FourAsOneAndThree", {0x11, 0x22, 0x33, 0x44}, {1, 3}, 0x44332211},
                      EndCase{"FourByteByByte", {0x11, 0x22, 0x33, 0x44}, {1, 1, 1, 1}, 0x44332211},
                      EndCase{"TwoWhole", {0xAA, 0xBB}, {}, 0xBBAA},
                      EndCase{"TwoByteByByte", {0xAA, 0xBB}, {1, 1}, 0xBBAA},
                      EndCase{"None", {}, {}, 0},
                      EndCase{"SixAsThreeAndThree", {1, 2, 3, 4, 5, 6}, {3, 3}, 0x04030201},
                      EndCase{"SixWhole", {1, 2, 3, 4, 5, 6}, {}, 0x04030201}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A device that goes away ---------------------------------------------------

struct CloseCase {
    Transport transport;
    bool midHeader;
};

void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << (c.transport == Transport::kTls ? "Tls" : "Plain") << (c.midHeader ? " mid-header" : " mid-body");
}

class ReadCloseTest : public ReadTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ReadCloseTest, ClosedConnectionFailsWithItsLineAndKeepsWhatArrived) {
    const CloseCase& c = GetParam();
    const Bytes header = PacketBytes(2, 112, 5);
    // Either half of the 12 header bytes, or a full header with 40 of the 100 body bytes it
    // announces.
    const Bytes sent = c.midHeader ? Bytes(header.begin(), header.begin() + 6) : Concat(header, Pattern(40));
    Connect(ScriptDevice(Script().Expect(Request()).Send(sent).Close(), c.transport));
    h_->dwEndInfo = kSentinel;

    EXPECT_EQ(Read(), E_FAIL);
    const auto lines = TraceLines();
    ASSERT_FALSE(lines.empty());
    if (c.midHeader) {
        // No body was begun, so the count is untouched, while the end word is already cleared:
        // that happens before the header is complete.
        EXPECT_EQ(count_, kAsk);
        EXPECT_EQ(h_->dwEndInfo, 0u);
        EXPECT_EQ(LinesWith(lines, "SCANPACKETHEADER RECEIVE SIZE="),
                  std::vector<std::string>{TraceLine(kRead, "recv()", "SCANPACKETHEADER RECEIVE SIZE=0x6 byte(s)")});
        // rfind from position 0 is a prefix test. The socket error number that ends the line is
        // left open.
        EXPECT_EQ(lines.back().rfind(TraceLine(kRead, "recv()", "SCANPACKETHEADER RECEIVE ERROR return code=0, socket error="), 0), 0u)
            << lines.back();
    } else {
        EXPECT_EQ(count_, 40u);
        EXPECT_EQ(Received(), Pattern(40));
        // Zero is how recv reports an orderly close; TLS has to give the same line.
        EXPECT_EQ(lines.back(), TraceLine(kRead, "recv()", "SCANPACKETBODY RECEIVE ERROR return code=0"));
    }
}

INSTANTIATE_TEST_SUITE_P(Closes, ReadCloseTest,
                         ::testing::Values(CloseCase{Transport::kPlain, true}, CloseCase{Transport::kPlain, false},
                                           CloseCase{Transport::kTls, true}, CloseCase{Transport::kTls, false}),
                         [](const auto& info) {
                             return TransportName(info.param.transport) + (info.param.midHeader ? "MidHeader" : "MidBody");
                         });

TEST_F(ReadTest, ResetMidBodyFails) {
    for (Transport t : {Transport::kPlain, Transport::kTls}) {
        SCOPED_TRACE(TransportName(t));
        ClearTrace();
        Connect(ScriptDevice(Script().Expect(Request()).Send(Concat(PacketBytes(2, 112, 5), Pattern(40))).CloseAbrupt(), t));
        EXPECT_EQ(Read(), E_FAIL);
        // A reset can discard bytes that arrived but were not yet taken, so fewer than the 40 sent
        // may be counted and the exact error is not fixed.
        EXPECT_LE(count_, 40u);
        const auto lines = TraceLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("SCANPACKETBODY RECEIVE ERROR"), std::string::npos) << lines.back();
        Disconnect();
    }
}

// --- Faults only the platform can produce --------------------------------------

TEST_F(ReadTest, SocketErrorZeroIsRetriedForTheHeaderButFailsTheBody) {
    const Bytes header = PacketBytes(2, 32, 5);
    const Bytes body = Pattern(20);
    {
        SCOPED_TRACE("header");
        Connect(ScriptDevice(Answer(header, body)));
        // The first number matches a receive size: 12 is the header and 20, further down, the body
        // of this packet. The second is the socket error reported.
        ScopedRecvFault fault(12, 0);
        EXPECT_EQ(Read(), S_OK);
        EXPECT_TRUE(fault.fired());
        EXPECT_EQ(Received(), body);
        EXPECT_TRUE(LinesWith(TraceLines(), "ERROR").empty());
        Disconnect();
    }
    {
        SCOPED_TRACE("body");
        ClearTrace();
        Connect(ScriptDevice(Answer(header, body)));
        ScopedRecvFault fault(20, 0);
        EXPECT_EQ(Read(), E_FAIL);
        EXPECT_TRUE(fault.fired());
        EXPECT_EQ(count_, 0u);
        EXPECT_EQ(TraceLines().back(), TraceLine(kRead, "recv()", "SCANPACKETBODY RECEIVE ERROR error code=0"));
    }
}

enum class Clock { kReal, kFrozen, kLeaping, kNearWrap };

struct TickCase {
    const char* name;
    DWORD timeout;
    Clock clock;
    int answerAfterMs;  // the device's pause before its header
    HRESULT result;
};

void PrintTo(const TickCase& c, std::ostream* os) { *os << c.name; }

class ReadTickTest : public ReadTest, public ::testing::WithParamInterface<TickCase> {};

TEST_P(ReadTickTest, DeadlineFollowsTheTickCounter) {
    const TickCase& c = GetParam();
    Connect(ScriptDevice(Script().Expect(Request()).Pause(c.answerAfterMs).Send(PacketBytes(2, 12, 5))));
    h_->dwTimeout = c.timeout;
    // At most one is filled, and a real clock leaves both empty. They are set after Connect, so
    // the altered ticks cover the read and not the connection setup.
    std::optional<ScopedShiftedTicks> shifted;
    std::optional<ScopedSteppingTicks> stepping;
    // The start is 0xFFFFFF69. 400 ms later the counter reads 0xF9, and the unsigned difference is
    // still 0x190, which is 400; a comparison with start + timeout would break at the wrap.
    if (c.clock == Clock::kNearWrap) shifted.emplace(0xFFFFFFFFu - 150);
    // A step of 0 keeps each reading at 0x1000, so the elapsed time stays 0.
    if (c.clock == Clock::kFrozen) stepping.emplace(0x1000, 0);
    // Every reading is 2^32 - 1 ms on: the elapsed time shows as close to
    // the top as it gets, which only the largest timeout allows.
    if (c.clock == Clock::kLeaping) stepping.emplace(0, 0xFFFFFFFFu);

    EXPECT_EQ(Read(), c.result);
    if (c.result == E_FAIL) {
        // No header arrived; one line says which phase ran out of time.
        const auto lines = TraceLines();
        EXPECT_TRUE(LinesWith(lines, "SCANPACKETHEADER RECEIVE SIZE").empty());
        EXPECT_EQ(LinesWith(lines, "ERROR TIMEOUT").size(), 1u);
    }
}

// The rows show that the deadline passes when the elapsed time is greater than the timeout, not
// equal to it. 0 against a timeout of 0 keeps waiting, and 0xFFFFFFFF against 0xFFFFFFFF does too,
// while against 0xFFFFFFFE it ends the read.
INSTANTIATE_TEST_SUITE_P(
    Clocks, ReadTickTest,
    ::testing::Values(TickCase{"WrapDuringTheWait", 1000, Clock::kNearWrap, 400, S_OK},
                      TickCase{"StallAcrossTheWrapStillEnds", 300, Clock::kNearWrap, 1500, E_FAIL},
                      TickCase{"LargestTimeoutNeverPasses", 0xFFFFFFFF, Clock::kLeaping, 300, S_OK},
                      TickCase{"OneBelowTheLargestPasses", 0xFFFFFFFE, Clock::kLeaping, 300, E_FAIL},
                      TickCase{"ZeroTimeoutWaitsWhileTheCounterStands", 0, Clock::kFrozen, 200, S_OK},
                      TickCase{"ZeroTimeoutFailsOnceTheCounterMoves", 0, Clock::kReal, 300, E_FAIL}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Tracing off, and the TLS paths ------------------------------------------------

TEST_F(ReadTest, TracingOffWritesNothingAndBuildsNoDump) {
    SetTracing(false);
    const Bytes body = Pattern(200);
    const Bytes block = Concat(PacketBytes(2, 212, 5), body);
    Connect(ScriptDevice(Script()
                             .Receive(212)
                             .Expect(Request())
                             .Send(block)
                             .Expect(devsim::ReadRequestPacket(2, 0x100))
                             .Send(block)
                             .Receive(212)));
    {
        ScopedMallocCount mallocs;
        EXPECT_EQ(ND_Write(h_, body.data(), 200, nullptr), S_OK);
        EXPECT_EQ(Read(), S_OK);
        DWORD size = 0, left = 200, total = 0, bufferLeft = 0;
        EXPECT_EQ(ND_Read_ReceiveHeader(h_, 0x100, &size, 0), S_OK);
        EXPECT_EQ(ND_Read_ReceiveDataBlock(h_, buffer_.data(), 200, &bufferLeft, &total, &left), S_OK);
        EXPECT_EQ(total, 200u);
        EXPECT_EQ(mallocs.count(), 0);
    }
    EXPECT_FALSE(TraceExists());

    // With tracing on the lines are built on the stack: still no allocation.
    SetTracing(true);
    ND_Uninit(ND_Init());
    ScopedMallocCount mallocs;
    EXPECT_EQ(ND_Write(h_, body.data(), 200, nullptr), S_OK);
    EXPECT_EQ(mallocs.count(), 0);
    EXPECT_EQ(TraceLines().size(), 4u);
}

class ReadNullTest : public ReadTest, public ::testing::WithParamInterface<Transport> {};

TEST_P(ReadNullTest, NullArgumentsFailWithALine) {
    // The device expects just two requests, one for each of the later reads; the two calls with a
    // null argument must fail before sending.
    Connect(ScriptDevice(Script()
                             .Expect(Request())
                             .Send(PacketBytes(2, 12, 5))
                             .Expect(Request())
                             .Send(Concat(PacketBytes(2, 20, 5), Pattern(8))),
                         GetParam()));
    count_ = kAsk;
    EXPECT_EQ(ND_Read(nullptr, buffer_.data(), &count_, nullptr, 0), E_FAIL);
    EXPECT_EQ(ND_Read(h_, buffer_.data(), nullptr, nullptr, 0), E_FAIL);
    EXPECT_EQ(TraceLines(), (std::vector<std::string>{"(RevOro.dll) ND_Read()  ERROR pStruct is null",
                                                      "(RevOro.dll) ND_Read()  ERROR lpdwNumberOfBytes is null"}));
    // Without a body no buffer is needed; with one, a null buffer fails the
    // body as the socket fails it, over TLS too.
    count_ = kAsk;
    EXPECT_EQ(ND_Read(h_, nullptr, &count_, nullptr, 0), S_OK);
    ClearTrace();
    count_ = kAsk;
    EXPECT_EQ(ND_Read(h_, nullptr, &count_, nullptr, 0), E_FAIL);
    EXPECT_EQ(count_, 0u);
    // 10014 is WSAEFAULT, Winsock's code for a bad address.
    EXPECT_EQ(TraceLines().back(), TraceLine(kRead, "recv()", "SCANPACKETBODY RECEIVE ERROR error code=10014"));
}

INSTANTIATE_TEST_SUITE_P(Transports, ReadNullTest, ::testing::Values(Transport::kPlain, Transport::kTls),
                         [](const auto& info) { return TransportName(info.param); });

// The caller's thread may hold OpenSSL errors of its own; a read that has
// to wait for the device must not take them for its connection's.
TEST_F(ReadTest, TlsReadIgnoresErrorsLeftOnTheCallersThread) {
    const Bytes body = Pattern(8);
    Script s;
    // The pause makes the first attempt find no data. SSL_get_error looks at the thread's error
    // queue, and an old entry there would turn a plain wait for more data into a failure.
    s.Expect(Request()).Pause(100).Send(Concat(PacketBytes(2, 20, 5), body));
    Connect(ScriptDevice(s, Transport::kTls));
    // Raised after Connect, so the handshake cannot clear it first.
    ERR_raise(ERR_LIB_USER, ERR_R_INTERNAL_ERROR);

    EXPECT_EQ(Read(), S_OK);
    EXPECT_EQ(Received(), body);
    ERR_clear_error();
}

}  // namespace
}  // namespace revoro::test

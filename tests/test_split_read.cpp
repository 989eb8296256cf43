// The split read against a simulated device: ND_Read_ReceiveHeader (the
// request, the header and what each kind leads to) and
// ND_Read_ReceiveDataBlock (the caller's counters across calls, its own
// deadline, never reading past the body, the end information, a device
// that goes away), plain and over TLS.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/session_fixture.h"
#include "transfer/packet.h"

namespace revoro::test {
namespace {

using devsim::PacketBytes;
using devsim::Script;
using devsim::Transport;

// The request goes out inside ND_Read_ReceiveHeader, but its trace lines carry this name, so a
// header call's expected trace starts under kSendHeader and goes on under kHeaderCall.
constexpr const char* kSendHeader = "ND_Read_SendHeader()";
constexpr const char* kHeaderCall = "ND_Read_ReceiveHeader()";
constexpr const char* kDataCall = "ND_Read_ReceiveDataBlock()";

const std::string kDataLine = TraceLine(kHeaderCall, "recv()", "WINAPI Read Some Data Not NOTYET packet");
const std::string kNotYetLine = TraceLine(kHeaderCall, "recv()", "WINAPI Read, NOTYET is received");
const std::string kEndLine = TraceLine(kHeaderCall, "recv()", "WINAPI Read ENDOFIMAGEDATA is received");
// The version check expects 2; the line quotes the version the header carried, so each foreign
// version needs its own text.
std::string VersionLine(int version) {
    return TraceLine(kHeaderCall, "recv()",
                     "ERROR VERSION MISMATCH header version=" + std::to_string(version) + " expected=2");
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// One record stands for one piece taken from the connection, not for one data call: a call that
// gathers three pieces leaves three of these in a row.
std::vector<std::string> BodyRecord(const Bytes& piece) {
    return RecordLines(kDataCall, "recv()", "SCANPACKETBODY RECEIVE", piece);
}

class SplitReadTest : public SessionTest {
protected:
    // With notYet at 0 the call sends the request before it reads. The tests pass 1 to take the
    // next header with no new request, which also works against a script that has no Expect step.
    HRESULT Header(int notYet = 0) { return ND_Read_ReceiveHeader(h_, kAsk, &size_, notYet); }
    // One data call into buffer_ at the running total, with `capacity`.
    HRESULT Data(DWORD capacity) {
        // total_ is both the running count and the write offset, so successive calls lay their
        // bytes end to end. Nothing here checks `capacity` against the room left in buffer_; a
        // test must keep total_ plus the bytes due within 0x10000.
        return ND_Read_ReceiveDataBlock(h_, buffer_.data() + total_, capacity, &bufferLeft_, &total_, &dataLeft_);
    }
    // The caller's side of a block after a header call that returned S_OK.
    void StartBody() {
        // bufferLeft_ is left out on purpose of this reset: it keeps its old value until a data
        // call writes it, which lets the failure tests see that it was not touched.
        dataLeft_ = size_;
        total_ = 0;
    }
    // Right only when total_ started at 0. Tests that start from another total cut their slice out
    // of buffer_ by hand.
    Bytes Received() const { return Bytes(buffer_.begin(), buffer_.begin() + total_); }

    Bytes buffer_ = Bytes(0x10000);
    // Starts at the sentinel so that a header call that must not write the size can be told from
    // one that wrote 0.
    DWORD size_ = kSentinel;
    DWORD total_ = 0;
    DWORD dataLeft_ = 0;
    DWORD bufferLeft_ = kSentinel;
};

// --- The whole exchange --------------------------------------------------------

class SplitExchangeTest : public SplitReadTest, public ::testing::WithParamInterface<Transport> {};

// The length word counts the 12-byte header, so 32 announces 20 body bytes. Header and body leave
// the device in one send, so the header call must take exactly 12 bytes and leave the other 20 for
// the data call.
TEST_P(SplitExchangeTest, RequestHeaderAndBodyInTwoCalls) {
    const Bytes header = PacketBytes(2, 32, 5);
    const Bytes body = Pattern(20, 0x60);
    Connect(ScriptDevice(Script().Expect(Request()).Send(Concat(header, body)), GetParam()));
    // Stale values from an imagined earlier block: the header call has to clear both, and a zero
    // already in place would prove nothing.
    h_->bEndOfImage = 1;
    h_->dwEndInfo = kSentinel;

    ASSERT_EQ(Header(), S_OK);
    EXPECT_EQ(size_, 20u);
    EXPECT_EQ(h_->bEndOfImage, 0);
    EXPECT_EQ(h_->dwEndInfo, 0u);
    StartBody();
    ASSERT_EQ(Data(64), S_OK);
    EXPECT_EQ(Received(), body);
    EXPECT_EQ(dataLeft_, 0u);
    // 64 bytes of room less the 20 of the body.
    EXPECT_EQ(bufferLeft_, 44u);

    // The trace is compared whole, so an extra line, a missing one or a change of order fails the
    // test.
    std::vector<std::string> expected = RecordLines(kSendHeader, "send()", "READSCLPACKET SEND", Request());
    Append(expected, RecordLines(kHeaderCall, "recv()", "SCANPACKETHEADER RECEIVE", header));
    expected.push_back(kDataLine);
    Append(expected, BodyRecord(body));
    EXPECT_EQ(TraceLines(), expected);
    // Four little-endian 32-bit words: 2, the request's own length of 16, 2, and 0x8000 as the
    // size asked for.
    EXPECT_EQ(DeviceReceived(), (Bytes{2, 0, 0, 0, 0x10, 0, 0, 0, 2, 0, 0, 0, 0x00, 0x80, 0, 0}));
    ExpectDeviceContent();
}

INSTANTIATE_TEST_SUITE_P(Transports, SplitExchangeTest, ::testing::Values(Transport::kPlain, Transport::kTls),
                         [](const auto& info) { return TransportName(info.param); });

// --- What each header leads to -------------------------------------------------

struct HeaderCase {
    const char* name;
    // The three header words as sent. `length` includes the 12 header bytes, so an accepted header
    // yields length - 12 as the size.
    std::uint32_t version, length, type;
    HRESULT result;
    DWORD size;  // behind lpdwRcvSize; kSentinel: untouched
    // Where the header is accepted, the flag starts at the opposite of its final value. Where the
    // version is refused, it starts at the value that an accepted header of that type would have
    // changed, so an early write shows up.
    int endOfImageBefore, endOfImageAfter;
    std::string line;  // after the header's record; empty: none
};

// Found by GoogleTest through argument lookup; failures then print the case's name and not a dump
// of the struct.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class SplitHeaderTest : public SplitReadTest, public ::testing::WithParamInterface<HeaderCase> {};

// The device sends the bare header even where the length announces a body, so a header call that
// waited for body bytes would not pass. dwEndInfo must end at 0 in every row, the refused versions
// included.
TEST_P(SplitHeaderTest, SetsResultSizeAndEndFlag) {
    const HeaderCase& c = GetParam();
    const Bytes header = PacketBytes(c.version, c.length, c.type);
    Connect(ScriptDevice(Script().Expect(Request()).Send(header)));
    h_->bEndOfImage = c.endOfImageBefore;
    h_->dwEndInfo = kSentinel;

    EXPECT_EQ(Header(), c.result);
    EXPECT_EQ(size_, c.size);
    EXPECT_EQ(h_->bEndOfImage, c.endOfImageAfter);
    EXPECT_EQ(h_->dwEndInfo, 0u);
    std::vector<std::string> expected = RecordLines(kSendHeader, "send()", "READSCLPACKET SEND", Request());
    Append(expected, RecordLines(kHeaderCall, "recv()", "SCANPACKETHEADER RECEIVE", header));
    if (!c.line.empty()) expected.push_back(c.line);
    EXPECT_EQ(TraceLines(), expected);
}

// The version is judged before the type: a NOTYET packet of version 7 gives E_FAIL, not S_FALSE.
// The size is not held to the 0x8000 of the request: 0x10000D - 12 = 0x100001 is passed on as it
// is. The subtraction is unsigned, so a length of 11 gives 11 - 12 = 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    Headers, SplitHeaderTest,
    ::testing::Values(HeaderCase{"NotYet", 2, 12, NOTYET, S_FALSE, 0, 1, 0, kNotYetLine},
                      HeaderCase{"NotYetOfForeignVersion", 7, 12, NOTYET, E_FAIL, kSentinel, 1, 1, VersionLine(7)},
                      HeaderCase{"EndBlock", 2, 16, ENDOFIMAGEDATA, S_OK, 4, 0, 1, kEndLine},
                      HeaderCase{"EndBlockOfForeignVersion", 3, 16, ENDOFIMAGEDATA, E_FAIL, kSentinel, 0, 0,
                                 VersionLine(3)},
                      HeaderCase{"DataBlock", 2, 0x200C, 5, S_OK, 0x2000, 1, 0, kDataLine},
                      HeaderCase{"NoUpperBound", 2, 0x10000D, 5, S_OK, 0x100001, 1, 0, kDataLine},
                      HeaderCase{"LengthBelowHeaderWraps", 2, 11, 5, S_OK, 0xFFFFFFFF, 1, 0, kDataLine},
                      HeaderCase{"ForeignVersion", 3, 20, 5, E_FAIL, kSentinel, 1, 1, VersionLine(3)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SplitReadTest, ForeignVersionLeavesTheRestOnTheConnection) {
    // The 8 body bytes of {3, 20, 5} and 4 more make a bare data header.
    Connect(ScriptDevice(Script().Expect(Request()).Send(Concat(PacketBytes(3, 20, 5), PacketBytes(2, 12, 5)))));
    ASSERT_EQ(Header(), E_FAIL);
    // Succeeds only if the failed call took its 12 header bytes and no more. Had it also skipped
    // the 8 bytes announced as body, this read would begin inside the second header.
    EXPECT_EQ(Header(1), S_OK);
    EXPECT_EQ(size_, 0u);
}

// --- The data call and the caller's counters -----------------------------------

TEST_F(SplitReadTest, NullBufferFailsAndTouchesNothing) {
    Connect(ScriptDevice(Script().Expect(Request()).Send(Concat(PacketBytes(2, 16, 5), {1, 2, 3, 4}))));
    ASSERT_EQ(Header(), S_OK);
    ClearTrace();
    // Non-zero counters, so that a call which cleared them before it looked at the buffer pointer
    // would be caught.
    total_ = 7;
    dataLeft_ = 4;
    EXPECT_EQ(ND_Read_ReceiveDataBlock(h_, nullptr, 64, &bufferLeft_, &total_, &dataLeft_), E_FAIL);
    EXPECT_EQ(bufferLeft_, kSentinel);
    EXPECT_EQ(total_, 7u);
    EXPECT_EQ(dataLeft_, 4u);
    // A null buffer fails silently, unlike a null handle or a null counter, each of which writes
    // one ERROR line.
    EXPECT_FALSE(TraceExists());
    // Nothing was taken from the connection.
    total_ = 0;
    // dataLeft_ still holds the 4 set above, so this call goes for exactly the body that the
    // refused call left waiting.
    EXPECT_EQ(Data(64), S_OK);
    EXPECT_EQ(Received(), (Bytes{1, 2, 3, 4}));
}

TEST_F(SplitReadTest, NullHandleOrCountersFailWithALine) {
    // No Expect step: no request is due in this test, as each header call passes 1 for the last
    // argument.
    Connect(ScriptDevice(Script().Send(Concat(PacketBytes(2, 16, 5), {1, 2, 3, 4}))));
    EXPECT_EQ(ND_Read_ReceiveHeader(nullptr, kAsk, &size_, 1), E_FAIL);
    EXPECT_EQ(ND_Read_ReceiveHeader(h_, kAsk, nullptr, 1), E_FAIL);
    dataLeft_ = 4;
    DWORD* const none = nullptr;
    EXPECT_EQ(ND_Read_ReceiveDataBlock(nullptr, buffer_.data(), 64, &bufferLeft_, &total_, &dataLeft_), E_FAIL);
    EXPECT_EQ(ND_Read_ReceiveDataBlock(h_, buffer_.data(), 64, none, &total_, &dataLeft_), E_FAIL);
    EXPECT_EQ(ND_Read_ReceiveDataBlock(h_, buffer_.data(), 64, &bufferLeft_, none, &dataLeft_), E_FAIL);
    EXPECT_EQ(ND_Read_ReceiveDataBlock(h_, buffer_.data(), 64, &bufferLeft_, &total_, none), E_FAIL);
    // One line per refused call, in the order of the calls. Each names the parameter at fault, so
    // renaming a parameter in the text breaks this list.
    EXPECT_EQ(TraceLines(), (std::vector<std::string>{
                                "(RevOro.dll) ND_Read_ReceiveHeader()  ERROR pStruct is null",
                                "(RevOro.dll) ND_Read_ReceiveHeader()  ERROR lpdwRcvSize is null",
                                "(RevOro.dll) ND_Read_ReceiveDataBlock()  ERROR pStruct is null",
                                "(RevOro.dll) ND_Read_ReceiveDataBlock()  ERROR lpdwBufferLeft is null",
                                "(RevOro.dll) ND_Read_ReceiveDataBlock()  ERROR lpdwRcvDataSize is null",
                                "(RevOro.dll) ND_Read_ReceiveDataBlock()  ERROR lpdwDataLeft is null"}));
    // Nothing was taken from the connection.
    EXPECT_EQ(Header(1), S_OK);
    EXPECT_EQ(size_, 4u);
}

// Nothing to come is done at once; no room while bytes are due fails, or a
// driver that calls again until the body is complete would spin for ever.
TEST_F(SplitReadTest, NothingToComeReturnsAtOnceAndNoRoomFails) {
    // No header call comes first, so the packet's 12 header bytes are next on the connection. Any
    // byte a data call took by mistake would spoil the header call at the end.
    Connect(ScriptDevice(Script().Send(Concat(PacketBytes(2, 16, 5), {1, 2, 3, 4}))));
    struct Case {
        DWORD capacity, dataLeft;
        HRESULT result;
        // kSentinel marks a call that must fail without writing the output.
        DWORD bufferLeft;
        std::vector<std::string> lines;
    };
    // With nothing due, the room is reported back unchanged, even when it is 0. The check for
    // bytes due therefore comes before the check for room. 0xFFFFFFFF is the largest count a DWORD
    // can hold, and is printed in full.
    const Case cases[] = {
        {64, 0, S_OK, 64, {}},
        {0, 0, S_OK, 0, {}},
        {0, 4, E_FAIL, kSentinel,
         {TraceLine(kDataCall, "recv()", "SCANPACKETBODY RECEIVE ERROR no room in the buffer, 0x4 byte(s) still due")}},
        {0, 0xFFFFFFFF, E_FAIL, kSentinel,
         {TraceLine(kDataCall, "recv()",
                    "SCANPACKETBODY RECEIVE ERROR no room in the buffer, 0xffffffff byte(s) still due")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.capacity << " for " << c.dataLeft);
        ClearTrace();
        // Any total other than 0 would do; it must come back as it went in, since no row receives
        // a byte.
        total_ = 5;
        dataLeft_ = c.dataLeft;
        bufferLeft_ = kSentinel;
        EXPECT_EQ(Data(c.capacity), c.result);
        EXPECT_EQ(bufferLeft_, c.bufferLeft);
        EXPECT_EQ(dataLeft_, c.dataLeft);
        EXPECT_EQ(total_, 5u);
        // The rows that succeed must leave no trace at all, so existence is asked first and an
        // absent trace counts as no lines.
        EXPECT_EQ(TraceExists() ? TraceLines() : std::vector<std::string>{}, c.lines);
    }
    // The block is still all there for the header call.
    EXPECT_EQ(Header(1), S_OK);
    EXPECT_EQ(size_, 4u);
}

// All three packets go out in one send, so the later ones can already be waiting while the first
// body is read. A data call that asked for its full capacity would swallow the start of the next
// header.
TEST_F(SplitReadTest, DataCallsNeverReadPastTheBody) {
    // Three packets back to back: a data block, an end block, a bare block.
    const Bytes body = Pattern(100, 0x80);
    Bytes stream = Concat(PacketBytes(2, 112, 5), body);
    stream = Concat(stream, PacketBytes(2, 16, ENDOFIMAGEDATA, {0x11, 0x22, 0x33, 0x44}));
    stream = Concat(stream, PacketBytes(2, 12, 5));
    Connect(ScriptDevice(Script().Expect(Request()).Send(stream)));

    ASSERT_EQ(Header(), S_OK);
    StartBody();
    ASSERT_EQ(Data(60), S_OK);  // a buffer smaller than the body: it is filled
    EXPECT_EQ(bufferLeft_, 0u);
    EXPECT_EQ(dataLeft_, 40u);
    EXPECT_EQ(total_, 60u);
    ASSERT_EQ(Data(dataLeft_ + 1000), S_OK);  // room beyond the body is left alone
    EXPECT_EQ(bufferLeft_, 1000u);
    EXPECT_EQ(dataLeft_, 0u);
    EXPECT_EQ(Received(), body);

    // Parses only if the two data calls stopped exactly at byte 100 of the body.
    ASSERT_EQ(Header(1), S_OK);
    EXPECT_EQ(h_->bEndOfImage, 1);
    StartBody();
    ASSERT_EQ(Data(64), S_OK);
    EXPECT_EQ(bufferLeft_, 60u);
    EXPECT_EQ(total_, 4u);
    // The end block's body 11 22 33 44 is read as a little-endian word, and is also handed to the
    // caller as ordinary body bytes.
    EXPECT_EQ(h_->dwEndInfo, 0x44332211u);

    // The bare block, 12 - 12 = 0 bytes of body, also shows that the next data header takes the
    // end flag back to 0.
    EXPECT_EQ(Header(1), S_OK);
    EXPECT_EQ(size_, 0u);
    EXPECT_EQ(h_->bEndOfImage, 0);
}

TEST_F(SplitReadTest, DeadlineEndsACallWithItsCountsAndTheNextCallGoesOn) {
    const Bytes body = Pattern(0x2000, 0x09);
    // The first piece is the header with 0x1000 body bytes; the other 0x1000 follow 800 ms later.
    // With a timeout of 300 ms the first data call runs out between the two.
    Connect(ScriptDevice(Script().Expect(Request()).Send(Concat(PacketBytes(2, 0x200C, 5), body), {12 + 0x1000}, 800)));
    h_->dwTimeout = 300;
    ASSERT_EQ(Header(), S_OK);
    ASSERT_EQ(size_, 0x2000u);
    ClearTrace();

    dataLeft_ = size_;
    total_ = 100;  // the call adds to the caller's total and never resets it
    // Called directly because Data() would shift the write position by total_, which is 100 here.
    // The result is S_OK although half the body is missing: only a dataLeft_ above 0 tells the
    // caller to go on.
    EXPECT_EQ(ND_Read_ReceiveDataBlock(h_, buffer_.data(), 0x2000, &bufferLeft_, &total_, &dataLeft_), S_OK);
    EXPECT_EQ(dataLeft_, 0x1000u);
    EXPECT_EQ(bufferLeft_, 0x1000u);
    EXPECT_EQ(total_, 100u + 0x1000);
    // Only the records of what arrived; the deadline itself writes nothing.
    for (const auto& line : TraceLines()) EXPECT_NE(line.find("SCANPACKETBODY RECEIVE "), std::string::npos) << line;

    // Long enough to outlast what remains of the device's pause.
    h_->dwTimeout = 5000;
    // bufferLeft_ goes in by value as the capacity and comes back through the pointer, the way a
    // driver chains its calls. The write position moves on by the 0x1000 bytes already stored.
    EXPECT_EQ(ND_Read_ReceiveDataBlock(h_, buffer_.data() + 0x1000, bufferLeft_, &bufferLeft_, &total_, &dataLeft_),
              S_OK);
    EXPECT_EQ(dataLeft_, 0u);
    EXPECT_EQ(bufferLeft_, 0u);
    EXPECT_EQ(total_, 100u + 0x2000);
    EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + 0x2000), body);
}

// The 100 ms pauses keep the pieces from merging on the way, so each is received by itself. One
// data call collects all three, since it goes on until the body is complete or its time is up.
TEST_F(SplitReadTest, EachPieceHasItsOwnRecord) {
    const Bytes body = Pattern(0x600, 0x33);
    Connect(ScriptDevice(
        Script().Expect(Request()).Send(PacketBytes(2, 12 + 0x600, 5)).Send(body, {0x100, 0x200, 0x300}, 100)));
    ASSERT_EQ(Header(), S_OK);
    ClearTrace();
    StartBody();
    ASSERT_EQ(Data(0x1000), S_OK);
    EXPECT_EQ(Received(), body);

    std::vector<std::string> expected = BodyRecord(Bytes(body.begin(), body.begin() + 0x100));
    Append(expected, BodyRecord(Bytes(body.begin() + 0x100, body.begin() + 0x300)));
    Append(expected, BodyRecord(Bytes(body.begin() + 0x300, body.end())));
    EXPECT_EQ(TraceLines(), expected);
}

// --- The end information across pieces and calls ------------------------------

struct EndCase {
    const char* name;
    Bytes body;
    // Empty means the body goes out in one piece.
    std::vector<size_t> pieces;       // as the device sends them
    // Together these cover the whole body, so dataLeft_ must be 0 after the last call.
    std::vector<DWORD> capacities;    // one data call each
    // The first body bytes as a little-endian word; bytes that a short body lacks stay 0.
    DWORD endInfo;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class SplitEndInfoTest : public SplitReadTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SplitEndInfoTest, KeepsTheFirstFourBodyBytesHoweverTheyArrive) {
    const EndCase& c = GetParam();
    Script s;
    s.Expect(Request()).Send(PacketBytes(2, static_cast<std::uint32_t>(12 + c.body.size()), ENDOFIMAGEDATA));
    // An empty body gets no send step; the header alone, with length 12, is then the whole packet.
    if (!c.body.empty()) s.Send(c.body, c.pieces, 50);
    Connect(ScriptDevice(s));

    ASSERT_EQ(Header(), S_OK);
    ASSERT_EQ(size_, c.body.size());
    StartBody();
    for (DWORD capacity : c.capacities) {
        // Worked out before the call, because Data() lowers dataLeft_. In the "None" case it is
        // min(8, 0) = 0, and all 8 bytes of room come back.
        const DWORD taken = std::min(capacity, dataLeft_);
        ASSERT_EQ(Data(capacity), S_OK);
        EXPECT_EQ(bufferLeft_, capacity - taken);
    }
    EXPECT_EQ(dataLeft_, 0u);
    EXPECT_EQ(h_->bEndOfImage, 1);
    EXPECT_EQ(h_->dwEndInfo, c.endInfo);
    EXPECT_EQ(Received(), c.body);
}

// The cases split the word at different places, both on the wire and between calls. The six-byte
// bodies show that bytes 5 and 6 reach the buffer but not the word: 01 02 03 04 gives 0x04030201.
INSTANTIATE_TEST_SUITE_P(
    Bodies, SplitEndInfoTest,
    ::testing::Values(EndCase{"FourInOneCall", {0xB0, 0xB1, 0xB2, 0xB3}, {}, {4}, 0xB3B2B1B0},
                      EndCase{"FourInPiecesOfOneAndThree", {0xB0, 0xB1, 0xB2, 0xB3}, {1, 3}, {4}, 0xB3B2B1B0},
                      EndCase{"FourOverFourCalls", {0xB0, 0xB1, 0xB2, 0xB3}, {}, {1, 1, 1, 1}, 0xB3B2B1B0},
                      EndCase{"FourOverCallsOfThreeAndOne", {0xB0, 0xB1, 0xB2, 0xB3}, {}, {3, 1}, 0xB3B2B1B0},
                      EndCase{"TwoInOneCall", {0xB0, 0xB1}, {}, {2}, 0xB1B0},
                      EndCase{"TwoOverTwoCalls", {0xB0, 0xB1}, {1, 1}, {1, 1}, 0xB1B0},
                      EndCase{"None", {}, {}, {8}, 0},
                      EndCase{"SixOverCallsOfFiveAndOne", {1, 2, 3, 4, 5, 6}, {}, {5, 1}, 0x04030201},
                      EndCase{"SixOverCallsOfOneAndFive", {1, 2, 3, 4, 5, 6}, {}, {1, 5}, 0x04030201}),
    [](const auto& info) { return std::string(info.param.name); });

// The end word comes from where the library itself is in the body it
// announced, whatever running total the driver carries into the data calls.
class SplitEndInfoTotalTest : public SplitReadTest,
                              public ::testing::WithParamInterface<std::tuple<DWORD, bool>> {};

// An end word placed by the driver's total would go wrong here: with an entry total of 2 the first
// body byte would be taken for the third, and with 100 none would count as one of the first four.
TEST_P(SplitEndInfoTotalTest, EndWordIgnoresTheDriversRunningTotal) {
    const auto [entryTotal, bytewise] = GetParam();
    const Bytes body = {0xB0, 0xB1, 0xB2, 0xB3};
    Script s;
    s.Expect(Request()).Send(PacketBytes(2, 16, ENDOFIMAGEDATA));
    if (bytewise) {
        s.Send(body, {1, 1, 1, 1}, 20);
    } else {
        s.Send(body);
    }
    Connect(ScriptDevice(s));
    ASSERT_EQ(Header(), S_OK);
    ASSERT_EQ(size_, 4u);
    DWORD total = entryTotal;
    DWORD left = size_;
    Bytes into(8);
    // The limit of 8 calls stops the loop if `left` ever fails to shrink; the bytewise cases need
    // 4.
    for (int call = 0; left > 0 && call < 8; ++call) {
        DWORD bufferLeft = 0;
        const DWORD room = bytewise ? 1 : 8;
        // The write position comes from `left`, not from `total`, which may start at 0xFFFFFFF0
        // and is no offset into this buffer.
        ASSERT_EQ(ND_Read_ReceiveDataBlock(h_, into.data() + (4 - left), room, &bufferLeft, &total, &left), S_OK);
    }
    EXPECT_EQ(left, 0u);
    // The total still grows by the body's 4 bytes, in DWORD arithmetic: 0xFFFFFFF0 becomes
    // 0xFFFFFFF4.
    EXPECT_EQ(total, static_cast<DWORD>(entryTotal + 4));
    EXPECT_EQ(h_->dwEndInfo, 0xB3B2B1B0u);
    EXPECT_EQ(Bytes(into.begin(), into.begin() + 4), body);
}

INSTANTIATE_TEST_SUITE_P(Totals, SplitEndInfoTotalTest,
                         ::testing::Combine(::testing::Values(DWORD{0}, DWORD{2}, DWORD{100}, DWORD{0xFFFFFFF0}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             // The total is printed in decimal, so 0xFFFFFFF0 appears as
                             // Total4294967280.
                             return "Total" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "BytePieces" : "OnePiece");
                         });

// --- A device that goes away ---------------------------------------------------

class SplitCloseTest : public SplitReadTest, public ::testing::WithParamInterface<Transport> {};

// Only 6 of the 12 header bytes arrive. The failed call leaves the size alone but has already
// cleared dwEndInfo. Code 0 is what recv returns when the peer has closed in good order.
TEST_P(SplitCloseTest, CloseMidHeaderFailsTheHeaderCall) {
    const Bytes header = PacketBytes(2, 112, 5);
    Connect(ScriptDevice(Script().Expect(Request()).Send(Bytes(header.begin(), header.begin() + 6)).Close(), GetParam()));
    h_->dwEndInfo = kSentinel;
    EXPECT_EQ(Header(), E_FAIL);
    EXPECT_EQ(size_, kSentinel);
    EXPECT_EQ(h_->dwEndInfo, 0u);
    EXPECT_EQ(TraceLines().back(), TraceLine(kHeaderCall, "recv()", "SCANPACKETHEADER RECEIVE ERROR return code=0"));
}

// The header announces 100 body bytes and 40 come before the close.
TEST_P(SplitCloseTest, CloseMidBodyFailsTheDataCallAtOnce) {
    Connect(ScriptDevice(Script().Expect(Request()).Send(Concat(PacketBytes(2, 112, 5), Pattern(40))).Close(), GetParam()));
    h_->dwTimeout = 60000;  // a call that took the close for a slow body would wait this long
    ASSERT_EQ(Header(), S_OK);
    StartBody();
    total_ = 5;
    EXPECT_EQ(Data(200), E_FAIL);
    // The total keeps what arrived before the close; the two outputs are
    // left alone.
    EXPECT_EQ(total_, 45u);
    // Data() wrote at offset 5 because total_ was 5 on entry. After a failure the total is the
    // only counter that tells how much of the buffer was filled: dataLeft_ still says 100.
    EXPECT_EQ(Bytes(buffer_.begin() + 5, buffer_.begin() + 45), Pattern(40));
    EXPECT_EQ(dataLeft_, 100u);
    EXPECT_EQ(bufferLeft_, kSentinel);
    EXPECT_EQ(TraceLines().back(), TraceLine(kDataCall, "recv()", "SCANPACKETBODY RECEIVE ERROR return code=0"));
}

INSTANTIATE_TEST_SUITE_P(Transports, SplitCloseTest, ::testing::Values(Transport::kPlain, Transport::kTls),
                         [](const auto& info) { return TransportName(info.param); });

// --- Faults only the platform can produce --------------------------------------

TEST_F(SplitReadTest, SocketErrorZeroIsRetriedForTheHeaderButFailsTheDataCall) {
    const Bytes body = Pattern(20);
    Connect(ScriptDevice(Script().Expect(Request()).Send(Concat(PacketBytes(2, 32, 5), body))));
    {
        // The 12 matches the header's length and the 0 is the error code. The fault lasts for this
        // block only, so the body is read without it.
        ScopedRecvFault fault(12, 0);
        EXPECT_EQ(Header(), S_OK);
        // Without this check the test would also pass if the fault had never been met.
        EXPECT_TRUE(fault.fired());
    }
    // The retry is silent: the header call leaves no ERROR line behind.
    EXPECT_TRUE(LinesWith(TraceLines(), "ERROR").empty());
    StartBody();
    total_ = 3;
    {
        // 20 is what the data call asks for, the smaller of its 64 bytes of room and the 20 still
        // due.
        ScopedRecvFault fault(20, 0);
        EXPECT_EQ(Data(64), E_FAIL);
        EXPECT_TRUE(fault.fired());
    }
    // No byte arrived before the error, so here the total stays as it was too.
    EXPECT_EQ(total_, 3u);
    EXPECT_EQ(dataLeft_, 20u);
    EXPECT_EQ(bufferLeft_, kSentinel);
    EXPECT_EQ(TraceLines().back(), TraceLine(kDataCall, "recv()", "SCANPACKETBODY RECEIVE ERROR error code=0"));
}

}  // namespace
}  // namespace revoro::test

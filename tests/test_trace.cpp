// The trace decoder and the replay: small logs written here, one for each
// way a connection can end and each quirk of a log from the field (CRLF or
// LF, a cut last line, lines of another program, processes and threads
// interleaved), then real traces of failing scans of the simulated device,
// replayed by a second device and traced again, which must decode to the
// same summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "RevOro.h"
#include "devsim/device.h"
#include "support/trace_fixture.h"
#include "trace/decoder.h"
#include "trace/replay_plan.h"
#include "trace/report.h"
#include "trace/report_timing.h"

namespace revoro::test {
namespace {

using trace::Connection;
using trace::Outcome;

// What a test keeps of a decoded log.
struct Decoded : trace::DecoderSink {
    // Packets of different connections land in one list in the order the decoder reports them. The
    // tests that index into it decode a log with a single connection, so position alone identifies
    // a packet there.
    void OnPacket(const Connection&, const trace::Packet& p) override { packets.push_back(p); }
    // Copies field by field, so a field not named here keeps its default in the stored copy. Add
    // any further field a test wants to compare, or the test would compare two defaults and pass.
    // The vector is in the order in which connections end, not the order in which they open.
    void OnConnectionEnd(const Connection& c) override {
        Connection copy;
        copy.number = c.number;
        copy.endpoint = c.endpoint;
        copy.tls = c.tls;
        copy.pid = c.pid;
        copy.handle = c.handle;
        copy.commands = c.commands;
        copy.requests = c.requests;
        copy.blocks = c.blocks;
        copy.bytes = c.bytes;
        copy.notYets = c.notYets;
        copy.endWord = c.endWord;
        copy.outcome = c.outcome;
        copy.phase = c.phase;
        copy.detailText = c.detailText;
        copy.waitedMs = c.waitedMs;
        copy.failingLine = c.failingLine;
        copy.failingStep = c.failingStep;
        copy.firstMs = c.firstMs;
        copy.lastMs = c.lastMs;
        connections.push_back(std::move(copy));
    }
    std::vector<trace::Packet> packets;
    std::vector<Connection> connections;
    // Not filled by the callbacks: DecodeText copies it from the decoder after Finish, and
    // DecodeLog passes it to DecodeFile as a separate argument.
    trace::LogTotals totals;
};

// The stamp without the detail bracket: no process, thread or handle, and whole seconds only. Each
// line built with it carries the same second, so time differences between such lines are 0.
constexpr const char* kStamp = "[Brevanta SDK] 2026-12-22 09:03:27 (RevOro.dll) ";

// Lines in the layout the library writes, without the detail.
std::string L(const std::string& rest) { return kStamp + rest; }

// The open of a plain connection and the command after it.
std::vector<std::string> Opened(int port = 40123) {
    return {L("ND_Open()  IpAddress=127.0.0.1 PortNo=" + std::to_string(port)),
            L("ND_Open()  ########## Non Blocking Mode Socket ##########"),
            L("ND_Open() connect() error code=10035"),
            L("ND_Write() send() SCANPACKETHEADER SEND SIZE=0xc byte(s)"),
            L("ND_Write() send() SCANPACKETHEADER SEND MESSAGE: 020000001000000001000000"),
            L("ND_Write() send() SCANPACKETBODY SEND SIZE=0x4 byte(s)"),
            L("ND_Write() send() SCANPACKETBODY SEND MESSAGE: 5343414e")};
}

// Two lines. The function name is a parameter because the split pair sends its request as
// ND_Read_SendHeader(). The last four bytes of the message are the wanted size in little-endian
// order: 00040000 is 0x400, or 1024.
std::vector<std::string> Request(const std::string& function = "ND_Read()") {
    return {L(function + " send() READSCLPACKET SEND SIZE=0x10 byte(s)"),
            L(function + " send() READSCLPACKET SEND MESSAGE: 02000000100000000200000000040000")};
}

// A header received whole; `hex` its 24 digits.
std::vector<std::string> Header(const std::string& hex, const std::string& function = "ND_Read()") {
    // The SIZE line says 0xc whatever `hex` holds, so a header that arrives in pieces or breaks
    // off has to be written out line by line in the test.
    return {L(function + " recv() SCANPACKETHEADER RECEIVE SIZE=0xc byte(s)"),
            L(function + " recv() SCANPACKETHEADER RECEIVE MESSAGE: " + hex)};
}

// `n` is not checked against `hex`: a case may claim a large piece and show only its first bytes,
// as Body(0x200, "00") does. That keeps megabyte pieces cheap to write.
std::vector<std::string> Body(unsigned n, const std::string& hex, const std::string& function = "ND_Read()") {
    char size[32];
    // The longest result is "0x" with eight digits and the terminator, 11 characters, so 32 leaves
    // room.
    std::snprintf(size, sizeof size, "0x%x", n);
    return {L(function + " recv() SCANPACKETBODY RECEIVE SIZE=" + size + " byte(s)"),
            L(function + " recv() SCANPACKETBODY RECEIVE MESSAGE: " + hex)};
}

// A request and its whole answer, seven lines: two of request, two of header, the type line and
// two of body. The header announces 0x10 bytes, which is 12 plus the 4 body bytes that follow, so
// the block is complete and no answer is outstanding after it.
std::vector<std::string> DataBlock() {
    std::vector<std::string> v = Request();
    for (auto& l : Header("020000001000000005000000")) v.push_back(l);
    v.push_back(L("ND_Read() recv() WINAPI Read Some Data Not NOTYET packet"));
    for (auto& l : Body(4, "01020304")) v.push_back(l);
    return v;
}

// Takes both the helpers' vectors and braced lists of single lines, so a case can splice raw lines
// between whole packets in the order they would be logged.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs the decoder over a text in memory and keeps what it reports, including the totals. Lines
// are numbered from 1, as the expected line numbers in the tests assume.
Decoded DecodeText(const std::string& text) {
    Decoded d;
    trace::Decoder decoder(d);
    std::istringstream in(text);
    std::string line;
    std::uint64_t n = 0;
    // The same splitting as the file reader: by LF, a CR before it dropped,
    // a last piece without LF is cut.
    std::size_t pos = 0;
    // A text that ends in LF leaves pos at its size, so no empty extra line is passed on, and an
    // empty text passes none. For "a\r\nb" the decoder gets "a" as a whole line and then "b"
    // marked as cut.
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const bool cut = nl == std::string::npos;
        line = text.substr(pos, cut ? std::string::npos : nl - pos);
        // This comes after the split at LF, so only one CR at the very end goes; a CR inside the
        // line stays part of its text.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        decoder.Line(++n, line, cut);
        pos = cut ? text.size() : nl + 1;
    }
    // Finish reports the connections the log leaves open. Without it a log with no close or later
    // open would show none, and the totals are read only afterwards.
    decoder.Finish();
    d.totals = decoder.totals();
    return d;
}

// Every line gets the end, the last one too. A cut last line therefore has to be appended to the
// result by hand.
std::string Lines(const std::vector<std::string>& lines, const char* end = "\r\n") {
    std::string text;
    for (const auto& l : lines) text += l + end;
    return text;
}

// --- Each way a connection ends --------------------------------------------

struct EndingCase {
    const char* name;
    std::vector<std::string> lines;
    Outcome outcome;
    // The closing packet of an image counts as a block, so EndOfImage expects 2 after one data
    // block. A body that has begun counts as well: ClosedMidBody expects 1 with 0x200 of its 0x400
    // bytes received. A header refused for its version or length counts as none.
    std::uint64_t blocks;
    std::string phase;
    // The wait in milliseconds that the log's own cause line names, -1 in the cases where no line
    // names one.
    std::int64_t waitedMs;
    std::string quoted;  // part of the failing step
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EndingCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class TraceEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(TraceEnding, NamesHowTheConnectionEndedAndQuotesTheStep) {
    const EndingCase& c = GetParam();
    const Decoded d = DecodeText(Lines(c.lines));
    // An ASSERT, since the next line takes element 0 and must not run on an empty vector.
    ASSERT_EQ(d.connections.size(), 1u);
    const Connection& got = d.connections[0];
    // Comparing the keys makes a mismatch print words instead of enum numbers, and the std::string
    // on one side makes sure that texts are compared rather than addresses.
    EXPECT_EQ(trace::OutcomeKey(got.outcome), std::string(trace::OutcomeKey(c.outcome)));
    EXPECT_EQ(got.blocks, c.blocks);
    EXPECT_EQ(got.phase, c.phase);
    EXPECT_EQ(got.waitedMs, c.waitedMs);
    EXPECT_NE(got.failingStep.find(c.quoted), std::string::npos) << got.failingStep;
    // Each line of a case must be one the decoder knows. A misspelt line in the table fails here
    // instead of being skipped unnoticed.
    EXPECT_EQ(d.totals.unknownLines, 0u);
}

// Version 2, length 0x10 and type 0x80000004, each little-endian. The length covers the 12 header
// bytes and a 4-byte body that carries the end word, so a case that uses it for a complete image
// adds a Body(4, ...).
const std::string kEnd = "020000001000000004000080";

// Several cases sit right at a limit. BodyTooLong announces 0x10000d bytes, less 12 a body of
// 0x100001, one more than 1 MiB; LengthTooShort announces 11, one less than a header.
// ClosedMidHeader and ClosedBeforeHeader differ only in whether header bytes came before return
// code 0. StallWithoutCauseLine ends as kTraceEnds, not as a time-out, because no line says that a
// wait expired; the last step logged is quoted instead.
INSTANTIATE_TEST_SUITE_P(
    Endings, TraceEnding,
    ::testing::Values(
        EndingCase{"EndOfImage",
                   Join({Opened(), DataBlock(), Request(), Header(kEnd),
                         {L("ND_Read() recv() WINAPI Read, ENDOFIMAGEDATA is received")}, Body(4, "01000000")}),
                   Outcome::kEndOfImage, 2, "", -1, ""},
        EndingCase{"TimeoutCauseLine",
                   Join({Opened(), DataBlock(), Request(),
                         {L("ND_Read() recv() ERROR TIMEOUT SCANPACKETHEADER RECEIVE after 15001 ms, 0 of 12 byte(s)")}}),
                   Outcome::kTimeout, 1, "SCANPACKETHEADER RECEIVE", 15001, "ERROR TIMEOUT"},
        EndingCase{"StallWithoutCauseLine", Join({Opened(), DataBlock(), Request()}), Outcome::kTraceEnds, 1,
                   "SCANPACKETHEADER RECEIVE", -1, "READSCLPACKET SEND MESSAGE"},
        EndingCase{"ClosedMidHeader",
                   Join({Opened(), Request(),
                         {L("ND_Read() recv() SCANPACKETHEADER RECEIVE SIZE=0x6 byte(s)"),
                          L("ND_Read() recv() SCANPACKETHEADER RECEIVE MESSAGE: 020000000c04"),
                          L("ND_Read() recv() SCANPACKETHEADER RECEIVE ERROR return code=0, socket error=10035")}}),
                   Outcome::kClosedMidHeader, 0, "SCANPACKETHEADER RECEIVE", -1, "return code=0"},
        EndingCase{"ClosedBeforeHeader",
                   Join({Opened(), Request(),
                         {L("ND_Read_ReceiveHeader() recv() SCANPACKETHEADER RECEIVE ERROR return code=0")}}),
                   Outcome::kClosedBeforeHeader, 0, "SCANPACKETHEADER RECEIVE", -1, "return code=0"},
        EndingCase{"ClosedMidBody",
                   Join({Opened(), Request(), Header("020000000c04000005000000"),
                         {L("ND_Read() recv() WINAPI Read Some Data Not NOTYET packet")}, Body(0x200, "00"),
                         {L("ND_Read() recv() SCANPACKETBODY RECEIVE ERROR return code=0")}}),
                   Outcome::kClosedMidBody, 1, "SCANPACKETBODY RECEIVE", -1, "SCANPACKETBODY RECEIVE ERROR"},
        EndingCase{"Reset",
                   Join({Opened(), Request(),
                         {L("ND_Read() recv() SCANPACKETHEADER RECEIVE ERROR error code=10054")}}),
                   Outcome::kReset, 0, "SCANPACKETHEADER RECEIVE", -1, "10054"},
        // ND_Read writes its type line and then fails on the version with
        // no line of its own; the cause line, where there is one, is quoted.
        EndingCase{"VersionMismatchInferred",
                   Join({Opened(), Request(), Header("030000000c04000005000000"),
                         {L("ND_Read() recv() WINAPI Read Some Data Not NOTYET packet")}}),
                   Outcome::kVersionMismatch, 0, "SCANPACKETHEADER RECEIVE", -1, "Some Data"},
        EndingCase{"VersionMismatchCauseLine",
                   Join({Opened(), Request(), Header("030000000c04000005000000"),
                         {L("ND_Read() recv() WINAPI Read Some Data Not NOTYET packet"),
                          L("ND_Read() recv() ERROR VERSION MISMATCH header version=3 expected=2")}}),
                   Outcome::kVersionMismatch, 0, "SCANPACKETHEADER RECEIVE", -1, "VERSION MISMATCH"},
        EndingCase{"SplitVersionMismatch",
                   Join({Opened(), Request("ND_Read_SendHeader()"),
                         Header("030000000c04000005000000", "ND_Read_ReceiveHeader()")}),
                   Outcome::kVersionMismatch, 0, "SCANPACKETHEADER RECEIVE", -1, "MESSAGE: 03"},
        EndingCase{"BodyTooLong",
                   Join({Opened(), Request(), Header("020000000d00100005000000"),
                         {L("ND_Read() recv() WINAPI Read Some Data Not NOTYET packet")}}),
                   Outcome::kBodyTooLong, 0, "SCANPACKETHEADER RECEIVE", -1, "Some Data"},
        EndingCase{"LengthTooShort",
                   Join({Opened(), Request(), Header("020000000b00000005000000"),
                         {L("ND_Read() recv() WINAPI Read Some Data Not NOTYET packet"),
                          L("ND_Read() recv() ERROR LENGTH TOO SHORT length=0xb")}}),
                   Outcome::kLengthTooShort, 0, "SCANPACKETHEADER RECEIVE", -1, "LENGTH TOO SHORT"},
        EndingCase{"TlsHandshake",
                   {L("ND_Open()  IpAddress=127.0.0.1 PortNo=443"), L("ND_Open() connect() error code=10035"),
                    L("ND_Open() SSL_CTX_new()  "), L("ND_Open() SSL_new()  "), L("ND_Open() SSL_connect() error=1"),
                    L("ND_Open() SSL_connect() ERROR TLS HANDSHAKE error=1 reason=wrong version number")},
                   Outcome::kTlsFailure, 0, "TLS handshake", -1, "wrong version number"},
        // The refusal that names the floor says more than the failed
        // handshake's line before it.
        EndingCase{"TlsMinVersionRefused",
                   {L("ND_Open()  IpAddress=127.0.0.1 PortNo=443"), L("ND_Open() connect() error code=10035"),
                    L("ND_Open() SSL_CTX_new()  "), L("ND_Open() SSL_new()  "), L("ND_Open() SSL_connect() error=1"),
                    L("ND_Open() SSL_connect() ERROR TLS HANDSHAKE error=1 reason=unsupported protocol"),
                    L("ND_Open() SSL_connect() refused, the device offers no protocol from TlsMinVersion 1.3 on")},
                   Outcome::kTlsFailure, 0, "TLS trust", -1, "TlsMinVersion 1.3"},
        EndingCase{"TlsTrustRefused",
                   {L("ND_Open()  IpAddress=127.0.0.1 PortNo=443"), L("ND_Open() connect() error code=10035"),
                    L("ND_Open() SSL_CTX_new()  "), L("ND_Open() SSL_new()  "), L("ND_Open() SSL_connect()  "),
                    L("ND_Open() SSL_connect() refused, the device key is not in TlsPins, key-sha256=" +
                      std::string(64, 'a'))},
                   Outcome::kTlsFailure, 0, "TLS trust", -1, "not in TlsPins"},
        EndingCase{"TlsSettingUnusable",
                   {L("ND_Open()  IpAddress=127.0.0.1 PortNo=443"), L("ND_Open() connect() error code=10035"),
                    L("ND_Open()  TLS setting TlsMinVersion unusable, \"1.2\" or \"1.3\" expected: \"1.1\"")},
                   Outcome::kTlsFailure, 0, "TLS trust", -1, "TlsMinVersion"},
        EndingCase{"ConnectTimeout",
                   {L("ND_Open()  IpAddress=192.0.2.1 PortNo=80"), L("ND_Open() connect() error code=10035"),
                    L("ND_Open() select() Timeout"), L("ND_Open() select() ERROR CONNECT TIMEOUT after 15000 ms")},
                   Outcome::kConnectTimeout, 0, "connect", 15000, "CONNECT TIMEOUT"},
        EndingCase{"Refused",
                   {L("ND_Open()  IpAddress=127.0.0.1 PortNo=9"), L("ND_Open() connect() error code=10061")},
                   Outcome::kRefused, 0, "connect", -1, "10061"},
        EndingCase{"NotResolved",
                   {L("ND_Open()  IpAddress=nowhere.invalid PortNo=80"),
                    L("ND_Open() gethostbyname() WINAPI Open Unable to resolve server: nowhere.invalid:80")},
                   Outcome::kNotResolved, 0, "resolve", -1, "Unable to resolve"}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// --- What a log from the field looks like -----------------------------------

TEST(TraceLog, DecodesHeadersAndRequestsIntoTheirFields) {
    // A header that arrives in two pieces is put together again.
    const Decoded d = DecodeText(Lines(Join(
        {Opened(), Request(),
         {L("ND_Read() recv() SCANPACKETHEADER RECEIVE SIZE=0x6 byte(s)"),
          L("ND_Read() recv() SCANPACKETHEADER RECEIVE MESSAGE: 020000001400"),
          L("ND_Read() recv() SCANPACKETHEADER RECEIVE SIZE=0x6 byte(s)"),
          L("ND_Read() recv() SCANPACKETHEADER RECEIVE MESSAGE: 000007000000"),
          L("ND_Read() recv() WINAPI Read Some Data Not NOTYET packet")},
         Body(3, "aabbcc"), Body(5, "ddeeff0011"), Request(), Header("020000000c00000002000080"),
         {L("ND_Read() recv() WINAPI Read, NOTYET is received")}})));
    // Command, request, data, request and NOTYET. The pieces in which a header or body arrived do
    // not become packets of their own.
    ASSERT_EQ(d.packets.size(), 5u);
    const trace::Packet& command = d.packets[0];
    EXPECT_EQ(command.kind, trace::PacketKind::kCommand);
    EXPECT_EQ(command.length, 16u);
    // The length includes the 12-byte header while bodyMoved counts the body alone: 16 - 12 = 4.
    EXPECT_EQ(command.bodyMoved, 4u);
    const trace::Packet& request = d.packets[1];
    EXPECT_EQ(request.kind, trace::PacketKind::kReadRequest);
    EXPECT_EQ(request.requestSize, 0x400u);
    // The two header pieces meet in the middle of the length field: the first ends with its bytes
    // 14 00, the second starts with 00 00. The length is right only if the pieces are joined
    // before any field is read.
    const trace::Packet& data = d.packets[2];
    EXPECT_EQ(data.kind, trace::PacketKind::kData);
    EXPECT_EQ(data.version, 2u);
    EXPECT_EQ(data.length, 20u);
    EXPECT_EQ(data.type, 7u);
    // The body pieces of 3 and 5 bytes add up to 8, which is the announced 20 less the 12 of the
    // header.
    EXPECT_EQ(data.bodyMoved, 8u);
    EXPECT_EQ(data.bodyPieces, 2u);
    // The length is given because the bytes contain a zero; from the bare literal the string would
    // end before it and lose the last two bytes.
    EXPECT_EQ(data.bodyStart, std::string("\xaa\xbb\xcc\xdd\xee\xff\x00\x11", 8));
    EXPECT_EQ(d.packets[4].kind, trace::PacketKind::kNotYet);
    EXPECT_EQ(d.connections[0].notYets, 1u);
    // Body bytes of data only: neither the command's 4 bytes nor the headers are in this sum.
    EXPECT_EQ(d.connections[0].bytes, 8u);
}

// One log is decoded with both line ends, then again with two odd lines put in and its end cut
// off, and the connections and blocks must come out the same.
TEST(TraceLog, CrlfAndLfGiveTheSameAndACutLineOrForeignLinesAreNotFatal) {
    std::vector<std::string> lines = Join({Opened(), DataBlock(), Opened(40124), DataBlock()});
    const Decoded crlf = DecodeText(Lines(lines));
    const Decoded lf = DecodeText(Lines(lines, "\n"));
    ASSERT_EQ(crlf.connections.size(), 2u);
    ASSERT_EQ(lf.connections.size(), 2u);
    // Without the detail ND_Close writes nothing: the next open ends a connection.
    EXPECT_EQ(crlf.connections[0].endpoint, "127.0.0.1:40123");
    EXPECT_EQ(crlf.connections[1].endpoint, "127.0.0.1:40124");
    EXPECT_EQ(lf.connections[1].blocks, crlf.connections[1].blocks);
    EXPECT_EQ(lf.totals.lines, crlf.totals.lines);

    // Noise in between and a last line cut in the middle of its hex.
    lines.insert(lines.begin() + 3, "some other program's line");
    lines.insert(lines.begin() + 5, "[Brevanta SDK] 2026-12-22 09:03:27 (RevOro.dll) ND_Read() recv() SOMETHING NEW");
    // Appended after Lines and without an end, so DecodeText passes it on as cut, with only 2 of
    // the 16 bytes its message should show.
    std::string text = Lines(lines) + L("ND_Read() send() READSCLPACKET SEND MESSAGE: 0200");
    const Decoded noisy = DecodeText(text);
    // Only the two inserted lines count as unknown; the cut line is reported by its own flag.
    EXPECT_EQ(noisy.totals.unknownLines, 2u);
    EXPECT_EQ(noisy.totals.firstUnknownLine, 4u);
    EXPECT_TRUE(noisy.totals.cutLastLine);
    ASSERT_EQ(noisy.connections.size(), 2u);
    // The noise sits inside the first connection's open and the cut request at the end of the
    // second, and neither changes the number of blocks.
    EXPECT_EQ(noisy.connections[0].blocks, 1u);
    EXPECT_EQ(noisy.connections[1].blocks, 1u);
}

// The detail bracket, with milliseconds, tells apart two processes and two
// handles whose lines interleave.
std::string D(int pid, int handle, const std::string& time, const std::string& rest) {
    // The bracket reads process, thread and handle, the thread made up as pid + 1. `time` is
    // seconds with milliseconds, such as "27.050", within one fixed minute, so expected gaps can
    // be worked out by subtracting these texts.
    return "[Brevanta SDK] 2026-12-22 09:03:" + time + " [" + std::to_string(pid) + ":" + std::to_string(pid + 1) +
           " #" + std::to_string(handle) + "] (RevOro.dll) " + rest;
}

// Neither key would do alone: handle 1 occurs in both process 10 and process 20, and process 10
// uses handles 1 and 2. Data and headers of the two alternate line by line, so one mixed-up line
// would give a wrong packet or outcome.
TEST(TraceLog, DetailSplitsInterleavedProcessesAndHandles) {
    const std::vector<std::string> lines = {
        D(10, 1, "27.000", "ND_Init()  RESULT handle elapsed=0 ms"),
        D(10, 1, "27.001", "ND_Open()  IpAddress=10.0.0.1 PortNo=80"),
        D(20, 1, "27.002", "ND_Open()  IpAddress=10.0.0.2 PortNo=443"),
        D(20, 1, "27.003", "ND_Open() SSL_connect()  "),
        D(10, 1, "27.010", "ND_Read() send() READSCLPACKET SEND SIZE=0x10 byte(s)"),
        D(20, 1, "27.011", "ND_Read() send() READSCLPACKET SEND SIZE=0x10 byte(s)"),
        D(10, 1, "27.012", "ND_Read() send() READSCLPACKET SEND MESSAGE: 02000000100000000200000000040000"),
        D(20, 1, "27.013", "ND_Read() send() READSCLPACKET SEND MESSAGE: 02000000100000000200000000040000"),
        D(20, 1, "27.020", "ND_Read() recv() SCANPACKETHEADER RECEIVE SIZE=0xc byte(s)"),
        D(10, 1, "27.021", "ND_Read() recv() SCANPACKETHEADER RECEIVE SIZE=0xc byte(s)"),
        D(20, 1, "27.022", "ND_Read() recv() SCANPACKETHEADER RECEIVE MESSAGE: 020000000c00000002000080"),
        D(10, 1, "27.023", "ND_Read() recv() SCANPACKETHEADER RECEIVE MESSAGE: 020000001000000004000080"),
        D(10, 1, "27.024", "ND_Read() recv() WINAPI Read, ENDOFIMAGEDATA is received"),
        D(10, 1, "27.025", "ND_Read() recv() SCANPACKETBODY RECEIVE SIZE=0x4 byte(s)"),
        D(10, 1, "27.026", "ND_Read() recv() SCANPACKETBODY RECEIVE MESSAGE: 07000000"),
        D(10, 2, "27.027", "ND_Open()  IpAddress=10.0.0.3 PortNo=80"),
        D(20, 1, "27.030", "ND_Read() recv() WINAPI Read, NOTYET is received"),
        D(10, 1, "27.040", "ND_Close()  RESULT S_OK elapsed=0 ms"),
        D(20, 1, "28.502", "ND_Read() recv() ERROR TIMEOUT SCANPACKETHEADER RECEIVE after 1501 ms, 0 of 12 byte(s)"),
        D(20, 1, "28.503", "ND_Read()  RESULT E_FAIL elapsed=1501 ms"),
        D(20, 1, "28.504", "ND_Close()  RESULT S_OK elapsed=0 ms"),
    };
    const Decoded d = DecodeText(Lines(lines));
    // Two of the connections are ended by their ND_Close lines; the third is reported only when
    // the decoder finishes.
    ASSERT_EQ(d.connections.size(), 3u);
    EXPECT_EQ(d.totals.unknownLines, 0u);
    // Ordered by their ends; numbered by their opens.
    const Connection& first = d.connections[0];
    EXPECT_EQ(first.number, 1);
    EXPECT_EQ(first.endpoint, "10.0.0.1:80");
    EXPECT_EQ(first.outcome, Outcome::kEndOfImage);
    EXPECT_EQ(first.endWord, 7u);
    // From the open at 27.001 to the close at 27.040. The ND_Init line at 27.000 comes before the
    // connection and is not part of it.
    EXPECT_EQ(first.lastMs - first.firstMs, 39);
    const Connection& second = d.connections[1];
    EXPECT_EQ(second.number, 2);
    EXPECT_TRUE(second.tls);
    EXPECT_EQ(second.notYets, 1u);
    EXPECT_EQ(second.outcome, Outcome::kTimeout);
    // Taken from the words "after 1501 ms", not from the stamps: from the last request at 27.013
    // to the time-out line at 28.502 is only 1489 ms.
    EXPECT_EQ(second.waitedMs, 1501);
    EXPECT_EQ(d.connections[2].endpoint, "10.0.0.3:80");  // still open at the end of the log
    EXPECT_EQ(d.connections[2].handle, 2);
}

// --- Replay -------------------------------------------------------------------

// A scan as a driver makes it: open, a command, blocks through ND_Read
// (or the split pair) until the end of the image or a failure, close.
void Scan(const std::string& endpoint, bool tls, bool split, DWORD timeout) {
    REVOROSTRUCT* h = ND_Init();
    // A fatal failure leaves only this function; the caller goes on and fails later, at its own
    // checks.
    ASSERT_NE(h, nullptr);
    h->nUseSSL = tls ? 1 : 0;
    h->dwTimeout = timeout;
    DWORD status = 0;
    // A failed open or write skips the reading but still reaches ND_Close and ND_Uninit below, so
    // the handle is given back on both paths and the log gets its end.
    if (ND_Open(h, endpoint.c_str(), &status) == S_OK && ND_Write(h, "SCAN", 4, nullptr) == S_OK) {
        std::vector<unsigned char> buffer(0x100000);
        // The bound keeps a device that answers NOTYET again and again from hanging the test;
        // S_FALSE simply leads to the next call.
        for (int calls = 0; calls < 10000; ++calls) {
            HRESULT r;
            if (split) {
                DWORD size = 0;
                r = ND_Read_ReceiveHeader(h, 0x400, &size, 0);
                if (r == S_OK) {
                    // `left` starts as the announced body size and is counted down by the calls;
                    // `total` is the offset at which the next piece goes into the buffer. With an
                    // announced size of 0 the loop does not run and the block counts as received.
                    DWORD left = size, total = 0, room = 0;
                    for (int i = 0; i < 100 && left > 0 && r == S_OK; ++i)
                        r = ND_Read_ReceiveDataBlock(h, buffer.data() + total, 0x100000 - total, &room, &total, &left);
                    // A body still incomplete after the loop, whether a call stopped it or its 100
                    // rounds ran out, is turned into a failure, so the outer loop ends instead of
                    // asking for a new header in the middle of a body.
                    if (left > 0) r = E_FAIL;
                }
            } else {
                // Set anew for each call because ND_Read gets it by address: it is the room on the
                // way in and the count on the way out.
                DWORD n = 0x400;
                r = ND_Read(h, buffer.data(), &n, nullptr, 0);
            }
            // S_OK alone is not the end, it is also the result for an ordinary block; only the
            // record's flag tells the two apart.
            if (r == E_FAIL || (r == S_OK && h->bEndOfImage)) break;
        }
    }
    ND_Close(h);
    ND_Uninit(h);
}

// Uses EXPECT because an ASSERT cannot return from a function with a result. If the file cannot be
// decoded the result may be incomplete, so callers check the number of connections before they
// index.
Decoded DecodeLog(const std::string& path) {
    Decoded d;
    std::string error;
    EXPECT_TRUE(trace::DecodeFile(path, d, d.totals, error)) << error;
    return d;
}

struct ReplayCase {
    const char* name;
    devsim::Transport transport;
    bool split;
    // A plain function pointer, which lambdas without captures convert to. It runs on the image
    // options before the device is made, so a case can override the defaults set there.
    void (*fault)(devsim::ImageOptions&);
    // How the field scan must end: the fault must show, not just agree.
    std::vector<Outcome> endings;
};

void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

class TraceReplay : public TraceTest, public ::testing::WithParamInterface<ReplayCase> {};

// Trace a scan of the device with a fault, replay that log with a second
// device, trace the replayed scan: both logs tell the same story.
TEST_P(TraceReplay, ReplayedScanDecodesToTheSameSummary) {
    const ReplayCase& c = GetParam();
    // Tracing has to be on before the first scan, as the log of that scan is the input for
    // everything that follows.
    SetTracing(true);
    {
        devsim::ImageOptions image;
        image.data = devsim::MakeTestPage(64, 40);
        image.notYetBeforeBlock = 1;
        // Comes after the common settings, so the fault has the last word on them.
        c.fault(image);
        devsim::Options o;
        o.transport = c.transport;
        o.image = std::move(image);
        devsim::Device device(std::move(o));
        Scan(device.endpoint(), c.transport == devsim::Transport::kTls, c.split, 400);
        // Waits until the device too has seen the connection close, so the scan is over on both
        // sides before the device goes away and its log is moved.
        ASSERT_TRUE(device.WaitClosed(10000));
    }
    // Moves the first log aside so the replayed scan writes a file of its own. Were both in one
    // file, the checks for a single connection could not hold, and the field log is read once more
    // below to build the plan.
    std::filesystem::rename("TwainDriverLibrary.log", "field.log");
    const Decoded field = DecodeLog("field.log");
    ASSERT_EQ(field.connections.size(), 1u);
    // First makes sure the fault showed at all. If the fault had no effect, two faultless scans
    // would agree with each other and the comparison below would prove nothing.
    EXPECT_NE(std::find(c.endings.begin(), c.endings.end(), field.connections[0].outcome), c.endings.end())
        << trace::OutcomeKey(field.connections[0].outcome);

    // Shared because the device's options hold the plan as well, while the test keeps reading
    // plan->tls.
    auto plan = std::make_shared<trace::ReplayPlan>();
    std::string error;
    ASSERT_TRUE(trace::BuildReplayPlan("field.log", 1, *plan, error)) << error;
    EXPECT_EQ(plan->tls, c.transport == devsim::Transport::kTls);
    {
        devsim::Options o;
        o.transport = plan->tls ? devsim::Transport::kTls : devsim::Transport::kPlain;
        // No image is set here: what this device sends comes from the plan taken out of the log.
        o.replay = plan;
        devsim::Device device(std::move(o));
        // The same read calls and the same time-out of 400 as in the first scan. With other calls
        // the requests would differ from those the plan waits for.
        Scan(device.endpoint(), plan->tls, c.split, 400);
        ASSERT_TRUE(device.WaitClosed(10000));
        // failures()[0] is evaluated only when the expectation fails, which is when the list has
        // an element; on success the streamed part is not run.
        EXPECT_TRUE(device.failures().empty()) << device.failures()[0];
    }
    const Decoded replayed = DecodeLog("TwainDriverLibrary.log");
    ASSERT_EQ(replayed.connections.size(), 1u);
    const Connection& a = field.connections[0];
    const Connection& b = replayed.connections[0];
    // Endpoint and times are left out of the comparison, since a second device may listen on
    // another port and a second scan takes its own time.
    EXPECT_EQ(trace::OutcomeKey(b.outcome), std::string(trace::OutcomeKey(a.outcome)));
    EXPECT_EQ(b.tls, a.tls);
    EXPECT_EQ(b.phase, a.phase);
    EXPECT_EQ(b.detailText, a.detailText);
    EXPECT_EQ(b.requests, a.requests);
    EXPECT_EQ(b.blocks, a.blocks);
    EXPECT_EQ(b.bytes, a.bytes);
    EXPECT_EQ(b.notYets, a.notYets);
    EXPECT_EQ(b.endWord, a.endWord);
    // The same packets, byte for byte where the log shows them.
    ASSERT_EQ(replayed.packets.size(), field.packets.size());
    for (std::size_t i = 0; i < field.packets.size(); ++i) {
        const trace::Packet& p = field.packets[i];
        const trace::Packet& q = replayed.packets[i];
        EXPECT_EQ(q.kind, p.kind) << "packet " << i;
        EXPECT_EQ(q.length, p.length) << "packet " << i;
        EXPECT_EQ(q.bodyMoved, p.bodyMoved) << "packet " << i;
        // substr shortens by itself when the text is shorter, so small bodies are compared in
        // full. For longer ones the count above covers the length and this line only the first 127
        // bytes.
        EXPECT_EQ(q.bodyStart.substr(0, 127), p.bodyStart.substr(0, 127)) << "packet " << i;
    }
}

// The cases vary the transport and the way of reading besides the fault: the version change runs
// through ND_Read and through the split pair, as the two log it differently, and the last case has
// no fault and must reach the end of the image over TLS.
INSTANTIATE_TEST_SUITE_P(
    FaultsOfOurDevice, TraceReplay,
    ::testing::Values(ReplayCase{"Stall", devsim::Transport::kPlain, false,
                                 [](devsim::ImageOptions& o) { o.stallAt = 1; },
                                 // a time-out has a line of its own only with the cause lines
                                 {Outcome::kTimeout, Outcome::kTraceEnds}},
                      ReplayCase{"CloseMidBodyTls", devsim::Transport::kTls, false,
                                 [](devsim::ImageOptions& o) { o.closeMidBodyAt = 1; },
                                 {Outcome::kClosedMidBody}},
                      ReplayCase{"CloseMidHeader", devsim::Transport::kPlain, false,
                                 [](devsim::ImageOptions& o) { o.closeMidHeaderAt = 2; },
                                 {Outcome::kClosedMidHeader}},
                      ReplayCase{"VersionChange", devsim::Transport::kPlain, false,
                                 [](devsim::ImageOptions& o) { o.wrongVersionAt = 1; },
                                 {Outcome::kVersionMismatch}},
                      ReplayCase{"VersionChangeSplit", devsim::Transport::kPlain, true,
                                 [](devsim::ImageOptions& o) { o.wrongVersionAt = 1; },
                                 {Outcome::kVersionMismatch}},
                      ReplayCase{"Reset", devsim::Transport::kPlain, false,
                                 [](devsim::ImageOptions& o) {
                                     // The first option says where the connection breaks off, the
                                     // second how: the close in the middle of the body is made an
                                     // abrupt one.
                                     o.closeMidBodyAt = 1;
                                     o.abruptClose = true;
                                 },
                                 // Wine turns a reset after data into an orderly close
                                 {Outcome::kReset, Outcome::kClosedMidBody}},
                      ReplayCase{"WholeImageTls", devsim::Transport::kTls, true, [](devsim::ImageOptions&) {},
                                 {Outcome::kEndOfImage}}),
    [](const ::testing::TestParamInfo<ReplayCase>& info) { return std::string(info.param.name); });

TEST(TraceReplayPlan, RefusesAConnectionThatNeverReachedADevice) {
    const std::string path = ::testing::TempDir() + "refused.log";
    {
        // Binary mode, since Lines already writes CRLF and a text stream on Windows would turn it
        // into CR CR LF. The inner scope closes the file, so its content is on disk before the
        // plan is built from it.
        std::ofstream out(path, std::ios::binary);
        out << Lines({L("ND_Open()  IpAddress=127.0.0.1 PortNo=9"), L("ND_Open() connect() error code=10061")});
    }
    trace::ReplayPlan plan;
    std::string error;
    // Error 10061 means connect was refused, so no answer of a device is in the log and there is
    // nothing to replay. The message has to give that reason.
    EXPECT_FALSE(trace::BuildReplayPlan(path, 1, plan, error));
    EXPECT_NE(error.find("connection refused"), std::string::npos) << error;
    // The log holds one connection, numbered 1; asking for number 2 must name the missing
    // connection and not repeat the error left from the call before.
    EXPECT_FALSE(trace::BuildReplayPlan(path, 2, plan, error));
    EXPECT_NE(error.find("no connection 2"), std::string::npos) << error;
    std::remove(path.c_str());
}

// --- What revoro-trace prints ---------------------------------------------------

std::string Printed(const std::string& log, trace::ReportOptions options) {
    // The report writes to a FILE, so a temporary one catches the text; fclose below also deletes
    // it.
    std::FILE* out = std::tmpfile();
    trace::Report report(out, options);
    trace::Decoder decoder(report);
    std::uint64_t n = 0;
    std::istringstream in(log);
    // getline drops the LF and this loop the CR before it. No cut flag is passed, which suits logs
    // made by Lines, where the last line has its end too.
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        decoder.Line(++n, line);
    }
    // The decoder finishes first: that hands connections still open to the report, which then
    // closes with the totals of the whole log.
    decoder.Finish();
    report.Finish(decoder.totals());
    // C requires a repositioning between writing and reading on one stream, and the reading has to
    // start at the first byte.
    std::rewind(out);
    std::string text;
    char block[4096];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, out)) > 0;) text.append(block, got);
    std::fclose(out);
    return text;
}

TEST(TraceReport, NamesErrorNumbersInWordsAndTheLibrarysCodesFromItsTable) {
    const std::string text = Printed(
        Lines({D(1, 1, "27.000", "ND_Open()  IpAddress=192.0.2.9 PortNo=80"),
               D(1, 1, "28.001", "ND_Open() select() ERROR CONNECT TIMEOUT after 1000 ms"),
               D(1, 1, "28.002", "ND_Open()  RESULT E_FAIL dwError=90001 elapsed=1001 ms"),
               D(1, 1, "28.003", "ND_Close()  RESULT S_OK elapsed=0 ms"),
               D(1, 2, "29.000", "ND_Open()  IpAddress=127.0.0.1 PortNo=80"),
               D(1, 2, "29.001", "ND_Read() recv() SCANPACKETHEADER RECEIVE ERROR error code=10054")}),
        {});
    // The 1000 ms are those the cause line names; the stamps of the open and of that line are 1001
    // ms apart.
    EXPECT_NE(text.find("ended    connect time-out after 1000 ms\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ended    connection reset in SCANPACKETHEADER RECEIVE (error code=10054 [WSAECONNRESET "
                        "(connection reset by the peer)], 0 of 12 header byte(s))"),
              std::string::npos)
        << text;
    // The result line comes after the cause and is not the step quoted,
    // but its code is named wherever it is shown.
    const std::string json = Printed(Lines({D(1, 1, "27.000", "ND_Open()  IpAddress=192.0.2.9 PortNo=80"),
                                            D(1, 1, "28.002", "ND_Open()  RESULT E_FAIL dwError=90001 elapsed=1001 ms")}),
                                     {true, false, 0});
    // This second log has no cause line, so the RESULT line with its code is the only account of
    // the failure.
    EXPECT_NE(json.find("dwError=90001 [QVRSIF_ERROR_CONNECTTIMEOUT]"), std::string::npos) << json;
}

TEST(TraceReport, PrintsConnectionsInTheOrderOfTheirOpensAndPicksOne) {
    // Connection 2 ends first; it is held back until connection 1 has ended.
    const std::string log = Lines({D(1, 1, "27.000", "ND_Open()  IpAddress=10.0.0.1 PortNo=80"),
                                   D(2, 1, "27.001", "ND_Open()  IpAddress=10.0.0.2 PortNo=80"),
                                   D(2, 1, "27.002", "ND_Close()  RESULT S_OK elapsed=0 ms"),
                                   D(1, 1, "27.003", "ND_Close()  RESULT S_OK elapsed=0 ms")});
    // With default options both connections are printed. The close of connection 2 stands one line
    // before that of connection 1, so printing at each end would give the wrong order.
    const std::string text = Printed(log, {});
    const std::size_t first = text.find("connection 1: 10.0.0.1:80");
    const std::size_t second = text.find("connection 2: 10.0.0.2:80");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
    // Both ND_Open and ND_Close lines count as lines of the log, and the bracket in their stamps
    // makes it a detailed trace.
    EXPECT_NE(text.find("log: 4 line(s), 2 connection(s), detailed trace\n"), std::string::npos) << text;

    // The last option picks a connection by its number; the other calls pass 0 and get all of
    // them.
    const std::string one = Printed(log, {false, false, 2});
    EXPECT_EQ(one.find("connection 1:"), std::string::npos) << one;
    EXPECT_NE(one.find("connection 2: 10.0.0.2:80"), std::string::npos) << one;
}

TEST(TraceReport, JsonGivesOneObjectALineWithTextsEscaped) {
    // The quote in the host name is there to test the escaping. No command is in the log, so the
    // records begin with the read request.
    const std::string json = Printed(Lines(Join({{L("ND_Open()  IpAddress=host\"name PortNo=80")}, DataBlock()})),
                                     {true, true, 0});
    std::istringstream in(json);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Fatal, as the lines are indexed below.
    ASSERT_EQ(lines.size(), 4u) << json;  // request, data block, connection, totals
    for (const std::string& line : lines) {
        // rfind with position 0 can match only at the start, so this checks a prefix. Together
        // with the brace at the end it shows that no object is spread over several lines.
        EXPECT_EQ(line.rfind("{\"record\":\"", 0), 0u) << line;
        EXPECT_EQ(line.back(), '}') << line;
    }
    EXPECT_NE(lines[0].find("\"kind\":\"read request\",\"header_bytes\":16"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"request_size\":1024"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"kind\":\"data\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("\"body_start\":\"01020304\""), std::string::npos) << lines[1];
    // The C++ literal stands for a backslash before the quote, as JSON writes it; a bare quote
    // would end the text early.
    EXPECT_NE(lines[2].find("\"endpoint\":\"host\\\"name:80\""), std::string::npos) << lines[2];
    // The last request was answered in full, so a log that stops there counts as closed by the
    // driver. The same log with one more request unanswered gives kTraceEnds, as in
    // StallWithoutCauseLine.
    EXPECT_NE(lines[2].find("\"outcome\":\"closed_by_driver\""), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3].rfind("{\"record\":\"log\",\"lines\":", 0), 0u) << lines[3];
}

// A log from the field may be damaged anywhere: every line cut at every
// length, and bytes flipped at random (a fixed seed), decode without a
// crash and with every line counted.
TEST(TraceLog, DamagedLinesAreCountedNeverFatal) {
    const std::vector<std::string> lines =
        Join({Opened(), DataBlock(), Request(), Header(kEnd), {L("ND_Read() recv() WINAPI Read, ENDOFIMAGEDATA is received")},
              Body(4, "01000000"),
              {D(1, 1, "27.000", "ND_Read() recv() ERROR TIMEOUT SCANPACKETHEADER RECEIVE after 15001 ms, 4 of 12 byte(s)"),
               D(1, 1, "27.001", "ND_Open()  RESULT E_FAIL dwError=90001 elapsed=1001 ms")}});
    std::uint64_t seed = 20261222;
    // A linear congruential generator modulo 2^64. The shift keeps the upper 31 bits because the
    // low bits of such a generator repeat after short periods, which would show in the remainders
    // taken below. The fixed seed makes a failure repeatable.
    auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<unsigned>(seed >> 33);
    };
    std::uint64_t expected = 0;
    trace::LogTotals totals;
    {
        Decoded d;
        trace::Decoder decoder(d);
        std::uint64_t n = 0;
        for (const std::string& line : lines) {
            // Runs from 0 to the full size, so both the empty line and the undamaged one are
            // included, size + 1 lines for each text. The view points into `line`, which outlives
            // the call.
            for (std::size_t cut = 0; cut <= line.size(); ++cut) decoder.Line(++n, std::string_view(line).substr(0, cut));
            for (int round = 0; round < 20; ++round) {
                std::string bad = line;
                // One to four bytes are replaced, and the same place may be hit twice. The right
                // side of the assignment is evaluated first, which keeps the sequence of random
                // values the same everywhere. The size is not 0, so the remainder is defined.
                for (int flips = 1 + next() % 4; flips > 0; --flips) bad[next() % bad.size()] = static_cast<char>(next());
                decoder.Line(++n, bad);
            }
        }
        decoder.Finish();
        totals = decoder.totals();
        expected = n;
    }
    // Empty and unreadable lines count too: the total must match the number of lines passed in.
    EXPECT_EQ(totals.lines, expected);
    // Shows that the damage did reach the decoder; if every line were still recognised, the test
    // would prove little.
    EXPECT_GT(totals.unknownLines, 0u);
}

// A forged log must not drive the terminal of whoever decodes it: every
// control byte and every byte that is no valid UTF-8 is printed escaped,
// in the endpoint, the quoted step and the timeline alike; UTF-8 text and
// the report's own line ends stay as they are.
TEST(TraceReport, TextOutputEscapesControlsAndInvalidUtf8WhateverTheLogHolds) {
    struct Row {
        std::string raw, shown;
    };
    // Literals such as "\x9b" "2J" are split on purpose: a hex escape takes every hex digit that
    // follows, so in one piece the 2 would become part of the number.
    const std::vector<Row> rows = {
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},      // C0: OSC retitle
        {"\x7f", "\\x7f"},                                // DEL
        {"\x9b" "2J", "\\x9b2J"},                         // C1 CSI as a raw byte
        {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},                // C1 CSI written as UTF-8
        {"\r", "\\x0d"},
        {"\xff\xfe", "\\xff\\xfe"},                       // never UTF-8
        {"\xc3", "\\xc3"},                                // a sequence cut short
        {"\xc0\xaf", "\\xc0\\xaf"},                       // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},              // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},     // above U+10FFFF
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8"},  // kept
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shown);
        // The bytes go into the middle of both the host name and a step, so that even the CR is
        // not dropped as part of a line end.
        const std::string log = Lines({L("ND_Open()  IpAddress=h" + row.raw + " PortNo=80"),
                                       L("ND_Write() send() ERROR forged " + row.raw + " end")});
        const std::string text = Printed(log, {false, false, 0});
        EXPECT_NE(text.find("connection 1: h" + row.shown + ":80, plain"), std::string::npos) << text;
        EXPECT_NE(text.find("forged " + row.shown + " end"), std::string::npos) << text;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            // Looks at the whole report and not only at the two places above; LF is exempt because
            // the report ends its own lines with it.
            EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7f) << "byte " << i << " of " << text;
            // In UTF-8, 0xc2 followed by 0x80 to 0x9f is a control from U+0080 to U+009F. From
            // 0xa0 on the pair is printable text, so other uses of 0xc2 pass.
            EXPECT_FALSE(c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) << text;
        }
        // JSON has its own escaping, unchanged.
        const std::string json = Printed(log, {true, false, 0});
        EXPECT_EQ(json.find('\x1b'), std::string::npos) << json;
    }
}

// Numbers are read with overflow checks: one too large for its field makes
// the line malformed, counted and reported as such, and nothing of it is
// taken (a SIZE of 2^32 + 12 is not a 12-byte piece).
TEST(TraceLog, NumberTooLargeForItsFieldMakesTheLineMalformed) {
    // The first value, cut to 32 bits, would be 12 and pass for a whole header, so the message
    // after it would be believed. The error code has 20 digits and is beyond 2^63 - 1.
    const std::vector<std::string> hostile = {
        "ND_Read() recv() SCANPACKETHEADER RECEIVE SIZE=0x10000000c byte(s)",
        "ND_Read() recv() SCANPACKETHEADER RECEIVE SIZE=0xffffffffffffffffff byte(s)",
        "ND_Read() recv() SCANPACKETHEADER RECEIVE SIZE=0x" + std::string(40, '9') + " byte(s)",
        "ND_Open() connect() error code=99999999999999999999",
    };
    for (const std::string& bad : hostile) {
        SCOPED_TRACE(bad);
        const std::string log =
            Lines(Join({Opened(), Request(), {L(bad)}, {L("ND_Read() recv() SCANPACKETHEADER RECEIVE MESSAGE: 020000001000000005000000")}}));
        const Decoded d = DecodeText(log);
        EXPECT_EQ(d.totals.malformedLines, 1u);
        // Seven lines of Opened and two of Request come before it.
        EXPECT_EQ(d.totals.firstMalformedLine, 10u);
        EXPECT_EQ(d.totals.unknownLines, 1u);
        ASSERT_EQ(d.connections.size(), 1u);
        // An overflowing error code must not be taken for some other number that happens to name
        // an outcome.
        EXPECT_NE(d.connections[0].outcome, Outcome::kRefused);
        const std::string text = Printed(log, {false, false, 0});
        EXPECT_NE(text.find("1 malformed (a number too large for its field; the first at line 10)"), std::string::npos)
            << text;
    }
    // The largest values that fit are read.
    const Decoded ok = DecodeText(Lines(Join({Opened(), {L("ND_Read() recv() SCANPACKETBODY RECEIVE SIZE=0xffffffff byte(s)")},
                                              {L("ND_Open() connect() error code=9223372036854775807")}})));
    // The counterpart: 0xffffffff is the largest 32-bit size and 9223372036854775807 is 2^63 - 1.
    // Both still fit, so a check that is off by one would show here.
    EXPECT_EQ(ok.totals.malformedLines, 0u);
}

// A piece of the device's must fit in what its header announced: a forged
// SIZE beyond it is refused with its line; a split-pair body above 1 MiB
// that fits stays valid.
TEST(TraceReplayPlan, PieceBeyondItsHeaderIsMalformedWithItsLine) {
    const std::string path = ::testing::TempDir() + "pieces.log";
    // Gives the number of answer bytes in the plan, or 0 if it was refused, with the reason in
    // `error`.
    auto plan = [&](const std::vector<std::string>& lines, std::string& error) {
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before it is read. Opening it again for the next case replaces the old
        // content.
        std::ofstream(path, std::ios::binary) << Lines(lines);
        trace::ReplayPlan p;
        const bool ok = trace::BuildReplayPlan(path, 1, p, error);
        return ok ? p.answerBytes : 0;
    };
    const std::string split = "ND_Read_ReceiveDataBlock()";
    const std::vector<std::string> big = Join({Opened(), Request("ND_Read_SendHeader()"),
                                                Header("020000000c00200005000000", "ND_Read_ReceiveHeader()")});
    std::string error;
    // Two pieces of 1 MiB fill the body exactly, and with the 12 header bytes that is the whole
    // answer.
    EXPECT_EQ(plan(Join({big, Body(0x100000, "aa", split), Body(0x100000, "bb", split)}), error), 12u + 0x200000u)
        << error;
    struct Row {
        const char* name;
        std::vector<std::string> lines;
        std::string words;
    };
    // In the first row the first piece takes half of the body, and the second is one byte more
    // than the 0x100000 left. The second row is refused at its first piece, with all 0x200000
    // still left. In the third, nine lines come before the header piece, which can hold at most 12
    // bytes.
    const std::vector<Row> rows = {
        {"BodyBeyondTheHeader", Join({big, Body(0x100000, "aa", split), Body(0x100001, "bb", split)}),
         "line 14: a piece of 0x100001 byte(s) where the packet's announced body has 0x100000 left"},
        {"ForgedFourGiB", Join({big, Body(0xffffffff, "aa", split)}),
         "line 12: a piece of 0xffffffff byte(s) where the packet's announced body has 0x200000 left"},
        {"HeaderPieceOverTwelve", Join({Opened(), Request(), {L("ND_Read() recv() SCANPACKETHEADER RECEIVE SIZE=0xffff byte(s)"),
                                                              L("ND_Read() recv() SCANPACKETHEADER RECEIVE MESSAGE: 02")}}),
         "line 10: a piece of 0xffff byte(s) where the packet's header has 0xc left"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // 0 is the lambda's sign for a refusal; the words below show that it was refused for the
        // right piece.
        EXPECT_EQ(plan(row.lines, error), 0u);
        EXPECT_NE(error.find(row.words), std::string::npos) << error;
        EXPECT_NE(error.find("the log is malformed"), std::string::npos) << error;
    }
    std::remove(path.c_str());
}

// --- Where the time went -----------------------------------------------------

trace::TimingSink Timed(const std::string& log) {
    // The sink is returned by value after Finish, when the decoder that reports to it has no more
    // calls to make.
    trace::TimingSink sink;
    trace::Decoder decoder(sink);
    std::uint64_t n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        decoder.Line(++n, line);
    }
    decoder.Finish();
    return sink;
}

// A detailed trace with known times: block 1 waits 40 ms and moves in 26
// (header to last body piece);
// the driver takes 24 ms before a NOTYET (waited 5 ms); after 10 ms more the
// request for block 2 goes unanswered until the time-out of 500 ms.
// A request at 27.010, its header 40 ms later, two body pieces 1 and 26 ms
// after that.
std::vector<std::string> TimedBlock() {
    // Nine lines. The stamps are chosen so that each kind of time has its own value: 40 ms of
    // waiting, then 1 and 25 ms up to the last piece. The replay test further down uses the same
    // block for its gaps.
    return {
            D(1, 1, "27.010", "ND_Read() send() READSCLPACKET SEND SIZE=0x10 byte(s)"),
            D(1, 1, "27.010", "ND_Read() send() READSCLPACKET SEND MESSAGE: 02000000100000000200000000040000"),
            D(1, 1, "27.050", "ND_Read() recv() SCANPACKETHEADER RECEIVE SIZE=0xc byte(s)"),
            D(1, 1, "27.050", "ND_Read() recv() SCANPACKETHEADER RECEIVE MESSAGE: 020000001000000005000000"),
            D(1, 1, "27.050", "ND_Read() recv() WINAPI Read Some Data Not NOTYET packet"),
            D(1, 1, "27.051", "ND_Read() recv() SCANPACKETBODY RECEIVE SIZE=0x2 byte(s)"),
            D(1, 1, "27.051", "ND_Read() recv() SCANPACKETBODY RECEIVE MESSAGE: aabb"),
            D(1, 1, "27.076", "ND_Read() recv() SCANPACKETBODY RECEIVE SIZE=0x2 byte(s)"),
            D(1, 1, "27.076", "ND_Read() recv() SCANPACKETBODY RECEIVE MESSAGE: ccdd"),
    };
}

std::vector<std::string> TimedLog() {
    return Join({{D(1, 1, "27.000", "ND_Open()  IpAddress=10.0.0.9 PortNo=80")}, TimedBlock(), {
            D(1, 1, "27.100", "ND_Read() send() READSCLPACKET SEND SIZE=0x10 byte(s)"),
            D(1, 1, "27.100", "ND_Read() send() READSCLPACKET SEND MESSAGE: 02000000100000000200000000040000"),
            D(1, 1, "27.105", "ND_Read() recv() SCANPACKETHEADER RECEIVE SIZE=0xc byte(s)"),
            D(1, 1, "27.105", "ND_Read() recv() SCANPACKETHEADER RECEIVE MESSAGE: 020000000c00000002000080"),
            D(1, 1, "27.105", "ND_Read() recv() WINAPI Read, NOTYET is received"),
            D(1, 1, "27.115", "ND_Read() send() READSCLPACKET SEND SIZE=0x10 byte(s)"),
            D(1, 1, "27.115", "ND_Read() send() READSCLPACKET SEND MESSAGE: 02000000100000000200000000040000"),
            D(1, 1, "27.616", "ND_Read() recv() ERROR TIMEOUT SCANPACKETHEADER RECEIVE after 501 ms, 0 of 12 byte(s)"),
            D(1, 1, "27.617", "ND_Read()  RESULT E_FAIL count=0 elapsed=502 ms"),
            D(1, 1, "27.620", "ND_Close()  RESULT S_OK elapsed=0 ms")}});
}

TEST(TraceTiming, StatsSplitTheTimeAndNameTheSlowestBlock) {
    const trace::TimingSink sink = Timed(Lines(TimedLog()));
    ASSERT_EQ(sink.connections().size(), 1u);
    const trace::TimedConnection& c = sink.connections().begin()->second;
    // Each request has an entry of its own, whether data, a NOTYET or nothing came back.
    ASSERT_EQ(c.blocks.size(), 3u);  // block 1, a NOTYET before block 2, block 2 unanswered
    EXPECT_EQ(c.blocks[1].kind, trace::PacketKind::kNotYet);
    // A NOTYET carries the number of the block it puts off, so it and the unanswered request after
    // it are both 2.
    EXPECT_EQ(c.blocks[1].number, 2u);
    EXPECT_EQ(c.blocks[2].number, 2u);
    const trace::TimeSums sums = trace::SumTimes(c);
    // 27.010 to 27.050 and 27.100 to 27.105. The wait that ended in the time-out is not in this
    // sum, as no first byte ever ended it.
    EXPECT_EQ(sums.waiting, 40 + 5);
    EXPECT_EQ(sums.moving, 26);
    // From the last byte at 27.076 to the request at 27.100, and from the NOTYET at 27.105 to the
    // request at 27.115.
    EXPECT_EQ(sums.driver, 24 + 10);
    EXPECT_EQ(sums.notYets, 1u);
    // Only the block that arrived is counted, although there are three entries.
    EXPECT_EQ(sums.blocks, 1u);
    EXPECT_EQ(sums.bytes, 4u);
    // From the request at 27.115 to the time-out line at 27.616.
    EXPECT_EQ(c.failMs - c.blocks[2].requestMs, 501);

    const std::string text = trace::StatsText(c);
    // Block 1 took 40 + 26 = 66 ms for 4 bytes, which is 60.6 and rounded 61 B/s; being the only
    // block measured, it is lowest, median and highest at once. The slowest come first, so the
    // unanswered block 2 with 501 ms stands above it. The 620 ms run from the open at 27.000 to
    // the close at 27.620.
    for (const char* words : {"connection 1: 10.0.0.9:80, plain, 1 block(s) (4 byte(s)), 1 NOTYET(s)\n",
                              "  times      in milliseconds, from the detailed trace\n",
                              "  waiting    45 ms for the device (request to first byte)\n",
                              "  moving     26 ms (first byte to last of each answer)\n",
                              "  throughput per block: lowest 61 B/s, median 61 B/s, highest 61 B/s (1 block(s)",
                              "  driver     34 ms between calls (last byte to the next request)\n",
                              "  lasted     620 ms from the open to the end\n",
                              "  slowest    block 2 (line 16): 501 ms, 0 of 0 byte(s), 0 B/s, no answer\n",
                              "             block 1 (line 2): 66 ms, 4 of 4 byte(s), waited 40 ms, moved 26 ms, 61 B/s\n",
                              "  ended      time-out in SCANPACKETHEADER RECEIVE after 501 ms"})
        EXPECT_NE(text.find(words), std::string::npos) << words << "\n" << text;
}

// Without the detail the times are whole seconds, and the report says so
// rather than show milliseconds that never were.
TEST(TraceTiming, WholeSecondsAreSaidAndUsed) {
    // The stamps here are all the same second, so each span comes out as 0.
    const trace::TimingSink sink = Timed(Lines(Join({Opened(), DataBlock()})));
    ASSERT_EQ(sink.connections().size(), 1u);
    const std::string text = trace::StatsText(sink.connections().begin()->second);
    EXPECT_NE(text.find("  times      in whole seconds: the trace has no milliseconds"), std::string::npos) << text;
    EXPECT_NE(text.find("  waiting    0 s for the device"), std::string::npos) << text;
    // With 0 seconds for the block there is nothing to divide by, so the report has to say so
    // instead of giving a throughput.
    EXPECT_NE(text.find("no block took a measurable time"), std::string::npos) << text;
    // The drawing has to carry the same notice as the text.
    const std::string svg = trace::TimelineSvg(sink.connections(), "plain.log");
    EXPECT_NE(svg.find("(times in whole seconds: the trace has no milliseconds)"), std::string::npos);
}

// With milliseconds in the times, the replay keeps the device's pauses:
// here 40 ms before the header and 25 ms between two body pieces.
TEST(TraceReplayPlan, DetailedTimesGiveTheGapsBetweenAnswers) {
    const std::string path = ::testing::TempDir() + "detailed.log";
    {
        std::ofstream out(path, std::ios::binary);
        // The RESULT and close lines come a second after the last piece; they are the driver's
        // side and add no step to the plan.
        out << Lines(Join({{D(1, 1, "27.000", "ND_Open()  IpAddress=127.0.0.1 PortNo=80")}, TimedBlock(), {
                      D(1, 1, "28.077", "ND_Read()  RESULT S_OK count=4 elapsed=1067 ms"),
                      D(1, 1, "28.080", "ND_Close()  RESULT S_OK elapsed=0 ms")}}));
    }
    trace::ReplayPlan plan;
    std::string error;
    ASSERT_TRUE(trace::BuildReplayPlan(path, 1, plan, error)) << error;
    using Op = trace::ReplayStep::Op;
    // One wait for the driver's request, then the header and the two body pieces, each sent as a
    // step of its own so that the pause between them can be kept.
    ASSERT_EQ(plan.steps.size(), 4u);
    EXPECT_EQ(plan.steps[0].op, Op::kAwaitPacket);
    EXPECT_EQ(plan.steps[1].op, Op::kSend);
    // The request is logged at 27.010 and the header at 27.050.
    EXPECT_EQ(plan.steps[1].gapMs, 40u);
    // The length is given because the header is full of zero bytes, at the first of which the
    // literal alone would end.
    EXPECT_EQ(plan.steps[1].bytes, std::string("\x02\0\0\0\x10\0\0\0\x05\0\0\0", 12));
    EXPECT_EQ(plan.steps[2].gapMs, 1u);
    EXPECT_EQ(plan.steps[2].bytes, "\xaa\xbb");
    // Measured from the piece before it, 27.051 to 27.076, not from the request.
    EXPECT_EQ(plan.steps[3].gapMs, 25u);
    EXPECT_EQ(plan.steps[3].size, 2u);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace revoro::test

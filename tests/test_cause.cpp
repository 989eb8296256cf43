// The cause of a failure, as the handle keeps it for the tools: what
// failed, how, and how far it got, made where it happened and the same
// value the trace's cause line is written from. A table of devices that
// fail a read in each way, through ND_Read and the split pair; a data call
// that stalls; an open that fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devsim/device.h"
#include "support/session_fixture.h"
#include "tool/tool.h"
#include "trace/decoder.h"
#include "trace/report.h"
#include "transfer/packet.h"

namespace revoro::test {
namespace {

using devsim::PacketBytes;
using devsim::Script;

struct CauseCase {
    const char* name;
    Reader reader;
    Script (*script)();
    DWORD timeout;
    CauseStep step;
    CauseKind kind;
    std::uint32_t moved, count;  // how far the failing step got
    std::uint32_t block;
    std::uint64_t kept;
    const char* line;  // part of the cause line
};

// A whole 0x20-byte block before the fault, so block and kept show.
Script OneBlockThen() {
    return Script().Expect(Request()).Send(Concat(PacketBytes(2, 12 + 0x20, 5), Pattern(0x20))).Expect(Request());
}

std::vector<CauseCase> Cases() {
    return {
        {"BodyTimesOut", Reader::kWhole,
         [] { return OneBlockThen().Send(Concat(PacketBytes(2, 12 + 0x100, 5), Pattern(0x40))).Hold(10000); }, 300,
         CauseStep::kBody, CauseKind::kTimeout, 0x40, 0x100, 2, 0x20,
         "ERROR TIMEOUT SCANPACKETBODY RECEIVE after "},
        {"HeaderClosedHalfway", Reader::kWhole,
         [] {
             const Bytes header = PacketBytes(2, 20, 5);
             return Script().Expect(Request()).Send(Bytes(header.begin(), header.begin() + 6)).Close();
         },
         5000, CauseStep::kHeader, CauseKind::kClosed, 6, 12, 1, 0, "SCANPACKETHEADER RECEIVE ERROR return code=0"},
        {"BodyReset", Reader::kWhole,
         [] { return OneBlockThen().Send(Concat(PacketBytes(2, 112, 5), Pattern(40))).CloseAbrupt(); }, 5000,
         CauseStep::kBody, CauseKind::kReset, 40, 100, 2, 0x20, "SCANPACKETBODY RECEIVE ERROR error code=10054"},
        {"Version", Reader::kWhole,
         [] { return Script().Expect(Request()).Send(PacketBytes(7, 12, 5)).Hold(10000); }, 5000, CauseStep::kHeader,
         CauseKind::kVersion, 12, 12, 1, 0, "ERROR VERSION MISMATCH header version=7 expected=2"},
        {"SplitVersion", Reader::kSplit,
         [] { return Script().Expect(Request()).Send(PacketBytes(7, 12, 5)).Hold(10000); }, 5000, CauseStep::kHeader,
         CauseKind::kVersion, 12, 12, 1, 0, "ERROR VERSION MISMATCH header version=7 expected=2"},
        {"BodyTooLong", Reader::kWhole,
         [] { return Script().Expect(Request()).Send(PacketBytes(2, 12 + 0x100001, 5)).Hold(10000); }, 5000,
         CauseStep::kHeader, CauseKind::kTooLong, 12, 12, 1, 0, "ERROR BODY TOO LONG length=0x100001 limit=0x100000"},
        {"SplitBodyClosed", Reader::kSplit,
         [] { return OneBlockThen().Send(Concat(PacketBytes(2, 112, 5), Pattern(40))).Close(); }, 5000,
         CauseStep::kDataCall, CauseKind::kClosed, 40, 100, 2, 0x20, "SCANPACKETBODY RECEIVE ERROR return code=0"},
    };
}

void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

// How revoro-trace sums up the trace of the failed connection.
class LastEnding final : public trace::DecoderSink {
public:
    void OnConnectionEnd(const trace::Connection& c) override { line = trace::OutcomeLine(c); }
    std::string line;
};

std::string DecodedOutcome(const std::string& log) {
    LastEnding ending;
    {
        trace::Decoder decoder(ending);
        std::uint64_t number = 0;
        for (std::size_t at = 0; at < log.size();) {
            std::size_t end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            std::string_view text(log.data() + at, end - at);
            if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
            decoder.Line(++number, text);
            at = end + 1;
        }
        decoder.Finish();
    }
    return ending.line;
}

// The same outcome, read from the cause value alone.
std::string CauseOutcome(const Cause& cause) {
    trace::Connection c;
    trace::DescribeCause(cause, c);
    return trace::OutcomeLine(c);
}

class CauseTest : public SessionTest, public ::testing::WithParamInterface<CauseCase> {
protected:
    // Reads blocks until one fails; the split pair as a driver loops it.
    void ReadUntilFailure(Reader reader) {
        Bytes buffer(0x10000);
        for (int block = 0; block < 4; ++block) {
            if (reader == Reader::kWhole) {
                DWORD n = kAsk;
                if (ND_Read(h_, buffer.data(), &n, nullptr, 0) != S_OK) return;
                continue;
            }
            DWORD size = 0;
            if (ND_Read_ReceiveHeader(h_, kAsk, &size, 0) != S_OK) return;
            DWORD left = size, total = 0, room = 0;
            while (left > 0) {
                const DWORD before = total;
                if (ND_Read_ReceiveDataBlock(h_, buffer.data() + total, size - total, &room, &total, &left) != S_OK ||
                    total == before)
                    return;
            }
        }
        ADD_FAILURE() << "no read failed";
    }
};

TEST_P(CauseTest, HandleKeepsWhatFailedHowAndHowFar) {
    const CauseCase& c = GetParam();
    Connect(ScriptDevice(c.script()));
    h_->dwTimeout = c.timeout;
    ReadUntilFailure(c.reader);
    const Cause cause = tool::LastCause(h_);
#if defined(_WIN32)
    // Wine's sockets may hand over a reset after data as an end of stream.
    if (c.kind == CauseKind::kReset && cause.kind == CauseKind::kClosed) GTEST_SKIP() << "the reset arrived as a close";
#endif
    EXPECT_EQ(cause.step, c.step);
    EXPECT_EQ(cause.kind, c.kind);
    EXPECT_EQ(cause.moved, c.moved);
    EXPECT_EQ(cause.count, c.count);
    EXPECT_EQ(cause.block, c.block);
    EXPECT_EQ(cause.kept, c.kept);
    if (c.kind == CauseKind::kVersion) {
        EXPECT_EQ(cause.got, 7u);
        EXPECT_EQ(cause.expected, 2u);
    }
    if (c.kind == CauseKind::kReset) {
        EXPECT_EQ(cause.error, 10054);
    }
    EXPECT_EQ(LinesWith(TraceLines(), c.line).size(), 1u);
    EXPECT_EQ(LinesWith(TraceLines(), "ERROR TIMEOUT").size(), c.kind == CauseKind::kTimeout ? 1u : 0u);
    // One verdict: the decoder's reading of the trace is the value's.
    EXPECT_EQ(CauseOutcome(cause), DecodedOutcome(TraceFile()));
}

INSTANTIATE_TEST_SUITE_P(Faults, CauseTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class StallTest : public SessionTest {};

// The data call's contract stays (S_OK, nothing moved), but the stall
// now has its line and its cause; the next call that moves clears it.
TEST_F(StallTest, DataCallThatGetsNothingSaysSo) {
    const Bytes body = Pattern(0x100);
    Connect(ScriptDevice(
        Script().Expect(Request()).Send(PacketBytes(2, 12 + 0x100, 5)).Send(Bytes(body.begin(), body.begin() + 0x30)).Pause(1500).Send(
            Bytes(body.begin() + 0x30, body.end()))));
    DWORD size = 0;
    ASSERT_EQ(ND_Read_ReceiveHeader(h_, kAsk, &size, 0), S_OK);
    Bytes buffer(0x100);
    DWORD left = size, total = 0, room = 0;
    h_->dwTimeout = 5000;
    ASSERT_EQ(ND_Read_ReceiveDataBlock(h_, buffer.data(), 0x30, &room, &total, &left), S_OK);
    ASSERT_EQ(total, 0x30u);
    ClearTrace();

    h_->dwTimeout = 100;  // well inside the device's pause
    EXPECT_EQ(ND_Read_ReceiveDataBlock(h_, buffer.data() + total, size - total, &room, &total, &left), S_OK);
    EXPECT_EQ(total, 0x30u);
    const Cause stalled = tool::LastCause(h_);
    EXPECT_EQ(stalled.step, CauseStep::kDataCall);
    EXPECT_EQ(stalled.kind, CauseKind::kStalled);
    EXPECT_EQ(stalled.moved, 0x30u);
    EXPECT_EQ(stalled.count, 0x100u);
    EXPECT_EQ(TraceLines(), (std::vector<std::string>{TraceLine("ND_Read_ReceiveDataBlock()", "recv()",
                                                                 "STALL SCANPACKETBODY RECEIVE after N ms, 48 of 256 byte(s)")}));
    // A driver that stops here has its trace end in the stall.
    const std::string stallOutcome = DecodedOutcome(TraceFile());
    EXPECT_EQ(stallOutcome.rfind("stalled in the data call after 48 of 256 bytes (nothing in ", 0), 0u) << stallOutcome;
    EXPECT_EQ(CauseOutcome(stalled), stallOutcome);

    h_->dwTimeout = 10000;
    EXPECT_EQ(ND_Read_ReceiveDataBlock(h_, buffer.data() + total, size - total, &room, &total, &left), S_OK);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.end()), body);
    EXPECT_FALSE(tool::LastCause(h_).failed());
}

// What an open's failure leaves: the step and the socket's error.
TEST_F(StallTest, RefusedOpenKeepsTheConnectStepAndError) {
    REVOROSTRUCT* h = ND_Init();
    ASSERT_NE(h, nullptr);
    DWORD status = kSentinel;
    const std::string endpoint = "127.0.0.1:" + std::to_string(devsim::Device::UnusedPort());
    EXPECT_EQ(ND_Open(h, endpoint.c_str(), &status), E_FAIL);
    Cause cause = tool::LastCause(h);
    EXPECT_EQ(cause.step, CauseStep::kConnect);
    EXPECT_EQ(cause.kind, CauseKind::kSocketError);
    EXPECT_EQ(cause.error, 10061);
    EXPECT_EQ(ND_Open(h, "no-colon", &status), E_FAIL);
    cause = tool::LastCause(h);
    EXPECT_EQ(cause.step, CauseStep::kEndpoint);
    EXPECT_EQ(cause.kind, CauseKind::kInvalid);
    ND_Close(h);
    ND_Uninit(h);
}

}  // namespace
}  // namespace revoro::test

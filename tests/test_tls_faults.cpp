// TLS faults a device can cause once the handshake is done, through ND_Read
// and through the split read: a TCP close with no close_notify, bytes that
// are no TLS record (plain text, a forged record that fails its check), and
// for comparison a clean close_notify, each in the middle of a header and
// in the middle of a body.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <ostream>
#include <string>
#include <tuple>

#include "support/session_fixture.h"
#include "transfer/packet.h"

namespace revoro::test {
namespace {

using devsim::PacketBytes;
using devsim::Script;
using devsim::Transport;

constexpr const char* kRead = "ND_Read()";
constexpr const char* kSendHeader = "ND_Read_SendHeader()";
constexpr const char* kHeaderCall = "ND_Read_ReceiveHeader()";
constexpr const char* kDataCall = "ND_Read_ReceiveDataBlock()";
// A call that took the fault for a slow device would wait this long; the
// bound below only tells "at once" from "at the deadline".
constexpr DWORD kTimeoutMs = 20000;
constexpr auto kPromptly = std::chrono::milliseconds(kTimeoutMs / 2);

enum class Fault { kCloseNotify, kCloseWithoutNotify, kGarbageText, kForgedRecord };
enum class Where { kMidHeader, kMidBody };
using FaultCase = std::tuple<Fault, Where>;

const char* FaultName(Fault f) {
    switch (f) {
        case Fault::kCloseNotify: return "CloseNotify";
        case Fault::kCloseWithoutNotify: return "CloseWithoutNotify";
        case Fault::kGarbageText: return "GarbageText";
        case Fault::kForgedRecord: return "ForgedRecord";
    }
    return "?";
}

void PrintTo(Fault f, std::ostream* os) { *os << FaultName(f); }
void PrintTo(Where w, std::ostream* os) { *os << (w == Where::kMidHeader ? "mid-header" : "mid-body"); }

bool Closes(Fault f) { return f == Fault::kCloseNotify || f == Fault::kCloseWithoutNotify; }

const Bytes kHeader = PacketBytes(2, 112, 5);  // announces 100 body bytes
const Bytes kHalfHeader(kHeader.begin(), kHeader.begin() + 6);
const Bytes kPartBody = Pattern(40, 0x70);

// What a TLS client finds where its next record should be.
Bytes GarbageOf(Fault f) {
    if (f == Fault::kGarbageText) {
        // No record starts like this: it fails on the record header alone.
        const std::string text = "HTTP/1.0 400 Bad Request\r\n\r\n";
        return Bytes(text.begin(), text.end());
    }
    // A well-formed application data header over bytes that fail decryption.
    return Concat({0x17, 0x03, 0x03, 0x00, 0x20}, Pattern(32, 0xA0));
}

// The device answers the request with part of a header or a header and part
// of its body in one record, then the fault. After garbage it keeps the
// connection open, so only the client's own verdict can end its read.
Script Play(Fault f, Where w) {
    Script s;
    s.Expect(Request()).Send(w == Where::kMidHeader ? kHalfHeader : Concat(kHeader, kPartBody));
    switch (f) {
        case Fault::kCloseNotify: s.Close(); break;
        case Fault::kCloseWithoutNotify: s.CloseWithoutNotify(); break;
        case Fault::kGarbageText:
        case Fault::kForgedRecord: s.SendRaw(GarbageOf(f)); break;
    }
    return s;
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

std::string CaseName(const ::testing::TestParamInfo<FaultCase>& info) {
    return std::string(FaultName(std::get<0>(info.param))) +
           (std::get<1>(info.param) == Where::kMidHeader ? "MidHeader" : "MidBody");
}

const auto kCases = ::testing::Combine(
    ::testing::Values(Fault::kCloseNotify, Fault::kCloseWithoutNotify, Fault::kGarbageText, Fault::kForgedRecord),
    ::testing::Values(Where::kMidHeader, Where::kMidBody));

class TlsFaultTest : public SessionTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    Fault fault() const { return std::get<0>(GetParam()); }
    Where where() const { return std::get<1>(GetParam()); }

    void SetUp() override {
        SessionTest::SetUp();
        Connect(ScriptDevice(Play(fault(), where()), Transport::kTls));
        h_->dwTimeout = kTimeoutMs;
        h_->dwEndInfo = kSentinel;
    }

    // Runs one call that must fail at once, not at its deadline.
    template <typename Call>
    void ExpectPromptFailure(Call call) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(call(), E_FAIL);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly) << "the call waited for its deadline";
    }

    // Both closes read as the same closed connection; only the TLS state
    // tells whether a close_notify came, which shows the device sent what
    // the case is about.
    void ExpectCloseNotifySeenOnlyWhenSent() const {
        const bool received = (SSL_get_shutdown(static_cast<SSL*>(h_->pSSL)) & SSL_RECEIVED_SHUTDOWN) != 0;
        EXPECT_EQ(received, fault() == Fault::kCloseNotify);
    }

    // The trace: exactly `before`, then the failure's line. ND_Read's closed
    // header line ends in whatever socket error was left, so only its start
    // is fixed.
    void ExpectTrace(const std::vector<std::string>& before, const std::string& last, bool lastIsPrefix = false) {
        const auto lines = TraceLines();
        ASSERT_EQ(lines.size(), before.size() + 1) << ::testing::PrintToString(lines);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), before);
        if (lastIsPrefix) {
            EXPECT_EQ(lines.back().rfind(last, 0), 0u) << lines.back();
        } else {
            EXPECT_EQ(lines.back(), last);
        }
    }
};

// --- ND_Read -------------------------------------------------------------------

class TlsFaultReadTest : public TlsFaultTest {};

TEST_P(TlsFaultReadTest, FailsAtOnceWithThePhasesLineAndKeepsWhatArrived) {
    Bytes buffer(0x1000);
    DWORD count = kAsk;
    ExpectPromptFailure([&] { return ND_Read(h_, buffer.data(), &count, nullptr, 0); });

    std::vector<std::string> before = RecordLines(kRead, "send()", "READSCLPACKET SEND", Request());
    if (where() == Where::kMidHeader) {
        EXPECT_EQ(count, kAsk);
        EXPECT_EQ(h_->dwEndInfo, 0u);
        Append(before, RecordLines(kRead, "recv()", "SCANPACKETHEADER RECEIVE", kHalfHeader));
        if (Closes(fault())) {
            ExpectTrace(before, TraceLine(kRead, "recv()", "SCANPACKETHEADER RECEIVE ERROR return code=0, socket error="),
                        true);
        } else {
            ExpectTrace(before, TraceLine(kRead, "recv()", "SCANPACKETHEADER RECEIVE ERROR error code=10053"));
        }
    } else {
        // The record before the fault arrived whole: its bytes are kept and counted.
        EXPECT_EQ(count, kPartBody.size());
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), kPartBody);
        Append(before, RecordLines(kRead, "recv()", "SCANPACKETHEADER RECEIVE", kHeader));
        before.push_back(TraceLine(kRead, "recv()", "WINAPI Read Some Data Not NOTYET packet"));
        Append(before, RecordLines(kRead, "recv()", "SCANPACKETBODY RECEIVE", kPartBody));
        ExpectTrace(before, TraceLine(kRead, "recv()",
                                      Closes(fault()) ? "SCANPACKETBODY RECEIVE ERROR return code=0"
                                                      : "SCANPACKETBODY RECEIVE ERROR error code=10053"));
    }
    ExpectCloseNotifySeenOnlyWhenSent();
    ExpectDeviceContent();
}

INSTANTIATE_TEST_SUITE_P(Faults, TlsFaultReadTest, kCases, CaseName);

// --- The split read ------------------------------------------------------------

class TlsFaultSplitTest : public TlsFaultTest {};

TEST_P(TlsFaultSplitTest, FailsTheCallThatMeetsTheFaultAtOnceWithItsLine) {
    DWORD size = kSentinel;
    if (where() == Where::kMidHeader) {
        ExpectPromptFailure([&] { return ND_Read_ReceiveHeader(h_, kAsk, &size, 0); });
        EXPECT_EQ(size, kSentinel);
        EXPECT_EQ(h_->dwEndInfo, 0u);
        std::vector<std::string> before = RecordLines(kSendHeader, "send()", "READSCLPACKET SEND", Request());
        Append(before, RecordLines(kHeaderCall, "recv()", "SCANPACKETHEADER RECEIVE", kHalfHeader));
        ExpectTrace(before, TraceLine(kHeaderCall, "recv()",
                                      Closes(fault()) ? "SCANPACKETHEADER RECEIVE ERROR return code=0"
                                                      : "SCANPACKETHEADER RECEIVE ERROR error code=10053"));
    } else {
        ASSERT_EQ(ND_Read_ReceiveHeader(h_, kAsk, &size, 0), S_OK);
        ASSERT_EQ(size, 100u);
        ClearTrace();
        Bytes buffer(0x1000);
        DWORD total = 5, dataLeft = size, bufferLeft = kSentinel;
        ExpectPromptFailure([&] {
            return ND_Read_ReceiveDataBlock(h_, buffer.data() + total, 200, &bufferLeft, &total, &dataLeft);
        });
        // The total counts what arrived before the fault; the other two
        // outputs are left alone.
        EXPECT_EQ(total, 5 + kPartBody.size());
        EXPECT_EQ(Bytes(buffer.begin() + 5, buffer.begin() + total), kPartBody);
        EXPECT_EQ(dataLeft, 100u);
        EXPECT_EQ(bufferLeft, kSentinel);
        ExpectTrace(RecordLines(kDataCall, "recv()", "SCANPACKETBODY RECEIVE", kPartBody),
                    TraceLine(kDataCall, "recv()",
                              Closes(fault()) ? "SCANPACKETBODY RECEIVE ERROR return code=0"
                                              : "SCANPACKETBODY RECEIVE ERROR error code=10053"));
    }
    ExpectCloseNotifySeenOnlyWhenSent();
    ExpectDeviceContent();
}

INSTANTIATE_TEST_SUITE_P(Faults, TlsFaultSplitTest, kCases, CaseName);

// --- The same steps on a plain connection --------------------------------------

// Without TLS there is nothing to bypass or to leave out: SendRaw is Send and
// CloseWithoutNotify is Close.
class TlsFaultPlainTest : public SessionTest {};

TEST_F(TlsFaultPlainTest, RawBytesAreTheBlockAndTheQuietCloseIsAClose) {
    Connect(ScriptDevice(Script().Expect(Request()).SendRaw(Concat(kHeader, Pattern(100))).CloseWithoutNotify()));
    Bytes buffer(0x1000);
    DWORD count = kAsk;
    EXPECT_EQ(ND_Read(h_, buffer.data(), &count, nullptr, 0), S_OK);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), Pattern(100));
    ClearTrace();
    count = kAsk;
    EXPECT_EQ(ND_Read(h_, buffer.data(), &count, nullptr, 1), E_FAIL);
    const auto lines = TraceLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(TraceLine(kRead, "recv()", "SCANPACKETHEADER RECEIVE ERROR return code=0, socket error="), 0),
              0u)
        << lines.back();
    ExpectDeviceContent();
}

}  // namespace
}  // namespace revoro::test

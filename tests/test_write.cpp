// ND_Write against a simulated device: the bytes on the wire, the trace of
// each send, sends the kernel takes only in part, a device that stops
// reading or goes away, and the path a record's nUseSSL selects.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/session_fixture.h"

namespace revoro::test {
namespace {

using devsim::Script;
using devsim::Transport;

constexpr const char* kWrite = "ND_Write()";

std::vector<std::string> WriteTrace(const Bytes& header, const Bytes& body) {
    std::vector<std::string> lines = RecordLines(kWrite, "send()", "SCANPACKETHEADER SEND", header);
    for (auto& line : RecordLines(kWrite, "send()", "SCANPACKETBODY SEND", body)) lines.push_back(line);
    return lines;
}

class WriteTest : public SessionTest {};

// --- What goes out and what the trace says -----------------------------------

struct WireCase {
    Transport transport;
    int version;
    std::size_t bodySize;
    std::size_t dumpDigits;  // the hex dump stops after 127 bytes
};

void PrintTo(const WireCase& c, std::ostream* os) {
    *os << (c.transport == Transport::kTls ? "Tls" : "Plain") << " version " << c.version << ", " << c.bodySize
        << " body bytes";
}

class WriteWireTest : public SessionTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(WriteWireTest, FramesTheBodyAndTracesBothSends) {
    const WireCase& c = GetParam();
    const Bytes body = Pattern(c.bodySize, 0x40);
    const Bytes packet = devsim::PacketBytes(static_cast<std::uint32_t>(c.version),
                                             static_cast<std::uint32_t>(12 + c.bodySize), 1, body);
    Connect(ScriptDevice(Script().Expect(packet), c.transport));
    h_->nVersion = c.version;
    int overlapped = 0;  // accepted and never looked at

    ASSERT_EQ(ND_Write(h_, body.data(), static_cast<DWORD>(body.size()),
                       reinterpret_cast<REVORO_OVERLAPPED>(&overlapped)),
              S_OK);

    const Bytes header(packet.begin(), packet.begin() + 12);
    const auto lines = TraceLines();
    EXPECT_EQ(lines, WriteTrace(header, body));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].size() - lines[3].find("MESSAGE: ") - 9, c.dumpDigits);
    EXPECT_EQ(DeviceReceived(), packet);
    ExpectDeviceContent();
}

INSTANTIATE_TEST_SUITE_P(Bodies, WriteWireTest,
                         ::testing::Values(WireCase{Transport::kPlain, 2, 5, 10},
                                           WireCase{Transport::kPlain, 3, 5, 10},
                                           WireCase{Transport::kPlain, 2, 127, 254},
                                           WireCase{Transport::kPlain, 2, 128, 254},
                                           WireCase{Transport::kPlain, 2, 200, 254},
                                           WireCase{Transport::kPlain, 2, 1000, 254},
                                           WireCase{Transport::kTls, 2, 1000, 254}),
                         [](const ::testing::TestParamInfo<WireCase>& info) {
                             const WireCase& c = info.param;
                             return TransportName(c.transport) + "Version" +
                                    std::to_string(c.version) + "Body" + std::to_string(c.bodySize);
                         });

TEST_F(WriteTest, WireBytesOfAFiveByteBody) {
    // The framing spelled out once by hand, not through the helper that
    // the device and the library share.
    const Bytes expected = {2, 0, 0, 0, 0x11, 0, 0, 0, 1, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'};
    Connect(ScriptDevice(Script().Expect(expected)));
    ASSERT_EQ(ND_Write(h_, "abcde", 5, nullptr), S_OK);
    EXPECT_EQ(DeviceReceived(), expected);
    ExpectDeviceContent();
}

TEST_F(WriteTest, EmptyBodySendsTheHeaderAlone) {
    Connect(ScriptDevice(Script()));
    ASSERT_EQ(ND_Write(h_, nullptr, 0, nullptr), S_OK);

    const Bytes header = devsim::PacketBytes(2, 12, 1);
    EXPECT_EQ(TraceLines(), RecordLines(kWrite, "send()", "SCANPACKETHEADER SEND", header));
    EXPECT_EQ(DeviceReceived(), header);
}

TEST_F(WriteTest, SendTakenInPartIsCompletedCallByCall) {
    const Bytes body = Pattern(12, 0x70);
    const Bytes packet = devsim::PacketBytes(2, 24, 1, body);
    Connect(ScriptDevice(Script().Expect(packet)));
    {
        ScopedSendSpy spy(5);
        ASSERT_EQ(ND_Write(h_, body.data(), 12, nullptr), S_OK);
        EXPECT_EQ(spy.calls(), 6);
    }

    // Every call has its own record, dumping the bytes that call moved:
    // 5, 5 and 2 bytes of the header, then the same of the body.
    std::vector<std::string> expected;
    for (std::size_t at : {0, 5, 10, 12, 17, 22}) {
        const std::size_t end = at < 12 ? std::min<std::size_t>(at + 5, 12) : std::min<std::size_t>(at + 5, 24);
        const Bytes piece(packet.begin() + static_cast<long>(at), packet.begin() + static_cast<long>(end));
        for (auto& line : RecordLines(kWrite, "send()", at < 12 ? "SCANPACKETHEADER SEND" : "SCANPACKETBODY SEND", piece))
            expected.push_back(line);
    }
    EXPECT_EQ(TraceLines(), expected);
    EXPECT_EQ(DeviceReceived(), packet);
    ExpectDeviceContent();
}

// --- A device that does not take the bytes -----------------------------------

TEST_F(WriteTest, DeviceThatStopsReadingFailsTheWriteAtTheDeadline) {
    // The hold outlasts the write; then the device drains, so the close
    // queued behind the unread bytes reaches it.
    Connect(ScriptDevice(Script().Hold(1500)));
    h_->dwTimeout = 300;
    const Bytes body(32u << 20, 0x5A);  // far beyond what loopback buffers hold
    ScopedSendSpy spy;

    EXPECT_EQ(ND_Write(h_, body.data(), static_cast<DWORD>(body.size()), nullptr), E_FAIL);

    // A short send or a would-block waits for the socket to take bytes
    // instead of retrying at once, so the stall costs a handful of calls,
    // not a busy loop.
    EXPECT_LE(spy.wouldBlocks(), 10);
    // The header went out whole; the body only in part, which the last line
    // says.
    const auto lines = TraceLines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], TraceLine(kWrite, "send()", "SCANPACKETHEADER SEND SIZE=0xc byte(s)"));
    std::uint64_t sent = 0;
    for (std::size_t i = 2; i + 1 < lines.size(); i += 2) {
        unsigned long long n = 0;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "(RevOro.dll) ND_Write() send() SCANPACKETBODY SEND SIZE=0x%llx", &n), 1)
            << lines[i];
        sent += n;
        ASSERT_LT(i + 1, lines.size());
        EXPECT_NE(lines[i + 1].find("SCANPACKETBODY SEND MESSAGE: "), std::string::npos);
    }
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, body.size());
    EXPECT_EQ(lines.back(), TimeoutLine(kWrite, "send()", "SCANPACKETBODY SEND", static_cast<std::uint32_t>(sent),
                                        static_cast<std::uint32_t>(body.size())));
}

class WriteAfterCloseTest : public SessionTest, public ::testing::WithParamInterface<Transport> {};

TEST_P(WriteAfterCloseTest, FailsWithoutKillingTheProcess) {
    Connect(ScriptDevice(Script().Close(), GetParam()));
    ASSERT_TRUE(device_->WaitDone(5000));
    const Bytes body = Pattern(1000);

    // The first writes may still land in the kernel's buffer; once the
    // device's reset is back, a write fails, and no SIGPIPE ends the process.
    HRESULT result = S_OK;
    for (int i = 0; i < 200 && result == S_OK; ++i) {
        result = ND_Write(h_, body.data(), static_cast<DWORD>(body.size()), nullptr);
        if (result == S_OK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(result, E_FAIL);
    EXPECT_EQ(LinesWith(TraceLines(), "SEND ERROR error code=10054").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, WriteAfterCloseTest, ::testing::Values(Transport::kPlain, Transport::kTls),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                             return TransportName(info.param);
                         });

// A null the caller passes fails the call with a line, before anything goes
// out; over TLS a null body would otherwise reach OpenSSL.
class WriteNullTest : public SessionTest, public ::testing::WithParamInterface<Transport> {};

TEST_P(WriteNullTest, NullHandleOrBodyFailsAndSendsNothing) {
    Connect(ScriptDevice(Script(), GetParam()));
    EXPECT_EQ(ND_Write(nullptr, "abc", 3, nullptr), E_FAIL);
    EXPECT_EQ(ND_Write(h_, nullptr, 10, nullptr), E_FAIL);
    EXPECT_EQ(TraceLines(), (std::vector<std::string>{"(RevOro.dll) ND_Write()  ERROR pStruct is null",
                                                      "(RevOro.dll) ND_Write()  ERROR lpBuffer is null"}));
    EXPECT_TRUE(DeviceReceived().empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, WriteNullTest, ::testing::Values(Transport::kPlain, Transport::kTls),
                         [](const auto& info) { return TransportName(info.param); });

// A count whose length would wrap in the header (0xFFFFFFF4 announces 0,
// 0xFFFFFFFF announces 11) is refused before a byte goes out.
TEST_P(WriteNullTest, CountBeyondWhatAHeaderCanAnnounceSendsNothing) {
    Connect(ScriptDevice(Script(), GetParam()));
    const char body[4] = {};
    for (DWORD count : {DWORD{0xFFFFFFF4}, DWORD{0xFFFFFFFF}}) {
        SCOPED_TRACE(count);
        ClearTrace();
        EXPECT_EQ(ND_Write(h_, body, count, nullptr), E_FAIL);
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(count));
        EXPECT_EQ(TraceLines(), std::vector<std::string>{TraceLine(
                                    kWrite, "", "ERROR BODY TOO LONG nNumberOfBytes=0x" + std::string(hex) +
                                                    " limit=0xfffffff3")});
    }
    EXPECT_TRUE(DeviceReceived().empty());
}

TEST_F(WriteTest, HandleNeverOpenedFails) {
    for (int useSsl : {0, 1}) {
        SCOPED_TRACE(useSsl);
        REVOROSTRUCT* fresh = ND_Init();
        ASSERT_NE(fresh, nullptr);
        fresh->nUseSSL = useSsl;
        EXPECT_EQ(ND_Write(fresh, "abc", 3, nullptr), E_FAIL);
        ND_Uninit(fresh);
    }
}

}  // namespace
}  // namespace revoro::test

// The path a record's nUseSSL selects and the request that m_fNotYet skips,
// the same rules for every transfer export: ND_Write, ND_Read and the split
// pair, one table over them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/session_fixture.h"

namespace revoro::test {
namespace {

using devsim::PacketBytes;
using devsim::Script;

enum class Export { kWrite, kRead, kSplit };

std::string ExportName(Export e) {
    switch (e) {
        case Export::kWrite: return "Write";
        case Export::kRead: return "Read";
        case Export::kSplit: return "SplitPair";
    }
    return "?";
}
void PrintTo(Export e, std::ostream* os) { *os << ExportName(e); }

const std::string kNoTls = "ERROR no TLS connection on this handle";

class TransportTest : public SessionTest, public ::testing::WithParamInterface<Export> {
protected:
    // The export's whole exchange with a device that sends `answer`: a
    // 3-byte packet out, or a block of {1, 2} read in. The result of the
    // last call made.
    HRESULT Exchange() {
        switch (GetParam()) {
            case Export::kWrite: return ND_Write(h_, kBody, sizeof kBody, nullptr);
            case Export::kRead: {
                count_ = kAsk;
                return ND_Read(h_, buffer_.data(), &count_, nullptr, 0);
            }
            case Export::kSplit: {
                DWORD size = kSentinel;
                const HRESULT header = ND_Read_ReceiveHeader(h_, kAsk, &size, 0);
                if (header != S_OK) return header;
                DWORD left = size, room = 0;
                count_ = 0;
                return ND_Read_ReceiveDataBlock(h_, buffer_.data(), 64, &room, &count_, &left);
            }
        }
        return E_FAIL;
    }
    Script Answer() const {
        if (GetParam() == Export::kWrite) return Script().Expect(PacketBytes(2, 15, 1, {7, 8, 9}));
        return Script().Expect(Request()).Send(Concat(PacketBytes(2, 14, 5), {1, 2}));
    }

    static constexpr std::uint8_t kBody[3] = {7, 8, 9};
    Bytes buffer_ = Bytes(0x100000);
    DWORD count_ = 0;
};

// Only exactly 1 is TLS: any other value takes the plain socket, and never
// reaches OpenSSL without a connection object.
TEST_P(TransportTest, UseSslOutsideZeroAndOneTakesThePlainSocket) {
    for (int useSsl : {-1, 2}) {
        SCOPED_TRACE(useSsl);
        Connect(ScriptDevice(Answer()));
        h_->nUseSSL = useSsl;
        EXPECT_EQ(Exchange(), S_OK);
        if (GetParam() != Export::kWrite) {
            EXPECT_EQ(count_, 2u);
            EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + 2), (Bytes{1, 2}));
        }
        Disconnect();
        ExpectDeviceContent();
    }
}

// nUseSSL 1 on a handle opened plain: there is no TLS connection object.
// Every call fails with a line before it moves a byte, with and without
// the request.
TEST_P(TransportTest, TlsPathWithoutTlsConnectionFails) {
    Connect(ScriptDevice(Script()));
    h_->nUseSSL = 1;
    std::vector<std::string> expected;
    switch (GetParam()) {
        case Export::kWrite:
            EXPECT_EQ(ND_Write(h_, "abc", 3, nullptr), E_FAIL);
            expected = {TraceLine("ND_Write()", "send()", kNoTls)};
            break;
        case Export::kRead:
            for (int notYet : {0, 1}) {
                count_ = kAsk;
                EXPECT_EQ(ND_Read(h_, buffer_.data(), &count_, nullptr, notYet), E_FAIL);
                EXPECT_EQ(count_, kAsk);
            }
            expected = {TraceLine("ND_Read()", "send()", kNoTls), TraceLine("ND_Read()", "recv()", kNoTls)};
            break;
        case Export::kSplit: {
            DWORD size = kSentinel;
            EXPECT_EQ(ND_Read_ReceiveHeader(h_, kAsk, &size, 0), E_FAIL);
            EXPECT_EQ(ND_Read_ReceiveHeader(h_, kAsk, &size, 1), E_FAIL);
            EXPECT_EQ(size, kSentinel);
            DWORD left = 10, room = kSentinel;
            count_ = 0;
            EXPECT_EQ(ND_Read_ReceiveDataBlock(h_, buffer_.data(), 64, &room, &count_, &left), E_FAIL);
            EXPECT_EQ(left, 10u);
            EXPECT_EQ(room, kSentinel);
            expected = {TraceLine("ND_Read_SendHeader()", "send()", kNoTls),
                        TraceLine("ND_Read_ReceiveHeader()", "recv()", kNoTls),
                        TraceLine("ND_Read_ReceiveDataBlock()", "recv()", kNoTls)};
            break;
        }
    }
    EXPECT_EQ(TraceLines(), expected);
    EXPECT_TRUE(DeviceReceived().empty());
}

INSTANTIATE_TEST_SUITE_P(Exports, TransportTest, ::testing::Values(Export::kWrite, Export::kRead, Export::kSplit),
                         [](const auto& info) { return ExportName(info.param); });

// m_fNotYet 1 takes an answer without asking; every other value asks. The
// trace is the request's record (when asked), the header's, the type line.
class NotYetFlagTest : public SessionTest, public ::testing::WithParamInterface<std::tuple<Reader, int>> {};

TEST_P(NotYetFlagTest, SendsTheRequestUnlessTheFlagIsOne) {
    const auto [reader, flag] = GetParam();
    const bool asks = flag != 1;
    const Bytes header = PacketBytes(2, 12, 5);
    Connect(ScriptDevice(Script().Send(header)));

    const bool whole = reader == Reader::kWhole;
    DWORD count = kAsk;
    Bytes buffer(64);
    EXPECT_EQ(whole ? ND_Read(h_, buffer.data(), &count, nullptr, flag) : ND_Read_ReceiveHeader(h_, kAsk, &count, flag),
              S_OK);
    const std::string call = whole ? "ND_Read()" : "ND_Read_ReceiveHeader()";
    std::vector<std::string> expected;
    if (asks) expected = RecordLines(whole ? "ND_Read()" : "ND_Read_SendHeader()", "send()", "READSCLPACKET SEND", Request());
    for (const auto& line : RecordLines(call, "recv()", "SCANPACKETHEADER RECEIVE", header)) expected.push_back(line);
    expected.push_back(TraceLine(call, "recv()", "WINAPI Read Some Data Not NOTYET packet"));
    EXPECT_EQ(TraceLines(), expected);
    EXPECT_EQ(DeviceReceived(), asks ? Request() : Bytes{});
}

INSTANTIATE_TEST_SUITE_P(Flags, NotYetFlagTest,
                         ::testing::Combine(::testing::Values(Reader::kWhole, Reader::kSplit),
                                            ::testing::Values(1, 0, 2, -1)),
                         [](const auto& info) {
                             const int flag = std::get<1>(info.param);
                             return ReaderName(std::get<0>(info.param)) +
                                    (flag < 0 ? std::string("Minus1") : std::to_string(flag));
                         });

}  // namespace
}  // namespace revoro::test

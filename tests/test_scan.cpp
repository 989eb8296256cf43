// Whole scans: a multi-megabyte test page from a device in protocol mode,
// with NOTYETs before every block and the packets cut into small pieces,
// read through ND_Read and through the split pair, plain and over TLS,
// and compared byte for byte, ending at the end block and its end word.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/session_fixture.h"

namespace revoro::test {
namespace {

using devsim::Transport;

struct ScanCase {
    Transport transport;
    Reader reader;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << (c.transport == Transport::kTls ? "Tls" : "Plain") << (c.reader == Reader::kWhole ? ", ND_Read" : ", split pair");
}

constexpr DWORD kRequest = 0x40000;
constexpr std::uint32_t kEndWord = 0xC0DE0001;
constexpr int kMaxCalls = 100000;  // bounds every loop below

class ScanTest : public SessionTest, public ::testing::WithParamInterface<ScanCase> {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        SetTracing(false);  // megabytes of dumps would only slow the scan down
        page_ = devsim::MakeTestPage(2048, 1536);
        devsim::ImageOptions image;
        image.data = page_;
        image.endWord = kEndWord;
        image.notYetBeforeBlock = 2;
        image.pieceSize = 1500;
        // ND_Read asks again after a NOTYET; the split reader waits for the
        // answer the device sends unasked, taking it with m_fNotYet 1.
        image.blockFollowsNotYet = GetParam().reader == Reader::kSplit;
        image.notYetDelayMs = 2;
        devsim::Options o;
        o.transport = GetParam().transport;
        o.image = image;
        o.stepTimeoutMs = 5000;
        Connect(o);
    }

    // One block through ND_Read; S_FALSE for a NOTYET.
    HRESULT ReadWhole(Bytes& out, int& calls) {
        HRESULT result = S_FALSE;
        while (result == S_FALSE && ++calls < kMaxCalls) {
            DWORD count = kRequest;
            result = ND_Read(h_, buffer_.data(), &count, nullptr, 0);
            if (result == S_OK) out.assign(buffer_.begin(), buffer_.begin() + count);
        }
        return result;
    }

    // One block through the split pair, its body taken in data calls of at
    // most 7000 bytes that continue in the same memory.
    HRESULT ReadSplit(Bytes& out, int& calls) {
        DWORD size = 0;
        HRESULT result = ND_Read_ReceiveHeader(h_, kRequest, &size, 0);
        while (result == S_FALSE && ++calls < kMaxCalls) result = ND_Read_ReceiveHeader(h_, kRequest, &size, 1);
        if (result != S_OK) return result;
        out.assign(size, 0);
        DWORD left = size, total = 0;
        while (left > 0 && ++calls < kMaxCalls) {
            DWORD bufferLeft = 0;
            const DWORD capacity = std::min<DWORD>(7000, size - total);
            result = ND_Read_ReceiveDataBlock(h_, out.data() + total, capacity, &bufferLeft, &total, &left);
            if (result != S_OK) return result;
        }
        return left == 0 && total == size ? S_OK : E_FAIL;
    }

    Bytes page_;
    Bytes buffer_ = Bytes(0x100000);
};

TEST_P(ScanTest, WholePageArrivesByteForByte) {
    Bytes image, block;
    int calls = 0;
    for (int blocks = 0; blocks < 1000; ++blocks) {
        const HRESULT result = GetParam().reader == Reader::kWhole ? ReadWhole(block, calls) : ReadSplit(block, calls);
        ASSERT_EQ(result, S_OK) << "block " << blocks << " after " << image.size() << " bytes";
        if (h_->bEndOfImage == 1) break;
        ASSERT_LE(block.size(), kRequest);
        image.insert(image.end(), block.begin(), block.end());
    }
    ASSERT_EQ(h_->bEndOfImage, 1);
    EXPECT_EQ(h_->dwEndInfo, kEndWord);
    EXPECT_EQ(block, (Bytes{0x01, 0x00, 0xDE, 0xC0}));
    ASSERT_EQ(image.size(), page_.size());
    EXPECT_TRUE(image == page_) << "first difference at byte "
                                << std::mismatch(image.begin(), image.end(), page_.begin()).first - image.begin();
    EXPECT_GT(device_->notYetsSent(), 0);
    EXPECT_EQ(device_->imagesCompleted(), 1);
    ExpectDeviceContent();
}

INSTANTIATE_TEST_SUITE_P(Scans, ScanTest,
                         ::testing::Values(ScanCase{Transport::kPlain, Reader::kWhole},
                                           ScanCase{Transport::kPlain, Reader::kSplit},
                                           ScanCase{Transport::kTls, Reader::kWhole},
                                           ScanCase{Transport::kTls, Reader::kSplit}),
                         [](const auto& info) {
                             return TransportName(info.param.transport) +
                                    (info.param.reader == Reader::kWhole ? "ThroughRead" : "ThroughSplitPair");
                         });

}  // namespace
}  // namespace revoro::test

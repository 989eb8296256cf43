// The scan packet wire format: the bytes ND_Write and ND_Read put on a real
// loopback connection, what a reader makes of each received header, and
// the end word of an end-of-image body however it arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "RevOro.h"
#include "devsim/device.h"
#include "transfer/packet.h"

namespace revoro {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Serves as the device's step limit and as the longest wait for it to see the close. It stays
// above the 3000 ms read timeout set in Connected, so a stalled read gives up on the library's
// side first.
constexpr int kDeviceBoundMs = 5000;

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Header bytes written out by hand, so that the check does not share the
// encoder it checks.
Bytes Header(std::uint32_t version, std::uint32_t length, std::uint32_t type) {
    Bytes out;
    for (std::uint32_t word : {version, length, type}) {
        // Least significant byte first: 0x8000 becomes 00 80 00 00.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
    return out;
}

// A handle connected to a device that plays `script`.
class Connected {
public:
    // A step that fails leaves opened_ false, and record() may then be null, so a test asserts
    // opened() before it touches the record.
    explicit Connected(const devsim::Script& script) : device_(Options(script)) {
        record_ = ND_Init();
        if (record_ == nullptr) return;
        record_->dwTimeout = 3000;  // a failure shows in seconds, not in 15
        DWORD error = 0;
        opened_ = ND_Open(record_, device_.endpoint().c_str(), &error) == S_OK;
    }
    // Runs before device_ is destroyed, so the library's end closes while the device is still
    // there. After CloseAndCollect the record is closed a second time here; ND_Uninit comes last
    // because ND_Close still takes the record.
    ~Connected() {
        if (record_ != nullptr) {
            ND_Close(record_);
            ND_Uninit(record_);
        }
    }
    Connected(const Connected&) = delete;
    Connected& operator=(const Connected&) = delete;

    bool opened() const { return opened_; }
    REVOROSTRUCT* record() const { return record_; }
    devsim::Device& device() { return device_; }

    // Closes the connection and hands back all the device received.
    Bytes CloseAndCollect() {
        // The close has to come first, since WaitClosed waits for the connection to end. Reading
        // received() before that could miss bytes still on their way.
        ND_Close(record_);
        EXPECT_TRUE(device_.WaitClosed(kDeviceBoundMs));
        EXPECT_EQ(device_.failures(), std::vector<std::string>{});
        return device_.received();
    }

private:
    static devsim::Options Options(const devsim::Script& script) {
        devsim::Options o;
        o.script = script;
        o.stepTimeoutMs = kDeviceBoundMs;
        return o;
    }

    devsim::Device device_;
    REVOROSTRUCT* record_ = nullptr;
    bool opened_ = false;
};

// --- What the library sends ------------------------------------------------

TEST(PacketWire, WriteFramesTheBody) {
    struct Case {
        const char* label;
        int version;
        Bytes body;
        // The full packet: version, length and type words, then the body. The length counts the 12
        // header bytes, so a 5-byte body gives 0x11 and no body gives 0x0c.
        Bytes wire;
    };
    const Case cases[] = {
        {"5-byte body", 2, {0xa0, 0xa1, 0xa2, 0xa3, 0xa4},
         {0x02, 0, 0, 0, 0x11, 0, 0, 0, 0x01, 0, 0, 0, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4}},
        {"no body", 2, {}, {0x02, 0, 0, 0, 0x0c, 0, 0, 0, 0x01, 0, 0, 0}},
        {"the caller's version, least significant byte first", 0x01020304, {0xff},
         {0x04, 0x03, 0x02, 0x01, 0x0d, 0, 0, 0, 0x01, 0, 0, 0, 0xff}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Connected link(devsim::Script().Drain());
        ASSERT_TRUE(link.opened());
        link.record()->nVersion = c.version;
        // For the empty body data() may be null; with size 0 the write still has to send the 12
        // header bytes.
        EXPECT_EQ(ND_Write(link.record(), c.body.data(), static_cast<DWORD>(c.body.size()), nullptr), S_OK);
        EXPECT_EQ(link.CloseAndCollect(), c.wire);
    }
}

TEST(PacketWire, ReadRequestAsksForTheCallersSize) {
    struct Case {
        const char* label;
        int version;
        DWORD size;
        Bytes wire;
    };
    const Case cases[] = {
        {"0x8000 bytes", 2, 0x8000, {0x02, 0, 0, 0, 0x10, 0, 0, 0, 0x02, 0, 0, 0, 0x00, 0x80, 0, 0}},
        {"every byte of the size", 7, 0x12345678, {0x07, 0, 0, 0, 0x10, 0, 0, 0, 0x02, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // NOTYET carries no version check, so one answer suits every version.
        Connected link(devsim::Script().Expect(c.wire).Send(Header(2, 12, NOTYET)).Drain());
        ASSERT_TRUE(link.opened());
        link.record()->nVersion = c.version;
        std::uint8_t buffer[16];
        // The size asked for is far beyond the 16-byte buffer. That works here because NOTYET has
        // no body to store.
        DWORD count = c.size;
        EXPECT_EQ(ND_Read(link.record(), buffer, &count, nullptr, 0), S_FALSE);
        EXPECT_EQ(link.CloseAndCollect(), c.wire);
    }
}

TEST(PacketWire, ReadWithoutRequestSendsNothing) {
    // The device sends without waiting for a request. Had the read sent one, its 16 bytes would
    // show up in what the device received and the comparison with an empty list would fail.
    Connected link(devsim::Script().Send(Header(2, 12, NOTYET)).Drain());
    ASSERT_TRUE(link.opened());
    std::uint8_t buffer[16];
    DWORD count = sizeof buffer;
    EXPECT_EQ(ND_Read(link.record(), buffer, &count, nullptr, 1), S_FALSE);
    EXPECT_EQ(link.CloseAndCollect(), Bytes{});
}

// --- What the library makes of a received header ---------------------------

struct HeaderCase {
    const char* label;
    std::uint32_t version, length, type;
    Bytes body;  // what the device sends behind the header
    // The version the record expects, against `version` in the header. -1 and 0xFFFFFFFF are the
    // same 32 bits and so match.
    int nVersion;
    HeaderVerdict verdict;
    HRESULT result;
    DWORD count;  // checked on success only
    int endOfImage;
    // Stays 0 unless an end body was taken: a foreign version on an end header sets the flag but
    // leaves the body unread.
    DWORD endInfo;
};

// Steps by 7, which shares no factor with 256, so values repeat only after 256 bytes and a body
// shifted by a few places does not compare equal. From 3 the bytes are 3, 10, 17.
Bytes Pattern(std::size_t n, std::uint8_t from) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i * 7);
    return out;
}

TEST(PacketHeader, ReaderJudgesEveryHeader) {
    using V = HeaderVerdict;
    // The rows fix an order of checks: NOTYET wins over everything, then the version counts, then
    // the length. The body size is length - 12 in 32 bits, so length 11 gives 0xFFFFFFFF and gets
    // the same verdict as 0x10000D, whose body size of 0x100001 is one above the limit of
    // 0x100000.
    const HeaderCase cases[] = {
        {"NOTYET", 2, 12, NOTYET, {}, 2, V::kNotYet, S_FALSE, 0, 0, 0},
        {"NOTYET of a foreign version", 7, 12, NOTYET, {}, 2, V::kNotYet, S_FALSE, 0, 0, 0},
        {"NOTYET ignores its length", 7, 0, NOTYET, {}, 2, V::kNotYet, S_FALSE, 0, 0, 0},
        {"largest body", 2, 0x10000C, 5, Pattern(0x100000, 1), 2, V::kData, S_OK, 0x100000, 0, 0},
        {"one byte too long", 2, 0x10000D, 5, {}, 2, V::kBodyTooLong, E_FAIL, 0, 0, 0},
        {"length 11 wraps", 2, 11, 5, {}, 2, V::kBodyTooLong, E_FAIL, 0, 0, 0},
        {"length 0 wraps", 2, 0, 5, {}, 2, V::kBodyTooLong, E_FAIL, 0, 0, 0},
        {"empty data block", 2, 12, 5, {}, 2, V::kData, S_OK, 0, 0, 0},
        {"any other type is data", 2, 15, 0x12345678, {9, 8, 7}, 2, V::kData, S_OK, 3, 0, 0},
        {"version mismatch", 3, 20, 5, Pattern(8, 3), 2, V::kVersionMismatch, E_FAIL, 0, 0, 0},
        {"version checked before length", 3, 11, 5, {}, 2, V::kVersionMismatch, E_FAIL, 0, 0, 0},
        {"all-ones version compares exactly", 0xFFFFFFFF, 13, 5, {1}, -1, V::kData, S_OK, 1, 0, 0},
        {"end of image", 2, 16, ENDOFIMAGEDATA, {0xb0, 0xb1, 0xb2, 0xb3}, 2, V::kEndOfImage, S_OK, 4, 1,
         0xb3b2b1b0},
        {"end of image, long body keeps the first word", 2, 20, ENDOFIMAGEDATA, {1, 2, 3, 4, 5, 6, 7, 8}, 2,
         V::kEndOfImage, S_OK, 8, 1, 0x04030201},
        {"end of image, short body", 2, 14, ENDOFIMAGEDATA, {0xc1, 0xc2}, 2, V::kEndOfImage, S_OK, 2, 1, 0xc2c1},
        {"end of image of a foreign version still ends the image", 3, 16, ENDOFIMAGEDATA, {1, 2, 3, 4}, 2,
         V::kVersionMismatch, E_FAIL, 0, 1, 0},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(JudgeHeader(SCANPACKETHEADER{c.version, c.length, c.type}, c.nVersion), c.verdict);

        Connected link(devsim::Script().Receive(16).Send(Concat(Header(c.version, c.length, c.type), c.body)).Drain());
        ASSERT_TRUE(link.opened());
        REVOROSTRUCT* r = link.record();
        r->nVersion = c.nVersion;
        // Left over from an earlier image: the read must set both afresh.
        r->bEndOfImage = 1;
        r->dwEndInfo = 0xDEADBEEF;
        // The 16 bytes of 0xEE past the body catch a write beyond its end; for an empty body the
        // first of them is buffer[0].
        Bytes buffer(c.body.size() + 16, 0xEE);
        DWORD count = static_cast<DWORD>(buffer.size());
        EXPECT_EQ(ND_Read(r, buffer.data(), &count, nullptr, 0), c.result);
        EXPECT_EQ(r->bEndOfImage, c.endOfImage);
        EXPECT_EQ(r->dwEndInfo, c.endInfo);
        if (c.result == S_OK) {
            EXPECT_EQ(count, c.count);
            EXPECT_TRUE(std::equal(c.body.begin(), c.body.end(), buffer.begin()));
            EXPECT_EQ(buffer[c.body.size()], 0xEE) << "wrote past the body";
        }
        link.CloseAndCollect();
    }
}

// A refused header leaves its body on the connection: the next read takes
// those bytes as its header.
TEST(PacketHeader, RefusedHeaderLeavesItsBodyUnread) {
    // The 8 body bytes and 4 more make up a NOTYET header.
    const Bytes body = {0x02, 0, 0, 0, 0x0c, 0, 0, 0};
    const Bytes rest = {0x02, 0, 0, 0x80};
    // Had the refused read thrown the 8 body bytes away, the next one would find just the 4 of
    // `rest` and time out instead of returning S_FALSE.
    Connected link(devsim::Script().Receive(16).Send(Concat(Header(3, 20, 5), body)).Pause(50).Send(rest).Drain());
    ASSERT_TRUE(link.opened());
    std::uint8_t buffer[64];
    DWORD count = sizeof buffer;
    EXPECT_EQ(ND_Read(link.record(), buffer, &count, nullptr, 0), E_FAIL);
    count = sizeof buffer;
    EXPECT_EQ(ND_Read(link.record(), buffer, &count, nullptr, 1), S_FALSE);
    link.CloseAndCollect();
}

// --- The end word -----------------------------------------------------------

TEST(PacketEndWord, SameWordHoweverTheBodyIsSplit) {
    const Bytes bodies[] = {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {0x11, 0x22, 0x33}, {0x11}};
    for (const Bytes& body : bodies) {
        std::uint32_t want = 0;
        // Bytes a short body lacks stay zero: 11 22 33 gives 0x00332211.
        for (std::size_t i = 0; i < body.size() && i < 4; ++i) want |= std::uint32_t{body[i]} << (8 * i);
        // Each bit of `cuts` says whether the body is cut after that byte.
        const unsigned splits = 1u << (body.size() - 1);
        for (unsigned cuts = 0; cuts < splits; ++cuts) {
            std::uint32_t word = 0;
            std::size_t start = 0;
            for (std::size_t i = 0; i < body.size(); ++i) {
                // With 6 bytes and cuts = 5, bits 0 and 2 are set, so the pieces are 1, 2 and 3
                // bytes long. The last byte ends a piece whatever the bits say.
                if (i + 1 == body.size() || (cuts >> i & 1u) != 0) {
                    MergeEndInfo(word, static_cast<std::uint32_t>(start), body.data() + start, i + 1 - start);
                    start = i + 1;
                }
            }
            EXPECT_EQ(word, want) << body.size() << " bytes, cuts " << cuts;
        }
    }
}

TEST(PacketEndWord, OnlyTheFirstFourBytesCount) {
    const std::uint8_t piece[] = {0xaa, 0xbb};
    struct Case {
        const char* label;
        std::uint32_t offset;
        std::uint32_t want;
    };
    // Offset 1 puts aa in bits 8 to 15 and bb in bits 16 to 23. The old bytes are replaced, not
    // or-ed, which would give 0x11bbbb11. Offset 3 keeps aa and drops bb. At 0xFFFFFFFF the
    // position of the second byte is 0 if the sum is taken in 32 bits, and bb would then land in
    // the lowest byte.
    const Case cases[] = {
        {"each byte lands in its place", 1, 0x11bbaa11},
        {"straddling the end of the word", 3, 0xaa111111},
        {"beyond the word", 4, 0x11111111},
        {"far beyond, where offset + n wraps a 32-bit count", 0xFFFFFFFFu, 0x11111111},
    };
    for (const Case& c : cases) {
        std::uint32_t word = 0x11111111;
        MergeEndInfo(word, c.offset, piece, sizeof piece);
        EXPECT_EQ(word, c.want) << c.label;
    }
}

TEST(PacketEndWord, ArrivesInPiecesOverTheWire) {
    struct Case {
        const char* label;
        Bytes body;
        // Bytes past the listed sizes go out as a last piece: 12, 1 and 2 of a 16-byte packet
        // leave 1.
        std::vector<std::size_t> pieces;  // the header's 12 bytes first
        DWORD endInfo;
    };
    const Case cases[] = {
        {"one byte at a time", {0x01, 0x02, 0x03, 0x04}, {12, 1, 1, 1, 1}, 0x04030201},
        {"cut in the middle", {0x01, 0x02, 0x03, 0x04}, {12, 1, 2}, 0x04030201},
        {"header and first byte together", {0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6}, {13, 4}, 0xf4f3f2f1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes packet = Concat(Header(2, 12 + static_cast<std::uint32_t>(c.body.size()), ENDOFIMAGEDATA), c.body);
        Connected link(devsim::Script().Receive(16).Send(packet, c.pieces, 30).Drain());
        ASSERT_TRUE(link.opened());
        std::uint8_t buffer[64];
        DWORD count = sizeof buffer;
        EXPECT_EQ(ND_Read(link.record(), buffer, &count, nullptr, 0), S_OK);
        EXPECT_EQ(count, c.body.size());
        EXPECT_EQ(link.record()->bEndOfImage, 1);
        EXPECT_EQ(link.record()->dwEndInfo, c.endInfo);
        link.CloseAndCollect();
    }
}

}  // namespace
}  // namespace revoro

// Hostile delivery: a device that sends every byte on its own with random
// pauses, that answers with storms of NOTYETs, that stalls past the
// timeout, closes in the middle of a packet (plain and TLS, cleanly and
// with a reset), or sends garbage, a foreign version or an oversize length.
// Through ND_Read and through the split pair, every call must deliver every
// byte exactly or fail with E_FAIL within its time, and never write past
// the caller's buffer (guard bytes behind it; for the split pair a capacity
// smaller than the memory behind the pointer).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/session_fixture.h"
#include "transfer/packet.h"

namespace revoro::test {
namespace {

using devsim::PacketBytes;
using devsim::Script;
using devsim::Transport;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kUntouched = 0xEE;
constexpr std::size_t kGuard = 64;
constexpr int kMaxCalls = 5000;  // bounds every read loop

// Caller memory with guard bytes behind it, all set to kUntouched.
class Guarded {
public:
    explicit Guarded(std::size_t size) : size_(size), bytes_(size + kGuard, kUntouched) {}
    std::uint8_t* data() { return bytes_.data(); }
    std::size_t size() const { return size_; }
    void Reset() { std::fill(bytes_.begin(), bytes_.end(), kUntouched); }
    // True when nothing from `from` to the end of the guard was written.
    bool UntouchedFrom(std::size_t from) const {
        return std::all_of(bytes_.begin() + static_cast<std::ptrdiff_t>(std::min(from, bytes_.size())), bytes_.end(),
                           [](std::uint8_t b) { return b == kUntouched; });
    }
    Bytes Prefix(std::size_t n) const { return Bytes(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n)); }

private:
    std::size_t size_;
    Bytes bytes_;
};

long long MillisecondsOf(const std::function<void()>& call) {
    const auto start = Clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class HostileTest : public SessionTest {
protected:
    // One ND_Read into whole_, which is reset first; count_ is what it leaves.
    HRESULT Read(DWORD ask) {
        whole_.Reset();
        count_ = ask;
        return ND_Read(h_, whole_.data(), &count_, nullptr, 0);
    }

    // A split header call; size_ starts as kSentinel.
    HRESULT Header(DWORD ask, int notYet = 0) {
        size_ = kSentinel;
        return ND_Read_ReceiveHeader(h_, ask, &size_, notYet);
    }

    // Data calls of `capacity` into `into` (reset first) until the body is
    // complete or a call fails; after every call nothing past what arrived
    // may be written, although the memory goes on behind the capacity.
    HRESULT Body(Guarded& into, DWORD capacity, DWORD timeoutMs) {
        into.Reset();
        left_ = size_;
        total_ = 0;
        HRESULT r = S_OK;
        for (int call = 0; left_ > 0 && r == S_OK; ++call) {
            if (call == kMaxCalls) {
                ADD_FAILURE() << "body never completed";
                return E_FAIL;
            }
            const DWORD room = std::min<DWORD>(capacity, static_cast<DWORD>(into.size()) - total_);
            const DWORD before = total_;
            DWORD bufferLeft = kSentinel;
            const long long ms = MillisecondsOf([&] {
                r = ND_Read_ReceiveDataBlock(h_, into.data() + total_, room, &bufferLeft, &total_, &left_);
            });
            EXPECT_LT(ms, timeoutMs + 2000) << "a data call outlasted its deadline";
            EXPECT_LE(total_ - before, room) << "a data call took more than its capacity";
            EXPECT_TRUE(into.UntouchedFrom(total_)) << "data call wrote past the " << total_ << " bytes it received";
            if (r == S_OK) {
                EXPECT_EQ(bufferLeft, room - (total_ - before));
            }
        }
        return r;
    }

    Guarded whole_ = Guarded(0x100000);
    DWORD count_ = 0;
    DWORD size_ = kSentinel;
    DWORD total_ = 0;
    DWORD left_ = 0;
};

// --- Every byte on its own, random pauses below the timeout ------------------

struct Answer {
    std::uint32_t type;
    Bytes body;
};

class TrickleTest : public HostileTest, public ::testing::WithParamInterface<std::tuple<Transport, Reader>> {};

// Pauses are mostly a millisecond or two, now and then a fifth of the
// timeout or more, so that a packet as a whole takes far longer than the
// timeout while no single wait comes near it.
TEST_P(TrickleTest, EveryByteAloneWithRandomPausesArrivesExactly) {
    const auto [transport, reader] = GetParam();
    constexpr DWORD kTimeout = 500;
    constexpr DWORD kAsk = 0x200;
    const std::vector<Answer> answers = {
        {NOTYET, {}},
        {5, Pattern(150, 0x10)},
        {5, Pattern(130, 0x90)},
        {ENDOFIMAGEDATA, {0x04, 0x03, 0x02, 0x01}},
    };
    std::mt19937 rng(20240611);
    Script script;
    for (const Answer& a : answers) {
        script.Expect(devsim::ReadRequestPacket(2, kAsk));
        const Bytes packet = PacketBytes(2, static_cast<std::uint32_t>(12 + a.body.size()), a.type, a.body);
        for (std::uint8_t byte : packet) {
            script.Send({byte});
            const int pause = rng() % 25 == 0 ? 100 + static_cast<int>(rng() % 100) : static_cast<int>(rng() % 3);
            if (pause > 0) script.Pause(pause);
        }
    }
    Connect(ScriptDevice(script, transport));
    h_->dwTimeout = kTimeout;

    Guarded split(0x400);
    for (const Answer& a : answers) {
        SCOPED_TRACE("answer of type " + std::to_string(a.type));
        if (reader == Reader::kWhole) {
            const HRESULT r = Read(kAsk);
            if (a.type == NOTYET) {
                EXPECT_EQ(r, S_FALSE);
                EXPECT_EQ(count_, kAsk);
                EXPECT_TRUE(whole_.UntouchedFrom(0));
                continue;
            }
            ASSERT_EQ(r, S_OK);
            EXPECT_EQ(whole_.Prefix(count_), a.body);
            EXPECT_TRUE(whole_.UntouchedFrom(count_));
        } else {
            const HRESULT r = Header(kAsk);
            if (a.type == NOTYET) {
                EXPECT_EQ(r, S_FALSE);
                EXPECT_EQ(size_, 0u);
                continue;
            }
            ASSERT_EQ(r, S_OK);
            ASSERT_EQ(size_, a.body.size());
            // A capacity well below the memory behind it.
            ASSERT_EQ(Body(split, 100, kTimeout), S_OK);
            EXPECT_EQ(left_, 0u);
            EXPECT_EQ(split.Prefix(total_), a.body);
        }
        EXPECT_EQ(h_->bEndOfImage, a.type == ENDOFIMAGEDATA ? 1 : 0);
    }
    EXPECT_EQ(h_->dwEndInfo, 0x01020304u);
    ExpectDeviceContent();
}

INSTANTIATE_TEST_SUITE_P(Deliveries, TrickleTest,
                         ::testing::Combine(::testing::Values(Transport::kPlain, Transport::kTls),
                                            ::testing::Values(Reader::kWhole, Reader::kSplit)),
                         [](const auto& info) {
                             return TransportName(std::get<0>(info.param)) + ReaderName(std::get<1>(info.param));
                         });

// --- NOTYET storms -------------------------------------------------------------

class NotYetStormTest : public HostileTest, public ::testing::WithParamInterface<std::tuple<Transport, Reader>> {};

// Thirty NOTYETs before every block, everything in 3-byte pieces. ND_Read
// asks again after each; the split reader only listens (m_fNotYet 1) while
// the device sends the next answer unasked.
TEST_P(NotYetStormTest, ImageArrivesWholeThroughTheStorm) {
    const auto [transport, reader] = GetParam();
    constexpr DWORD kAsk = 300;
    constexpr int kNotYets = 30;
    const Bytes page = devsim::MakeTestPage(48, 24);
    devsim::ImageOptions image;
    image.data = page;
    image.notYetBeforeBlock = kNotYets;
    image.blockFollowsNotYet = reader == Reader::kSplit;
    image.pieceSize = 3;
    devsim::Options o;
    o.transport = transport;
    o.image = image;
    o.stepTimeoutMs = 5000;
    Connect(o);
    h_->dwTimeout = 2000;

    Bytes got;
    Guarded split(kAsk);
    int notYets = 0, blocks = 0;
    bool listen = false;  // the split reader's next header call only listens
    for (int call = 0; call < kMaxCalls && h_->bEndOfImage == 0; ++call) {
        if (reader == Reader::kWhole) {
            const HRESULT r = Read(kAsk);
            if (r == S_FALSE) {
                ++notYets;
                ASSERT_EQ(count_, kAsk);
                continue;
            }
            ASSERT_EQ(r, S_OK);
            ASSERT_TRUE(whole_.UntouchedFrom(count_));
            if (h_->bEndOfImage == 0) got.insert(got.end(), whole_.data(), whole_.data() + count_);
        } else {
            const HRESULT r = Header(kAsk, listen ? 1 : 0);
            listen = r == S_FALSE;
            if (r == S_FALSE) {
                ++notYets;
                continue;
            }
            ASSERT_EQ(r, S_OK);
            ASSERT_EQ(Body(split, 64, 2000), S_OK);
            if (h_->bEndOfImage == 0) got.insert(got.end(), split.data(), split.data() + total_);
        }
        ++blocks;
    }
    ASSERT_EQ(h_->bEndOfImage, 1);
    EXPECT_EQ(h_->dwEndInfo, 1u);
    EXPECT_TRUE(got == page) << got.size() << " bytes of " << page.size();
    EXPECT_EQ(notYets, blocks * kNotYets);
    EXPECT_EQ(device_->notYetsSent(), notYets);
    ExpectDeviceContent();
}

INSTANTIATE_TEST_SUITE_P(Storms, NotYetStormTest,
                         ::testing::Combine(::testing::Values(Transport::kPlain, Transport::kTls),
                                            ::testing::Values(Reader::kWhole, Reader::kSplit)),
                         [](const auto& info) {
                             return TransportName(std::get<0>(info.param)) + ReaderName(std::get<1>(info.param));
                         });

// --- Faults in the second block ------------------------------------------------

enum class Fault {
    kStall,
    kCloseMidHeader,
    kResetMidHeader,
    kCloseMidBody,
    kResetMidBody,
    kWrongVersion,
    kOversize,
    kGarbage,
};

std::string FaultName(Fault f) {
    switch (f) {
        case Fault::kStall: return "StallPastTheTimeout";
        case Fault::kCloseMidHeader: return "CloseMidHeader";
        case Fault::kResetMidHeader: return "ResetMidHeader";
        case Fault::kCloseMidBody: return "CloseMidBody";
        case Fault::kResetMidBody: return "ResetMidBody";
        case Fault::kWrongVersion: return "WrongVersion";
        case Fault::kOversize: return "OversizeLength";
        case Fault::kGarbage: return "Garbage";
    }
    return "?";
}

// What a fault in the second block must lead to, per reader.
enum class Arrives {
    kNone,   // no body byte arrives, and the count is untouched
    kHalf,   // the first half arrives, counted and in place (less after a reset)
    kWhole,  // split pair only: the whole over-long body arrives, and the image goes on
};
struct FaultRow {
    Fault fault;
    Arrives readBody;    // ND_Read, which fails
    HRESULT headerCall;  // ND_Read_ReceiveHeader
    Arrives splitBody;   // the data calls behind a header call that returned S_OK
    bool byDeadline;     // ended by its own deadline, not by the close that follows
    bool saysWhy;        // a RECEIVE ERROR line of the failing call
    bool resets;         // the device resets, so a body may stop short of its half
};
// clang-format off
const FaultRow kFaultRows[] = {
    // fault                 readBody        header  splitBody        deadline saysWhy resets
    {Fault::kStall,          Arrives::kNone, E_FAIL, Arrives::kNone,  true,    false,  false},
    {Fault::kCloseMidHeader, Arrives::kNone, E_FAIL, Arrives::kNone,  false,   true,   false},
    {Fault::kResetMidHeader, Arrives::kNone, E_FAIL, Arrives::kNone,  false,   true,   true},
    {Fault::kCloseMidBody,   Arrives::kHalf, S_OK,   Arrives::kHalf,  false,   true,   false},
    {Fault::kResetMidBody,   Arrives::kHalf, S_OK,   Arrives::kHalf,  false,   true,   true},
    {Fault::kWrongVersion,   Arrives::kNone, E_FAIL, Arrives::kNone,  false,   false,  false},
    {Fault::kOversize,       Arrives::kNone, S_OK,   Arrives::kWhole, false,   false,  false},
    {Fault::kGarbage,        Arrives::kNone, E_FAIL, Arrives::kNone,  false,   false,  false},
};
// clang-format on
void PrintTo(const FaultRow& row, std::ostream* os) { *os << FaultName(row.fault); }

class FaultTest : public HostileTest, public ::testing::WithParamInterface<std::tuple<FaultRow, Transport, Reader>> {
protected:
    static constexpr DWORD kTimeout = 700;
    static constexpr DWORD kAsk = 600;

    void SetUp() override {
        HostileTest::SetUp();
        const Fault fault = std::get<0>(GetParam()).fault;
        page_ = devsim::MakeTestPage(64, 32);
        devsim::ImageOptions image;
        image.data = page_;
        constexpr int kAt = 1;  // the first block arrives whole, the second is the fault
        switch (fault) {
            case Fault::kStall:
                image.stallAt = kAt;
                image.stallMs = static_cast<int>(kTimeout) + 300;
                break;
            case Fault::kCloseMidHeader:
            case Fault::kResetMidHeader: image.closeMidHeaderAt = kAt; break;
            case Fault::kCloseMidBody:
            case Fault::kResetMidBody: image.closeMidBodyAt = kAt; break;
            case Fault::kWrongVersion: image.wrongVersionAt = kAt; break;
            case Fault::kOversize: image.oversizeAt = kAt; break;
            case Fault::kGarbage: image.garbageAt = kAt; break;
        }
        image.abruptClose = std::get<0>(GetParam()).resets;
        devsim::Options o;
        o.transport = std::get<1>(GetParam());
        o.image = image;
        o.stepTimeoutMs = 5000;
        Connect(o);
        h_->dwTimeout = kTimeout;
    }

    // The block before the fault, which must arrive exactly.
    void FirstBlock(Guarded& split) {
        if (std::get<2>(GetParam()) == Reader::kWhole) {
            ASSERT_EQ(Read(kAsk), S_OK);
            ASSERT_EQ(whole_.Prefix(count_), Bytes(page_.begin(), page_.begin() + kAsk));
        } else {
            ASSERT_EQ(Header(kAsk), S_OK);
            ASSERT_EQ(size_, kAsk);
            ASSERT_EQ(Body(split, 97, kTimeout), S_OK);
            ASSERT_EQ(split.Prefix(total_), Bytes(page_.begin(), page_.begin() + kAsk));
        }
    }

    // Whatever follows a fault on the same handle ends in time and stays
    // inside the buffer; its result is not fixed.
    void FollowUp(Guarded& split) {
        if (std::get<2>(GetParam()) == Reader::kWhole) {
            const long long ms = MillisecondsOf([&] { Read(kAsk); });
            EXPECT_LT(ms, 3 * kTimeout + 2000);
            EXPECT_TRUE(whole_.UntouchedFrom(count_ <= whole_.size() ? count_ : 0));
        } else {
            HRESULT r = S_OK;
            const long long ms = MillisecondsOf([&] { r = Header(kAsk); });
            EXPECT_LT(ms, 2 * kTimeout + 2000);
            if (r != S_OK) return;
            // One data call, whatever the header announced.
            split.Reset();
            DWORD bufferLeft = 0, total = 0, left = size_;
            const long long dataMs = MillisecondsOf(
                [&] { ND_Read_ReceiveDataBlock(h_, split.data(), 97, &bufferLeft, &total, &left); });
            EXPECT_LT(dataMs, kTimeout + 2000);
            EXPECT_LE(total, 97u);
            EXPECT_TRUE(split.UntouchedFrom(total));
        }
    }

    std::vector<std::string> ErrorLines(const char* function) {
        return LinesWith(LinesWith(TraceLines(), function), "RECEIVE ERROR");
    }

    // The call that meets the fault ends in time: by its own deadline for a
    // stall (and then no error line, which only the close after it could
    // bring), at once otherwise.
    void ExpectInTime(long long ms, const char* function) {
        const FaultRow& row = std::get<0>(GetParam());
        EXPECT_LT(ms, 2 * kTimeout + 2000);
        if (row.byDeadline) {
            EXPECT_GE(ms, kTimeout) << "gave up before its deadline";
            EXPECT_TRUE(ErrorLines(function).empty()) << "waited past its deadline for the close";
        }
    }

    // What arrived of the faulty block is counted and in place, and nothing
    // is written behind it.
    void ExpectBody(Arrives body, DWORD count, DWORD asked, Guarded& into) {
        const Bytes second(page_.begin() + kAsk, page_.begin() + 2 * kAsk);
        if (body == Arrives::kNone) {
            EXPECT_EQ(count, asked) << "the count changed without a body";
            EXPECT_TRUE(into.UntouchedFrom(0)) << "the buffer was written without a body";
            return;
        }
        EXPECT_LE(count, kAsk / 2);
        if (!std::get<0>(GetParam()).resets) {
            EXPECT_EQ(count, kAsk / 2);
        }
        EXPECT_EQ(into.Prefix(count), Bytes(second.begin(), second.begin() + count));
        EXPECT_TRUE(into.UntouchedFrom(count));
    }

    // No bound applies to the split pair: the whole over-long body arrives,
    // in calls that each stay within their capacity (into the start of the
    // same memory, 0x1000 bytes more of it behind the capacity), and the
    // image goes on.
    void ExpectOverlongBodyAndTheRest(Guarded& split) {
        ASSERT_EQ(size_, kMaxBodyLength + 1);
        Guarded big(0x9000);
        Bytes filler;
        DWORD total = 0, left = size_;
        for (int call = 0; call < kMaxCalls && left > 0; ++call) {
            big.Reset();
            const DWORD before = total;
            DWORD bufferLeft = kSentinel;
            HRESULT r = S_OK;
            const long long dataMs = MillisecondsOf([&] {
                r = ND_Read_ReceiveDataBlock(h_, big.data(), 0x8000, &bufferLeft, &total, &left);
            });
            ASSERT_EQ(r, S_OK);
            EXPECT_LT(dataMs, kTimeout + 2000);
            const DWORD got = total - before;
            ASSERT_EQ(bufferLeft, 0x8000 - got);
            ASSERT_TRUE(big.UntouchedFrom(got));
            filler.insert(filler.end(), big.data(), big.data() + got);
        }
        EXPECT_EQ(left, 0u);
        EXPECT_TRUE(filler == Bytes(kMaxBodyLength + 1, 0xA5)) << filler.size() << " filler bytes";
        Bytes rest;
        for (int block = 0; block < 16 && h_->bEndOfImage == 0; ++block) {
            ASSERT_EQ(Header(kAsk), S_OK);
            ASSERT_EQ(Body(split, 97, kTimeout), S_OK);
            if (h_->bEndOfImage == 0) rest.insert(rest.end(), split.data(), split.data() + total_);
        }
        EXPECT_EQ(rest, Bytes(page_.begin() + kAsk, page_.end()));
    }

    Bytes page_;
};

TEST_P(FaultTest, DeliversExactlyOrFailsInTime) {
    const auto [row, transport, reader] = GetParam();
    Guarded split(kAsk + 100);
    FirstBlock(split);
    if (HasFatalFailure()) return;

    if (reader == Reader::kWhole) {
        HRESULT r = S_OK;
        ExpectInTime(MillisecondsOf([&] { r = Read(kAsk); }), "ND_Read()");
        EXPECT_EQ(r, E_FAIL);
        ExpectBody(row.readBody, count_, kAsk, whole_);
        if (row.saysWhy) {
            EXPECT_FALSE(ErrorLines("ND_Read()").empty()) << "no line says why";
        }
        FollowUp(split);
        return;
    }

    HRESULT r = S_OK;
    ExpectInTime(MillisecondsOf([&] { r = Header(kAsk); }), "ND_Read_ReceiveHeader()");
    ASSERT_EQ(r, row.headerCall);
    switch (row.splitBody) {
        case Arrives::kNone:
            EXPECT_EQ(size_, kSentinel) << "announced a size without a valid header";
            if (row.saysWhy) {
                EXPECT_FALSE(ErrorLines("ND_Read_ReceiveHeader()").empty()) << "no line says why";
            }
            break;
        case Arrives::kHalf:
            ASSERT_EQ(size_, kAsk);
            EXPECT_EQ(Body(split, 97, kTimeout), E_FAIL);
            ExpectBody(row.splitBody, total_, 0, split);
            EXPECT_FALSE(ErrorLines("ND_Read_ReceiveDataBlock()").empty()) << "no line says why";
            break;
        case Arrives::kWhole:
            ExpectOverlongBodyAndTheRest(split);
            return;
    }
    FollowUp(split);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Combine(::testing::ValuesIn(kFaultRows),
                       ::testing::Values(Transport::kPlain, Transport::kTls),
                       ::testing::Values(Reader::kWhole, Reader::kSplit)),
    [](const auto& info) {
        return FaultName(std::get<0>(info.param).fault) + TransportName(std::get<1>(info.param)) +
               ReaderName(std::get<2>(info.param));
    });

// --- One deadline for a piece that further calls complete --------------------

// A header trickled a byte every 300 ms needs 3.3 s; completing it must not
// buy it a new timeout for every byte. In two halves 300 ms apart it still
// arrives whole within one.
struct ShortHeaderCase {
    const char* name;
    std::vector<size_t> pieces;
    DWORD timeout;
    HRESULT result;
};
void PrintTo(const ShortHeaderCase& c, std::ostream* os) { *os << c.name; }

class ShortHeaderTest : public HostileTest,
                        public ::testing::WithParamInterface<std::tuple<ShortHeaderCase, Transport, Reader>> {};

TEST_P(ShortHeaderTest, IsCompletedWithinOneDeadline) {
    const auto& [c, transport, reader] = GetParam();
    Connect(ScriptDevice(Script().Expect(devsim::ReadRequestPacket(2, 0x100)).Send(PacketBytes(2, 12, 5), c.pieces, 300),
                         transport));
    h_->dwTimeout = c.timeout;
    ASSERT_EQ(reader == Reader::kWhole ? Read(0x100) : Header(0x100), c.result);
    if (c.result == E_FAIL) {
        // The last line says which phase ran out of time, after how long,
        // and how far it got.
        const std::string function = reader == Reader::kWhole ? "ND_Read()" : "ND_Read_ReceiveHeader()";
        const std::regex cause("\\(RevOro\\.dll\\) " + std::regex_replace(function, std::regex("[()]"), "\\$&") +
                               " recv\\(\\) ERROR TIMEOUT SCANPACKETHEADER RECEIVE after N ms, ([0-9]+) of 12 byte\\(s\\)");
        std::smatch m;
        const std::string last = TraceLines().back();
        ASSERT_TRUE(std::regex_match(last, m, cause)) << last;
        EXPECT_LT(std::stoi(m[1].str()), 12);
        EXPECT_GT(ElapsedOf(TraceFile()), static_cast<long>(c.timeout));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ShortHeaderTest,
    ::testing::Combine(::testing::Values(ShortHeaderCase{"Trickled", std::vector<size_t>(12, 1), 1000, E_FAIL},
                                         ShortHeaderCase{"Halves", {6, 6}, 3000, S_OK}),
                       ::testing::Values(Transport::kPlain, Transport::kTls),
                       ::testing::Values(Reader::kWhole, Reader::kSplit)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + TransportName(std::get<1>(info.param)) +
               ReaderName(std::get<2>(info.param));
    });

// The same for the packets the library sends: a kernel that takes one byte a
// call while 100 ms pass between two readings of the clock ends the 12-byte
// header and the 16-byte request after the timeout of 500 ms.
struct ShortSendCase {
    const char* name;
    std::function<HRESULT(REVOROSTRUCT*)> call;
};
void PrintTo(const ShortSendCase& c, std::ostream* os) { *os << c.name; }

class ShortSendTest : public HostileTest, public ::testing::WithParamInterface<ShortSendCase> {};

TEST_P(ShortSendTest, EndsWithinOneDeadline) {
    Connect(ScriptDevice(Script()));
    h_->dwTimeout = 500;
    ScopedSendSpy oneByte(1);
    ScopedSteppingTicks ticks(1000, 100);
    EXPECT_EQ(GetParam().call(h_), E_FAIL);
    EXPECT_LT(oneByte.calls(), 12) << "the piece kept getting new deadlines";
}

INSTANTIATE_TEST_SUITE_P(
    Sends, ShortSendTest,
    ::testing::Values(ShortSendCase{"WriteHeader",
                                    [](REVOROSTRUCT* h) {
                                        static const std::uint8_t kCommand[4] = {1, 2, 3, 4};
                                        return ND_Write(h, kCommand, sizeof kCommand, nullptr);
                                    }},
                      ShortSendCase{"ReadRequest",
                                    [](REVOROSTRUCT* h) {
                                        static Bytes buffer(0x100);
                                        DWORD count = 0x100;
                                        return ND_Read(h, buffer.data(), &count, nullptr, 0);
                                    }},
                      ShortSendCase{"SplitRequest",
                                    [](REVOROSTRUCT* h) {
                                        DWORD size = 0;
                                        return ND_Read_ReceiveHeader(h, 0x100, &size, 0);
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace revoro::test

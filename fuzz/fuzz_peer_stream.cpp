// libFuzzer target for the bytes a device sends: the input is the device's
// byte stream, delivered through a real socketpair, plain or inside TLS, to
// ND_Read and to the split pair, which a bounded sequence of calls drives.
//
// Input: four bytes of choices, then the stream.
//   [0] bits 0-1 delivery: whole, one byte at a time (the first 256),
//       pieces, pieces with stalls; bit 2 the tick counter starts just
//       before it wraps; bit 3 tracing on; bits 4-6 the transport: 5 = TLS
//       (opened by ND_Open over the socketpair), 6 = plain with nUseSSL 2,
//       7 = nUseSSL 1 without a TLS object, else plain
//   [1] seed of the pieces and stalls; under TLS its top two bits choose
//       how the stream ends: close_notify, TCP close, a cut record, a
//       record that fails authentication
//   [2] seed of the calls   [3] nVersion: 2 below 0xF0, else its low bits
//
// The device's side and its clock are fuzz_peer.h's: every piece boundary
// is a real would-block, and no run waits on the wall clock.
//
// What each call must keep: a defined result; bytes handed out are exactly
// the stream's bytes, in place, none lost or invented; counts and end
// fields that agree with the header it took; a failure only where the
// stream ended (or, with stalls, the deadline passed) or a header was
// refused; never more written to a buffer than the API allows (the buffers
// are exactly that size, for ASan). How much a call took is measured on
// the wire for plain runs; under TLS, where the wire holds records, it is
// what the stream at that point says the call's result took.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_env.h"
#include "fuzz_peer.h"

namespace {

using revoro::fuzz::Choices;
using revoro::fuzz::Delivery;
using revoro::fuzz::DeviceTlsContext;
using revoro::fuzz::Ending;
using revoro::fuzz::Env;
using revoro::fuzz::FeedingSelect;
using revoro::fuzz::FuzzTickCount;
using revoro::fuzz::g_peer;
using revoro::fuzz::kPieces;
using revoro::fuzz::kPiecesAndStalls;
using revoro::fuzz::Peer;
namespace p = revoro::platform;

constexpr DWORD kTimeout = 20;
constexpr int kMaxCalls = 32;
constexpr int kMaxDataCalls = 8;
constexpr DWORD kMaxSplitBuffer = 0x10000;
constexpr DWORD kSentinel = 0xA5A5A5A5u;

// The wire format, written out here rather than taken from the library, so
// a fault in the library's own reading of it shows.
constexpr std::size_t kHeaderSize = 12;
constexpr std::uint32_t kMaxBodyLength = 0x100000;
constexpr std::uint32_t NOTYET = 0x80000002u;
constexpr std::uint32_t ENDOFIMAGEDATA = 0x80000004u;

struct Header {
    std::uint32_t version, length, type;
};

std::uint32_t Word(const std::uint8_t* at) {
    return at[0] | static_cast<std::uint32_t>(at[1]) << 8 | static_cast<std::uint32_t>(at[2]) << 16 |
           static_cast<std::uint32_t>(at[3]) << 24;
}
Header DecodeHeader(const std::uint8_t* at) { return Header{Word(at), Word(at + 4), Word(at + 8)}; }
std::uint32_t BodyLength(const Header& h) { return h.length - 12u; }

// What ND_Read accepts once the header is no NOTYET.
bool HeaderAccepted(const Header& h, int nVersion) {
    return h.version == static_cast<std::uint32_t>(nVersion) && BodyLength(h) <= kMaxBodyLength;
}

// The end word as the stream's first body bytes make it: byte i of the
// body at byte i of the word, the bytes not received 0.
DWORD EndWord(const std::uint8_t* body, std::size_t received) {
    DWORD word = 0;
    for (std::size_t i = 0; i < received && i < 4; ++i) word |= static_cast<DWORD>(body[i]) << (8 * i);
    return word;
}

unsigned char* g_readBuffer = nullptr;  // exactly the 0x100000 bytes ND_Read may fill

// ND_Open's socket is the library's end of the socketpair, and its connect
// is under way at once; the rest of the open, the handshake included, is
// the library's own.
p::SOCKET SocketpairSocket(int /*af*/, int /*type*/, int /*protocol*/) {
    return static_cast<p::SOCKET>(g_peer->librarySocket());
}
int ConnectUnderWay(p::SOCKET /*s*/, const REVOROSOCKADDR* /*addr*/, int /*addrLen*/) {
    p::table().WSASetLastError(p::WSAEWOULDBLOCK);
    return p::SOCKET_ERROR;
}

class Driver {
public:
    Driver(REVOROSTRUCT* rec, Peer& peer, std::uint32_t seed, bool strict)
        : rec_(rec), peer_(peer), choices_(seed), strict_(strict) {}

    void Run() {
        int idle = 0;
        for (int call = 0; call < kMaxCalls && idle < 2; ++call) {
            if (peer_.ended() && cursor_ == peer_.size()) ++idle;
            if (choices_.Below(2) == 0) {
                Read();
            } else {
                SplitBlock();
            }
        }
    }

private:
    int NotYetFlag() {
        static const int kFlags[] = {1, 0, 2, -1};
        return kFlags[choices_.Below(4)];
    }

    std::size_t Remaining() const { return peer_.size() - cursor_; }

    // Bytes the call took: measured, or under TLS the given prediction.
    std::size_t Took(std::size_t predicted) {
        const std::size_t took = peer_.tls() ? std::min(predicted, Remaining()) : peer_.Consumed() - cursor_;
        cursor_ += took;
        return took;
    }

    // A failure where the stream still held all the call needed.
    void CheckJustified(bool failed, std::size_t needed, const char* what) {
        if (strict_ && failed) FUZZ_CHECK(Remaining() + took_ < needed, what);
    }

    void Read() {
        const DWORD asked = choices_.Below(2) == 0 ? choices_.Below(0x200) : choices_.Next();
        DWORD count = asked;
        const int endBefore = rec_->bEndOfImage;
        const std::size_t before = cursor_;
        const HRESULT r = ND_Read(rec_, g_readBuffer, &count, nullptr, NotYetFlag());
        FUZZ_CHECK(r == S_OK || r == S_FALSE || r == E_FAIL, "ND_Read result");
        const bool whole = Remaining() >= kHeaderSize;
        const Header ahead = whole ? DecodeHeader(peer_.At(before)) : Header{};
        const bool refused = ahead.type == NOTYET || !HeaderAccepted(ahead, rec_->nVersion);
        took_ = Took(r == S_FALSE || (r == E_FAIL && refused) ? kHeaderSize
                                                               : r == S_OK || r == E_FAIL ? kHeaderSize + count : 0);
        FUZZ_CHECK(took_ <= kHeaderSize || r != S_FALSE, "ND_Read took more than the NOTYET header");
        if (took_ < kHeaderSize) {
            FUZZ_CHECK(r == E_FAIL && count == asked, "ND_Read without a whole header");
            FUZZ_CHECK(rec_->bEndOfImage == endBefore, "bEndOfImage moved without a header");
            CheckJustified(true, kHeaderSize, "ND_Read failed with the header on the wire");
            return;
        }
        const Header h = DecodeHeader(peer_.At(before));
        FUZZ_CHECK(rec_->bEndOfImage == (h.type == ENDOFIMAGEDATA ? 1 : 0), "bEndOfImage follows the type");
        if (h.type == NOTYET) {
            FUZZ_CHECK(r == S_FALSE && took_ == kHeaderSize && count == asked && rec_->dwEndInfo == 0, "NOTYET");
            return;
        }
        if (!HeaderAccepted(h, rec_->nVersion)) {
            FUZZ_CHECK(r == E_FAIL && took_ == kHeaderSize && count == asked && rec_->dwEndInfo == 0,
                       "a refused header leaves its body on the wire");
            return;
        }
        // Whatever the outcome, every body byte taken is in the buffer, in place.
        FUZZ_CHECK(count == took_ - kHeaderSize, "count is the body bytes taken");
        FUZZ_CHECK(std::equal(g_readBuffer, g_readBuffer + count, peer_.At(before + kHeaderSize)), "body bytes");
        FUZZ_CHECK((r == S_OK) == (count == BodyLength(h)), "S_OK exactly for a whole body");
        FUZZ_CHECK(r != S_FALSE, "S_FALSE only for NOTYET");
        CheckJustified(r == E_FAIL, kHeaderSize + BodyLength(h), "ND_Read failed with the body on the wire");
        if (h.type == ENDOFIMAGEDATA) {
            FUZZ_CHECK(rec_->dwEndInfo == EndWord(peer_.At(before + kHeaderSize), count), "dwEndInfo");
        } else {
            FUZZ_CHECK(rec_->dwEndInfo == 0, "dwEndInfo of a data block");
        }
    }

    void SplitBlock() {
        const DWORD asked = choices_.Next();
        DWORD announced = kSentinel;
        const int endBefore = rec_->bEndOfImage;
        const std::size_t before = cursor_;
        const HRESULT r = ND_Read_ReceiveHeader(rec_, asked, &announced, NotYetFlag());
        FUZZ_CHECK(r == S_OK || r == S_FALSE || r == E_FAIL, "ND_Read_ReceiveHeader result");
        took_ = Took(kHeaderSize);
        FUZZ_CHECK(took_ <= kHeaderSize, "the header call took more than a header");
        if (took_ < kHeaderSize || r == E_FAIL) {
            FUZZ_CHECK(r == E_FAIL && announced == kSentinel && rec_->bEndOfImage == endBefore,
                       "a failed header call hands out nothing");
            const bool mismatch = took_ == kHeaderSize &&
                                  DecodeHeader(peer_.At(before)).version != static_cast<std::uint32_t>(rec_->nVersion);
            FUZZ_CHECK(took_ < kHeaderSize || mismatch, "a whole header of the right version is no failure");
            if (!mismatch) CheckJustified(true, kHeaderSize, "the header call failed with the header on the wire");
            return;
        }
        const Header h = DecodeHeader(peer_.At(before));
        FUZZ_CHECK(h.version == static_cast<std::uint32_t>(rec_->nVersion), "version checked first");
        FUZZ_CHECK(announced == BodyLength(h), "announced length");
        FUZZ_CHECK((r == S_FALSE) == (h.type == NOTYET), "S_FALSE exactly for NOTYET");
        FUZZ_CHECK(rec_->bEndOfImage == (h.type == ENDOFIMAGEDATA ? 1 : 0) && rec_->dwEndInfo == 0, "end fields");
        if (r == S_OK) DataCalls(announced, cursor_);
    }

    // Takes one announced body with data calls into one buffer, continuing
    // in the same memory as a driver does.
    void DataCalls(DWORD announced, std::size_t bodyStart) {
        if (choices_.Below(16) == 0) {
            DWORD left = kSentinel, total = kSentinel, dataLeft = announced;
            const HRESULT r = ND_Read_ReceiveDataBlock(rec_, nullptr, 64, &left, &total, &dataLeft);
            FUZZ_CHECK(r == E_FAIL && left == kSentinel && total == kSentinel && dataLeft == announced,
                       "a null buffer fails and writes nothing");
            return;
        }
        DWORD capacity = std::min<DWORD>(announced, kMaxSplitBuffer);
        switch (choices_.Below(4)) {
            case 0: capacity = choices_.Below(65); break;
            case 1: capacity = std::min<DWORD>(announced + choices_.Below(65), kMaxSplitBuffer); break;
            default: break;
        }
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[capacity]);
        unsigned char* at = buffer.get();
        DWORD room = capacity;
        DWORD dataLeft = announced;
        DWORD total = 0;
        // The first call is made even with no room or nothing to come.
        for (int call = 0; call < kMaxDataCalls && (call == 0 || (dataLeft > 0 && room > 0)); ++call) {
            DWORD left = kSentinel;
            const DWORD dataLeftBefore = dataLeft;
            const DWORD totalBefore = total;
            const std::size_t before = cursor_;
            const HRESULT r = ND_Read_ReceiveDataBlock(rec_, at, room, &left, &total, &dataLeft);
            FUZZ_CHECK(r == S_OK || r == E_FAIL, "ND_Read_ReceiveDataBlock result");
            took_ = Took(total - totalBefore);
            FUZZ_CHECK(took_ <= std::min(room, dataLeftBefore), "took beyond the buffer or the body");
            FUZZ_CHECK(total - totalBefore == took_, "the running total counts the bytes taken");
            FUZZ_CHECK(std::equal(at, at + took_, peer_.At(before)), "body bytes");
            if (rec_->bEndOfImage != 0) {
                FUZZ_CHECK(rec_->dwEndInfo == EndWord(peer_.At(bodyStart), total), "dwEndInfo");
            }
            const std::size_t wanted = std::min(room, dataLeftBefore);
            // No room while body bytes are due: refused, so that a driver's
            // loop cannot spin without progress.
            const bool noRoom = room == 0 && dataLeftBefore > 0;
            if (r == E_FAIL) {
                FUZZ_CHECK(left == kSentinel && dataLeft == dataLeftBefore, "a failed data call keeps its outputs");
                if (noRoom) {
                    FUZZ_CHECK(took_ == 0, "a data call without room took bytes");
                } else {
                    CheckJustified(true, wanted, "a data call failed with the body on the wire");
                }
                return;
            }
            FUZZ_CHECK(!noRoom, "a data call without room succeeded while bytes are due");
            FUZZ_CHECK(left == room - took_ && dataLeft == dataLeftBefore - took_, "outputs of a data call");
            if (strict_) FUZZ_CHECK(took_ == wanted, "a data call stopped short with the body on the wire");
            at += took_;
            room = left;
        }
    }

    REVOROSTRUCT* rec_;
    Peer& peer_;
    Choices choices_;
    // No stalls and a working transport: a failure needs the stream's end.
    bool strict_;
    std::size_t cursor_ = 0;  // stream bytes the calls so far took
    std::size_t took_ = 0;    // by the call in hand
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    Env::Get();
    g_readBuffer = static_cast<unsigned char*>(std::malloc(kMaxBodyLength));
    // The socket library counts as started for the whole run.
    p::table().WSAStartup(0x0202, nullptr);
    p::table().select = FeedingSelect;
    p::table().SetSocketTimeout = revoro::fuzz::NoSocketTimeout;
    p::table().GetTickCount = FuzzTickCount;
    p::table().socket = SocketpairSocket;
    p::table().connect = ConnectUnderWay;
    DeviceTlsContext();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint8_t mode = data[0];
    const int transport = (mode >> 4) & 7;
    const bool tls = transport == 5;
    Delivery delivery = static_cast<Delivery>(mode & 3);
    if (tls && delivery == kPiecesAndStalls) delivery = kPieces;  // a stall would also stall the handshake
    Env& env = Env::Get();
    env.UseTracing((mode & 8) != 0);
    env.ClearTrace();

    Peer peer(data + 4, size - 4, delivery, data[1], (mode & 4) ? 0xFFFFFFF0u : 1000u, kTimeout);
    g_peer = &peer;
    peer.Connect(tls ? DeviceTlsContext() : nullptr, static_cast<Ending>(data[1] >> 6));
    REVOROSTRUCT* rec = ND_Init();
    FUZZ_CHECK(rec != nullptr, "ND_Init");
    rec->dwTimeout = kTimeout;
    if (tls) {
        rec->nUseSSL = 1;
        DWORD status = 0xDEADBEEF;
        FUZZ_CHECK(ND_Open(rec, "127.0.0.1:9", &status) == S_OK && status == 0, "TLS open over the socketpair");
    } else {
        rec->sock = static_cast<REVORO_SOCKET>(peer.librarySocket());
        rec->nUseSSL = transport == 7 ? 1 : transport == 6 ? 2 : 0;
    }
    rec->nVersion = data[3] < 0xF0 ? 2 : data[3] & 0x0F;

    Driver(rec, peer, data[2], delivery != kPiecesAndStalls && transport != 7).Run();

    FUZZ_CHECK(ND_Close(rec) == S_OK && rec->sock == 0 && rec->pSSL == nullptr, "ND_Close");
    FUZZ_CHECK(fcntl(peer.librarySocket(), F_GETFD) == -1, "ND_Close closes the socket");
    ND_Uninit(rec);
    g_peer = nullptr;
    return 0;
}

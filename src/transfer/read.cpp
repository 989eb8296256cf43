// ND_Read: a read request, the device's header and its whole body in one
// call; NOTYET returns S_FALSE at once and leaves the retrying to the driver.
#include "connection/handle_state.h"
#include "log/logwriter.h"
#include "log/trace_texts.h"
#include "transfer/packet.h"
#include "transfer/phase.h"

namespace revoro {
namespace {

// Runs one read exchange as up to three RunPhase calls: request out, header in, body in. The
// exported function wraps the call in ExportCall, the file-level Read checks the arguments, and
// the inner Read runs the phases, each failure leaving through FailWith. The caller's count is the
// requested size on entry; once a header is accepted it restarts at zero and BodySink grows it,
// using it as the offset of the next piece.
constexpr const char* kRead = "ND_Read()";

constexpr PhaseSettings kReadRequest = RequestPhase(kRead);
constexpr PhaseSettings kReadHeader = ReceiveHeaderPhase(kRead, ClosedLine::kWithSocketError);
constexpr PhaseSettings kReadBody = ReceiveBodyPhase(kRead, DeadlineRule::kBetweenPieces);

// Counts body bytes as they arrive (so a failure leaves the count of what
// is in the buffer) and keeps the first four of an end block.
class BodySink final : public PieceSink {
public:
    BodySink(REVOROSTRUCT* record, DWORD* count) : record_(record), count_(count) {}
    void Piece(const unsigned char* data, std::uint32_t n) override {
        // Must run before the count grows, since the count is this piece's offset: pieces of 3 and
        // 5 bytes merge at offsets 0 and 3, and the second gives only its first byte.
        if (EndBlockHeld(record_)) MergeEndInfo(record_->dwEndInfo, *count_, data, n);
        *count_ += n;
    }

private:
    REVOROSTRUCT* record_;
    DWORD* count_;
};

}  // namespace
}  // namespace revoro

namespace revoro {
namespace {

// The header ND_Read cannot take, in the order it checks, or kNone.
CauseKind RefusalOf(const SCANPACKETHEADER& header, std::int32_t nVersion) {
    switch (JudgeHeader(header, nVersion)) {
        case HeaderVerdict::kVersionMismatch: return CauseKind::kVersion;
        // A length below 12 gets this verdict because BodyLength wraps: 5 becomes 0xFFFFFFF9,
        // above the limit.
        case HeaderVerdict::kBodyTooLong: return header.length < kHeaderSize ? CauseKind::kTooShort : CauseKind::kTooLong;
        default: return CauseKind::kNone;
    }
}

HRESULT Read(REVOROSTRUCT* pStruct, void* lpBuffer, DWORD* lpdwNumberOfBytes, int m_fNotYet) {
    const Transport transport = Transport::Of(pStruct);
    ReadRequestBytes request = EncodeReadRequest(MakeReadRequest(pStruct->nVersion, *lpdwNumberOfBytes));
    // With 1 no new request goes out; the call only waits for a header.
    if (m_fNotYet != 1) {
        const PhaseResult sent = RunPhase(pStruct, transport, kReadRequest, request.bytes, kReadRequestSize);
        if (!sent.ok()) return FailWith(pStruct, sent.cause);
    }

    // MergeEndInfo replaces only the bytes that arrive, so an end body under four bytes leaves the
    // rest zero.
    pStruct->dwEndInfo = 0;
    unsigned char raw[kHeaderSize] = {};
    const PhaseResult got = RunPhase(pStruct, transport, kReadHeader, raw, kHeaderSize);
    if (!got.ok()) return FailWith(pStruct, got.cause);
    const SCANPACKETHEADER header = DecodeHeader(raw);

    // Returns with the caller's count untouched, so it still holds the requested size for the next
    // call.
    if (header.type == NOTYET) {
        pStruct->bEndOfImage = 0;
        REVORO_TRACE(kRead, "recv()", "%s", texts::kNotYet);
        return S_FALSE;
    }
    const bool end = header.type == ENDOFIMAGEDATA;
    // Set before the body phase because BodySink reads it for every piece.
    pStruct->bEndOfImage = end ? 1 : 0;
    REVORO_TRACE(kRead, "recv()", "%s", end ? texts::kEndOfImage : texts::kData);
    const CauseKind refusal = RefusalOf(header, pStruct->nVersion);
    if (refusal != CauseKind::kNone)
        return FailWith(pStruct, RefusedHeader(kReadHeader, refusal, header, pStruct->nVersion, got.elapsedMs));

    *lpdwNumberOfBytes = 0;
    BodySink sink(pStruct, lpdwNumberOfBytes);
    const PhaseResult body =
        RunPhase(pStruct, transport, kReadBody, static_cast<unsigned char*>(lpBuffer), BodyLength(header), &sink);
    if (!body.ok()) return FailWith(pStruct, body.cause);
    if (!end) BlockDone(pStruct, body.moved);
    return S_OK;
}

}  // namespace
}  // namespace revoro

static HRESULT Read(REVOROSTRUCT* pStruct, void* lpBuffer, DWORD* lpdwNumberOfBytes, REVORO_OVERLAPPED /*lpOverlapped*/,
                    int m_fNotYet) {
    using namespace revoro;
    // A null lpBuffer is not refused here: RunPhase fails it only when the body has bytes.
    if (MissingArgument(kRead, pStruct, "pStruct") || MissingArgument(kRead, lpdwNumberOfBytes, "lpdwNumberOfBytes"))
        return E_FAIL;
    NoteCause(pStruct, Cause{});
    return revoro::Read(pStruct, lpBuffer, lpdwNumberOfBytes, m_fNotYet);
}

extern "C" REVORO_API HRESULT REVORO_CALL ND_Read(REVOROSTRUCT* pStruct, void* lpBuffer, DWORD* lpdwNumberOfBytes,
                                                  REVORO_OVERLAPPED lpOverlapped, int m_fNotYet) {
    revoro::ExportCall call("ND_Read()", pStruct, revoro::HandleNumber);
    return call.Result(Read(pStruct, lpBuffer, lpdwNumberOfBytes, lpOverlapped, m_fNotYet), "count", lpdwNumberOfBytes);
}

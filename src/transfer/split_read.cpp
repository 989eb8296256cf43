// The split read: ND_Read_ReceiveHeader asks for a block and takes only its
// header, so the driver learns the size first; ND_Read_ReceiveDataBlock
// then takes the body into the driver's buffers, in as many calls as the
// driver likes, each with a deadline of its own.
#include "connection/handle_state.h"
#include "log/logwriter.h"
#include "log/trace_texts.h"
#include "transfer/packet.h"
#include "transfer/phase.h"

namespace revoro {
namespace {

constexpr const char* kHeaderCall = "ND_Read_ReceiveHeader()";
constexpr const char* kDataCall = "ND_Read_ReceiveDataBlock()";

constexpr PhaseSettings kSplitRequest = RequestPhase("ND_Read_SendHeader()");
constexpr PhaseSettings kSplitHeader = ReceiveHeaderPhase(kHeaderCall, ClosedLine::kReturnCode);
// One deadline per call, never restarted; passing it is no failure, the
// driver sees how far the call got. A closed connection fails the call
// rather than being mistaken for a body still on its way.
constexpr PhaseSettings kSplitBody = ReceiveBodyPhase(kDataCall, DeadlineRule::kEndsThePhase);

// Adds each pass to the driver's running total and keeps the first four
// bytes of an end block. Where a pass lies in the body comes from what the
// library itself has handed out since the header, not from the driver's
// total, which the driver may keep across blocks.
class DataSink final : public PieceSink {
public:
    DataSink(REVOROSTRUCT* record, DWORD* total) : record_(record), total_(total) {}
    void Piece(const unsigned char* data, std::uint32_t n) override {
        if (EndBlockHeld(record_)) MergeEndInfo(record_->dwEndInfo, BodyOffset(record_), data, n);
        BodyHandedOut(record_, n);
        *total_ += n;
    }

private:
    REVOROSTRUCT* record_;
    DWORD* total_;
};

}  // namespace
}  // namespace revoro

static HRESULT ReceiveHeader(REVOROSTRUCT* pStruct, DWORD dwRequestSize, DWORD* lpdwRcvSize, int m_fNotYet) {
    using namespace revoro;
    if (MissingArgument(kHeaderCall, pStruct, "pStruct") || MissingArgument(kHeaderCall, lpdwRcvSize, "lpdwRcvSize"))
        return E_FAIL;
    NoteCause(pStruct, Cause{});
    const Transport transport = Transport::Of(pStruct);
    ReadRequestBytes request = EncodeReadRequest(MakeReadRequest(pStruct->nVersion, dwRequestSize));
    if (m_fNotYet != 1) {
        const PhaseResult sent = RunPhase(pStruct, transport, kSplitRequest, request.bytes, kReadRequestSize);
        if (!sent.ok()) return FailWith(pStruct, sent.cause);
    }
    pStruct->dwEndInfo = 0;
    AnnounceBody(pStruct, 0);
    unsigned char raw[kHeaderSize] = {};
    const PhaseResult got = RunPhase(pStruct, transport, kSplitHeader, raw, kHeaderSize);
    if (!got.ok()) return FailWith(pStruct, got.cause);
    const SCANPACKETHEADER header = DecodeHeader(raw);

    // Here the version is checked first, for every type.
    if (header.version != static_cast<std::uint32_t>(pStruct->nVersion)) {
        return FailWith(pStruct,
                        RefusedHeader(kSplitHeader, CauseKind::kVersion, header, pStruct->nVersion, got.elapsedMs));
    }
    *lpdwRcvSize = BodyLength(header);
    AnnounceBody(pStruct, BodyLength(header));
    if (header.type == NOTYET) {
        pStruct->bEndOfImage = 0;
        REVORO_TRACE(kHeaderCall, "recv()", "%s", texts::kNotYet);
        return S_FALSE;
    }
    if (header.type == ENDOFIMAGEDATA) {
        pStruct->bEndOfImage = 1;
        REVORO_TRACE(kHeaderCall, "recv()", "%s", texts::kSplitEndOfImage);
        return S_OK;
    }
    pStruct->bEndOfImage = 0;
    REVORO_TRACE(kHeaderCall, "recv()", "%s", texts::kData);
    return S_OK;
}

extern "C" REVORO_API HRESULT REVORO_CALL ND_Read_ReceiveHeader(REVOROSTRUCT* pStruct, DWORD dwRequestSize,
                                                                DWORD* lpdwRcvSize, int m_fNotYet) {
    revoro::ExportCall call("ND_Read_ReceiveHeader()", pStruct, revoro::HandleNumber);
    return call.Result(ReceiveHeader(pStruct, dwRequestSize, lpdwRcvSize, m_fNotYet), "count", lpdwRcvSize);
}

static HRESULT ReceiveDataBlock(REVOROSTRUCT* pStruct, void* lpBuffer, DWORD dwBufferSize, DWORD* lpdwBufferLeft,
                                DWORD* lpdwRcvDataSize, DWORD* lpdwDataLeft) {
    using namespace revoro;
    if (lpBuffer == nullptr) return E_FAIL;
    if (MissingArgument(kDataCall, pStruct, "pStruct") || MissingArgument(kDataCall, lpdwBufferLeft, "lpdwBufferLeft") ||
        MissingArgument(kDataCall, lpdwRcvDataSize, "lpdwRcvDataSize") ||
        MissingArgument(kDataCall, lpdwDataLeft, "lpdwDataLeft"))
        return E_FAIL;
    NoteCause(pStruct, Cause{});
    // Never more than the body still to come, so the next packet stays on
    // the connection; with nothing to come, done at once.
    const DWORD dataLeft = *lpdwDataLeft;
    const DWORD announced = StateOf(pStruct)->bodyAnnounced;
    if (dwBufferSize == 0 && dataLeft > 0) {
        // Would return at once with no progress, and a driver that calls
        // again while bytes are due would spin for ever.
        Cause cause = PhaseCause(kSplitBody, CauseKind::kNoRoom);
        cause.moved = 0;
        cause.count = dataLeft;
        TraceCause(kSplitBody, cause);
        cause.moved = BodyOffset(pStruct);
        cause.count = announced;
        return FailWith(pStruct, cause);
    }
    const DWORD wanted = dwBufferSize < dataLeft ? dwBufferSize : dataLeft;
    DataSink sink(pStruct, lpdwRcvDataSize);
    const PhaseResult got =
        RunPhase(pStruct, Transport::Of(pStruct), kSplitBody, static_cast<unsigned char*>(lpBuffer), wanted, &sink);
    if (!got.ok()) {
        // How far the body got, as the driver counts it across the calls.
        Cause cause = got.cause;
        cause.moved = BodyOffset(pStruct);
        cause.count = announced;
        return FailWith(pStruct, cause);
    }
    *lpdwBufferLeft = dwBufferSize - got.moved;
    *lpdwDataLeft = dataLeft - got.moved;
    if (wanted > 0 && got.moved == 0) {
        // Had room, asked, and nothing came within the timeout: still S_OK,
        // as the call's contract says, but the trace and the handle say why
        // nothing moved, so a driver that stops here can be explained.
        Cause cause = PhaseCause(kSplitBody, CauseKind::kStalled);
        cause.moved = BodyOffset(pStruct);
        cause.count = announced;
        cause.elapsedMs = got.elapsedMs;
        TraceCause(kSplitBody, cause);
        NoteCause(pStruct, cause);
    } else if (got.moved > 0 && *lpdwDataLeft == 0 && pStruct->bEndOfImage != 1) {
        BlockDone(pStruct, announced);
    }
    return S_OK;
}

extern "C" REVORO_API HRESULT REVORO_CALL ND_Read_ReceiveDataBlock(REVOROSTRUCT* pStruct, void* lpBuffer,
                                                                   DWORD dwBufferSize, DWORD* lpdwBufferLeft,
                                                                   DWORD* lpdwRcvDataSize, DWORD* lpdwDataLeft) {
    revoro::ExportCall call("ND_Read_ReceiveDataBlock()", pStruct, revoro::HandleNumber);
    return call.Result(ReceiveDataBlock(pStruct, lpBuffer, dwBufferSize, lpdwBufferLeft, lpdwRcvDataSize, lpdwDataLeft),
                       "count", lpdwRcvDataSize);
}

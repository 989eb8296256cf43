// The split read: ND_Read_ReceiveHeader asks for a block and takes only its
// header, so the driver learns the size first; ND_Read_ReceiveDataBlock
// then takes the body into the driver's buffers, in as many calls as the
// driver likes, each with a deadline of its own.
#include "connection/handle_state.h"
#include "log/logwriter.h"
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
    const Transport transport = Transport::Of(pStruct);
    try {
        ReadRequestBytes request = EncodeReadRequest(MakeReadRequest(pStruct->nVersion, dwRequestSize));
        if (m_fNotYet != 1) RunPhase(pStruct, transport, kSplitRequest, request.bytes, kReadRequestSize);
    } catch (int) {
        return E_FAIL;
    }
    try {
        pStruct->dwEndInfo = 0;
        AnnounceBody(pStruct, 0);
        unsigned char raw[kHeaderSize] = {};
        RunPhase(pStruct, transport, kSplitHeader, raw, kHeaderSize);
        const SCANPACKETHEADER header = DecodeHeader(raw);

        // Here the version is checked first, for every type.
        if (header.version != static_cast<std::uint32_t>(pStruct->nVersion)) {
            REVORO_TRACE(kHeaderCall, "recv()", "ERROR VERSION MISMATCH header version=%u expected=%d", header.version,
                         pStruct->nVersion);
            return E_FAIL;
        }
        *lpdwRcvSize = BodyLength(header);
        AnnounceBody(pStruct, BodyLength(header));
        if (header.type == NOTYET) {
            pStruct->bEndOfImage = 0;
            REVORO_TRACE(kHeaderCall, "recv()", "WINAPI Read, NOTYET is received");
            return S_FALSE;
        }
        if (header.type == ENDOFIMAGEDATA) {
            pStruct->bEndOfImage = 1;
            REVORO_TRACE(kHeaderCall, "recv()", "WINAPI Read ENDOFIMAGEDATA is received");
            return S_OK;
        }
        pStruct->bEndOfImage = 0;
        REVORO_TRACE(kHeaderCall, "recv()", "WINAPI Read Some Data Not NOTYET packet");
        return S_OK;
    } catch (int) {
        return E_FAIL;
    }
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
    // Never more than the body still to come, so the next packet stays on
    // the connection; with nothing to come, done at once.
    const DWORD dataLeft = *lpdwDataLeft;
    if (dwBufferSize == 0 && dataLeft > 0) {
        // Would return at once with no progress, and a driver that calls
        // again while bytes are due would spin for ever.
        REVORO_TRACE(kDataCall, "recv()", "SCANPACKETBODY RECEIVE ERROR no room in the buffer, 0x%x byte(s) still due",
                     static_cast<unsigned>(dataLeft));
        return E_FAIL;
    }
    const DWORD wanted = dwBufferSize < dataLeft ? dwBufferSize : dataLeft;
    try {
        DataSink sink(pStruct, lpdwRcvDataSize);
        const std::uint32_t got =
            RunPhase(pStruct, Transport::Of(pStruct), kSplitBody, static_cast<unsigned char*>(lpBuffer), wanted, &sink);
        *lpdwBufferLeft = dwBufferSize - got;
        *lpdwDataLeft = dataLeft - got;
        return S_OK;
    } catch (int) {
        return E_FAIL;
    }
}

extern "C" REVORO_API HRESULT REVORO_CALL ND_Read_ReceiveDataBlock(REVOROSTRUCT* pStruct, void* lpBuffer,
                                                                   DWORD dwBufferSize, DWORD* lpdwBufferLeft,
                                                                   DWORD* lpdwRcvDataSize, DWORD* lpdwDataLeft) {
    revoro::ExportCall call("ND_Read_ReceiveDataBlock()", pStruct, revoro::HandleNumber);
    return call.Result(ReceiveDataBlock(pStruct, lpBuffer, dwBufferSize, lpdwBufferLeft, lpdwRcvDataSize, lpdwDataLeft),
                       "count", lpdwRcvDataSize);
}

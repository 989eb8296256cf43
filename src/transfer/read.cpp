// ND_Read: a read request, the device's header and its whole body in one
// call; NOTYET returns S_FALSE at once and leaves the retrying to the driver.
#include "connection/handle_state.h"
#include "log/logwriter.h"
#include "transfer/packet.h"
#include "transfer/phase.h"

namespace revoro {
namespace {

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
        // The piece's place in the body is the count before this piece is added: pieces of 3 and 5
        // bytes are merged at offsets 0 and 3. Adding first would shift both.
        if (EndBlockHeld(record_)) MergeEndInfo(record_->dwEndInfo, *count_, data, n);
        *count_ += n;
    }

private:
    REVOROSTRUCT* record_;
    // The caller's own counter rather than a copy, so bytes already counted stay visible when a
    // later piece fails.
    DWORD* count_;
};

}  // namespace
}  // namespace revoro

// Runs request, header and body in that order on one transport. An int thrown by any step inside
// the try skips the remaining steps and becomes E_FAIL.
static HRESULT Read(REVOROSTRUCT* pStruct, void* lpBuffer, DWORD* lpdwNumberOfBytes, REVORO_OVERLAPPED /*lpOverlapped*/,
                    int m_fNotYet) {
    using namespace revoro;
    if (MissingArgument(kRead, pStruct, "pStruct") || MissingArgument(kRead, lpdwNumberOfBytes, "lpdwNumberOfBytes"))
        return E_FAIL;
    HRESULT result = S_OK;
    const Transport transport = Transport::Of(pStruct);
    try {
        // The counter is read here as the size to ask for; further down the same variable is
        // zeroed and becomes the number of bytes received, so the request has to be built first.
        ReadRequestBytes request = EncodeReadRequest(MakeReadRequest(pStruct->nVersion, *lpdwNumberOfBytes));
        // With m_fNotYet equal to 1 nothing is sent and the call goes straight to waiting for a
        // header. That suits a retry after NOTYET, when the earlier request has already gone out.
        if (m_fNotYet != 1) RunPhase(pStruct, transport, kReadRequest, request.bytes, kReadRequestSize);

        // Cleared before the header is awaited, so a failure from here on cannot leave the end
        // information of an earlier block in the record.
        pStruct->dwEndInfo = 0;
        unsigned char raw[kHeaderSize] = {};
        RunPhase(pStruct, transport, kReadHeader, raw, kHeaderSize);
        const SCANPACKETHEADER header = DecodeHeader(raw);

        // Decided before JudgeHeader, so neither version nor length is examined for this type. The
        // counter still holds the requested size, ready for the driver's next call.
        if (header.type == NOTYET) {
            pStruct->bEndOfImage = 0;
            REVORO_TRACE(kRead, "recv()", "WINAPI Read, NOTYET is received");
            return S_FALSE;
        }
        // The flag follows the header's type before the verdict is known, so a header refused
        // below has already changed it.
        if (header.type == ENDOFIMAGEDATA) {
            pStruct->bEndOfImage = 1;
            REVORO_TRACE(kRead, "recv()", "WINAPI Read, ENDOFIMAGEDATA is received");
        } else {
            pStruct->bEndOfImage = 0;
            REVORO_TRACE(kRead, "recv()", "WINAPI Read Some Data Not NOTYET packet");
        }
        switch (JudgeHeader(header, pStruct->nVersion)) {
            case HeaderVerdict::kVersionMismatch:
                REVORO_TRACE(kRead, "recv()", "ERROR VERSION MISMATCH header version=%u expected=%d", header.version,
                             pStruct->nVersion);
                return E_FAIL;
            case HeaderVerdict::kBodyTooLong:
                // One verdict covers both ends of the range. A length below kHeaderSize cannot
                // even hold the header, so it is traced as it stands instead of as a body length.
                if (header.length < kHeaderSize) {
                    REVORO_TRACE(kRead, "recv()", "ERROR LENGTH TOO SHORT length=0x%x", header.length);
                } else {
                    REVORO_TRACE(kRead, "recv()", "ERROR BODY TOO LONG length=0x%x limit=0x%x", BodyLength(header),
                                 kMaxBodyLength);
                }
                return E_FAIL;
            default:
                break;
        }

        *lpdwNumberOfBytes = 0;
        BodySink sink(pStruct, lpdwNumberOfBytes);
        RunPhase(pStruct, transport, kReadBody, static_cast<unsigned char*>(lpBuffer), BodyLength(header), &sink);
    } catch (int) {
        result = E_FAIL;
    }
    return result;
}

extern "C" REVORO_API HRESULT REVORO_CALL ND_Read(REVOROSTRUCT* pStruct, void* lpBuffer, DWORD* lpdwNumberOfBytes,
                                                  REVORO_OVERLAPPED lpOverlapped, int m_fNotYet) {
    revoro::ExportCall call("ND_Read()", pStruct, revoro::HandleNumber);
    // Result receives the counter's address after Read has finished, so it sees the final count.
    return call.Result(Read(pStruct, lpBuffer, lpdwNumberOfBytes, lpOverlapped, m_fNotYet), "count", lpdwNumberOfBytes);
}

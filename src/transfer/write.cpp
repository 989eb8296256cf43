// ND_Write: the driver's packet framed as a WRITEPACKET, header then body.
#include "connection/handle_state.h"
#include "log/logwriter.h"
#include "log/trace_texts.h"
#include "transfer/packet.h"
#include "transfer/phase.h"

namespace revoro {
namespace {

constexpr PhaseSettings kWriteHeader = SendPhase("SCANPACKETHEADER");
constexpr PhaseSettings kWriteBody = SendPhase("SCANPACKETBODY");

}  // namespace
}  // namespace revoro

static HRESULT Write(REVOROSTRUCT* pStruct, const void* lpBuffer, DWORD nNumberOfBytes,
                     REVORO_OVERLAPPED /*lpOverlapped*/) {
    using namespace revoro;
    if (MissingArgument("ND_Write()", pStruct, "pStruct")) return E_FAIL;
    // A body that is not there fails before a header announces it.
    if (nNumberOfBytes > 0 && MissingArgument("ND_Write()", lpBuffer, "lpBuffer")) return E_FAIL;
    if (nNumberOfBytes > kMaxWriteBody) {
        // The header's length would wrap and announce a body that is not the
        // one sent, putting the device's stream out of step for good.
        REVORO_TRACE("ND_Write()", nullptr, texts::kWriteTooLong,
                     static_cast<unsigned>(nNumberOfBytes), static_cast<unsigned>(kMaxWriteBody));
        return E_FAIL;
    }
    NoteCause(pStruct, Cause{});
    const Transport transport = Transport::Of(pStruct);
    HeaderBytes header = EncodeHeader(MakeWriteHeader(pStruct->nVersion, nNumberOfBytes));
    const PhaseResult head = RunPhase(pStruct, transport, kWriteHeader, header.bytes, kHeaderSize);
    if (!head.ok()) return FailWith(pStruct, head.cause);
    // A packet without a body is complete once its header is out.
    if (nNumberOfBytes > 0) {
        const PhaseResult body = RunPhase(pStruct, transport, kWriteBody,
                                          static_cast<unsigned char*>(const_cast<void*>(lpBuffer)), nNumberOfBytes);
        if (!body.ok()) return FailWith(pStruct, body.cause);
    }
    return S_OK;
}

extern "C" REVORO_API HRESULT REVORO_CALL ND_Write(REVOROSTRUCT* pStruct, const void* lpBuffer, DWORD nNumberOfBytes,
                                                   REVORO_OVERLAPPED lpOverlapped) {
    revoro::ExportCall call("ND_Write()", pStruct, revoro::HandleNumber);
    return call.Result(Write(pStruct, lpBuffer, nNumberOfBytes, lpOverlapped));
}

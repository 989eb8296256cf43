// ND_Close, the only teardown of a connection, and the TLS teardown that
// it shares with a failed handshake.
#include <openssl/ssl.h>

#include "connection/connection.h"
#include "connection/handle_state.h"
#include "connection/transport.h"
#include "log/logwriter.h"

namespace revoro {

void FreeTls(REVOROSTRUCT* record, bool notifyDevice) {
    if (auto* ssl = static_cast<SSL*>(record->pSSL)) {
        if (notifyDevice) SSL_shutdown(ssl);  // the device's own close notification is not awaited
        SSL_free(ssl);
        record->pSSL = nullptr;
    }
    // A TLS set-up cut short can leave a context without a connection
    // object; it is freed all the same.
    if (record->pCTX != nullptr) {
        SSL_CTX_free(static_cast<SSL_CTX*>(record->pCTX));
        record->pCTX = nullptr;
    }
}

}  // namespace revoro

static HRESULT Close(REVOROSTRUCT* pStruct) {
    namespace p = revoro::platform;
    const p::Table& os = p::table();
    if (revoro::MissingArgument("ND_Close()", pStruct, "pStruct")) return S_OK;  // nothing to close
    if (revoro::UsesTls(pStruct)) revoro::FreeTls(pStruct, true);
    if (pStruct->sock != 0) {
        os.shutdown(pStruct->sock, p::SD_SEND);
        os.closesocket(pStruct->sock);
    }
    pStruct->sock = 0;
    // Only a share this record's own ND_Open took goes back, so a stray
    // close cannot stop the socket library under another open handle.
    if (revoro::GiveBackStartupShare(pStruct)) os.WSACleanup();
    return S_OK;
}

extern "C" REVORO_API HRESULT REVORO_CALL ND_Close(REVOROSTRUCT* pStruct) {
    revoro::ExportCall call("ND_Close()", pStruct, revoro::HandleNumber);
    return call.Result(Close(pStruct));
}

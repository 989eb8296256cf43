// ND_Close, the only teardown of a connection, and ND_GetHostName, the
// reverse lookup beside it.
#include <openssl/ssl.h>

#include <cstring>

#include "connection/connection.h"
#include "connection/handle_state.h"
#include "log/logwriter.h"

static HRESULT Close(REVOROSTRUCT* pStruct) {
    namespace p = revoro::platform;
    const p::Table& os = p::table();
    if (revoro::MissingArgument("ND_Close()", pStruct, "pStruct")) return S_OK;  // nothing to close
    if (pStruct->nUseSSL == 1) {
        if (pStruct->pSSL != nullptr) {
            auto* ssl = static_cast<SSL*>(pStruct->pSSL);
            SSL_shutdown(ssl);  // the device's own close notification is not awaited
            SSL_free(ssl);
            pStruct->pSSL = nullptr;
        }
        // A TLS set-up cut short can leave a context without a connection
        // object; it is freed all the same.
        if (pStruct->pCTX != nullptr) {
            SSL_CTX_free(static_cast<SSL_CTX*>(pStruct->pCTX));
            pStruct->pCTX = nullptr;
        }
    }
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

static int ReverseLookup(const struct sockaddr* sa, int salen, char* host, DWORD hostlen,
                                                     int flags) {
    const revoro::platform::Table& os = revoro::platform::table();
    char service[32];
    std::memset(service, 0, sizeof service);
    // The platform layer finds the entry point once (at run time on Windows).
    if (os.getnameinfo(sa, salen, host, hostlen, service, sizeof service, flags) != 0) {
        REVORO_TRACE("ND_GetHostName()", "getnameinfo()", "error=%d", os.WSAGetLastError());
        return 0;
    }
    REVORO_TRACE("ND_GetHostName()", "getnameinfo()", nullptr);
    return 1;
}

extern "C" REVORO_API int REVORO_CALL ND_GetHostName(const struct sockaddr* sa, int salen, char* host, DWORD hostlen,
                                                     int flags) {
    revoro::ExportCall call("ND_GetHostName()");
    return call.Truth(ReverseLookup(sa, salen, host, hostlen, flags));
}

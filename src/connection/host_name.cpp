// ND_GetHostName: the platform's reverse lookup of a socket address.
#include <cstring>

#include "RevOro.h"
#include "log/logwriter.h"
#include "platform/platform.h"

static int ReverseLookup(const struct sockaddr* sa, int salen, char* host, DWORD hostlen, int flags) {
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

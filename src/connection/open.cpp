// ND_Open: endpoint text to a connected non-blocking socket, and for TLS a
// completed client handshake, all within the handle's timeout. Four steps:
// parse the endpoint; start the socket library, make the socket and
// resolve the host; connect and wait; the TLS set-up and handshake.
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "connection/connection.h"
#include "connection/deadline.h"
#include "connection/handle_state.h"
#include "connection/tls_keylog.h"
#include "connection/tls_profile.h"
#include "connection/tls_trust.h"
#include "connection/transport.h"
#include "errors/errors.h"
#include "log/logwriter.h"
#include "log/trace_texts.h"
#include "tool/tls_watch.h"

namespace revoro {
namespace {

constexpr const char* kOpen = "ND_Open()";
// Fully qualified device names may take the whole DNS limit of 253.
constexpr std::size_t kHostCapacity = 256;
constexpr std::size_t kPortCapacity = 32;
struct Endpoint {
    char host[kHostCapacity];
    char port[kPortCapacity];
};

// Splits at the first ':'. False for a text without ':' or with a part
// longer than its buffer.
bool SplitEndpoint(const char* text, Endpoint& out) {
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) return false;
    const std::size_t hostLength = static_cast<std::size_t>(colon - text);
    const std::size_t portLength = std::strlen(colon + 1);
    if (hostLength >= kHostCapacity || portLength >= kPortCapacity) return false;
    std::memcpy(out.host, text, hostLength);
    out.host[hostLength] = '\0';
    std::memcpy(out.port, colon + 1, portLength + 1);
    return true;
}

// Decimal conversion as the C run-time's atoi does it: leading white space,
// an optional sign, digits up to the first other character; no digits give
// 0. Saturates instead of overflowing.
int ParsePort(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

HRESULT Fail(DWORD* dwError, DWORD status) {
    *dwError = status;
    return E_FAIL;
}

Cause OpenCause(CauseStep step, CauseKind kind, int error = 0) {
    Cause c;
    c.step = step;
    c.kind = kind;
    c.error = error;
    return c;
}

// A socket error of the connect: a reset and a time-out are told apart.
Cause ConnectCause(int error) {
    if (error == platform::WSAETIMEDOUT) return OpenCause(CauseStep::kConnect, CauseKind::kTimeout, error);
    if (error == platform::WSAECONNRESET) return OpenCause(CauseStep::kConnect, CauseKind::kReset, error);
    return OpenCause(CauseStep::kConnect, CauseKind::kSocketError, error);
}

void CopyText(char* to, std::size_t size, const char* from) {
    std::size_t n = std::strlen(from);
    if (n >= size) n = size - 1;
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// A trust setting that refused the device or could not be used.
Cause TrustCause(CauseKind kind, const char* setting, const char* text) {
    Cause c = OpenCause(CauseStep::kTrust, kind);
    CopyText(c.setting, sizeof c.setting, setting);
    CopyText(c.text, sizeof c.text, text);
    return c;
}

// An unusable setting's problem names it: "TLS setting <name> unusable, ...".
Cause UnusableCause(const TlsSettings& settings) {
    const char* name = settings.problem;
    char setting[24] = "the TLS settings";
    if (std::strncmp(name, "TLS setting ", 12) == 0) {
        name += 12;
        std::size_t n = std::strcspn(name, " ");
        if (n >= sizeof setting) n = sizeof setting - 1;
        std::memcpy(setting, name, n);
        setting[n] = '\0';
    }
    return TrustCause(CauseKind::kUnusable, setting, settings.problem);
}

// Step 1: the endpoint into its host and port; nPortNo is set and traced.
bool ParseEndpoint(REVOROSTRUCT* pStruct, const char* text, Endpoint& endpoint) {
    if (!SplitEndpoint(text, endpoint)) {
        REVORO_TRACE(kOpen, nullptr, texts::kInvalidEndpoint, text);
        return false;
    }
    pStruct->nPortNo = ParsePort(endpoint.port);
    REVORO_TRACE(kOpen, nullptr, texts::kEndpoint, endpoint.host, pStruct->nPortNo);
    return true;
}

// Step 2: the socket library's start-up (one share for ND_Close to give
// back), a socket in the record, the device's address, and the socket in
// non-blocking mode. False, with the line written, when a call failed.
Cause PrepareSocket(REVOROSTRUCT* pStruct, const Endpoint& endpoint, const char* text) {
    namespace p = platform;
    const p::Table& os = p::table();
    if (os.WSAStartup(0x0202, pStruct->wsaData) != 0) {
        REVORO_TRACE(kOpen, "WSAStartup()", "%s", texts::kNoWinsock);
        return OpenCause(CauseStep::kSetup, CauseKind::kSocketError);
    }
    TakeStartupShare(pStruct);

    pStruct->sock = os.socket(p::AF_INET_, p::SOCK_STREAM_, p::IPPROTO_TCP_);
    ForgetSocketTimeouts(pStruct);
    if (pStruct->sock == p::INVALID_SOCKET) {
        const int error = os.WSAGetLastError();
        REVORO_TRACE(kOpen, "socket()", texts::kNoSocket, error);
        return OpenCause(CauseStep::kSetup, CauseKind::kSocketError, error);
    }

    std::memset(&pStruct->sockAddr, 0, sizeof pStruct->sockAddr);
    pStruct->sockAddr.sin_family = p::AF_INET_;
    pStruct->sockAddr.sin_port = (os.htons)(static_cast<std::uint16_t>(pStruct->nPortNo & 0xFFFF));
    pStruct->sockAddr.sin_addr = os.inet_addr(endpoint.host);
    if (pStruct->sockAddr.sin_addr == p::INADDR_NONE_) {
        unsigned char address[4];
        if (os.gethostbyname(endpoint.host, address) == 0) {
            REVORO_TRACE(kOpen, "gethostbyname()", texts::kNotResolved, text);
            return OpenCause(CauseStep::kResolve, CauseKind::kNotResolved);
        }
        std::memcpy(&pStruct->sockAddr.sin_addr, address, 4);
    }

    REVORO_TRACE(kOpen, nullptr, "%s", texts::kNonBlocking);
    unsigned long nonBlocking = 1;
    if (os.ioctlsocket(pStruct->sock, p::FIONBIO_, &nonBlocking) == p::SOCKET_ERROR) {
        const int error = os.WSAGetLastError();
        REVORO_TRACE(kOpen, "ioctlsocket()", texts::kErrorCode, error);
        return OpenCause(CauseStep::kSetup, CauseKind::kSocketError, error);
    }
    // Header and body go out as separate sends: without this the body of
    // every ND_Write would wait for the device's delayed acknowledgement.
    const int noDelay = 1;
    os.setsockopt(pStruct->sock, p::IPPROTO_TCP_, p::TCP_NODELAY_, reinterpret_cast<const char*>(&noDelay),
                  sizeof noDelay);
    return Cause{};
}

// Step 3: a non-blocking connect, then a wait for it up to the deadline
// (which the handshake goes on using). The status for a failure, or S_OK.
HRESULT ConnectAndWait(REVOROSTRUCT* pStruct, const Deadline& deadline, DWORD* dwError, Cause& cause) {
    namespace p = platform;
    const p::Table& os = p::table();
    if (deadline.PassedAfter(deadline.Elapsed())) {
        REVORO_TRACE(kOpen, nullptr, "%s", texts::kTimeoutWord);
        cause = OpenCause(CauseStep::kConnect, CauseKind::kTimeout);
        cause.elapsedMs = deadline.Elapsed();
        return Fail(dwError, QVRSIF_ERROR_CONNECTTIMEOUT);
    }
    if (os.connect(pStruct->sock, &pStruct->sockAddr, sizeof pStruct->sockAddr) != p::SOCKET_ERROR) return S_OK;
    const int error = os.WSAGetLastError();
    REVORO_TRACE(kOpen, "connect()", texts::kErrorCode, error);
    if (error != p::WSAEWOULDBLOCK) {
        cause = ConnectCause(error);
        return Fail(dwError, error == p::WSAETIMEDOUT ? QVRSIF_ERROR_CONNECTTIMEOUT : 0);
    }

    // Up to the deadline, to the millisecond: a device with a real round
    // trip must be reachable with a timeout below a second.
    const p::Timeval wait = deadline.Left();
    unsigned ready = 0;
    const int selected = os.select(pStruct->sock, p::kSelectWrite | p::kSelectExcept, &wait, &ready);
    if (selected == p::SOCKET_ERROR) {
        const int failed = os.WSAGetLastError();
        REVORO_TRACE(kOpen, "select()", texts::kErrorCode, failed);
        cause = OpenCause(CauseStep::kConnect, CauseKind::kSocketError, failed);
        return Fail(dwError, QVRSIF_ERROR_CONNECTTIMEOUT);
    }
    if (selected == 0) {
        cause = OpenCause(CauseStep::kConnect, CauseKind::kTimeout);
        cause.elapsedMs = deadline.Elapsed();
        REVORO_TRACE(kOpen, "select()", "%s", texts::kTimeoutWord);
        REVORO_TRACE(kOpen, "select()", texts::kConnectTimeout, static_cast<unsigned>(cause.elapsedMs));
        return Fail(dwError, QVRSIF_ERROR_CONNECTTIMEOUT);
    }
    // A refused or failed attempt also ends the wait; its cause is the
    // socket's pending error.
    const int pending = os.SocketError(pStruct->sock);
    if (pending != 0) {
        REVORO_TRACE(kOpen, "connect()", texts::kErrorCode, pending);
        cause = ConnectCause(pending);
        cause.elapsedMs = deadline.Elapsed();
        return Fail(dwError, pending == p::WSAETIMEDOUT ? QVRSIF_ERROR_CONNECTTIMEOUT : 0);
    }
    return S_OK;
}

// OpenSSL seeds its generator from the system itself. Anything added here
// would have to be counted as no entropy at all, so nothing is: a poll
// only, which gives the system's sources another turn.
void seed_prng() { RAND_poll(); }

// Step 4a: the context and the connection object over the socket, made by
// the one client profile with the administrator's trust settings. False
// when one could not be made; what was made is freed again.
bool CreateTls(REVOROSTRUCT* pStruct, const TlsTrust& trust, const char* host) {
    InitTlsLibrary();
    seed_prng();

    pStruct->pCTX = NewTlsClientContext(trust, kOpen);
    auto* ctx = static_cast<SSL_CTX*>(pStruct->pCTX);
    if (ctx == nullptr) return false;
    ApplyTlsKeyLog(ctx, kOpen);
    pStruct->pSSL = NewTlsClientConnection(ctx, trust, host, kOpen);
    auto* ssl = static_cast<SSL*>(pStruct->pSSL);
    if (ssl == nullptr) {
        FreeTls(pStruct, false);
        return false;
    }
    tool::ShowTls(ssl);
    if (BIO* bio = NewSocketBio(pStruct->sock)) SSL_set_bio(ssl, bio, bio);
    return true;
}

// Step 4b: the handshake goes on while OpenSSL wants the socket, waiting
// for it between attempts, until the open's deadline has passed: the whole
// open, connect and handshake, keeps to one timeout.
HRESULT Handshake(REVOROSTRUCT* pStruct, const TlsTrust& trust, const Deadline& deadline, DWORD* dwError,
                  Cause& cause) {
    const platform::Table& os = platform::table();
    auto* ssl = static_cast<SSL*>(pStruct->pSSL);
    for (;;) {
        if (SSL_connect(ssl) > 0) {
            REVORO_TRACE(kOpen, "SSL_connect()", nullptr);
            if (!trust.Accepts(ssl)) {
                FreeTls(pStruct, false);
                cause = TrustCause(CauseKind::kRefused, trust.refusedBy() != nullptr ? trust.refusedBy() : "trust",
                                   "refused after the handshake");
                cause.elapsedMs = deadline.Elapsed();
                return Fail(dwError, 0);
            }
            *dwError = 0;
            return S_OK;
        }
        const int error = SSL_get_error(ssl, -1);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_CONNECT) {
            // Taken before the objects go, which may add to the queue.
            const char* reason = ERR_reason_error_string(ERR_peek_last_error());
            // A device that closes or resets on the hello leaves the cause
            // in the socket, not in the TLS library.
            const int socketError = error == SSL_ERROR_SYSCALL ? os.WSAGetLastError() : 0;
            FreeTls(pStruct, false);
            REVORO_TRACE(kOpen, "SSL_connect()", texts::kHandshakeClass, error);
            REVORO_TRACE(kOpen, "SSL_connect()", texts::kHandshakeFailed, error, reason != nullptr ? reason : "none");
            trust.ExplainFailure();
            ERR_clear_error();
            if (trust.refusedBy() != nullptr) {
                cause = TrustCause(CauseKind::kRefused, trust.refusedBy(), "no protocol the setting allows");
            } else if (error == SSL_ERROR_SYSCALL && socketError == platform::WSAECONNRESET) {
                cause = OpenCause(CauseStep::kHandshake, CauseKind::kReset, socketError);
            } else if (error == SSL_ERROR_SYSCALL && (socketError == 0 || socketError == platform::WSAEWOULDBLOCK)) {
                cause = OpenCause(CauseStep::kHandshake, CauseKind::kClosed);
            } else {
                cause = OpenCause(CauseStep::kHandshake, CauseKind::kHandshake, error);
            }
            // The class and the TLS library's reason, as the line gives them.
            if (cause.step == CauseStep::kHandshake) {
                cause.error = error;
                CopyText(cause.text, sizeof cause.text, reason != nullptr ? reason : "none");
            }
            cause.elapsedMs = deadline.Elapsed();
            return Fail(dwError, 0);
        }
        if (deadline.PassedAfter(deadline.Elapsed())) {
            FreeTls(pStruct, false);
            REVORO_TRACE(kOpen, "SSL_connect()", "%s", texts::kTimeoutWord);
            cause = OpenCause(CauseStep::kHandshake, CauseKind::kTimeout);
            cause.elapsedMs = deadline.Elapsed();
            return Fail(dwError, 0);
        }
        const platform::Timeval wait = deadline.Left();
        unsigned ready = 0;
        os.select(pStruct->sock, error == SSL_ERROR_WANT_READ ? platform::kSelectRead : platform::kSelectWrite, &wait,
                  &ready);
    }
}

HRESULT Secure(REVOROSTRUCT* pStruct, const Endpoint& endpoint, const Deadline& deadline, DWORD* dwError,
               Cause& cause);

// Steps 1 to 4; a failure leaves its cause in `cause`.
HRESULT Connect(REVOROSTRUCT* pStruct, const char* pszIpAddress, DWORD* dwError, Cause& cause) {
    Endpoint endpoint{};
    if (!ParseEndpoint(pStruct, pszIpAddress, endpoint)) {
        cause = OpenCause(CauseStep::kEndpoint, CauseKind::kInvalid);
        return Fail(dwError, 0);
    }
    cause = PrepareSocket(pStruct, endpoint, pszIpAddress);
    if (cause.failed()) return Fail(dwError, 0);

    const Deadline deadline(pStruct->dwTimeout);
    if (ConnectAndWait(pStruct, deadline, dwError, cause) != S_OK) return E_FAIL;
    if (!UsesTls(pStruct)) {
        *dwError = 0;
        return S_OK;
    }
    return Secure(pStruct, endpoint, deadline, dwError, cause);
}

HRESULT SecureSteps(REVOROSTRUCT* pStruct, const Endpoint& endpoint, const Deadline& deadline, DWORD* dwError,
                    Cause& cause) {
    TlsTrust trust;
    if (!trust.Usable(deadline)) {
        cause = UnusableCause(trust.settings());
        return Fail(dwError, 0);
    }
    if (!CreateTls(pStruct, trust, endpoint.host)) {
        cause = OpenCause(CauseStep::kHandshake, CauseKind::kHandshake);
        if (trust.refusedBy() != nullptr) {
            // The TLS library would not take the setting's value.
            char text[sizeof cause.text];
            const bool caFile = std::strcmp(trust.refusedBy(), kTlsCAFileValue) == 0;
            std::snprintf(text, sizeof text, caFile ? "TLS setting %s unusable, \"%s\" cannot be used" : "TLS setting %s unusable",
                          trust.refusedBy(), trust.settings().caFile);
            cause = TrustCause(CauseKind::kUnusable, trust.refusedBy(), text);
        }
        return Fail(dwError, 0);
    }
    return Handshake(pStruct, trust, deadline, dwError, cause);
}

// The TLS steps. Only an allocation inside the TLS set-up can throw here;
// what it made stays in the record for ND_Close.
HRESULT Secure(REVOROSTRUCT* pStruct, const Endpoint& endpoint, const Deadline& deadline, DWORD* dwError,
               Cause& cause) {
    try {
        return SecureSteps(pStruct, endpoint, deadline, dwError, cause);
    } catch (const std::exception&) {
        cause = OpenCause(CauseStep::kHandshake, CauseKind::kHandshake);
        return Fail(dwError, 0);
    }
}

}  // namespace

}  // namespace revoro

static HRESULT Open(REVOROSTRUCT* pStruct, const char* pszIpAddress, DWORD* dwError) {
    using namespace revoro;
    if (MissingArgument(kOpen, pStruct, "pStruct") || MissingArgument(kOpen, pszIpAddress, "pszIpAddress") ||
        MissingArgument(kOpen, dwError, "dwError")) {
        // The status is written wherever it can be, failures included.
        if (dwError != nullptr) *dwError = 0;
        return E_FAIL;
    }
    StartProgress(pStruct);
    Cause cause;
    const HRESULT result = Connect(pStruct, pszIpAddress, dwError, cause);
    NoteCause(pStruct, cause);
    return result;
}

extern "C" REVORO_API HRESULT REVORO_CALL ND_Open(REVOROSTRUCT* pStruct, const char* pszIpAddress, DWORD* dwError) {
    revoro::ExportCall call("ND_Open()", pStruct, revoro::HandleNumber);
    return call.Result(Open(pStruct, pszIpAddress, dwError), "dwError", dwError);
}

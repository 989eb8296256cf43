// The TLS client profile, and the watch for a renegotiation the device asks
// for.
//
// The devices are old, so the profile reaches every one of them: TLS 1.0 up
// to the newest, security level 0 (RSA-1024 keys, SHA-1 signatures), every
// interoperability workaround on, and servers without secure renegotiation
// (RFC 5746) allowed, as embedded TLS stacks of their age often are. What
// makes the last one safe is that no renegotiation is ever made: a scanning
// device has no need of one, and with legacy servers allowed a
// renegotiation is how a man in the middle splices two sessions together.
#include "connection/tls_profile.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstring>

#include "connection/tls_trust.h"
#include "log/export_call.h"
#include "log/logwriter.h"
#include "platform/platform.h"

namespace revoro {

// @STRENGTH alone would rank RC4 (128 bits) among the AES suites and above
// 3DES: both go last, 3DES before RC4, offered only to a device that has
// nothing better.
const char* const kTlsCipherList = "ALL:@STRENGTH:+3DES:+RC4";
const char* const kTlsCipherListModern = "ALL:@STRENGTH:!3DES:!RC4";

namespace {

// No configuration file is read: one named by the environment or found in
// the build's directory could make the TLS library load code. On Windows
// the TLS library lives inside the DLL, so its clean-up must not go into
// the process's exit list, which would call it after the DLL has unloaded:
// the platform layer runs it when the DLL unloads.
#if defined(_WIN32)
constexpr std::uint64_t kTlsInit = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT;
#else
constexpr std::uint64_t kTlsInit = OPENSSL_INIT_NO_LOAD_CONFIG;
#endif

constexpr std::uint64_t kOptions = SSL_OP_ALL | SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_NO_RENEGOTIATION;

int RefusalIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// A HelloRequest after the handshake is the device asking to renegotiate.
// OpenSSL answers it with a no_renegotiation warning and carries on; the
// trace must say so, since a device may give up on that answer.
void OnMessage(int written, int /*version*/, int contentType, const void* data, std::size_t length, SSL* ssl,
               void* /*arg*/) {
    if (written != 0 || contentType != SSL3_RT_HANDSHAKE || length < 1) return;
    // One before the device's first Finished belongs to the handshake under
    // way, which ignores it.
    if (static_cast<const unsigned char*>(data)[0] != SSL3_MT_HELLO_REQUEST) return;
    unsigned char finished[1];
    if (SSL_get_peer_finished(ssl, finished, sizeof finished) == 0) return;
    SSL_set_ex_data(ssl, RefusalIndex(), reinterpret_cast<void*>(std::uintptr_t{1}));
    const char* function = CurrentExportFunction();
    if (function != nullptr) {
        REVORO_TRACE(function, "SSL_read()", "refused, the device asked to renegotiate TLS, which this library never does");
    }
}

// A dotted IPv4 or an IPv6 address is no name: it gets no SNI.
bool IsAddress(const char* host) {
    ERR_set_mark();
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(host);
    ERR_pop_to_mark();
    ASN1_OCTET_STRING_free(address);
    return address != nullptr;
}

}  // namespace

void InitTlsLibrary() {
    OPENSSL_init_ssl(kTlsInit, nullptr);  // SSL_library_init
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

ssl_ctx_st* NewTlsClientContext(const TlsTrust& trust, const char* function) {
    const platform::Table& os = platform::table();
    SSL_CTX* ctx = os.SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return nullptr;
    if (function != nullptr) REVORO_TRACE(function, "SSL_CTX_new()", nullptr);
    SSL_CTX_set_options(ctx, kOptions);
    const bool modern = trust.settings().minVersion >= TLS1_2_VERSION;
    if (os.SSL_CTX_set_cipher_list(ctx, modern ? kTlsCipherListModern : kTlsCipherList) != 1 || !trust.ApplyTo(ctx)) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return nullptr;
    }
    return ctx;
}

ssl_st* NewTlsClientConnection(ssl_ctx_st* ctx, const TlsTrust& trust, const char* host, const char* function) {
    SSL* ssl = platform::table().SSL_new(ctx);
    if (ssl == nullptr) return nullptr;
    if (!trust.ApplyTo(ssl, host)) {
        SSL_free(ssl);
        return nullptr;
    }
    // A device addressed by name may serve several; RFC 6066 sends no
    // address. A name the extension cannot carry is left out.
    if (host != nullptr && host[0] != '\0' && !IsAddress(host) && SSL_set_tlsext_host_name(ssl, host) != 1) {
        ERR_clear_error();
    }
    SSL_set_msg_callback(ssl, OnMessage);
    if (function != nullptr) REVORO_TRACE(function, "SSL_new()", nullptr);
    return ssl;
}

bool TlsRenegotiationRefused(const ssl_st* ssl) {
    return ssl != nullptr && SSL_get_ex_data(ssl, RefusalIndex()) != nullptr;
}

}  // namespace revoro

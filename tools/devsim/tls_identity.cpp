// The device's TLS identity: an EC P-256 key and a self-signed certificate
// made in memory once per process (the client verifies nothing, and no key
// belongs in the repository), held by one server context that every Device
// shares.
#include "devsim/tls_identity.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

namespace revoro::devsim {
namespace {

std::string LastError(const char* what) {
    char text[256] = "no detail";
    const unsigned long code = ERR_get_error();
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return std::string(what) + ": " + text;
}

SSL_CTX* Build(std::string& error) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) {
        error = LastError("EVP_EC_gen");
        return nullptr;
    }
    X509* cert = X509_new();
    X509_NAME* name = cert ? X509_get_subject_name(cert) : nullptr;
    bool ok = cert && name && X509_set_version(cert, 2) &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) &&
              X509_gmtime_adj(X509_getm_notBefore(cert), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600) &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>("revoro-devsim"), -1, -1, 0) &&
              X509_set_issuer_name(cert, name) && X509_set_pubkey(cert, key) &&
              X509_sign(cert, key, EVP_sha256()) > 0;
    SSL_CTX* ctx = ok ? SSL_CTX_new(TLS_server_method()) : nullptr;
    ok = ctx && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
         SSL_CTX_check_private_key(ctx) == 1;
    if (!ok) {
        error = LastError("TLS identity");
        SSL_CTX_free(ctx);
        ctx = nullptr;
    } else {
        // Without tickets nothing arrives after the handshake that a client
        // might leave unread: closing over unread data would make its kernel
        // answer with a reset that can overtake its close_notify.
        SSL_CTX_set_num_tickets(ctx, 0);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

}  // namespace

SSL_CTX* SharedServerContext(std::string& error) {
    static SSL_CTX* ctx = nullptr;  // lives until the process ends
    static std::string failure;
    static std::once_flag once;
    std::call_once(once, [] { ctx = Build(failure); });
    if (ctx == nullptr) error = failure;
    return ctx;
}

}  // namespace revoro::devsim

// The device's TLS identity. The process's own is an EC P-256 key with a
// self-signed certificate made in memory once (no key belongs in the
// repository); one from files is loaded for each device that asks for it.
#include "devsim/tls_identity.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace revoro::devsim {
namespace {

std::string LastError(const std::string& what) {
    char text[256] = "no detail";
    const unsigned long code = ERR_get_error();
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return what + ": " + text;
}

X509* SelfSigned(EVP_PKEY* key) {
    X509* cert = X509_new();
    X509_NAME* name = cert ? X509_get_subject_name(cert) : nullptr;
    const bool ok = cert && name && X509_set_version(cert, 2) &&
                    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) &&
                    X509_gmtime_adj(X509_getm_notBefore(cert), -3600) &&
                    X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600) &&
                    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                               reinterpret_cast<const unsigned char*>("revoro-devsim"), -1, -1, 0) &&
                    X509_set_issuer_name(cert, name) && X509_set_pubkey(cert, key) &&
                    X509_sign(cert, key, EVP_sha256()) > 0;
    if (ok) return cert;
    X509_free(cert);
    return nullptr;
}

EVP_PKEY* ReadKey(const std::string& file, std::string& error) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) {
        error = "cannot open the key file " + file;
        return nullptr;
    }
    EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    if (key == nullptr) error = LastError("no PEM private key in " + file);
    return key;
}

// Without tickets nothing arrives after the handshake that a client might
// leave unread: closing over unread data would make its kernel answer with a
// reset that can overtake its close_notify.
void QuietAfterHandshake(SSL_CTX* ctx) {
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
}

// As curl does: with SSLKEYLOGFILE set, every session's secrets are
// appended to that file, so that a capture of the device can be decrypted.
// The file is made for its owner alone and never through a link.
void AppendKeyLogLine(const SSL*, const char* line) {
    const char* path = std::getenv("SSLKEYLOGFILE");
    if (path == nullptr || *path == '\0') return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text = std::string(line) + "\n";
    const ssize_t written = write(fd, text.data(), text.size());
    (void)written;  // a key log is a debugging aid: the session goes on without it
    close(fd);
}

// The variable is read at every secret, not when the context is made: the
// process's one shared context outlives a change of it.
void LogKeysWhenAsked(SSL_CTX* ctx) { SSL_CTX_set_keylog_callback(ctx, AppendKeyLogLine); }

SSL_CTX* Build(const TlsIdentity& identity, std::string& error) {
    EVP_PKEY* key = identity.keyFile.empty() ? EVP_EC_gen("P-256") : ReadKey(identity.keyFile, error);
    if (key == nullptr) {
        if (error.empty()) error = LastError("EVP_EC_gen");
        return nullptr;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    bool ok = ctx != nullptr;
    if (ok) {
        // Old devices' keys and certificates (RSA-1024, SHA-1) load too.
        SSL_CTX_set_security_level(ctx, 0);
        QuietAfterHandshake(ctx);
        LogKeysWhenAsked(ctx);
        ok = identity.maxVersion == 0 || SSL_CTX_set_max_proto_version(ctx, identity.maxVersion) == 1;
    }
    if (ok && !identity.certFile.empty()) {
        ok = SSL_CTX_use_certificate_chain_file(ctx, identity.certFile.c_str()) == 1;
        if (!ok) error = LastError("no PEM certificate in " + identity.certFile);
    } else if (ok) {
        X509* cert = SelfSigned(key);
        ok = cert != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1;
        X509_free(cert);
    }
    ok = ok && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    if (!ok) {
        if (error.empty()) error = LastError("TLS identity (do key and certificate belong together?)");
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }
    EVP_PKEY_free(key);
    return ctx;
}

}  // namespace

SSL_CTX* AcquireServerContext(const TlsIdentity& identity, std::string& error) {
    if (!identity.keyFile.empty() || !identity.certFile.empty() || identity.maxVersion != 0) {
        // A capped protocol alone gets a fresh key of its own.
        if (identity.keyFile.empty() && !identity.certFile.empty()) {
            error = "a certificate file needs its key file";
            return nullptr;
        }
        return Build(identity, error);
    }
    static SSL_CTX* shared = nullptr;  // lives until the process ends
    static std::string failure;
    static std::once_flag once;
    std::call_once(once, [] { shared = Build(TlsIdentity{}, failure); });
    if (shared == nullptr) {
        error = failure;
        return nullptr;
    }
    SSL_CTX_up_ref(shared);
    return shared;
}

std::string KeySha256(SSL_CTX* ctx) {
    EVP_PKEY* key = ctx != nullptr ? SSL_CTX_get0_privatekey(ctx) : nullptr;
    unsigned char* der = nullptr;
    const int length = key != nullptr ? i2d_PUBKEY(key, &der) : 0;
    if (length <= 0) return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const bool ok = EVP_Digest(der, static_cast<size_t>(length), digest, &size, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok) return "";
    std::string text;
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < size; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace revoro::devsim

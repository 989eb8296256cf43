// The trust settings: read from the registry key of the trace switch,
// parsed into a fixed record, and applied to ND_Open's TLS objects.
//
// Nothing here falls back to accepting any device: a value that cannot be
// read or parsed is kept as a problem, and every TLS open fails with it
// until the value is mended and a handle is made again.
#include "connection/tls_trust.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>  // std::lock_guard

#include "connection/deadline.h"
#include "log/logwriter.h"
#include "log/settings_key.h"
#include "platform/lock.h"
#include "platform/platform.h"

namespace revoro {
namespace {

constexpr const char* kOpen = "ND_Open()";
constexpr std::size_t kValueCapacity = 4096;
// Enough of a bad value to recognise it in the trace.
constexpr std::size_t kShownCharacters = 120;

// A platform lock, made at compile time: the DLL carries no thread
// emulation, so std::mutex is not there on Windows.
platform::Lock g_settingsLock;
TlsSettings g_settings{};  // zero: nothing set, usable

void SetProblem(TlsSettings& s, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void SetProblem(TlsSettings& s, const char* format, ...) {
    if (s.problem[0] != '\0') return;  // the first one found is the one reported
    va_list values;
    va_start(values, format);
    std::vsnprintf(s.problem, sizeof s.problem, format, values);
    va_end(values);
}

// A value as the trace shows it: quoted, printable ASCII only (a line break
// in a value must not start a line of its own), cut when long.
struct Shown {
    Shown(const char* text, std::size_t length) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < length && i < kShownCharacters; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            buffer[at++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
        }
        if (length > kShownCharacters) {
            std::memcpy(buffer + at, "...", 3);
            at += 3;
        }
        buffer[at] = '\0';
    }
    char buffer[kShownCharacters + 4];
};

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void ParsePins(const char* text, std::size_t length, TlsSettings& s) {
    std::size_t at = 0;
    while (at < length) {
        while (at < length && IsSeparator(text[at])) ++at;
        std::size_t end = at;
        while (end < length && !IsSeparator(text[end])) ++end;
        if (end == at) break;
        if (s.pinCount == TlsSettings::kMaxPins) {
            SetProblem(s, "TLS setting %s unusable, at most %u fingerprints: \"%s\"", kTlsPinsValue,
                       static_cast<unsigned>(TlsSettings::kMaxPins), Shown(text, length).buffer);
            return;
        }
        if (!FingerprintFromText(text + at, end - at, s.pins[s.pinCount])) {
            SetProblem(s, "TLS setting %s unusable, SHA-256 key fingerprints (64 hex digits) expected: \"%s\"",
                       kTlsPinsValue, Shown(text, length).buffer);
            return;
        }
        ++s.pinCount;
        at = end;
    }
    if (s.pinCount == 0) {
        SetProblem(s, "TLS setting %s unusable, SHA-256 key fingerprints (64 hex digits) expected: \"%s\"",
                   kTlsPinsValue, Shown(text, length).buffer);
    }
}

void ParseCAFile(const char* text, std::size_t length, TlsSettings& s) {
    if (length == 0 || length >= sizeof s.caFile) {
        SetProblem(s, "TLS setting %s unusable, a file name of at most %u characters expected: \"%s\"",
                   kTlsCAFileValue, static_cast<unsigned>(sizeof s.caFile - 1), Shown(text, length).buffer);
        return;
    }
    std::memcpy(s.caFile, text, length);
    s.caFile[length] = '\0';
}

void ParseMinVersion(const char* text, std::size_t length, TlsSettings& s) {
    const auto is = [&](const char* word) { return length == std::strlen(word) && std::memcmp(text, word, length) == 0; };
    if (is("1.2")) {
        s.minVersion = TLS1_2_VERSION;
    } else if (is("1.3")) {
        s.minVersion = TLS1_3_VERSION;
    } else {
        SetProblem(s, "TLS setting %s unusable, \"1.2\" or \"1.3\" expected: \"%s\"", kTlsMinVersionValue,
                   Shown(text, length).buffer);
    }
}

// Reads one string value into `text`; false when it is absent or unusable
// (the latter noted as the problem).
bool ReadString(const SettingsKey& key, const char* name, char* text, std::size_t& length, TlsSettings& s) {
    std::uint32_t type = 0;
    auto size = static_cast<std::uint32_t>(kValueCapacity);
    const long rc = key.Query(name, &type, reinterpret_cast<std::uint8_t*>(text), &size);
    if (rc == platform::ERROR_FILE_NOT_FOUND) return false;
    if (rc == platform::ERROR_MORE_DATA) {
        SetProblem(s, "TLS setting %s unusable, longer than %u bytes", name, static_cast<unsigned>(kValueCapacity));
        return false;
    }
    if (rc != platform::ERROR_SUCCESS) {
        SetProblem(s, "TLS setting %s unreadable, registry error %ld", name, rc);
        return false;
    }
    if (type != platform::REG_SZ) {
        SetProblem(s, "TLS setting %s unusable, a string value expected (registry type %u)", name,
                   static_cast<unsigned>(type));
        return false;
    }
    length = size < kValueCapacity ? size : kValueCapacity;
    while (length > 0 && text[length - 1] == '\0') --length;  // the stored terminator
    if (std::memchr(text, '\0', length) != nullptr) {
        SetProblem(s, "TLS setting %s unusable, it holds a zero byte: \"%s\"", name, Shown(text, length).buffer);
        return false;
    }
    return true;
}

void ReadFromRegistry(TlsSettings& s) {
    const SettingsKey key;
    // No key, no settings. Any other failure leaves it unknown whether the
    // device must be checked, so TLS opens fail until it can be read.
    const long rc = key.status();
    if (rc == platform::ERROR_FILE_NOT_FOUND) return;
    if (rc != platform::ERROR_SUCCESS) {
        const char* why = platform::table().RegFailureText(rc);
        if (why != nullptr && why[0] != '\0') {
            SetProblem(s, "TLS settings unreadable, %s", why);
        } else {
            SetProblem(s, "TLS settings unreadable, registry error %ld", rc);
        }
        return;
    }
    static_assert(kValueCapacity > TlsSettings::kMaxPath, "a path fits the value buffer");
    char text[kValueCapacity];
    std::size_t length = 0;
    if (ReadString(key, kTlsPinsValue, text, length, s)) ParsePins(text, length, s);
    if (ReadString(key, kTlsCAFileValue, text, length, s)) ParseCAFile(text, length, s);
    if (ReadString(key, kTlsMinVersionValue, text, length, s)) ParseMinVersion(text, length, s);
}

X509* PeerCertificate(SSL* ssl) {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    return SSL_get1_peer_certificate(ssl);
#else
    return SSL_get_peer_certificate(ssl);
#endif
}

const char* VersionText(int version) { return version == TLS1_3_VERSION ? "1.3" : "1.2"; }

}  // namespace

const char* CaFileFaultText(CaFileFault fault) {
    switch (fault) {
        case CaFileFault::kNone: return "is in use";
        case CaFileFault::kNotLocal: return "is not an absolute path to a local file";
        case CaFileFault::kMissing: return "is missing";
        case CaFileFault::kDirectory: return "is a directory";
        case CaFileFault::kNotRegular: return "is not a regular file";
        case CaFileFault::kEmpty: return "is empty";
        case CaFileFault::kTooLarge: return "is larger than 4 MiB";
        case CaFileFault::kUnreadable: return "is unreadable";
        case CaFileFault::kTimedOut: return "was not read within the timeout";
        case CaFileFault::kNoMemory: return "could not be read, out of memory";
        case CaFileFault::kNoCertificate: return "holds no certificate";
    }
    return "is unusable";
}

void ReadTlsSettings() {
    TlsSettings read{};
    ReadFromRegistry(read);
    std::lock_guard<platform::Lock> lock(g_settingsLock);
    g_settings = read;
}

TlsTrust::TlsTrust() {
    std::lock_guard<platform::Lock> lock(g_settingsLock);
    settings_ = g_settings;
}

TlsTrust::~TlsTrust() {
    if (cas_ != nullptr) sk_X509_INFO_pop_free(cas_, X509_INFO_free);
}

bool TlsTrust::Usable(const Deadline& deadline) {
    if (settings_.problem[0] != '\0') {
        REVORO_TRACE(kOpen, nullptr, "%s", settings_.problem);
        return false;
    }
    if (settings_.caFile[0] == '\0') return true;

    char* bytes = nullptr;
    std::size_t size = 0;
    char why[160];
    const int read = platform::table().ReadTrustFile(settings_.caFile, kMaxCaFileBytes, deadline.StartTick(),
                                                     deadline.Timeout(), &bytes, &size, why, sizeof why);
    switch (read) {
        case platform::kTrustFileRead: break;
        case platform::kTrustFileNotLocal: caFault_ = CaFileFault::kNotLocal; break;
        case platform::kTrustFileMissing: caFault_ = CaFileFault::kMissing; break;
        case platform::kTrustFileDirectory: caFault_ = CaFileFault::kDirectory; break;
        case platform::kTrustFileNotRegular: caFault_ = CaFileFault::kNotRegular; break;
        case platform::kTrustFileEmpty: caFault_ = CaFileFault::kEmpty; break;
        case platform::kTrustFileTooLarge: caFault_ = CaFileFault::kTooLarge; break;
        case platform::kTrustFileTimedOut: caFault_ = CaFileFault::kTimedOut; break;
        case platform::kTrustFileNoMemory: caFault_ = CaFileFault::kNoMemory; break;
        default: caFault_ = CaFileFault::kUnreadable; break;
    }
    if (read == platform::kTrustFileRead) {
        // From memory: the bytes are the ones just read, within the deadline.
        BIO* in = BIO_new_mem_buf(bytes, static_cast<int>(size));
        cas_ = in != nullptr ? PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(in);
        platform::table().free(bytes);
        bool any = false;
        for (int i = 0; cas_ != nullptr && i < sk_X509_INFO_num(cas_); ++i) any = any || sk_X509_INFO_value(cas_, i)->x509;
        ERR_clear_error();
        if (in == nullptr) caFault_ = CaFileFault::kNoMemory;
        else if (!any) caFault_ = CaFileFault::kNoCertificate;
    }
    if (caFault_ == CaFileFault::kNone) return true;
    // Kept as this open's problem, so that its cause names the setting.
    const Shown path(settings_.caFile, std::strlen(settings_.caFile));
    if (caFault_ == CaFileFault::kUnreadable) {
        std::snprintf(settings_.problem, sizeof settings_.problem, "TLS setting %s unusable, \"%s\" %s (%s)",
                      kTlsCAFileValue, path.buffer, CaFileFaultText(caFault_), why);
    } else {
        std::snprintf(settings_.problem, sizeof settings_.problem, "TLS setting %s unusable, \"%s\" %s",
                      kTlsCAFileValue, path.buffer, CaFileFaultText(caFault_));
    }
    refusedBy_ = kTlsCAFileValue;
    REVORO_TRACE(kOpen, nullptr, "%s", settings_.problem);
    return false;
}

bool TlsTrust::ApplyTo(ssl_ctx_st* ctx) const {
    // OpenSSL's default level refuses what old devices have: TLS 1.0 and
    // 1.1, RSA-1024 keys, SHA-1 signatures. The handshake still prefers
    // the highest version and the strongest suite.
    SSL_CTX_set_security_level(ctx, 0);
    const int floor = settings_.minVersion != 0 ? settings_.minVersion : TLS1_VERSION;
    if (SSL_CTX_set_min_proto_version(ctx, floor) != 1 || SSL_CTX_set_max_proto_version(ctx, 0) != 1) {
        REVORO_TRACE(kOpen, "SSL_CTX_set_min_proto_version()", "protocol range refused");
        refusedBy_ = kTlsMinVersionValue;
        ERR_clear_error();
        return false;
    }
    if (cas_ == nullptr) return true;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (int i = 0; i < sk_X509_INFO_num(cas_); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(cas_, i);
        // A certificate listed twice is no fault; the store keeps one.
        if ((info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) != 1) ||
            (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) != 1)) {
            const unsigned long error = ERR_peek_last_error();
            if (ERR_GET_REASON(error) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                ERR_clear_error();
                continue;
            }
            // Only an exhausted allocator gets here; the line reads as the
            // other refusals of the setting do.
            REVORO_TRACE(kOpen, nullptr, "TLS setting %s unusable, its certificates were not taken", kTlsCAFileValue);
            refusedBy_ = kTlsCAFileValue;
            ERR_clear_error();
            return false;
        }
    }
    return true;
}

bool TlsTrust::ApplyTo(ssl_st* ssl, const char* host) const {
    if (settings_.caFile[0] == '\0') return true;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // A dotted address must be in the certificate as an address, a name as
    // a name.
    ERR_set_mark();
    const bool address = X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1;
    ERR_pop_to_mark();
    if (!address && X509_VERIFY_PARAM_set1_host(param, host, 0) != 1) {
        REVORO_TRACE(kOpen, "X509_VERIFY_PARAM_set1_host()", "host name refused: %s",
                     Shown(host, std::strlen(host)).buffer);
        refusedBy_ = kTlsCAFileValue;
        ERR_clear_error();
        return false;
    }
    return true;
}

bool TlsTrust::Accepts(ssl_st* ssl) const {
    X509* cert = PeerCertificate(ssl);
    unsigned char key[kFingerprintBytes];
    char keyText[kFingerprintText] = "none";
    const bool haveKey = KeyFingerprint(cert, key);
    if (haveKey) FingerprintToText(key, keyText);
    X509_free(cert);

    const bool checked = settings_.pinCount != 0 || settings_.caFile[0] != '\0';
    if (checked && !haveKey) {
        REVORO_TRACE(kOpen, "SSL_connect()", "refused, the device presented no certificate, key-sha256=%s", keyText);
        refusedBy_ = settings_.pinCount != 0 ? kTlsPinsValue : kTlsCAFileValue;
        return false;
    }
    if (settings_.pinCount != 0) {
        bool pinned = false;
        for (std::size_t i = 0; i < settings_.pinCount && !pinned; ++i)
            pinned = std::memcmp(settings_.pins[i], key, kFingerprintBytes) == 0;
        if (!pinned) {
            REVORO_TRACE(kOpen, "SSL_connect()", "refused, the device key is not in %s, key-sha256=%s", kTlsPinsValue,
                         keyText);
            refusedBy_ = kTlsPinsValue;
            return false;
        }
    }
    if (settings_.caFile[0] != '\0') {
        const long verdict = SSL_get_verify_result(ssl);
        if (verdict != X509_V_OK) {
            REVORO_TRACE(kOpen, "SSL_connect()", "refused, certificate not trusted by %s (%s), key-sha256=%s",
                         kTlsCAFileValue, X509_verify_cert_error_string(verdict), keyText);
            refusedBy_ = kTlsCAFileValue;
            return false;
        }
    }
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    // A device without RFC 5746 is let in (renegotiation is always refused),
    // but a support engineer should see which devices those are.
    const bool secureRenegotiation =
        SSL_version(ssl) >= TLS1_3_VERSION || SSL_get_secure_renegotiation_support(ssl) != 0;
    REVORO_TRACE(kOpen, "SSL_connect()", "protocol=%s cipher=%s key-sha256=%s%s", SSL_get_version(ssl),
                 cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "none", keyText,
                 secureRenegotiation ? "" : " secure-renegotiation=no");
    return true;
}

void TlsTrust::ExplainFailure() const {
    if (settings_.minVersion == 0) return;
    const unsigned long error = ERR_peek_last_error();
    if (ERR_GET_LIB(error) != ERR_LIB_SSL) return;
    switch (ERR_GET_REASON(error)) {
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_WRONG_SSL_VERSION:
            REVORO_TRACE(kOpen, "SSL_connect()", "refused, the device offers no protocol from %s %s on",
                         kTlsMinVersionValue, VersionText(settings_.minVersion));
            refusedBy_ = kTlsMinVersionValue;
            break;
        default:
            break;
    }
}

}  // namespace revoro

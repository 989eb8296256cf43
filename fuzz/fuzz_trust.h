// The TLS trust settings for the caller target: devices of four identities,
// the files an administrator may name, the registry file that sets the
// values an input chooses, and what the library must then make of an open.
//
// The model of a value is deliberately loose where a careful parser could
// go either way (a tab between fingerprints, a value cut at a zero byte, a
// limit on length or count): there either outcome is sound, and only what
// trusting a device needs is checked.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "devsim/tls_identity.h"
#include "fuzz_env.h"
#include "fuzz_peer.h"

namespace revoro::fuzz {

// Who the device is: the self-signed key every target shares (newest
// protocol); a key with a certificate from the CA below that names
// 127.0.0.1 and scanner.local; the same capped at TLS 1.2; a self-signed key
// of its own capped at TLS 1.1; one that presents no certificate at all
// (anonymous suites of TLS 1.2).
enum IdentityKind { kShared, kIssued, kIssuedTls12, kOldTls11, kAnonymous, kIdentityCount };

// What TlsPins holds.
enum PinsMode {
    kNoPins,
    kDeviceKey,
    kAmongOthers,
    kOtherKey,
    kPinsText,
    kTextThenDeviceKey,
    kTooManyPins,
    kPinsNumber,
};
// What TlsCAFile names.
enum CaMode { kNoCa, kMissingFile, kIssuingCa, kSharedSelfSigned, kGarbageFile, kEmptyPath, kPathTooLong, kDirectory };
// What TlsMinVersion holds.
enum VersionMode { kNoVersion, kVersion12, kVersion13, kVersionText, kVersionNumber, kVersionModes };

// What the registry does when the library reads the settings (a fault
// only the platform can cause): the values cannot be read, or the key
// cannot be opened (the trace switch with it, so nothing is traced).
enum RegistryFault { kNoFault, kValuesUnreadable, kKeyUnreadable };

enum class Verdict { kUsable, kUnusable, kEither };

struct Identity {
    SSL_CTX* ctx = nullptr;
    std::string key;  // the device key's SHA-256, lower-case hex; "none" without one
};

// Made once for the process: the devices' contexts and the files.
struct TrustWorld {
    Identity identities[kIdentityCount];
    std::string otherKey;  // a fingerprint no device presents
    std::string caFile, selfSignedFile, garbageFile, missingFile;
};

namespace trust_detail {

inline std::string KeyText(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    FUZZ_CHECK(length > 0, "i2d_PUBKEY");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    FUZZ_CHECK(EVP_Digest(der, static_cast<std::size_t>(length), digest, &size, EVP_sha256(), nullptr) == 1,
               "EVP_Digest");
    OPENSSL_free(der);
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 0x0F];
    }
    return text;
}

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    FUZZ_CHECK(extension != nullptr && X509_add_ext(cert, extension, -1) == 1, "certificate extension");
    X509_EXTENSION_free(extension);
}

// A certificate for `key`, signed by `issuerKey` (with `issuer` null: by
// itself); a CA's, or a device's naming `names`.
inline X509* MakeCertificate(EVP_PKEY* key, const char* commonName, EVP_PKEY* issuerKey, X509* issuer,
                             const char* names) {
    X509* cert = X509_new();
    FUZZ_CHECK(cert != nullptr, "X509_new");
    X509_NAME* name = X509_get_subject_name(cert);
    const bool ok = X509_set_version(cert, 2) == 1 &&
                    ASN1_INTEGER_set(X509_get_serialNumber(cert), issuer == nullptr ? 1 : 2) == 1 &&
                    X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
                    X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600) != nullptr &&
                    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) == 1 &&
                    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1 &&
                    X509_set_pubkey(cert, key) == 1;
    FUZZ_CHECK(ok, "certificate fields");
    X509* signer = issuer != nullptr ? issuer : cert;
    AddExtension(cert, signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert, signer, NID_authority_key_identifier, "keyid");
        AddExtension(cert, signer, NID_basic_constraints, "CA:FALSE");
        AddExtension(cert, signer, NID_subject_alt_name, names);
    }
    FUZZ_CHECK(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

inline void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(out != nullptr, "a PEM file of the target's");
    const bool ok = cert != nullptr ? PEM_write_X509(out, cert) == 1
                                    : PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    FUZZ_CHECK(std::fclose(out) == 0 && ok, "writing a PEM file");
}

inline SSL_CTX* DeviceContext(const devsim::TlsIdentity& identity) {
    std::string error;
    SSL_CTX* ctx = devsim::AcquireServerContext(identity, error);
    FUZZ_CHECK(ctx != nullptr, error.c_str());
    return ctx;
}

// A device without a certificate: only anonymous key exchanges.
inline SSL_CTX* AnonymousContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    FUZZ_CHECK(ctx != nullptr, "SSL_CTX_new");
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_dh_auto(ctx, 1);
    FUZZ_CHECK(SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                   SSL_CTX_set_cipher_list(ctx, "aNULL:@SECLEVEL=0") == 1,
               "an anonymous device");
    return ctx;
}

}  // namespace trust_detail

inline const TrustWorld& Trust() {
    static const TrustWorld world = [] {
        using namespace trust_detail;
        Env& env = Env::Get();
        TrustWorld w;
        EVP_PKEY* caKey = EVP_EC_gen("P-256");
        EVP_PKEY* deviceKey = EVP_EC_gen("P-256");
        FUZZ_CHECK(caKey != nullptr && deviceKey != nullptr, "EVP_EC_gen");
        X509* ca = MakeCertificate(caKey, "revoro-fuzz-ca", caKey, nullptr, nullptr);
        X509* issued = MakeCertificate(deviceKey, "revoro-fuzz-device", caKey, ca, "IP:127.0.0.1,DNS:scanner.local");
        w.caFile = env.PrivateFile("ca.pem");
        WritePem(w.caFile, ca, nullptr);
        const std::string issuedCert = env.PrivateFile("device-cert.pem");
        const std::string issuedKey = env.PrivateFile("device-key.pem");
        WritePem(issuedCert, issued, nullptr);
        WritePem(issuedKey, nullptr, deviceKey);
        w.otherKey = KeyText(caKey);  // the CA never serves
        X509_free(issued);
        X509_free(ca);
        EVP_PKEY_free(deviceKey);
        EVP_PKEY_free(caKey);

        w.identities[kShared].ctx = DeviceTlsContext();
        w.identities[kIssued].ctx = DeviceContext({issuedKey, issuedCert, 0});
        w.identities[kIssuedTls12].ctx = DeviceContext({issuedKey, issuedCert, TLS1_2_VERSION});
        w.identities[kOldTls11].ctx = DeviceContext({"", "", TLS1_1_VERSION});
        w.identities[kAnonymous].ctx = AnonymousContext();
        for (Identity& identity : w.identities) identity.key = devsim::KeySha256(identity.ctx);
        w.identities[kAnonymous].key = "none";
        FUZZ_CHECK(w.identities[kShared].key != w.identities[kOldTls11].key, "two device keys");

        w.selfSignedFile = env.PrivateFile("self-signed.pem");
        WritePem(w.selfSignedFile, SSL_CTX_get0_certificate(w.identities[kShared].ctx), nullptr);
        w.garbageFile = env.PrivateFile("garbage.pem");
        std::ofstream(w.garbageFile, std::ios::binary)
            << "-----BEGIN CERTIFICATE-----\nbm8gY2VydGlmaWNhdGUgaGVyZQ==\n-----END CERTIFICATE-----\n";
        w.missingFile = env.dir() + "/no-such-ca.pem";
        return w;
    }();
    return world;
}

// The settings one input chooses, and what the library must make of them.
struct TrustChoice {
    bool set = false;  // the input has a trust block
    IdentityKind identity = kShared;
    PinsMode pinsMode = kNoPins;
    CaMode caMode = kNoCa;
    VersionMode versionMode = kNoVersion;
    RegistryFault fault = kNoFault;
    std::string pinsText, versionText;  // the input's texts

    // What goes into the registry; absent values are not written.
    std::string pins, caFile, version;

    // Reads the block at `data`; returns the bytes it took, or 0 when the
    // input is too short for one. The block:
    //   [0] bits 0-2 PinsMode, bits 3-7 how many times more the pins
    //       text is repeated (so that a short input makes a long value)
    //   [1] CaMode, [2] VersionMode, each in its low 3 bits
    //   [3] bits 0-2 IdentityKind, bits 3-4 RegistryFault
    //   [4-5] length of the pins text (little-endian, up to 8191), the
    //   text; then one byte of length of the version text, the text.
    // Texts go into the registry as they are (no terminator added), so
    // that the library meets any bytes, zero bytes and overlong values
    // included.
    std::size_t Read(const std::uint8_t* data, std::size_t size) {
        constexpr std::size_t kFixed = 6;
        if (size < kFixed) return 0;
        set = true;
        pinsMode = static_cast<PinsMode>(data[0] & 7);
        caMode = static_cast<CaMode>(data[1] & 7);
        versionMode = static_cast<VersionMode>((data[2] & 7) % kVersionModes);
        identity = static_cast<IdentityKind>((data[3] & 7) % kIdentityCount);
        fault = static_cast<RegistryFault>(((data[3] >> 3) & 3) % 3);
        std::size_t at = kFixed;
        const std::size_t pinsLength = std::min<std::size_t>((data[4] | data[5] << 8) & 0x1FFF, size - at);
        for (int i = 0; i <= data[0] >> 3; ++i) pinsText.append(reinterpret_cast<const char*>(data + at), pinsLength);
        at += pinsLength;
        const std::size_t versionLength = at < size ? std::min<std::size_t>(data[at], size - at - 1) : 0;
        if (at < size) ++at;
        versionText.assign(reinterpret_cast<const char*>(data + at), versionLength);
        at += versionLength;
        Compose();
        return at;
    }

    const std::string& deviceKey() const { return Trust().identities[identity].key; }
    SSL_CTX* deviceContext() const { return Trust().identities[identity].ctx; }

    bool pinsSet() const { return pinsMode != kNoPins; }
    bool caSet() const { return caMode != kNoCa; }
    bool versionSet() const { return versionMode != kNoVersion; }

    // Writes the registry file with these values and the trace switch.
    void WriteRegistry(const std::string& path, bool tracing) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // REGEDIT4: a hex(1) value reaches the library byte for byte.
        out << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\" << kRegistryKey << "]\r\n"
            << "\"RevOro\"=dword:0000000" << (tracing ? 1 : 0) << "\r\n";
        if (pinsMode == kPinsNumber) {
            out << "\"TlsPins\"=dword:00000001\r\n";
        } else if (pinsSet()) {
            out << "\"TlsPins\"=" << Hex(pins) << "\r\n";
        }
        if (caSet()) out << "\"TlsCAFile\"=" << Hex(caFile) << "\r\n";
        if (versionMode == kVersionNumber) {
            out << "\"TlsMinVersion\"=dword:00000303\r\n";
        } else if (versionSet()) {
            out << "\"TlsMinVersion\"=" << Hex(version) << "\r\n";
        }
        FUZZ_CHECK(out.good(), "writing the registry file");
    }

    // Whether every TLS open must fail, none need to, or either is sound.
    Verdict verdict() const {
        // Settings that cannot be read may demand anything.
        if (fault != kNoFault) return Verdict::kUnusable;
        return Worst(Worst(PinsVerdict(), CaVerdict()), VersionVerdict());
    }
    // Whether the library reads its trace switch.
    bool switchReadable() const { return fault != kKeyUnreadable; }

    // The device key is named in TlsPins, however its fingerprints are separated.
    bool Pinned(const std::string& key) const {
        if (!Fingerprint(key)) return false;
        for (const std::string& token : Tokens(pins, ", \t\r\n", true)) {
            if (Lower(token) == key) return true;
        }
        return false;
    }

    // A chain from the device to TlsCAFile, naming the endpoint's host.
    bool Verifiable(const std::string& host) const {
        return caMode == kIssuingCa && (identity == kIssued || identity == kIssuedTls12) &&
               (host == "127.0.0.1" || host == "scanner.local");
    }

    // The protocol floor TlsMinVersion sets, however a usable value was read.
    int MinVersion() const {
        std::string text = WithoutTerminators(version);
        text = text.substr(0, text.find('\0'));
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        const std::size_t last = text.find_last_not_of(" \t\r\n");
        text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
        if (text == "1.3") return TLS1_3_VERSION;
        if (text == "1.2") return TLS1_2_VERSION;
        return 0;
    }

private:
    static constexpr std::size_t kValueLimit = 4096;  // the most a value may hold
    static constexpr std::size_t kPinLimit = 32;      // the most fingerprints

    void Compose() {
        const TrustWorld& w = Trust();
        const std::string& key = deviceKey();
        std::string upper = key;
        for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
        std::string nul(1, '\0');
        switch (pinsMode) {
            case kDeviceKey: pins = key + nul; break;
            case kAmongOthers: pins = w.otherKey + ", " + upper + " " + w.identities[kOldTls11].key + nul; break;
            case kOtherKey: pins = w.otherKey + nul; break;
            case kPinsText: pins = pinsText; break;
            case kTextThenDeviceKey: pins = pinsText + "," + key + nul; break;
            case kTooManyPins:
                for (std::size_t i = 0; i < kPinLimit; ++i) pins += w.otherKey + ",";
                pins += key + nul;
                break;
            default: break;
        }
        switch (caMode) {
            case kMissingFile: caFile = w.missingFile + nul; break;
            case kIssuingCa: caFile = w.caFile + nul; break;
            case kSharedSelfSigned: caFile = w.selfSignedFile + nul; break;
            case kGarbageFile: caFile = w.garbageFile + nul; break;
            case kEmptyPath: caFile = nul; break;
            case kPathTooLong: caFile = Env::Get().dir() + "/" + std::string(1100, 'a') + nul; break;
            case kDirectory: caFile = Env::Get().dir() + nul; break;
            default: break;
        }
        switch (versionMode) {
            case kVersion12: version = "1.2" + nul; break;
            case kVersion13: version = "1.3" + nul; break;
            case kVersionText: version = versionText; break;
            default: break;
        }
    }

    static std::string Hex(const std::string& bytes) {
        static const char kDigits[] = "0123456789abcdef";
        std::string out = "hex(1):";
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const auto byte = static_cast<unsigned char>(bytes[i]);
            if (i != 0) out += ',';
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0x0F];
        }
        return out;
    }

    static Verdict Worst(Verdict a, Verdict b) {
        if (a == Verdict::kUnusable || b == Verdict::kUnusable) return Verdict::kUnusable;
        if (a == Verdict::kEither || b == Verdict::kEither) return Verdict::kEither;
        return Verdict::kUsable;
    }
    // All readings agree, or they differ.
    static Verdict Readings(const std::vector<bool>& usable) {
        const auto yes = std::count(usable.begin(), usable.end(), true);
        if (yes == static_cast<std::ptrdiff_t>(usable.size())) return Verdict::kUsable;
        return yes == 0 ? Verdict::kUnusable : Verdict::kEither;
    }

    static std::string WithoutTerminators(std::string text) {
        while (!text.empty() && text.back() == '\0') text.pop_back();
        return text;
    }
    static std::string Lower(std::string text) {
        for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return text;
    }
    static std::vector<std::string> Tokens(const std::string& text, const std::string& separators, bool zeroToo) {
        std::vector<std::string> tokens;
        std::string token;
        for (const char c : text) {
            if (separators.find(c) != std::string::npos || (zeroToo && c == '\0')) {
                if (!token.empty()) tokens.push_back(token);
                token.clear();
            } else {
                token += c;
            }
        }
        if (!token.empty()) tokens.push_back(token);
        return tokens;
    }
    static bool Fingerprint(const std::string& token) {
        return token.size() == 64 && token.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    }

    Verdict PinsVerdict() const {
        if (pinsMode == kNoPins) return Verdict::kUsable;
        if (pinsMode == kPinsNumber) return Verdict::kUnusable;
        const std::string stored = WithoutTerminators(pins);
        std::vector<bool> readings;
        // Separated by commas and blanks only, or by any white space too;
        // the whole text, or up to a zero byte; with a limit on how many.
        for (const char* separators : {", ", ", \t\r\n"}) {
            for (const bool cut : {false, true}) {
                const std::string text = cut ? stored.substr(0, stored.find('\0')) : stored;
                const std::vector<std::string> tokens = Tokens(text, separators, false);
                const bool wellFormed =
                    !tokens.empty() && std::all_of(tokens.begin(), tokens.end(), Fingerprint);
                readings.push_back(wellFormed);
                readings.push_back(wellFormed && tokens.size() <= kPinLimit);
            }
        }
        if (pins.size() > kValueLimit) readings.push_back(false);
        return Readings(readings);
    }

    Verdict CaVerdict() const {
        switch (caMode) {
            case kNoCa:
            case kIssuingCa:
            case kSharedSelfSigned: return Verdict::kUsable;
            default: return Verdict::kUnusable;
        }
    }

    Verdict VersionVerdict() const {
        if (versionMode == kNoVersion) return Verdict::kUsable;
        if (versionMode == kVersionNumber) return Verdict::kUnusable;
        const std::string stored = WithoutTerminators(version);
        std::vector<bool> readings;
        for (const bool cut : {false, true}) {
            std::string text = cut ? stored.substr(0, stored.find('\0')) : stored;
            readings.push_back(text == "1.2" || text == "1.3");
            // Blanks around the number, taken away or not.
            const std::size_t first = text.find_first_not_of(" \t\r\n");
            const std::size_t last = text.find_last_not_of(" \t\r\n");
            text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
            readings.push_back(text == "1.2" || text == "1.3");
        }
        if (version.size() > kValueLimit) readings.push_back(false);
        return Readings(readings);
    }
};

}  // namespace revoro::fuzz

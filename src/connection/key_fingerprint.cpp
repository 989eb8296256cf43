// SPKI fingerprints: pinning the key rather than the certificate keeps a
// device trusted when it re-issues its certificate with the same key.
#include "connection/key_fingerprint.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace revoro {
namespace {

// Gives 0 to 15, or -1 for any other character; 'b' gives 'b' - 'a' + 10 = 11.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool KeyFingerprint(X509* cert, unsigned char out[kFingerprintBytes]) {
    if (cert == nullptr) return false;
    unsigned char* der = nullptr;
    // Because der starts out null, OpenSSL allocates the buffer itself, so it has to go back
    // through OPENSSL_free below.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (length <= 0) return false;
    unsigned int size = 0;
    const bool ok = EVP_Digest(der, static_cast<std::size_t>(length), out, &size, EVP_sha256(), nullptr) == 1 &&
                    size == kFingerprintBytes;
    OPENSSL_free(der);
    return ok;
}

void FingerprintToText(const unsigned char fingerprint[kFingerprintBytes], char out[kFingerprintText]) {
    static const char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < kFingerprintBytes; ++i) {
        // High half first: a byte 0xA7 at index 1 puts 'a' in out[2] and '7' in out[3].
        out[2 * i] = kDigits[fingerprint[i] >> 4];
        out[2 * i + 1] = kDigits[fingerprint[i] & 0x0F];
    }
    out[2 * kFingerprintBytes] = '\0';
}

bool FingerprintFromText(const char* text, std::size_t length, unsigned char out[kFingerprintBytes]) {
    // Checked before any character is read, so the text needs no terminator and the loop stays
    // within its 64 characters.
    if (length != 2 * kFingerprintBytes) return false;
    for (std::size_t i = 0; i < kFingerprintBytes; ++i) {
        const int high = HexValue(text[2 * i]);
        const int low = HexValue(text[2 * i + 1]);
        // Earlier bytes are already in out by now, so after false its contents must not be used.
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

}  // namespace revoro

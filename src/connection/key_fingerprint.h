// The SHA-256 fingerprint of a certificate's public key (its DER
// SubjectPublicKeyInfo), as the trust settings and the tools spell it: 64
// lower-case hex digits. Depends on OpenSSL alone, so the tools can share it.
#pragma once

#include <cstddef>

typedef struct x509_st X509;

namespace revoro {

constexpr std::size_t kFingerprintBytes = 32;
constexpr std::size_t kFingerprintText = 2 * kFingerprintBytes + 1;  // with its terminator

// False when the certificate is null or its key cannot be encoded.
bool KeyFingerprint(X509* cert, unsigned char out[kFingerprintBytes]);
void FingerprintToText(const unsigned char fingerprint[kFingerprintBytes], char out[kFingerprintText]);
// Exactly 64 hex digits, either case, and nothing else.
bool FingerprintFromText(const char* text, std::size_t length, unsigned char out[kFingerprintBytes]);

}  // namespace revoro

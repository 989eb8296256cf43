// The device's TLS server context: by default one key and self-signed
// certificate made in memory per process and shared by every device; or a
// key (and certificate) from files, for a device whose key must stay the
// same across restarts or that a CA signed.
#pragma once

#include <string>

#include "devsim/device.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace revoro::devsim {

// A reference to a server context for `identity`, which the caller frees
// with SSL_CTX_free; null with a reason when it cannot be made.
SSL_CTX* AcquireServerContext(const TlsIdentity& identity, std::string& error);

// SHA-256 of the DER public key (SubjectPublicKeyInfo) the context presents,
// as 64 lower-case hex digits; "" when it has none.
std::string KeySha256(SSL_CTX* ctx);

}  // namespace revoro::devsim

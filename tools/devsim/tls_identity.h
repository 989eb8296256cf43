// The TLS server context that every simulated device in the process shares.
#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace revoro::devsim {

// Made on first use (key and certificate generated in memory), then shared;
// null with a reason when OpenSSL could not make it.
SSL_CTX* SharedServerContext(std::string& error);

}  // namespace revoro::devsim

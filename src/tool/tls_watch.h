// The tools' watch on the TLS objects ND_Open makes (tool.h's WatchTls),
// as ND_Open calls it.
#pragma once

struct ssl_st;

namespace revoro::tool {

void SetTlsWatch(void (*watch)(ssl_st* ssl));
// Hands a fresh TLS object to the watch, if a tool set one.
void ShowTls(ssl_st* ssl);

}  // namespace revoro::tool

// One atomic pointer: drivers never set it, so ND_Open pays one load.
#include "tool/tls_watch.h"

#include <atomic>

namespace revoro::tool {
namespace {

std::atomic<void (*)(ssl_st*)> g_watch{nullptr};

}  // namespace

void SetTlsWatch(void (*watch)(ssl_st* ssl)) { g_watch.store(watch, std::memory_order_release); }

void ShowTls(ssl_st* ssl) {
    if (auto* watch = g_watch.load(std::memory_order_acquire)) watch(ssl);
}

}  // namespace revoro::tool

// The hook on the library's SSL_new and what it records: that a handshake
// began, and the device as a completed one showed it.
#include "scan/handshake_watch.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

#include "platform/platform.h"

namespace revoro::scan {
namespace {

std::mutex g_lock;
bool g_seen = false;
bool g_began = false;
TlsPeer g_peer;

void OnInfo(const SSL* ssl, int where, int /*ret*/) {
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    TlsPeer peer;
    peer.handshake = true;
    // Whatever this leaves in the error queue is not the library's to read.
    ERR_set_mark();
    DescribePeer(const_cast<SSL*>(ssl), peer);
    ERR_pop_to_mark();
    std::lock_guard<std::mutex> hold(g_lock);
    g_peer = peer;
    g_seen = true;
}

ssl_st* NewSsl(ssl_ctx_st* ctx) {
    SSL* ssl = platform::defaults().SSL_new(ctx);
    if (ssl != nullptr) SSL_set_info_callback(ssl, OnInfo);
    std::lock_guard<std::mutex> hold(g_lock);
    g_began = true;
    return ssl;
}

}  // namespace

void WatchHandshakes() { platform::table().SSL_new = NewSsl; }

void ForgetHandshake() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_seen = false;
    g_began = false;
    g_peer = TlsPeer{};
}

bool HandshakeBegan() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_began;
}

bool LastHandshake(TlsPeer& peer) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_seen) peer = g_peer;
    return g_seen;
}

}  // namespace revoro::scan

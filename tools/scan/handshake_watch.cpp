// The watch on the library's TLS objects and what it records: the device
// as a completed handshake showed it.
#include "scan/handshake_watch.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

#include "tool/tool.h"

namespace revoro::scan {
namespace {

std::mutex g_lock;
bool g_seen = false;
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

void Watch(ssl_st* ssl) { SSL_set_info_callback(ssl, OnInfo); }

}  // namespace

void WatchHandshakes() { tool::WatchTls(Watch); }

void ForgetHandshake() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_seen = false;
    g_peer = TlsPeer{};
}

bool LastHandshake(TlsPeer& peer) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_seen) peer = g_peer;
    return g_seen;
}

}  // namespace revoro::scan

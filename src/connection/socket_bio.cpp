// The TLS transport: an OpenSSL BIO over the platform table's send and recv.
#include <openssl/bio.h>

#include <climits>
#include <cstdint>
#include <mutex>

#include "connection/connection.h"
#include "connection/transport.h"

namespace revoro {
namespace {

platform::SOCKET SocketOf(BIO* bio) {
    // The data pointer holds the socket's number itself, as NewSocketBio stored it, and is never
    // dereferenced.
    return static_cast<platform::SOCKET>(reinterpret_cast<std::uintptr_t>(BIO_get_data(bio)));
}

int Clamp(int len) { return len < 0 ? 0 : len; }

// A time-out that ran out and a signal both come back to the transfer as
// would-block, which asks its deadline again.
bool Retry(int error) { return error == platform::WSAEWOULDBLOCK || error == platform::WSAEINTR; }

// In a blocking call each of OpenSSL's reads and writes gets the time-out
// the phase's deadline leaves, as a record may take several.
void ArmFor(BIO* bio, unsigned direction) {
    if (const Transport* t = Transport::BlockingOn(SocketOf(bio))) t->Arm(direction);
}

int BioWrite(BIO* bio, const char* data, int len) {
    BIO_clear_retry_flags(bio);
    ArmFor(bio, platform::kSelectWrite);
    const platform::Table& os = platform::table();
    const int n = os.send(SocketOf(bio), data, Clamp(len), 0);
    if (n < 0 && Retry(os.WSAGetLastError())) BIO_set_retry_write(bio);
    return n;
}

int BioRead(BIO* bio, char* data, int len) {
    BIO_clear_retry_flags(bio);
    ArmFor(bio, platform::kSelectRead);
    const platform::Table& os = platform::table();
    const int n = os.recv(SocketOf(bio), data, Clamp(len), 0);
    if (n < 0 && Retry(os.WSAGetLastError())) BIO_set_retry_read(bio);
    return n;
}

int BioPuts(BIO* bio, const char* text) {
    int len = 0;
    while (text[len] != '\0' && len < INT_MAX) ++len;
    return BioWrite(bio, text, len);
}

// OpenSSL flushes during the handshake and takes 0 for a failure, so that command must answer 1.
long BioCtrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) {
    // Records go straight to the socket: there is nothing to flush.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
    // OpenSSL refuses reads and writes on a BIO not marked initialised.
    BIO_set_init(bio, 1);
    return 1;
}

int BioDestroy(BIO* /*bio*/) { return 1; }  // the record owns the socket

BIO_METHOD* Method() {
    // Built once, on first use, and shared by all connections; a null from a failed build is kept
    // too.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "revoro socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, BioWrite);
            BIO_meth_set_read(m, BioRead);
            BIO_meth_set_puts(m, BioPuts);
            BIO_meth_set_ctrl(m, BioCtrl);
            BIO_meth_set_create(m, BioCreate);
            BIO_meth_set_destroy(m, BioDestroy);
        }
        return m;
    }();
    return method;
}

}  // namespace

bio_st* NewSocketBio(platform::SOCKET s) {
    BIO_METHOD* method = Method();
    if (method == nullptr) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio != nullptr) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::uintptr_t>(s)));
    return bio;
}

}  // namespace revoro

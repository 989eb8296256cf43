// Endpoint checks and probes for revoro-scan's diagnosis. Written against
// BSD sockets; on Windows the tools' compatibility layer maps them.
#include "scan/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "connection/key_fingerprint.h"
#include "connection/tls_profile.h"
#include "connection/tls_trust.h"

namespace revoro::scan {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative timeout as "wait for ever". Fractions are cut off,
// so 0.8 ms left already counts as 0.
int LeftMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A non-blocking socket connected to the address, or -1 with the outcome.
int Connect(const std::string& address, unsigned port, Clock::time_point deadline, Reach& reach) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // Set up front so that the early returns for an unusable address or a failed socket() carry an
    // outcome too.
    reach = Reach::kError;
    // inet_pton reads only dotted IPv4 and looks nothing up, so a host name has to go through
    // Resolve first.
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return -1;
    const int fd = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
    if (fd < 0) return -1;
    // With a blocking socket, connect() could outlast the deadline; non-blocking, it returns at
    // once and the poll below bounds the wait.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS && errno != EWOULDBLOCK && errno != EAGAIN) {
        // errno is read before close(), which may overwrite it.
        reach = errno == ECONNREFUSED ? Reach::kRefused : Reach::kError;
        close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, LeftMs(deadline)) <= 0) {
        reach = Reach::kTimedOut;
        close(fd);
        return -1;
    }
    int error = 0;
    socklen_t len = sizeof error;
    // A socket turns writable when the attempt ends, whether it succeeded or failed. SO_ERROR
    // tells the two apart: 0 means connected.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
        reach = error == ECONNREFUSED ? Reach::kRefused : Reach::kError;
        close(fd);
        return -1;
    }
    // From here the caller owns the descriptor and must close it; every failing path above has
    // closed it already.
    reach = Reach::kAccepts;
    return fd;
}

std::string NameText(X509_NAME* name) {
    if (name == nullptr) return "";
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return "";
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The data points into the BIO's own buffer and has no terminating zero, so it is copied by
    // length, and before BIO_free.
    std::string text(data != nullptr && n > 0 ? data : "", n > 0 ? static_cast<size_t>(n) : 0);
    BIO_free(bio);
    return text;
}

// Gives "?" for a date that is missing or can't be read, so a caller always has something to
// print.
std::string TimeText(const ASN1_TIME* t) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

std::string AltNames(X509* cert) {
    // This returns a decoded copy that belongs to the caller, hence GENERAL_NAMES_free at the end.
    // Null includes a certificate without the extension.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) return "";
    std::string out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        std::string item;
        if (n->type == GEN_DNS) {
            const ASN1_STRING* dns = n->d.dNSName;
            item = "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                        static_cast<size_t>(ASN1_STRING_length(dns)));
        } else if (n->type == GEN_IPADD && ASN1_STRING_length(n->d.iPAddress) == 4) {
            const unsigned char* a = ASN1_STRING_get0_data(n->d.iPAddress);
            item = "IP:" + std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                   std::to_string(a[3]);
        } else if (n->type == GEN_IPADD) {
            item = "IP:(IPv6)";
        }
        // Other kinds, such as mail addresses and URIs, leave the item empty and are passed over
        // without a stray separator.
        if (item.empty()) continue;
        out += (out.empty() ? "" : ", ") + item;
    }
    GENERAL_NAMES_free(names);
    return out;
}

}  // namespace

// Protocol and cipher come from the session, so they are filled in even when the peer shows no
// certificate; the remaining fields then keep their defaults.
void DescribePeer(SSL* ssl, TlsPeer& peer) {
    peer.protocol = SSL_get_version(ssl);
    peer.version = SSL_version(ssl);
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    peer.cipher = cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "none";
    // get1 takes a reference of its own, which X509_free releases at the end.
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (cert == nullptr) return;
    // The fingerprint as the library computes it for its trace and its pins.
    peer.haveKey = KeyFingerprint(cert, peer.key);
    if (peer.haveKey) {
        char text[kFingerprintText];
        FingerprintToText(peer.key, text);
        peer.keySha256 = text;
    }
    peer.subject = NameText(X509_get_subject_name(cert));
    peer.issuer = NameText(X509_get_issuer_name(cert));
    peer.altNames = AltNames(cert);
    peer.notBefore = TimeText(X509_get0_notBefore(cert));
    peer.notAfter = TimeText(X509_get0_notAfter(cert));
    // The comparison is positive when the given time lies ahead of now and negative when it has
    // passed. A start date ahead gives -1, an end date passed gives 1.
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) peer.validity = -1;
    else if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) peer.validity = 1;
    X509_free(cert);
}

bool ParseEndpoint(const std::string& text, Endpoint& out, std::string& why) {
    // Splitting at the last colon turns "::1:443" into host "::1" and port "443"; the colon left
    // in the host then gets it refused.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        why = "\"" + text + "\" is no endpoint: the device is given as HOST:PORT, such as 192.0.2.20:443";
        return false;
    }
    // The host is stored before it and the port are checked, so after a false return `out` may be
    // half filled.
    out.host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (out.host.empty() || out.host.find(':') != std::string::npos || out.host.size() > 253) {
        why = "\"" + text + "\" is no endpoint: the host must be an IPv4 address or a name, such as 192.0.2.20:443";
        return false;
    }
    unsigned long value = 0;
    // Five characters at most keep the value at or below 99999, so it can't overflow. "00443"
    // passes as 443, "000443" does not.
    bool digits = !port.empty() && port.size() <= 5;
    for (const char c : port) {
        // Once false, this stays false and the value stops growing: "44x3" stops at 44 and is
        // refused below.
        digits = digits && c >= '0' && c <= '9';
        if (digits) value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!digits || value < 1 || value > 65535) {
        why = "\"" + text + "\": the port must be a number from 1 to 65535, not \"" + port + "\"";
        return false;
    }
    out.port = static_cast<unsigned>(value);
    return true;
}

bool Resolve(const std::string& host, std::string& address, std::string& why) {
    addrinfo hints{};
    // Restricts the answer to IPv4, which the sockaddr_in cast below and Connect both depend on.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int r = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (r != 0 || found == nullptr) {
        why = r != 0 ? gai_strerror(r) : "no IPv4 address";
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    // The address is already copied into text, as the list that held it goes away here.
    freeaddrinfo(found);
    address = text;
    return true;
}

Reach ProbeTcp(const std::string& address, unsigned port, int timeoutMs) {
    Reach reach;
    // Connect sets reach on every path, so it needs no initial value here.
    const int fd = Connect(address, port, Clock::now() + std::chrono::milliseconds(timeoutMs), reach);
    if (fd >= 0) close(fd);
    return reach;
}

TlsPeer ProbeTls(const std::string& address, unsigned port, int timeoutMs) {
    TlsPeer peer;
    // One deadline covers both TCP and TLS: with 3000 ms, a connect that takes 1000 leaves 2000
    // for the handshake.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const int fd = Connect(address, port, deadline, peer.reach);
    if (fd < 0) return peer;
    // The library's own profile, without the administrator's settings.
    const TlsTrust none{TlsSettings{}};
    InitTlsLibrary();
    SSL_CTX* ctx = NewTlsClientContext(none, nullptr);
    SSL* ssl = ctx != nullptr ? NewTlsClientConnection(ctx, none, address.c_str(), nullptr) : nullptr;
    if (ssl != nullptr) {
        // SSL_set_fd does not hand over ownership: SSL_free leaves the descriptor open, so it is
        // closed separately at the end.
        SSL_set_fd(ssl, fd);
        for (;;) {
            // On a non-blocking socket this returns whenever it would have to wait, and is called
            // again once poll reports the direction it asked for.
            const int r = SSL_connect(ssl);
            if (r == 1) {
                peer.handshake = true;
                break;
            }
            const int e = SSL_get_error(ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                // An empty error queue gives a null reason, as when the peer simply hangs up; the
                // fixed text stands in then.
                const char* why = ERR_reason_error_string(ERR_peek_last_error());
                peer.reason = why != nullptr ? why : "the connection closed in the handshake";
                break;
            }
            pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            // The separate check for 0 matters because poll with no time left still succeeds when
            // data is waiting, so a peer that keeps sending could stretch the loop past the
            // deadline.
            if (LeftMs(deadline) == 0 || poll(&p, 1, LeftMs(deadline)) <= 0) {
                peer.timedOut = true;
                break;
            }
        }
    }
    if (peer.handshake) DescribePeer(ssl, peer);
    if (ssl != nullptr) {
        // Only an established session can be shut down. One call sends the closing alert and does
        // not wait for the peer's.
        if (peer.handshake) SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    if (ctx != nullptr) SSL_CTX_free(ctx);
    // OpenSSL's error queue belongs to the thread; leftovers could make a later SSL_get_error
    // misjudge another connection.
    ERR_clear_error();
    close(fd);
    return peer;
}

// Returns whatever has arrived when a newline, the limit, the deadline, a close or an error ends
// the loop, so the text may be empty or lack its newline. Bytes received along with the newline
// stay in it.
std::string ReadOn(REVORO_SOCKET sock, int waitMs, std::size_t max) {
    const int fd = static_cast<int>(sock);
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    std::string text;
    while (text.size() < max && text.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, LeftMs(deadline)) <= 0) break;
        char piece[256];
        // The request shrinks to what is still allowed: with max 300, a full first piece of 256
        // leaves 44 for the next.
        const ssize_t n = recv(fd, piece, std::min(sizeof piece, max - text.size()), MSG_DONTWAIT);
        if (n <= 0) break;
        text.append(piece, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace revoro::scan

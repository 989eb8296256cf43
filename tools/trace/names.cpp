/*
 * Turns the error numbers in a trace text into readable names. Annotate scans the text for known
 * keys, reads the number after each and picks a lookup by the key and, for a bare "error=", by
 * whether TLS is concerned. Socket and TLS numbers come from the two tables here, library codes
 * from ND_ErrorString. Each lookup answers "" for a number it does not know, and Annotate then
 * leaves the text as it was.
 */
#include "trace/names.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "RevOro.h"

namespace revoro::trace {
namespace {

struct Name {
    int number;
    const char* name;
    const char* words;
};

// The socket errors a trace can show; the numbers are the same on every
// platform, since the library speaks Winsock's.
const Name kWinsock[] = {
    {0, "no error", "the call reported no cause"},
    {10004, "WSAEINTR", "interrupted call"},
    {10009, "WSAEBADF", "bad socket handle"},
    {10013, "WSAEACCES", "permission denied"},
    {10014, "WSAEFAULT", "bad address"},
    {10022, "WSAEINVAL", "invalid argument"},
    {10024, "WSAEMFILE", "too many open sockets"},
    {10035, "WSAEWOULDBLOCK", "would block: nothing to move yet"},
    {10036, "WSAEINPROGRESS", "operation in progress"},
    {10037, "WSAEALREADY", "operation already in progress"},
    {10038, "WSAENOTSOCK", "not a socket"},
    {10040, "WSAEMSGSIZE", "message too long"},
    {10047, "WSAEAFNOSUPPORT", "address family not supported"},
    {10048, "WSAEADDRINUSE", "address in use"},
    {10049, "WSAEADDRNOTAVAIL", "address not available"},
    {10050, "WSAENETDOWN", "network is down"},
    {10051, "WSAENETUNREACH", "network unreachable"},
    {10052, "WSAENETRESET", "network dropped the connection"},
    {10053, "WSAECONNABORTED", "connection aborted"},
    {10054, "WSAECONNRESET", "connection reset by the peer"},
    {10055, "WSAENOBUFS", "no buffer space"},
    {10056, "WSAEISCONN", "already connected"},
    {10057, "WSAENOTCONN", "not connected"},
    {10058, "WSAESHUTDOWN", "connection shut down"},
    {10060, "WSAETIMEDOUT", "connection timed out"},
    {10061, "WSAECONNREFUSED", "connection refused: nothing listens on that port"},
    {10064, "WSAEHOSTDOWN", "host is down"},
    {10065, "WSAEHOSTUNREACH", "no route to host"},
    {10091, "WSASYSNOTREADY", "network subsystem not ready"},
    {10092, "WSAVERNOTSUPPORTED", "Winsock version not supported"},
    {10093, "WSANOTINITIALISED", "socket library not started"},
    {11001, "WSAHOST_NOT_FOUND", "host not found"},
    {11002, "WSATRY_AGAIN", "name server busy, try again"},
    {11003, "WSANO_RECOVERY", "name lookup failed for good"},
    {11004, "WSANO_DATA", "no address for that name"},
};

// Small numbers that mean something only in a TLS context, hence a table apart from the socket
// errors.
const Name kTlsClasses[] = {
    {1, "SSL_ERROR_SSL", "a TLS protocol error: the peer does not speak TLS, or speaks it differently"},
    {2, "SSL_ERROR_WANT_READ", "waiting for the peer"},
    {3, "SSL_ERROR_WANT_WRITE", "waiting to send"},
    {5, "SSL_ERROR_SYSCALL", "the connection failed or was closed during the handshake"},
    {6, "SSL_ERROR_ZERO_RETURN", "the peer closed the TLS session"},
    {7, "SSL_ERROR_WANT_CONNECT", "connect still under way"},
};

// N is deduced from the array, so a table can grow without a count to update. The search is linear
// and needs no sorting; with a duplicate number the first entry would win.
template <std::size_t N>
std::string Lookup(const Name (&table)[N], std::int64_t number) {
    for (const Name& n : table)
        if (n.number == number) return std::string(n.name) + " (" + n.words + ")";
    return "";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string WinsockName(std::int64_t error) { return Lookup(kWinsock, error); }
std::string TlsErrorClassName(std::int64_t cls) { return Lookup(kTlsClasses, cls); }

std::string LibraryCodeName(std::int64_t code) {
    // Checked before the cast, which could otherwise turn an out-of-range number into some valid
    // code.
    if (code < INT_MIN || code > INT_MAX) return "";
    const char* name = ND_ErrorString(static_cast<int>(code));
    return name != nullptr ? name : "";
}

// With tlsClasses false, "error=10054" becomes "error=10054 [WSAECONNRESET (connection reset by
// the peer)]". The same key with 5 gets "SSL_ERROR_SYSCALL" if the text holds "SSL_connect()"
// anywhere, and no name otherwise, as the socket table has no 5.
std::string Annotate(const std::string& text, bool tlsClasses) {
    struct Key {
        const char* key;
        std::string (*name)(std::int64_t);
    };
    // "error=" after "SSL_connect()" is an OpenSSL class; elsewhere a socket error.
    const bool tls = tlsClasses || text.find("SSL_connect()") != std::string::npos;
    // Longer keys first: "socket error=" and "error code=" before "error=".
    const Key keys[] = {{"socket error=", WinsockName},
                        {"error code=", WinsockName},
                        {"dwError=", LibraryCodeName},
                        {"error=", tls ? TlsErrorClassName : WinsockName}};
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const Key* hit = nullptr;
        for (const Key& k : keys) {
            const std::size_t n = std::strlen(k.key);
            // Compares at this position only and minds case, so "dwError=" is not also found as
            // "error=".
            if (text.compare(i, n, k.key) == 0) {
                hit = &k;
                break;
            }
        }
        if (hit == nullptr) {
            out += text[i++];
            continue;
        }
        const std::size_t n = std::strlen(hit->key);
        std::size_t j = i + n;
        if (j < text.size() && text[j] == '-') ++j;
        while (j < text.size() && IsDigit(text[j])) ++j;
        // The key and its number are copied unchanged; the name is only ever added behind them.
        out.append(text, i, j - i);
        // Needs something after the key, and at most 11 characters with the sign: enough for
        // -2147483648 and far too short to overflow stoll. Longer numbers stay without a name.
        if (j > i + n && j - (i + n) < 12) {
            const std::string name = hit->name(std::stoll(text.substr(i + n, j - i - n)));
            if (!name.empty()) out += " [" + name + "]";
        }
        // Going on behind the number keeps the "error=" inside "socket error=" from being matched
        // a second time.
        i = j;
    }
    return out;
}

}  // namespace revoro::trace

// libFuzzer target for the endpoint text of ND_Open.
//
// Input: one byte of choices, then the text (its first zero byte ends it,
// as it ends a C string). Choice bit 0: tracing on; bit 1: the connect
// attempt times out (10060) rather than being refused (10061).
//
// The split, the port conversion, the address and the trace line are real;
// the two steps that would leave the machine are the platform's name
// lookup, which finds nothing, and connect, which records the address and
// fails. So no input reaches the network, and every open ends in E_FAIL
// with a status that says why.
#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_env.h"

namespace {

using revoro::fuzz::Env;
namespace p = revoro::platform;

struct Seen {
    int connects = 0;
    REVOROSOCKADDR address{};
    int connectError = p::WSAECONNREFUSED;
    int lookups = 0;
    int startups = 0;
    int cleanups = 0;
};
Seen g_seen;

int RefusingConnect(p::SOCKET /*s*/, const REVOROSOCKADDR* addr, int addrLen) {
    ++g_seen.connects;
    FUZZ_CHECK(addrLen == static_cast<int>(sizeof(REVOROSOCKADDR)), "address length");
    std::memcpy(&g_seen.address, addr, sizeof g_seen.address);
    p::table().WSASetLastError(g_seen.connectError);
    return p::SOCKET_ERROR;
}

int FindingNothing(const char* /*name*/, unsigned char /*addr*/[4]) {
    ++g_seen.lookups;
    p::table().WSASetLastError(p::WSAHOST_NOT_FOUND);
    return 0;
}

int CountedStartup(std::uint16_t version, void* data) {
    ++g_seen.startups;
    return p::defaults().WSAStartup(version, data);
}

int CountedCleanup() {
    ++g_seen.cleanups;
    return p::defaults().WSACleanup();
}

// The decimal conversion the driver has always had: white space, a sign,
// digits; no digits give 0. Out of range saturates.
int ExpectedPort(const std::string& text) {
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// The first line of the trace without its prefix and time stamp, cut where
// a line ends at 1023 characters.
// The line as the log writes it: control characters of the caller's text as
// escapes (\r, \n, \xNN), the line ending before the first character or
// escape that does not fit whole.
std::string ExpectedFirstLine(const std::string& host, int port) {
    const std::string message = "IpAddress=" + host + " PortNo=" + std::to_string(port);
    std::string line = "(RevOro.dll) ND_Open()  ";
    const std::size_t room = 1023 - std::strlen("[Brevanta SDK] 2024-05-17 09:03:27 ");
    static const char kDigits[] = "0123456789abcdef";
    for (const char ch : message) {
        const auto c = static_cast<unsigned char>(ch);
        std::string piece(1, ch);
        if (c == '\r') piece = "\\r";
        else if (c == '\n') piece = "\\n";
        else if (c < 0x20 || c == 0x7F) piece = std::string("\\x") + kDigits[c >> 4] + kDigits[c & 0x0F];
        if (line.size() + piece.size() > room) break;
        line += piece;
    }
    return line + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    Env::Get();
    p::table().connect = RefusingConnect;
    p::table().gethostbyname = FindingNothing;
    p::table().WSAStartup = CountedStartup;
    p::table().WSACleanup = CountedCleanup;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t choices = data[0];
    // Exactly the input and a terminator, so a read past the text shows.
    const std::size_t length = size - 1;
    std::unique_ptr<char[]> text(new char[length + 1]);
    std::memcpy(text.get(), data + 1, length);
    text[length] = '\0';
    const std::string endpoint(text.get());  // up to the first zero byte

    Env& env = Env::Get();
    env.UseTracing((choices & 1) != 0);
    env.ClearTrace();
    g_seen = Seen{};
    g_seen.connectError = (choices & 2) ? p::WSAETIMEDOUT : p::WSAECONNREFUSED;

    REVOROSTRUCT* rec = ND_Init();
    FUZZ_CHECK(rec != nullptr, "ND_Init");
    DWORD status = 0xDEADBEEF;
    const HRESULT r = ND_Open(rec, text.get(), &status);
    FUZZ_CHECK(r == E_FAIL, "no endpoint connects");

    const std::size_t colon = endpoint.find(':');
    // Parts beyond the 31 characters the driver was ever allowed may be
    // refused; anything within them must be taken apart.
    const bool mayRefuse = colon == std::string::npos || colon > 31 || endpoint.size() - colon - 1 > 31;
    const bool refused = g_seen.startups == 0;
    if (refused) {
        FUZZ_CHECK(mayRefuse, "an endpoint within the limits was refused");
        FUZZ_CHECK(status == 0 && rec->sock == p::INVALID_SOCKET && rec->nPortNo == 0,
                   "a refused endpoint is refused before anything starts");
    } else {
        FUZZ_CHECK(colon != std::string::npos, "an endpoint without a port was taken");
        const std::string host = endpoint.substr(0, colon);
        const int port = ExpectedPort(endpoint.substr(colon + 1));
        FUZZ_CHECK(rec->nPortNo == port, "port conversion");
        FUZZ_CHECK(g_seen.startups == 1 && rec->sock != p::INVALID_SOCKET, "socket library started, socket made");
        const std::uint32_t address = p::defaults().inet_addr(host.c_str());
        if (address == p::INADDR_NONE_) {
            FUZZ_CHECK(g_seen.lookups == 1 && g_seen.connects == 0 && status == 0, "a name that does not resolve");
        } else {
            FUZZ_CHECK(g_seen.lookups == 0 && g_seen.connects == 1, "a dotted address needs no lookup");
            const REVOROSOCKADDR& a = g_seen.address;
            static const unsigned char kZero[8] = {};
            FUZZ_CHECK(a.sin_family == 2 && a.sin_addr == address && std::memcmp(a.sin_zero, kZero, 8) == 0 &&
                           a.sin_port == p::defaults().htons(static_cast<std::uint16_t>(port & 0xFFFF)),
                       "the address connected to");
            FUZZ_CHECK(status == (g_seen.connectError == p::WSAETIMEDOUT ? 90001u : 0u), "status of a failed connect");
        }
        if (choices & 1) {
            const std::string trace = env.TraceFile();
            const std::size_t stamp = std::strlen("[Brevanta SDK] 2024-05-17 09:03:27 ");
            const std::string first = ExpectedFirstLine(host, port);
            FUZZ_CHECK(trace.size() > stamp && trace.compare(stamp, first.size(), first) == 0, "endpoint line");
        }
    }

    const REVORO_SOCKET sock = rec->sock;
    FUZZ_CHECK(ND_Close(rec) == S_OK && rec->sock == 0, "ND_Close");
    if (sock != p::INVALID_SOCKET) FUZZ_CHECK(fcntl(static_cast<int>(sock), F_GETFD) == -1, "socket closed");
    FUZZ_CHECK(g_seen.cleanups == g_seen.startups, "every start-up given back");
    ND_Uninit(rec);
    return 0;
}

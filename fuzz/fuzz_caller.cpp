// libFuzzer target for the caller's side: all ten exports, called in an
// order and with arguments taken from the input, against a device whose
// answers are the input's too (fuzz_peer.h: a real socketpair per open,
// plain or TLS, fed piece by piece as the library waits).
//
// Input: four bytes of choices, the operations, then the device's stream.
//   [0] bit 0 tracing on; bits 1-2 delivery: whole, one byte at a time,
//       pieces, pieces with stalls; bit 3 the clock starts just before it
//       wraps; bit 4 the device speaks no TLS (a TLS open gets the stream
//       raw); bits 5-6 how a TLS stream ends: close_notify, TCP close, a
//       cut record, a forged record
//   [1] seed of the pieces and stalls
//   [2] bit 0 small socket buffers, so that sends block; bit 1 the device
//       hangs up at the stream's end instead of only ending its side; bit 2
//       the clock moves a tick each time the library reads it; bit 3 every
//       other small allocation of the library (hex dumps, time stamps)
//       fails; bit 4 a block of TLS trust settings follows the choices
//   [3] number of operations, at most kMaxOps
//   then the trust settings' block if chosen (fuzz_trust.h: TlsPins,
//   TlsCAFile, TlsMinVersion and who the device is, written to the
//   registry before the first ND_Init), then 8 bytes per operation: its
//   code, argument bytes a, b, c and a little-endian argument word w (see
//   Run for what each takes).
//
// Two handle slots; a call on an empty slot passes a null handle. The
// harness keeps to the calling order only where breaking it is specified
// to lose resources (ND_Open on an open handle, ND_Uninit without
// ND_Close): there it closes first, as a driver must.
//
// What every call must keep: a result from its defined set; outputs within
// the bounds the API gives (every buffer is exactly as large as the call
// is told, for ASan); on the wire exactly the packet the call frames, or a
// part of it from its start when the call failed, and nothing else; after
// the input, every socket closed and every share of the socket library
// given back; a trace of whole lines only. And what the trust settings
// promise: a value that cannot be used fails every TLS open that got past
// the connect with E_FAIL and status 0 before a byte of the handshake goes
// out, and says so in the trace; a TLS open succeeds only with a device
// that every setting accepts (its key pinned, its chain to the CA file
// naming the host, its protocol at the floor or above), and traces the key
// it accepted; a plain open that connected succeeds whatever they say.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "fuzz_peer.h"
#include "fuzz_trust.h"

namespace {

using namespace revoro::fuzz;

constexpr std::size_t kChoiceBytes = 4;
constexpr std::size_t kOpBytes = 8;
constexpr std::size_t kMaxOps = 48;
constexpr std::uint32_t kReadCapacity = 0x100000;  // what ND_Read may fill
constexpr std::size_t kMaxWrite = 0x10000;
constexpr DWORD kMaxWriteBody = 0xFFFFFFFFu - 12;  // the largest a header's length announces
constexpr DWORD kSentinel = 0xA5A5A5A5u;
constexpr DWORD kTimeoutStatus = 90001;

// The wire format, written out here rather than taken from the library.
constexpr std::uint32_t WRITEPACKET = 1;
constexpr std::uint32_t READREQUEST = 2;

void PutWord(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

enum Op {
    kInit,
    kUninit,
    kOpen,
    kClose,
    kWrite,
    kRead,
    kHeader,
    kData,
    kErrorString,
    kHostName,
    kSet,
    kOpCount,
};

struct Operation {
    std::uint8_t code, a, b, c;
    std::uint32_t w;
};

// What a connect attempt does, and how its wait ends.
enum class Connect { kUnderWay, kAtOnce, kRefused, kTimedOut };
enum class ConnectWait { kReady, kEnds, kFails, kReadyButFailed };
// A step of the open that only the platform can fail.
enum class SetUpFault { kNone, kStartup, kIoctl, kTls };

struct Slot {
    REVOROSTRUCT* rec = nullptr;
    bool opened = false;  // ND_Open called since the last ND_Close
    DWORD dataLeft = 0;  // of the body the last header call announced
    DWORD total = 0;
    // The body's first bytes as data calls handed them out since the
    // header, while nothing else touched the handle's end fields.
    bool bodyTracked = false;
    std::uint8_t first[4] = {};
    DWORD handedOut = 0;
};

struct Run;
Run* g_run = nullptr;

struct Run {
    Run(Peer& p, bool speaksTls, Ending e, const TrustChoice& t)
        : peer(p), deviceSpeaksTls(speaksTls), ending(e), trust(t) {}
    Peer& peer;
    bool deviceSpeaksTls;
    Ending ending;
    const TrustChoice& trust;
    bool connected = false;  // the open in hand has its connection
    // What the trace must hold at the end, with tracing on and every
    // allocation granted.
    std::vector<std::string> traced;
    std::array<Slot, 2> slots{};
    int owner = -1;  // the slot whose connection the peer serves
    int opening = -1;
    bool stalls = false;
    bool ticking = false;
    bool smallBuffers = false;
    bool socketFails = false;
    Connect connect = Connect::kUnderWay;
    ConnectWait connectWait = ConnectWait::kReady;
    int pendingError = p::WSAECONNREFUSED;
    std::vector<int> handedOut;  // library ends of the socketpairs
};

// --- The seam: the socket an open makes is a new socketpair to the peer --

p::SOCKET PeerSocket(int /*af*/, int /*type*/, int /*protocol*/) {
    Run& run = *g_run;
    if (run.socketFails) {
        p::table().WSASetLastError(p::WSAEMFILE);
        return p::INVALID_SOCKET;
    }
    const REVOROSTRUCT* rec = run.slots[run.opening].rec;
    const bool tls = rec->nUseSSL == 1 && run.deviceSpeaksTls;
    const int fd = run.peer.Connect(tls ? run.trust.deviceContext() : nullptr, run.ending);
    if (run.smallBuffers) {
        // A device that reads slowly: the library's sends find the socket full.
        const int bytes = 2048;
        FUZZ_CHECK(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0, "SO_SNDBUF");
    }
    run.owner = run.opening;
    run.handedOut.push_back(fd);
    return static_cast<p::SOCKET>(fd);
}

int ChosenConnect(p::SOCKET /*s*/, const REVOROSOCKADDR* /*addr*/, int /*addrLen*/) {
    switch (g_run->connect) {
        case Connect::kAtOnce: g_run->connected = true; return 0;
        case Connect::kUnderWay: p::table().WSASetLastError(p::WSAEWOULDBLOCK); break;
        case Connect::kRefused: p::table().WSASetLastError(p::WSAECONNREFUSED); break;
        case Connect::kTimedOut: p::table().WSASetLastError(p::WSAETIMEDOUT); break;
    }
    return p::SOCKET_ERROR;
}

// The connect's wait is the one for writability and exceptions together.
int ChosenSelect(p::SOCKET s, unsigned interest, const p::Timeval* wait, unsigned* ready) {
    if (interest == (p::kSelectWrite | p::kSelectExcept)) {
        switch (g_run->connectWait) {
            case ConnectWait::kEnds: g_peer->WaitedInVain(wait); return 0;
            case ConnectWait::kFails: p::table().WSASetLastError(p::WSAENETDOWN); return p::SOCKET_ERROR;
            default: break;
        }
    }
    return FeedingSelect(s, interest, wait, ready);
}

int ChosenSocketError(p::SOCKET s) {
    if (g_run->connectWait == ConnectWait::kReadyButFailed) return g_run->pendingError;
    const int pending = p::defaults().SocketError(s);
    if (pending == 0) g_run->connected = true;
    return pending;
}

// One name resolves, here; no lookup leaves the machine.
constexpr const char* kDeviceName = "scanner.local";
int LocalLookup(const char* name, unsigned char addr[4]) {
    if (name != nullptr && std::strcmp(name, kDeviceName) == 0) {
        static const unsigned char kLoopback[4] = {127, 0, 0, 1};
        std::memcpy(addr, kLoopback, 4);
        return 1;
    }
    p::table().WSASetLastError(p::WSAHOST_NOT_FOUND);
    return 0;
}

// An allocator that runs short: the library goes on without the hex dump,
// or loses the trace line, and never more.
unsigned g_mallocs = 0;
void* EveryOtherMallocFails(std::size_t bytes) {
    return (++g_mallocs & 1) == 0 ? nullptr : p::defaults().malloc(bytes);
}

// The set-up steps the open cannot be made to fail otherwise, for one open.
int FailingStartup(std::uint16_t /*version*/, void* /*data*/) { return p::WSASYSNOTREADY; }
int FailingIoctl(p::SOCKET /*s*/, long /*cmd*/, unsigned long* /*arg*/) {
    p::table().WSASetLastError(p::WSAEINVAL);
    return p::SOCKET_ERROR;
}
ssl_ctx_st* NoContext(const ssl_method_st* /*method*/) { return nullptr; }
int NoCipherList(ssl_ctx_st* /*ctx*/, const char* /*list*/) { return 0; }
ssl_st* NoConnection(ssl_ctx_st* /*ctx*/) { return nullptr; }
ssl_st* ThrowingConnection(ssl_ctx_st* /*ctx*/) { throw std::bad_alloc(); }

class ScopedSetUpFault {
public:
    ScopedSetUpFault(SetUpFault fault, std::uint32_t which) {
        p::Table& t = p::table();
        switch (fault) {
            case SetUpFault::kNone: break;
            case SetUpFault::kStartup: t.WSAStartup = FailingStartup; break;
            case SetUpFault::kIoctl: t.ioctlsocket = FailingIoctl; break;
            case SetUpFault::kTls:
                switch (which % 4) {
                    case 0: t.SSL_CTX_new = NoContext; break;
                    case 1: t.SSL_CTX_set_cipher_list = NoCipherList; break;
                    case 2: t.SSL_new = NoConnection; break;
                    default: t.SSL_new = ThrowingConnection; break;
                }
                break;
        }
    }
    ~ScopedSetUpFault() {
        p::Table& t = p::table();
        const p::Table& d = p::defaults();
        t.WSAStartup = d.WSAStartup;
        t.ioctlsocket = d.ioctlsocket;
        t.SSL_CTX_new = d.SSL_CTX_new;
        t.SSL_CTX_set_cipher_list = d.SSL_CTX_set_cipher_list;
        t.SSL_new = d.SSL_new;
    }
    ScopedSetUpFault(const ScopedSetUpFault&) = delete;
    ScopedSetUpFault& operator=(const ScopedSetUpFault&) = delete;
};
// The registry as the trust settings' block has it fail, for one input.
long UnreadableTrustValue(p::HKEY key, const char* name, std::uint32_t* reserved, std::uint32_t* type,
                          std::uint8_t* data, std::uint32_t* size) {
    if (name != nullptr && std::strncmp(name, "Tls", 3) == 0) return p::ERROR_ACCESS_DENIED;
    return p::defaults().RegQueryValueExA(key, name, reserved, type, data, size);
}
long UnreadableKey(p::HKEY /*root*/, const char* /*subKey*/, std::uint32_t /*options*/, std::uint32_t /*access*/,
                   p::HKEY* out) {
    *out = nullptr;
    return p::ERROR_ACCESS_DENIED;
}

class ScopedRegistryFault {
public:
    explicit ScopedRegistryFault(RegistryFault fault) {
        if (fault == kValuesUnreadable) p::table().RegQueryValueExA = UnreadableTrustValue;
        if (fault == kKeyUnreadable) p::table().RegOpenKeyExA = UnreadableKey;
    }
    ~ScopedRegistryFault() {
        p::table().RegQueryValueExA = p::defaults().RegQueryValueExA;
        p::table().RegOpenKeyExA = p::defaults().RegOpenKeyExA;
    }
    ScopedRegistryFault(const ScopedRegistryFault&) = delete;
    ScopedRegistryFault& operator=(const ScopedRegistryFault&) = delete;
};

int NumericNameInfo(const struct sockaddr* sa, int salen, char* host, DWORD hostlen, char* serv, DWORD servlen,
                    int flags) {
    return p::defaults().getnameinfo(sa, salen, host, hostlen, serv, servlen, flags | NI_NUMERICHOST | NI_NUMERICSERV);
}

// --- The caller ------------------------------------------------------------

const char* const kEndpoints[] = {
    "127.0.0.1:9", "device.invalid:9", "127.0.0.1", "", "127.0.0.1:", ":9", "10.0.0.1:65545", "127.0.0.1:-1",
    "scanner.local:9",
};
constexpr int kNotYetFlags[] = {0, 1, 2, -1};
constexpr int kUseSsl[] = {0, 1, 2, -1};

class Caller {
public:
    explicit Caller(Run& run) : run_(run), readBuffer_(static_cast<unsigned char*>(std::malloc(kReadCapacity))) {}
    ~Caller() { std::free(readBuffer_); }

    void Do(const Operation& op) {
        const int index = op.a & 1;
        Slot& slot = run_.slots[index];
        REVOROSTRUCT* rec = slot.rec;
        run_.peer.set_timeout(rec != nullptr ? rec->dwTimeout : 20);
        const std::size_t sentBefore = run_.peer.Received().size();
        const bool owned = run_.owner == index;
        std::vector<std::uint8_t> packet;  // what the call frames
        bool sentWhole = false;            // the call succeeded, so all of it went

        switch (op.code % kOpCount) {
            case kInit: {
                if (rec != nullptr) Release(slot);
                rec = slot.rec = ND_Init();
                FUZZ_CHECK(rec != nullptr, "ND_Init");
                FUZZ_CHECK(rec->nUseSSL == 0 && rec->dwTimeout == 15000 && rec->nVersion == 2 &&
                               rec->sock == p::INVALID_SOCKET && rec->pSSL == nullptr && rec->pCTX == nullptr &&
                               rec->bEndOfImage == 0 && rec->dwEndInfo == 0,
                           "a fresh record");
                return;
            }
            case kUninit:
                if ((op.a & 2) != 0 || rec == nullptr) {
                    ND_Uninit(nullptr);
                } else {
                    Release(slot);
                }
                return;
            case kOpen: Open(index, op); return;
            case kClose: Close(index, (op.a & 2) != 0 ? nullptr : rec); return;
            case kWrite: {
                DWORD count = 0;
                switch (op.b & 3) {
                    case 0: count = op.w & 0xFF; break;
                    case 1: count = op.w % (kMaxWrite + 1); break;
                    // Beyond what a header's length can announce: refused
                    // before anything is read from the (small) buffer.
                    case 3: count = kMaxWriteBody + 1 + op.w % (0xFFFFFFFFu - kMaxWriteBody); break;
                    default: break;
                }
                const bool tooLong = count > kMaxWriteBody;
                const std::size_t room = tooLong ? 16 : count;
                std::unique_ptr<unsigned char[]> body(new unsigned char[room]);
                for (std::size_t i = 0; i < room; ++i) body[i] = static_cast<unsigned char>(op.w + i * 7);
                const void* buffer = (op.c & 1) != 0 ? nullptr : body.get();
                const HRESULT r = ND_Write(rec, buffer, count, nullptr);
                FUZZ_CHECK(r == S_OK || r == E_FAIL, "ND_Write result");
                const bool framed = rec != nullptr && (buffer != nullptr || count == 0) && !tooLong;
                FUZZ_CHECK(r == E_FAIL || framed, "ND_Write with arguments it must refuse");
                if (framed) {
                    PutWord(packet, static_cast<std::uint32_t>(rec->nVersion));
                    PutWord(packet, count + 12);
                    PutWord(packet, WRITEPACKET);
                    packet.insert(packet.end(), body.get(), body.get() + count);
                }
                sentWhole = r == S_OK;
                break;
            }
            case kRead: {
                const DWORD asked = (op.b & 1) != 0 ? op.w : op.w & 0xFFFF;
                DWORD count = asked;
                const int notYet = kNotYetFlags[op.c & 3];
                DWORD* countArg = (op.c & 4) != 0 ? nullptr : &count;
                void* buffer = (op.c & 8) != 0 ? nullptr : readBuffer_;
                slot.bodyTracked = false;
                const HRESULT r = ND_Read(rec, buffer, countArg, nullptr, notYet);
                FUZZ_CHECK(r == S_OK || r == S_FALSE || r == E_FAIL, "ND_Read result");
                if (r == S_OK) FUZZ_CHECK(count <= kReadCapacity, "ND_Read count within the buffer");
                if (r == S_FALSE) FUZZ_CHECK(count == asked, "a NOTYET leaves the count");
                if (rec != nullptr && countArg != nullptr && notYet != 1) Request(packet, rec->nVersion, asked);
                sentWhole = r != E_FAIL;
                break;
            }
            case kHeader: {
                DWORD size = kSentinel;
                const int notYet = kNotYetFlags[op.c & 3];
                DWORD* sizeArg = (op.c & 4) != 0 ? nullptr : &size;
                const HRESULT r = ND_Read_ReceiveHeader(rec, op.w, sizeArg, notYet);
                FUZZ_CHECK(r == S_OK || r == S_FALSE || r == E_FAIL, "ND_Read_ReceiveHeader result");
                if (r == E_FAIL) {
                    FUZZ_CHECK(size == kSentinel, "a failed header call hands out no size");
                    slot.bodyTracked = false;
                } else {
                    slot.dataLeft = size;
                    slot.total = 0;
                    slot.bodyTracked = true;
                    slot.handedOut = 0;
                    FUZZ_CHECK(rec->dwEndInfo == 0, "a header call clears the end word");
                }
                if (rec != nullptr && sizeArg != nullptr && notYet != 1) Request(packet, rec->nVersion, op.w);
                sentWhole = r != E_FAIL;
                break;
            }
            case kData: Data(slot, op); break;
            case kErrorString: {
                const int code = (op.b & 1) != 0 ? static_cast<int>(op.w % 100000) : static_cast<int>(op.w);
                // A name of the table, or null for a code it lacks; always the same text.
                const char* name = ND_ErrorString(code);
                FUZZ_CHECK(name == ND_ErrorString(code), "ND_ErrorString gives the same text each time");
                if (name != nullptr) FUZZ_CHECK(strnlen(name, 256) < 256 && name[0] != '\0', "a name of the table");
                break;
            }
            case kHostName: HostName(op); break;
            case kSet:
                if (rec == nullptr) return;
                switch (op.b & 3) {
                    case 0: rec->nUseSSL = kUseSsl[op.w & 3]; break;
                    case 1: rec->dwTimeout = (op.c & 1) != 0 ? op.w : op.w & 0x3F; break;
                    case 2: rec->nVersion = static_cast<int>((op.c & 1) != 0 ? op.w : op.w & 3); break;
                    default:
                        rec->bEndOfImage = static_cast<int>(op.w & 1);
                        slot.bodyTracked = false;
                        break;
                }
                return;
            default: return;
        }
        CheckWire(owned ? rec : nullptr, sentBefore, packet, sentWhole);
    }

    // Every handle closed and freed, as a driver leaves the library.
    void Finish() {
        for (Slot& slot : run_.slots) {
            if (slot.rec != nullptr) Release(slot);
        }
    }

private:
    static void Request(std::vector<std::uint8_t>& packet, int version, DWORD size) {
        PutWord(packet, static_cast<std::uint32_t>(version));
        PutWord(packet, 16);
        PutWord(packet, READREQUEST);
        PutWord(packet, size);
    }

    // What the device took in during the call is the call's packet, whole
    // when it succeeded, else a part of it from its start; a call that
    // frames none sends nothing. Checked on the connection the peer serves
    // and where the device reads what the record's path sends.
    void CheckWire(const REVOROSTRUCT* rec, std::size_t sentBefore, const std::vector<std::uint8_t>& packet,
                   bool sentWhole) {
        if (rec == nullptr || !run_.peer.receivedIsExact()) return;
        const bool tlsPath = rec->nUseSSL == 1;
        std::vector<std::uint8_t> expected = packet;
        if (tlsPath && rec->pSSL == nullptr) {
            expected.clear();  // no TLS connection: nothing may go out
            sentWhole = true;
        } else if (tlsPath != run_.peer.tls()) {
            return;  // the device cannot read what this path sends
        }
        const std::vector<std::uint8_t>& all = run_.peer.Received();
        FUZZ_CHECK(all.size() >= sentBefore, "received bytes shrank");
        const std::size_t sent = all.size() - sentBefore;
        FUZZ_CHECK(sent <= expected.size(), "more on the wire than the call frames");
        FUZZ_CHECK(std::equal(all.begin() + static_cast<std::ptrdiff_t>(sentBefore), all.end(), expected.begin()),
                   "the wire holds other bytes than the call frames");
        if (sentWhole) FUZZ_CHECK(sent == expected.size(), "a call that succeeded sent only part of its packet");
    }

    void Open(int index, const Operation& op) {
        Slot& slot = run_.slots[index];
        if (slot.opened) Close(index, slot.rec);
        REVOROSTRUCT* rec = (op.a & 2) != 0 ? nullptr : slot.rec;
        const char* endpoint = (op.a & 4) != 0 ? nullptr : kEndpoints[op.b % std::size(kEndpoints)];
        run_.socketFails = (op.c & 16) != 0;
        run_.connect = static_cast<Connect>(op.c & 3);
        run_.connectWait = static_cast<ConnectWait>((op.c >> 2) & 3);
        run_.pendingError = (op.w & 0x100) != 0 ? p::WSAETIMEDOUT : p::WSAECONNREFUSED;
        run_.opening = index;
        DWORD status = kSentinel;
        DWORD* statusArg = (op.c & 32) != 0 ? nullptr : &status;
        const std::uint32_t start = run_.peer.clock();
        const bool tls = rec != nullptr && rec->nUseSSL == 1;
        run_.connected = false;
        HRESULT r;
        {
            const ScopedSetUpFault fault(static_cast<SetUpFault>(op.c >> 6), op.w);
            r = ND_Open(rec, endpoint, statusArg);
        }
        const std::uint32_t elapsed = run_.peer.clock() - start;
        run_.connectWait = ConnectWait::kReady;
        FUZZ_CHECK(r == S_OK || r == E_FAIL, "ND_Open result");
        if (statusArg != nullptr) FUZZ_CHECK(status == 0 || status == kTimeoutStatus, "ND_Open writes its status");
        if (rec == nullptr) return;
        // The clock moves only by waits that came to nothing (each the wait
        // the library asked for) and by the device's stalls; without stalls
        // the open as a whole keeps to its timeout. (A TLS open to a device
        // that speaks no TLS gets the stream's stalls.)
        if (!run_.stalls && !run_.ticking && rec->dwTimeout < 0x10000000u) {
            FUZZ_CHECK(elapsed <= rec->dwTimeout + 2, "ND_Open kept to its timeout");
        }
        if (endpoint != nullptr && statusArg != nullptr) slot.opened = true;
        if (r == S_OK) {
            FUZZ_CHECK(status == 0 && endpoint != nullptr && run_.owner == index, "an open that succeeded");
            FUZZ_CHECK(rec->nUseSSL != 1 || rec->pSSL != nullptr, "a TLS open leaves its connection");
        }
        if (run_.connected) {
            FUZZ_CHECK(status == 0, "an open that connected reports status 0");
            FUZZ_CHECK(tls || r == S_OK, "a plain open that connected succeeds whatever the trust settings");
        }
        if (tls) CheckTrust(r, rec, endpoint);
    }

    // What the trust settings in force allow a TLS open.
    void CheckTrust(HRESULT r, const REVOROSTRUCT* rec, const char* endpoint) {
        const TrustChoice& trust = run_.trust;
        const Verdict verdict = trust.verdict();
        if (verdict == Verdict::kUnusable && run_.connected) {
            FUZZ_CHECK(r == E_FAIL, "a TLS open with an unusable trust setting failed");
            FUZZ_CHECK(!run_.peer.Heard(), "a TLS open with an unusable trust setting sent nothing");
            run_.traced.emplace_back("TLS setting");
        }
        if (r != S_OK) return;
        FUZZ_CHECK(verdict != Verdict::kUnusable, "a TLS open succeeded with an unusable trust setting");
        const std::string host(endpoint, std::strchr(endpoint, ':'));
        const std::string& key = trust.deviceKey();
        if (trust.pinsSet()) {
            FUZZ_CHECK(run_.deviceSpeaksTls && trust.Pinned(key), "a TLS open trusted a key not in TlsPins");
        }
        if (trust.caSet()) {
            FUZZ_CHECK(run_.deviceSpeaksTls && trust.Verifiable(host),
                       "a TLS open trusted a certificate that TlsCAFile does not verify for the host");
        }
        if (trust.versionSet()) {
            FUZZ_CHECK(trust.MinVersion() != 0 && SSL_version(static_cast<const SSL*>(rec->pSSL)) >= trust.MinVersion(),
                       "a TLS open below TlsMinVersion");
        }
        if (run_.deviceSpeaksTls) run_.traced.push_back("key-sha256=" + key);
    }

    void Close(int index, REVOROSTRUCT* rec) {
        FUZZ_CHECK(ND_Close(rec) == S_OK, "ND_Close result");
        if (rec == nullptr) return;
        FUZZ_CHECK(rec->sock == 0, "ND_Close leaves the socket closed");
        if (rec->nUseSSL == 1) {
            FUZZ_CHECK(rec->pSSL == nullptr && rec->pCTX == nullptr, "ND_Close frees the TLS objects");
        } else {
            // Only a handle whose nUseSSL is 1 has its TLS objects freed;
            // a driver that changed it after the open keeps them.
            SSL_free(static_cast<SSL*>(rec->pSSL));
            SSL_CTX_free(static_cast<SSL_CTX*>(rec->pCTX));
            rec->pSSL = rec->pCTX = nullptr;
        }
        run_.slots[index].opened = false;
        if (run_.owner == index) run_.owner = -1;
    }

    void Release(Slot& slot) {
        const int index = static_cast<int>(&slot - run_.slots.data());
        if (slot.opened) Close(index, slot.rec);
        ND_Uninit(slot.rec);
        slot = Slot{};
    }

    void Data(Slot& slot, const Operation& op) {
        DWORD capacity = 0;
        switch (op.b & 3) {
            case 0: capacity = op.w & 0x3F; break;
            case 1: capacity = op.w & 0xFFFF; break;
            case 2: capacity = std::min<DWORD>(slot.dataLeft, 0x10000); break;
            default: break;
        }
        // A driver may keep its own count of what is left, and its running
        // total across blocks.
        DWORD dataLeft = (op.c & 1) != 0 ? op.w >> 12 : slot.dataLeft;
        DWORD total = (op.c & 2) != 0 ? op.w : slot.total;
        DWORD left = kSentinel;
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[capacity]);
        const DWORD dataLeftBefore = dataLeft, totalBefore = total;
        const HRESULT r = ND_Read_ReceiveDataBlock(slot.rec, (op.c & 4) != 0 ? nullptr : buffer.get(), capacity,
                                                   (op.c & 8) != 0 ? nullptr : &left,
                                                   (op.c & 16) != 0 ? nullptr : &total,
                                                   (op.c & 32) != 0 ? nullptr : &dataLeft);
        FUZZ_CHECK(r == S_OK || r == E_FAIL, "ND_Read_ReceiveDataBlock result");
        if (r == E_FAIL) {
            slot.bodyTracked = false;  // it may have handed out part of a piece
            return;
        }
        FUZZ_CHECK(slot.rec != nullptr && (op.c & 60) == 0, "a data call with a null argument succeeded");
        const DWORD got = capacity - left;
        FUZZ_CHECK(left <= capacity && got <= dataLeftBefore, "took beyond the buffer or the body");
        FUZZ_CHECK(dataLeft == dataLeftBefore - got && total == totalBefore + got, "counts of a data call");
        slot.dataLeft = dataLeft;
        slot.total = total;
        if (!slot.bodyTracked) return;
        for (DWORD i = 0; i < got && slot.handedOut + i < 4; ++i) slot.first[slot.handedOut + i] = buffer[i];
        slot.handedOut = std::min<DWORD>(slot.handedOut + got, 4);
        if (slot.rec->bEndOfImage != 0) {
            // The first four body bytes in place, the ones not yet handed
            // out 0, however the body was split and whatever total the
            // driver keeps.
            DWORD word = 0;
            for (DWORD i = 0; i < slot.handedOut; ++i) word |= static_cast<DWORD>(slot.first[i]) << (8 * i);
            FUZZ_CHECK(slot.rec->dwEndInfo == word, "the end word of a split body");
        }
    }

    static void HostName(const Operation& op) {
        static const int kFamilies[] = {AF_INET, AF_INET6, AF_UNIX};
        const int family = (op.b & 3) < 3 ? kFamilies[op.b & 3] : static_cast<int>(op.w & 0xFFFF);
        const int natural = family == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6))
                            : family == AF_UNIX ? static_cast<int>(sizeof(sockaddr_un))
                                                : static_cast<int>(sizeof(sockaddr_in));
        static const int kLengths[] = {-1, 0, 2, 8, 16, 28, 128};
        const int salen = (op.b >> 2) % 8 == 0 ? natural : kLengths[(op.b >> 2) % 8 - 1];
        // The address is exactly salen bytes, so a read past it shows.
        std::unique_ptr<unsigned char[]> address(new unsigned char[salen > 0 ? salen : 0]);
        if (salen > 0) {
            sockaddr_storage made{};
            made.ss_family = static_cast<sa_family_t>(family);
            if (family == AF_INET) {
                auto* in = reinterpret_cast<sockaddr_in*>(&made);
                in->sin_port = htons(static_cast<std::uint16_t>(op.w));
                in->sin_addr.s_addr = htonl(op.w);
            } else if (family == AF_INET6) {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&made);
                in6->sin6_port = htons(static_cast<std::uint16_t>(op.w));
                std::memcpy(&in6->sin6_addr.s6_addr[12], &op.w, 4);
            }
            std::memcpy(address.get(), &made, std::min<std::size_t>(static_cast<std::size_t>(salen), sizeof made));
        }
        const DWORD hostlen = op.a >> 1;
        std::unique_ptr<char[]> host(new char[hostlen]);
        char* hostArg = (op.c & 1) != 0 ? nullptr : host.get();
        const auto* sa = (op.c & 2) != 0 ? nullptr : reinterpret_cast<const sockaddr*>(address.get());
        const int r = ND_GetHostName(sa, salen, hostArg, hostlen, op.c >> 2);
        FUZZ_CHECK(r == 0 || r == 1, "ND_GetHostName result");
        if (r == 1 && hostArg != nullptr && hostlen > 0) {
            FUZZ_CHECK(std::memchr(hostArg, 0, hostlen) != nullptr, "a host name within its buffer");
        }
    }

    Run& run_;
    unsigned char* readBuffer_;
};

// Whole lines only: the prefix, no line end inside, CR LF at the end.
void CheckTrace(const std::string& trace) {
    const std::size_t prefix = std::strlen(revoro::PREFIX);
    std::size_t at = 0;
    while (at < trace.size()) {
        const std::size_t end = trace.find("\r\n", at);
        FUZZ_CHECK(end != std::string::npos, "a trace line without its end");
        FUZZ_CHECK(end - at >= prefix && trace.compare(at, prefix, revoro::PREFIX) == 0, "a trace line's prefix");
        FUZZ_CHECK(trace.find_first_of("\r\n", at) == end, "a line end inside a trace line");
        at = end + 2;
    }
}

bool SocketLibraryStarted() {
    const p::SOCKET s = p::defaults().socket(p::AF_INET_, p::SOCK_STREAM_, p::IPPROTO_TCP_);
    if (s == p::INVALID_SOCKET) return p::defaults().WSAGetLastError() != p::WSANOTINITIALISED;
    p::defaults().closesocket(s);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    Env::Get();
    p::table().select = ChosenSelect;
    p::table().SetSocketTimeout = revoro::fuzz::NoSocketTimeout;
    p::table().GetTickCount = FuzzTickCount;
    p::table().socket = PeerSocket;
    p::table().connect = ChosenConnect;
    p::table().SocketError = ChosenSocketError;
    p::table().gethostbyname = LocalLookup;
    p::table().getnameinfo = NumericNameInfo;
    Trust();  // the devices' identities and the files, before the first input
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kChoiceBytes) return 0;
    const std::uint8_t mode = data[0];
    TrustChoice trust;
    std::size_t opsAt = kChoiceBytes;
    if ((data[2] & 16) != 0) {
        const std::size_t taken = trust.Read(data + opsAt, size - opsAt);
        if (taken == 0) return 0;
        opsAt += taken;
    }
    const std::size_t ops = std::min<std::size_t>({data[3], kMaxOps, (size - opsAt) / kOpBytes});
    const std::size_t streamAt = opsAt + ops * kOpBytes;

    Env& env = Env::Get();
    const bool tracing = (mode & 1) != 0;
    if (trust.set) {
        static const std::string registry = env.PrivateFile("trust.reg");
        trust.WriteRegistry(registry, tracing);
        env.UseRegistryFile(registry, tracing);
    } else {
        env.UseTracing(tracing);
    }
    env.ClearTrace();

    std::vector<int> handedOut;
    std::vector<std::string> traced;
    {
        const ScopedRegistryFault registryFault(trust.fault);
        Peer peer(data + streamAt, size - streamAt, static_cast<Delivery>((mode >> 1) & 3), data[1],
                  (mode & 8) != 0 ? 0xFFFFFFF0u : 1000u, 20, true);
        g_peer = &peer;
        Run run(peer, (mode & 16) == 0, static_cast<Ending>((mode >> 5) & 3), trust);
        run.stalls = static_cast<Delivery>((mode >> 1) & 3) == kPiecesAndStalls;
        run.smallBuffers = (data[2] & 1) != 0;
        run.ticking = (data[2] & 4) != 0;
        peer.set_ticksPerRead(run.ticking ? 1 : 0);
        g_mallocs = 0;
        p::table().malloc = (data[2] & 8) != 0 ? EveryOtherMallocFails : p::defaults().malloc;
        peer.set_hangsUp((data[2] & 2) != 0);
        g_run = &run;
        Caller caller(run);
        for (std::size_t i = 0; i < ops; ++i) {
            const std::uint8_t* at = data + opsAt + i * kOpBytes;
            Operation op{at[0], at[1], at[2], at[3], 0};
            std::memcpy(&op.w, at + 4, 4);
            caller.Do(op);
        }
        caller.Finish();
        handedOut.swap(run.handedOut);
        traced.swap(run.traced);
        g_peer = nullptr;
        g_run = nullptr;
    }
    FUZZ_CHECK(!SocketLibraryStarted(), "every share of the socket library given back");
    if (tracing && trust.switchReadable() && (data[2] & 8) == 0) {
        const std::string trace = env.TraceFile();
        for (const std::string& text : traced) {
            FUZZ_CHECK(trace.find(text) != std::string::npos, ("a trace line with " + text).c_str());
        }
    }
    // The peer has closed the device's ends; the library's must be closed too.
    for (const int fd : handedOut) FUZZ_CHECK(fcntl(fd, F_GETFD) == -1, "a socket left open");
    if (tracing) CheckTrace(env.TraceFile());
    return 0;
}

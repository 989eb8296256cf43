// The simulated scanning device: a loopback TCP (optionally TLS) server on a
// thread of its own, either playing a per-connection script of bytes or
// speaking the scan packet protocol with a configurable image and faults.
//
// Tests embed it; revoro-devsim is a command line around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace revoro::trace {
struct ReplayPlan;
}

namespace revoro::devsim {

enum class Transport { kPlain, kTls };

enum class Handshake {
    kComplete,
    kStall,    // accept TCP, never answer the TLS hello
    kGarbage,  // answer the hello with non-TLS bytes, then close
};

// A scripted exchange on one connection, steps run in order. Every wait for
// the peer is bounded by Options::stepTimeoutMs; a step that cannot finish
// (peer closed, timed out, send failed) records a failure and ends the script.
// After the last step the connection stays open, still reading (and
// recording) what the peer sends, until the peer closes or the device stops.
class Script {
public:
    // Reads exactly these bytes; a mismatch is recorded and the script goes on.
    Script& Expect(std::vector<uint8_t> bytes);
    // Reads n bytes of any content (they show up in Device::received()).
    Script& Receive(size_t n);
    // Sends the bytes as successive writes of the given sizes, each flushed on
    // its own with pauseMs between them; bytes beyond the pieces go in one
    // last write. No pieces: one write.
    Script& Send(std::vector<uint8_t> bytes, std::vector<size_t> pieces = {}, int pauseMs = 0);
    Script& SendHeader(uint32_t version, uint32_t length, uint32_t type);
    // Writes the bytes straight to the socket, past TLS, so a TLS client
    // finds something that is no valid record. Plain: the same as Send.
    Script& SendRaw(std::vector<uint8_t> bytes);
    Script& Pause(int ms);
    // Closes the connection; over TLS a close_notify goes first.
    Script& Close();
    // Closes with a TCP reset and no close_notify.
    Script& CloseAbrupt();
    // Closes with a FIN, as Close does, but sends no TLS close_notify first.
    Script& CloseWithoutNotify();
    // Keeps the connection open, reading nothing, for ms (or until the peer
    // closes; ms <= 0 waits for that alone, bounded only by the device's stop).
    Script& Hold(int ms);
    // Reads until the peer closes; notes whether a TLS close_notify came.
    Script& Drain();

    enum class Op {
        kExpect,
        kReceive,
        kSend,
        kSendRaw,
        kPause,
        kClose,
        kCloseAbrupt,
        kCloseWithoutNotify,
        kHold,
        kDrain,
    };
    struct Step {
        Op op;
        std::vector<uint8_t> bytes;
        std::vector<size_t> pieces;
        size_t count = 0;
        int ms = 0;
    };
    const std::vector<Step>& steps() const { return steps_; }

private:
    std::vector<Step> steps_;
};

// Protocol mode. Each READREQUEST is answered with exactly one packet: a
// NOTYET while the NOTYETs owed before the next block last, else the next
// block. A data block carries at most min(requestSize, 0x100000) image bytes;
// once the image is used up the next block is ENDOFIMAGEDATA with the end
// word, and the image then starts again from its first byte (a multi-page
// scan). Faults count blocks (data and end blocks alike, not NOTYETs) over
// the connection; a fault "at N" replaces the block that follows N blocks,
// so 0 is the first block. -1 turns a fault off.
struct ImageOptions {
    std::vector<uint8_t> data;  // the image bytes (MakeTestPage, LoadImageFile)
    uint32_t blockType = 5;
    uint32_t version = 2;  // stamped on every answer and required of every client packet
    uint32_t endWord = 1;  // the 4-byte body of ENDOFIMAGEDATA, little-endian
    int notYetBeforeBlock = 0;
    // After a NOTYET, send the next answer (NOTYET or block) unasked after
    // notYetDelayMs, for a client that re-reads without a new request.
    bool blockFollowsNotYet = false;
    int notYetDelayMs = 0;
    size_t pieceSize = 0;  // 0 = each packet in one write
    int pieceDelayMs = 0;

    int stallAt = -1;  // stop answering; hold the connection stallMs, then close
    int stallMs = 0;   // 0 = until the peer closes
    int closeMidHeaderAt = -1;  // send 6 of the 12 header bytes, then close
    int closeMidBodyAt = -1;    // send the header and half the body, then close
    int wrongVersionAt = -1;    // header version is version + 1
    int oversizeAt = -1;        // header announces a 0x100001-byte body, which follows
    int garbageAt = -1;         // 64 pseudo-random bytes instead of the block
    // Over TLS 1.2 or older: the header and half the body, then a request to
    // renegotiate; once the client answered, a close (the rest never sent).
    int renegotiateMidBodyAt = -1;
    bool abruptClose = false;   // the close faults reset the connection instead
    bool closeWithoutNotify = false;  // they close with a FIN but no TLS close_notify
};

// Which key and certificate a TLS device presents, and its newest protocol.
// All empty: the key and self-signed certificate made once per process.
struct TlsIdentity {
    std::string keyFile;   // PEM private key
    std::string certFile;  // PEM certificate, leaf first, then its chain; empty: self-signed for keyFile
    int maxVersion = 0;    // an OpenSSL protocol version such as TLS1_2_VERSION; 0: the newest
};

enum class LogLevel { kInfo, kPacket };

struct Options {
    Transport transport = Transport::kPlain;
    Handshake handshake = Handshake::kComplete;
    TlsIdentity tlsIdentity;
    std::optional<Script> script;       // scripted mode: the same script on each connection
    std::optional<ImageOptions> image;  // protocol mode; neither: read and record until the peer closes
    // Replay mode: one connection of a trace log served back (trace/replay_plan.h).
    std::shared_ptr<const trace::ReplayPlan> replay;
    uint16_t port = 0;                  // 0 = any free port
    int maxConnections = 0;             // 0 = unlimited; accept this many, then stop listening
    std::string bindAddress = "127.0.0.1";
    int stepTimeoutMs = 10000;  // bound on each wait for the peer (handshake, Expect, Receive, Drain)
    // Called from device threads: connections and failures at kInfo, each
    // packet at kPacket. Empty: no log.
    std::function<void(LogLevel, const std::string&)> log;
};

struct DeviceState;

class Device {
public:
    // Listens at once (port() is known on return) and serves on a thread.
    // Throws std::runtime_error when it cannot listen or set up TLS, and
    // std::invalid_argument for both a script and an image.
    explicit Device(Options options);
    // Stops, closes every connection and joins; bounded in time whatever the
    // peer does.
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    uint16_t port() const;
    std::string endpoint() const;  // "127.0.0.1:<port>" (the bind address)
    // SHA-256 of the public key (SubjectPublicKeyInfo) a TLS device presents,
    // 64 lower-case hex digits: what a client pins. "" without TLS.
    std::string keySha256() const;

    // Until the latest connection's script has ended (scripted mode), or the
    // latest connection has closed (other modes). False on timeout.
    bool WaitDone(int timeoutMs);
    // Until at least `connections` were accepted.
    bool WaitAccepted(int timeoutMs, int connections = 1);
    // Until at least `connections` were accepted and all of them have closed.
    bool WaitClosed(int timeoutMs, int connections = 1);
    // Closes the listening socket now: further connects are refused.
    void StopListening();

    std::vector<uint8_t> received() const;      // every byte from the client, all connections
    std::vector<std::string> failures() const;  // empty when all went as scripted
    bool sawCloseNotify() const;
    int connectionsAccepted() const;
    int connectionsActive() const;
    int handshakesCompleted() const;

    // Protocol mode. The counters move before an answer leaves, so a client
    // that has read an answer finds it counted.
    std::vector<std::vector<uint8_t>> writePackets() const;  // bodies, in order
    std::vector<uint32_t> readRequestSizes() const;          // one per READREQUEST
    int readRequests() const;
    uint64_t bytesServed() const;  // image bytes sent in data block bodies
    int notYetsSent() const;
    int blocksSent() const;  // data and end blocks, faulted ones included
    int imagesCompleted() const;

    // A loopback port on which nothing listens (bound and released again).
    static uint16_t UnusedPort();

private:
    std::shared_ptr<DeviceState> state_;
};

// Wire bytes of a header and of a read request, for scripts and tests.
std::vector<uint8_t> PacketBytes(uint32_t version, uint32_t length, uint32_t type,
                                 const std::vector<uint8_t>& body = {});
std::vector<uint8_t> ReadRequestPacket(uint32_t version, uint32_t requestSize);

// An 8-bit greyscale PGM (binary, header included): a gradient with a dark
// border and a checkerboard, so a wrong offset or a lost block shows.
std::vector<uint8_t> MakeTestPage(uint32_t width, uint32_t height);
// Reads a whole file; false with a reason on failure.
bool LoadImageFile(const std::string& path, std::vector<uint8_t>& out, std::string& error);

}  // namespace revoro::devsim

// The decoder of a trace log: feeds on lines, splits them into connections
// (from ND_Open to ND_Close; without the detailed trace ND_Close leaves no
// line, so a connection then ends at the next open or the end of the log),
// rebuilds every packet from its size and hex lines, and works out how each
// connection ended. It keeps only the connections still open, so memory
// does not grow with the log.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "log/cause.h"
#include "trace/trace_line.h"

namespace revoro::trace {

enum class Direction { kToDevice, kFromDevice };

enum class PacketKind {
    kCommand,      // a WRITEPACKET the driver sent
    kReadRequest,  // a READSCLPACKET
    kNotYet,
    kEndOfImage,
    kData,
    kUnknown,      // a header cut short before its type
};
const char* PacketKindName(PacketKind kind);  // "command", "read request", "NOTYET", ...

constexpr std::uint32_t kWritePacket = 1;
constexpr std::uint32_t kReadRequest = 2;
constexpr std::uint32_t kNotYetType = 0x80000002u;
constexpr std::uint32_t kEndOfImageType = 0x80000004u;
constexpr std::uint32_t kBodyLimit = 0x100000;
constexpr std::size_t kKeptBytes = 256;  // of each packet's start, for the timeline and the replay

struct Packet {
    int connection = 0;
    std::uint64_t index = 0;  // within its connection, from 1
    Direction direction = Direction::kToDevice;
    PacketKind kind = PacketKind::kUnknown;
    std::string function;      // the export that moved it, e.g. "ND_Read()"
    std::uint64_t line = 0;    // of its first size line
    std::int64_t timeMs = 0;   // of that line
    std::string stamp;
    // The header (and the request's size word) as far as it moved.
    std::uint8_t head[16] = {};
    std::uint32_t headMoved = 0;
    std::uint32_t headSize = 12;  // 16 for a read request
    std::uint32_t version = 0, length = 0, type = 0, requestSize = 0;
    bool headComplete() const { return headMoved >= headSize; }
    // The body: announced (length - 12, for a complete header), moved, in pieces.
    std::uint64_t bodyMoved = 0;
    std::uint32_t bodyPieces = 0;
    // The first body bytes the log shows, as long as they run on without a
    // gap (each dump shows at most 127 bytes of its piece).
    std::string bodyStart;
    bool bodyStartGap = false;
    std::uint64_t bodyAnnounced() const { return length >= 12 ? length - 12u : 0; }
};

enum class Outcome {
    kEndOfImage,          // the last block ended the image
    kClosedByDriver,      // the driver closed before an end of image
    kNotResolved,
    kRefused,
    kConnectTimeout,
    kConnectFailed,       // another connect or socket set-up error
    kInvalidEndpoint,
    kTlsFailure,
    kTimeout,             // a transfer phase ran out of time
    kClosedBeforeHeader,  // the device closed between packets
    kClosedMidHeader,
    kClosedMidBody,
    kReset,
    kSocketError,         // another socket error in a transfer
    kVersionMismatch,
    kBodyTooLong,
    kLengthTooShort,
    kStalled,             // a data call got nothing in time, and the driver stopped there
    kFailedNoCause,       // an export failed (detail result) with no line saying why
    kTraceEnds,           // the log stops in the middle of an exchange
};
const char* OutcomeKey(Outcome o);   // "end_of_image", for scripts
const char* OutcomeText(Outcome o);  // "end of image", for people

struct Connection {
    int number = 0;  // from 1, in the order of their opens
    bool detail = false;
    std::uint32_t pid = 0;
    std::int64_t handle = -1;
    std::string endpoint;  // "host:port" as the open line shows it; "" when the log starts inside it
    bool tls = false;
    std::uint64_t firstLine = 0, lastLine = 0;
    std::int64_t firstMs = 0, lastMs = 0;
    bool milliseconds = false;  // the times carry milliseconds
    std::string startStamp;
    std::uint64_t commands = 0, requests = 0, blocks = 0, bytes = 0, notYets = 0, packets = 0;
    std::uint32_t endWord = 0;
    bool sawEndOfImage = false;
    bool lastWasEndOfImage = false;
    std::int64_t version = -1;  // the driver's version, from its own packets

    bool failed = false;
    Outcome outcome = Outcome::kClosedByDriver;
    std::string phase;          // "SCANPACKETHEADER RECEIVE" where that is known
    std::string detailText;     // what more is known: "6 of 12 byte(s)", "WSAECONNRESET", ...
    std::int64_t waitedMs = -1; // how long the failing phase waited, where the log says
    std::uint64_t failingLine = 0;
    std::string failingStep;    // the failing line from the function label on
    std::uint64_t blockAtFailure = 0;  // blocks received before it
    std::uint64_t bytesAtFailure = 0;

    bool closedByResult = false;  // an ND_Close result line ended it

    // A data call that got nothing: the connection's outcome if nothing
    // moved after it.
    struct Stall {
        bool pending = false;
        std::uint64_t line = 0, moved = 0, count = 0;
        std::int64_t ms = -1;
        std::string step;
    } stall;

    // Work in progress.
    struct LastHeader {
        bool valid = false;
        std::uint32_t version = 0, length = 0, type = 0;
    } lastIn;  // the last header the device sent
    std::unique_ptr<Packet> out, in;  // the packet each way still being moved
    std::string lastLabel;            // "READSCLPACKET SEND" of the last size line
    std::string lastFunction;
    std::uint64_t lastStepLine = 0;  // the last line that moved the exchange on
    std::string lastStep;
    std::uint32_t lastPieceSize = 0;
    bool expectMessage = false;       // a size line waits for its hex line
    Direction lastDirection = Direction::kToDevice;
};

class DecoderSink {
public:
    virtual ~DecoderSink() = default;
    // A packet is finished: moved whole, or the next began, or its connection ended.
    virtual void OnPacket(const Connection&, const Packet&) {}
    // Every call that moved bytes, with the hex the log shows of it.
    virtual void OnPiece(const Connection&, const Packet&, std::uint32_t /*size*/, std::string_view /*bytes*/,
                         std::int64_t /*timeMs*/) {}
    virtual void OnConnectionEnd(const Connection&) {}
    // Whether OnPiece needs the bytes of every body piece (decoding them
    // all costs time on large logs).
    virtual bool WantsPieceBytes() const { return false; }
};

struct LogTotals {
    std::uint64_t lines = 0;
    std::uint64_t traceLines = 0;  // lines of the trace layout
    std::uint64_t unknownLines = 0;
    std::uint64_t firstUnknownLine = 0;
    std::uint64_t malformedLines = 0;  // of those, lines with a number too large for its field
    std::uint64_t firstMalformedLine = 0;
    std::uint64_t outsideLines = 0;  // trace lines of no connection (ND_GetHostName, ...)
    std::uint64_t tooLongLines = 0;
    bool cutLastLine = false;
    int connections = 0;
    bool detail = false;
};

class Decoder {
public:
    explicit Decoder(DecoderSink& sink) : sink_(sink) {}
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // One line without its end. `cut`: the input ended inside it.
    void Line(std::uint64_t number, std::string_view text, bool cut = false, bool tooLong = false);
    // The end of the log: every connection still open ends.
    void Finish();

    const LogTotals& totals() const { return totals_; }

private:
    using Key = std::tuple<std::uint32_t, std::int64_t>;  // pid, handle

    Connection* Begin(const TraceLine& line, std::uint64_t number);
    Connection* Find(const TraceLine& line, std::uint64_t number, bool create);
    void End(Connection& c);
    void EndKey(const Key& key);
    bool Handle(Connection& c, const TraceLine& line, std::uint64_t number, std::string_view text);
    bool Transfer(Connection& c, const TraceLine& line, std::uint64_t number, std::string_view label,
                  std::string_view rest, std::string_view text);
    bool OpenLine(Connection& c, const TraceLine& line, std::uint64_t number, std::string_view text);
    bool ResultLine(Connection& c, const TraceLine& line, std::uint64_t number, std::string_view text);
    void Piece(Connection& c, const TraceLine& line, std::uint64_t number, std::string_view label, std::uint32_t size);
    void Dump(Connection& c, const TraceLine& line, std::uint64_t number, std::string_view text, std::string_view hex);
    void FinishPacket(Connection& c, std::unique_ptr<Packet>& p);
    void HeaderDone(Connection& c, Packet& p);
    void SplitVersion(Connection& c, const Packet& p, std::uint64_t number, std::string_view step);
    void Fail(Connection& c, Outcome o, std::uint64_t number, std::string_view text, std::string phase = {},
              std::string detailText = {}, std::int64_t waitedMs = -1, bool override = false);

    DecoderSink& sink_;
    LogTotals totals_;
    int nextNumber_ = 1;
    std::unique_ptr<Connection> plain_;  // the connection of lines without the detail bracket
    std::map<Key, std::unique_ptr<Connection>> keyed_;
};

// A cause value as the decoder reads the same failure from the trace: the
// outcome, phase, detail and wait that OutcomeLine renders, so a tool that
// holds the value says what revoro-trace says of its trace.
void DescribeCause(const revoro::Cause& cause, Connection& c);

// Decodes a whole file; false with a reason when it cannot be read.
bool DecodeFile(const std::string& path, DecoderSink& sink, LogTotals& totals, std::string& error,
                const bool* stop = nullptr);

}  // namespace revoro::trace

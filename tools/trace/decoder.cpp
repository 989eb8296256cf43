// Rebuilding connections and packets from the trace lines the library
// writes: the open steps, the size and hex lines of every transfer call,
// the type lines, the error lines, and the cause and result lines of the
// detailed trace.
#include "trace/decoder.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/trace_texts.h"
#include "trace/line_reader.h"

namespace revoro::trace {
namespace {

// substr stops at the end of s, so an s shorter than p just compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A decimal (or, with base 16, hex) number at the start of s; false when
// there is none. One too large for 63 bits marks the line malformed.
thread_local bool t_overflow = false;
// The sign is taken off first and put back at the end, so "-5" is parsed as 5 and negated, and the
// magnitude limit is the same both ways. On failure out keeps its value, which callers use to
// preset a default such as -1.
bool Number(std::string_view s, std::int64_t& out, int base = 10) {
    const bool negative = !s.empty() && s[0] == '-';
    if (negative) s.remove_prefix(1);
    std::uint64_t v = 0;
    if (!ParseNumber(s, base, INT64_MAX, v)) {
        // ParseNumber fails both when there is no number and when it is too large. A leading digit
        // tells the second case, which sets t_overflow; the flag stays set until Line clears it
        // for its next line.
        if (!s.empty() && (std::isdigit(static_cast<unsigned char>(s[0])) ||
                           (base == 16 && std::isxdigit(static_cast<unsigned char>(s[0])))))
            t_overflow = true;
        return false;
    }
    out = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
    return true;
}

// The number that follows `key` in s ("error code=" in "error code=10054").
bool After(std::string_view s, std::string_view key, std::int64_t& out, int base = 10) {
    // The first match anywhere in s counts, and out is untouched when the key is absent or no
    // number follows it.
    const std::size_t at = s.find(key);
    return at != std::string_view::npos && Number(s.substr(at + key.size()), out, base);
}

// The -1 is what stops Dump at the first character that is not part of the dump.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a little-endian word: the bytes 0c 01 00 00 give 0x10c, or 268. Each byte is widened to
// unsigned before the shift, since shifting a byte of 0x80 or more by 24 as a signed int would
// leave its range.
std::uint32_t Word(const std::uint8_t* b) {
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// The line from its function label on, as the failing step is quoted.
std::string_view Step(std::string_view text, const TraceLine& line) {
    // With no function label, or one not found in the text, the whole line is quoted.
    if (line.function.empty()) return text;
    const std::size_t at = text.find(line.function);
    return at == std::string_view::npos ? text : text.substr(at);
}

// The same words whether the cause line says it or the header shows it.
std::string LongBody(std::uint32_t body) {
    char text[64];
    std::snprintf(text, sizeof text, "body length 0x%x, limit 0x%x", body, kBodyLimit);
    return text;
}
std::string ShortLength(std::uint32_t length) {
    char text[64];
    std::snprintf(text, sizeof text, "length 0x%x, below the header's 12", length);
    return text;
}

// A NOTYET or a read request is over with its header, whatever length it states. The other kinds
// also need the whole announced body, so an end of image stays open until its end word has moved.
bool Complete(const Packet& p) {
    return p.headComplete() && (p.kind == PacketKind::kNotYet || p.kind == PacketKind::kReadRequest ||
                                p.bodyMoved >= p.bodyAnnounced());
}

// s starts with the word w and a space after it.
bool WordThenSpace(std::string_view s, std::string_view w) { return StartsWith(s, w) && s.size() > w.size() && s[w.size()] == ' '; }

// A packet label with its direction, as a transfer's lines begin.
const std::string& RequestSend() {
    // Built once, on first use. End compares lastLabel with this text, so it must keep the form
    // Handle builds: label, one space, direction.
    static const std::string label = std::string(texts::kRequestPacket) + " " + texts::kSend;
    return label;
}
const std::string& HeaderReceive() {
    static const std::string label = std::string(texts::kHeaderPacket) + " " + texts::kReceive;
    return label;
}

const char* const kLabels[] = {texts::kRequestPacket, texts::kHeaderPacket, texts::kBodyPacket};

// The leads of the lines whose format starts with its label's arguments.
// "MESSAGE:", its space left optional for a dump of nothing.
constexpr std::string_view kMessageLead = texts::Lead(texts::kMessageTail).substr(0, texts::Lead(texts::kMessageTail).size() - 1);
constexpr std::string_view kTimeoutLead = texts::Lead(texts::kTimeout);      // "ERROR TIMEOUT "
constexpr std::string_view kStallLead = texts::Lead(texts::kStall);          // "STALL "
// "ERROR TLS HANDSHAKE ", before the class.
constexpr std::string_view kHandshakeLead = texts::Lead(texts::kHandshakeFailed)
                                                .substr(0, texts::Lead(texts::kHandshakeFailed).size() -
                                                               texts::Lead(texts::kHandshakeClass).size());
constexpr std::string_view kTooLongLead = texts::Lead(texts::kBodyTooLong);  // "ERROR BODY TOO LONG length="
constexpr std::string_view kPortKey = texts::Gap(texts::kEndpoint);

}  // namespace

// No default case, so a compiler that warns about unhandled enum values can point at a kind added
// without a name.
const char* PacketKindName(PacketKind kind) {
    switch (kind) {
        case PacketKind::kCommand: return "command";
        case PacketKind::kReadRequest: return "read request";
        case PacketKind::kNotYet: return "NOTYET";
        case PacketKind::kEndOfImage: return "end of image";
        case PacketKind::kData: return "data";
        case PacketKind::kUnknown: break;
    }
    return "unknown";
}

// The switch has no default, so a new outcome can be caught by a compiler warning here and in
// OutcomeText, which must be extended together. The last return serves only values outside the
// list.
const char* OutcomeKey(Outcome o) {
    switch (o) {
        case Outcome::kEndOfImage: return "end_of_image";
        case Outcome::kClosedByDriver: return "closed_by_driver";
        case Outcome::kNotResolved: return "host_not_resolved";
        case Outcome::kRefused: return "refused";
        case Outcome::kConnectTimeout: return "connect_timeout";
        case Outcome::kConnectFailed: return "connect_failed";
        case Outcome::kInvalidEndpoint: return "invalid_endpoint";
        case Outcome::kTlsFailure: return "tls_failure";
        case Outcome::kTimeout: return "timeout";
        case Outcome::kClosedBeforeHeader: return "closed_before_header";
        case Outcome::kClosedMidHeader: return "closed_mid_header";
        case Outcome::kClosedMidBody: return "closed_mid_body";
        case Outcome::kReset: return "reset";
        case Outcome::kSocketError: return "socket_error";
        case Outcome::kVersionMismatch: return "version_mismatch";
        case Outcome::kBodyTooLong: return "body_too_long";
        case Outcome::kLengthTooShort: return "length_too_short";
        case Outcome::kStalled: return "stalled";
        case Outcome::kFailedNoCause: return "failed_without_cause";
        case Outcome::kTraceEnds: return "trace_ends";
    }
    return "unknown";
}

const char* OutcomeText(Outcome o) {
    switch (o) {
        case Outcome::kEndOfImage: return "end of image";
        case Outcome::kClosedByDriver: return "closed by the driver before an end of image";
        case Outcome::kNotResolved: return "host not resolved";
        case Outcome::kRefused: return "connection refused";
        case Outcome::kConnectTimeout: return "connect time-out";
        case Outcome::kConnectFailed: return "connect failed";
        case Outcome::kInvalidEndpoint: return "invalid endpoint";
        case Outcome::kTlsFailure: return "TLS handshake failed";
        case Outcome::kTimeout: return "time-out";
        case Outcome::kClosedBeforeHeader: return "closed by the device before a header";
        case Outcome::kClosedMidHeader: return "closed by the device mid-header";
        case Outcome::kClosedMidBody: return "closed by the device mid-body";
        case Outcome::kReset: return "connection reset";
        case Outcome::kSocketError: return "socket error";
        case Outcome::kVersionMismatch: return "version mismatch";
        case Outcome::kBodyTooLong: return "over-long body";
        case Outcome::kLengthTooShort: return "length below 12";
        case Outcome::kStalled: return "stalled in the data call";
        case Outcome::kFailedNoCause: return "failed, no cause in the trace";
        case Outcome::kTraceEnds: return "the trace stops while waiting";
    }
    return "unknown";
}

// Connections still open are destroyed here without being reported to the sink; Finish must run
// first to report them.
Decoder::~Decoder() = default;

// The first failure recorded on a connection stands, since later lines are mostly its
// consequences. Lines that state the cause outright pass override and replace all fields, the
// block and byte counts included.
void Decoder::Fail(Connection& c, Outcome o, std::uint64_t number, std::string_view text, std::string phase,
                   std::string detailText, std::int64_t waitedMs, bool override) {
    if (c.failed && !override) return;
    c.failed = true;
    c.outcome = o;
    c.phase = std::move(phase);
    c.detailText = std::move(detailText);
    c.waitedMs = waitedMs;
    c.failingLine = number;
    c.failingStep = std::string(text);
    // A copy of the counts as of this line, because the connection's own counters may still move.
    c.blockAtFailure = c.blocks;
    c.bytesAtFailure = c.bytes;
}

// Starts a connection for the line's handle and ends the one still open there. The returned
// pointer stays good until that connection is ended, since moving the unique_ptr does not move the
// object.
Connection* Decoder::Begin(const TraceLine& line, std::uint64_t number) {
    auto c = std::make_unique<Connection>();
    // Numbers follow the order of opening over the whole log, shared by all processes and both
    // line formats. Connections end in another order, so a sink may see number 2 before number 1.
    c->number = nextNumber_++;
    c->detail = line.detail;
    c->pid = line.pid;
    c->handle = line.handle;
    c->firstLine = c->lastLine = number;
    c->firstMs = c->lastMs = line.timeMs;
    c->milliseconds = line.hasMilliseconds;
    c->startStamp = std::string(line.stamp);
    ++totals_.connections;
    Connection* raw = c.get();
    if (line.detail) {
        const Key key{line.pid, line.handle};
        // Must come before the assignment, which would otherwise destroy the earlier connection of
        // this handle without reporting it.
        EndKey(key);
        keyed_[key] = std::move(c);
    } else {
        // Plain lines name no handle, so only one plain connection can be open. End also resets
        // plain_.
        if (plain_) End(*plain_);
        plain_ = std::move(c);
    }
    return raw;
}

// Detailed lines are matched by process id and handle, so interleaved connections stay apart; all
// plain lines go to the one plain connection. With create set, a log that begins in the middle of
// a connection still gets one, and the result is never null.
Connection* Decoder::Find(const TraceLine& line, std::uint64_t number, bool create) {
    if (line.detail) {
        auto it = keyed_.find(Key{line.pid, line.handle});
        if (it != keyed_.end()) return it->second.get();
    } else if (plain_) {
        return plain_.get();
    }
    return create ? Begin(line, number) : nullptr;
}

void Decoder::EndKey(const Key& key) {
    auto it = keyed_.find(key);
    if (it == keyed_.end()) return;
    // Moved out first, so the connection outlives its map entry until End has reported it.
    std::unique_ptr<Connection> c = std::move(it->second);
    // The key may be a reference into this very entry, as Finish passes it, so it must not be read
    // after the erase.
    keyed_.erase(it);
    End(*c);
}

// Settles the outcome and reports the connection. A recorded failure comes first, then a pending
// stall, then a trace that stops in mid-exchange, and only then the normal ends.
void Decoder::End(Connection& c) {
    // Still waiting for an answer, or in the middle of a packet, when the
    // lines stop.
    const bool inFlight = (c.in && !Complete(*c.in)) || (c.out && !Complete(*c.out)) ||
                          c.lastLabel == RequestSend();
    // Empties both slots, which is why inFlight is worked out before. Packets cut short are
    // reported as well.
    FinishPacket(c, c.out);
    FinishPacket(c, c.in);
    if (!c.failed && c.stall.pending) {
        // The driver stopped after a data call that brought nothing.
        Fail(c, Outcome::kStalled, c.stall.line, c.stall.step, std::string(texts::kBodyPacket) + " " + texts::kReceive,
             std::to_string(c.stall.moved) + " of " + std::to_string(c.stall.count) + " bytes", c.stall.ms);
    } else if (!c.failed) {
        // An ND_Close line shows that the driver gave up by itself, so an unfinished packet then
        // does not mean that the trace stops.
        if (inFlight && !c.closedByResult) {
            // A time-out leaves no line of its own without the cause lines.
            c.outcome = Outcome::kTraceEnds;
            // After a sent request the thing being waited for is the answer's header, so that is
            // named as the phase and not the send.
            c.phase = c.lastLabel == RequestSend() ? HeaderReceive() : c.lastLabel;
            c.detailText = "last step " + c.lastLabel + "; without the cause lines a time-out leaves no line";
            c.failingLine = c.lastStepLine;
            c.failingStep = c.lastStep;
            c.blockAtFailure = c.blocks;
            c.bytesAtFailure = c.bytes;
        } else if (c.lastWasEndOfImage) {
            c.outcome = Outcome::kEndOfImage;
        } else {
            c.outcome = Outcome::kClosedByDriver;
        }
    }
    // The last use of the connection by the sink: it is destroyed soon after, so whatever the sink
    // needs later must be copied.
    sink_.OnConnectionEnd(c);
    if (plain_.get() == &c) plain_.reset();
}

// The slot is already empty while the sink runs, and the packet is destroyed on return, so a sink
// must copy what it keeps. An empty slot is ignored, which lets callers finish both directions
// without asking.
void Decoder::FinishPacket(Connection& c, std::unique_ptr<Packet>& p) {
    if (!p) return;
    std::unique_ptr<Packet> done = std::move(p);
    sink_.OnPacket(c, *done);
}

// Called once per packet, when its last header byte is in. It splits the header into words and
// sets the kind, on which Complete and the byte counts depend.
void Decoder::HeaderDone(Connection& c, Packet& p) {
    p.version = Word(p.head);
    p.length = Word(p.head + 4);
    p.type = Word(p.head + 8);
    if (p.direction == Direction::kToDevice) {
        // The version the driver sends becomes the one that the device's headers are compared
        // with.
        c.version = p.version;
        if (p.headSize == 16) p.requestSize = Word(p.head + 12);
        p.kind = p.type == kReadRequest ? PacketKind::kReadRequest : PacketKind::kCommand;
        return;
    }
    // Any type that is neither NOTYET nor end of image counts as data, so a header with an
    // unfamiliar type still has its body followed.
    p.kind = p.type == kNotYetType       ? PacketKind::kNotYet
             : p.type == kEndOfImageType ? PacketKind::kEndOfImage
                                         : PacketKind::kData;
    if (p.kind == PacketKind::kNotYet) {
        // Counted from the header and not from the NOTYET type line, which Handle passes over;
        // counting in both places would double it.
        ++c.notYets;
        c.lastWasEndOfImage = false;
    }
}

// A negative c.version means that no header to the device has been decoded yet, so there is
// nothing to compare with and no mismatch is claimed.
void Decoder::SplitVersion(Connection& c, const Packet& p, std::uint64_t number, std::string_view step) {
    // The split header call tests the version first, for every type, and
    // fails without a line of its own in logs without cause lines.
    if (p.function != "ND_Read_ReceiveHeader()" || c.version < 0 || p.version == static_cast<std::uint32_t>(c.version))
        return;
    // HeaderDone has just counted this packet as a NOTYET; a refused header must not stay in that
    // count.
    if (p.kind == PacketKind::kNotYet) --c.notYets;
    Fail(c, Outcome::kVersionMismatch, number, step, HeaderReceive(),
         "header version=" + std::to_string(p.version) + " expected=" + std::to_string(c.version));
}

// Takes the size line of one transfer call: finds or starts the packet it belongs to and leaves
// the label, size and direction for the dump line that follows. Body bytes are counted here,
// header bytes in Dump, where their values are known.
void Decoder::Piece(Connection& c, const TraceLine& line, std::uint64_t number, std::string_view label,
                    std::uint32_t size) {
    const bool send = label.size() > std::strlen(texts::kSend) && label.substr(label.size() - std::strlen(texts::kSend)) == texts::kSend;
    const bool header = StartsWith(label, texts::kHeaderPacket) || StartsWith(label, texts::kRequestPacket);
    std::unique_ptr<Packet>& slot = send ? c.out : c.in;
    // A request's head has a fourth word, the size asked for; the other heads have three.
    const std::uint32_t headSize = StartsWith(label, texts::kRequestPacket) ? 16 : 12;
    // A header piece starts a new packet unless the header is still short;
    // a body piece continues the packet whose header came before it.
    if (!slot || (header && (slot->headComplete() || slot->headSize != headSize))) {
        // The slot may hold a packet that never completed; it is reported before being replaced.
        FinishPacket(c, slot);
        // Whatever came the other way before is over as far as the log goes.
        FinishPacket(c, send ? c.in : c.out);
        slot = std::make_unique<Packet>();
        slot->connection = c.number;
        // The index counts both directions together, in the order the packets begin in the log.
        slot->index = ++c.packets;
        slot->direction = send ? Direction::kToDevice : Direction::kFromDevice;
        slot->headSize = headSize;
        slot->function = std::string(line.function);
        slot->line = number;
        slot->timeMs = line.timeMs;
        slot->stamp = std::string(line.stamp);
        // Only a header piece going out counts here. The 16-byte head marks a read request, the
        // 12-byte one a command. A body piece that has lost its header in the log starts a packet
        // but adds to neither count.
        if (send && header) {
            if (headSize == 16) ++c.requests;
            else ++c.commands;
        }
    }
    c.lastLabel = std::string(label);
    c.lastFunction = std::string(line.function);
    c.lastPieceSize = size;
    c.lastDirection = send ? Direction::kToDevice : Direction::kFromDevice;
    // Lets exactly one dump line through, the one that belongs to this size line.
    c.expectMessage = true;
    Packet& p = *slot;
    if (size > 0) c.stall.pending = false;  // the body moved on after all
    if (!header) {
        // Uses the size line's count and not the dump's length, because a dump may show fewer
        // bytes than were moved.
        p.bodyMoved += size;
        ++p.bodyPieces;
        // The end block's body is its end word, so it is left out of the image bytes.
        if (!send && p.kind != PacketKind::kEndOfImage) c.bytes += size;  // image bytes, as revoro-scan counts them
    }
}

// Takes the hex line that follows a size line: fills the header or the kept start of the body,
// tells the sink of the piece, and finishes the packet when it is complete.
void Decoder::Dump(Connection& c, const TraceLine& line, std::uint64_t number, std::string_view text,
                   std::string_view hex) {
    const std::int64_t timeMs = line.timeMs;
    // A dump without a size line before it has no count or direction to go by and is passed over.
    if (!c.expectMessage) return;
    c.expectMessage = false;
    const bool send = c.lastDirection == Direction::kToDevice;
    std::unique_ptr<Packet>& slot = send ? c.out : c.in;
    if (!slot) return;
    Packet& p = *slot;
    const bool header = StartsWith(c.lastLabel, texts::kHeaderPacket) || StartsWith(c.lastLabel, texts::kRequestPacket);
    // The bytes the dump shows, at most kKeptBytes of them; a body's only
    // while its start is still being kept, or when the sink asks for them.
    std::uint8_t bytes[kKeptBytes];
    std::size_t n = 0;
    // Decoding hex is skipped when nobody would use the bytes; n then stays 0 and the sink still
    // gets the piece with its size.
    const bool wanted = header || !p.bodyStartGap || sink_.WantsPieceBytes();
    // Two digits make a byte, so "4f" gives 79. Decoding ends at the first character that is not a
    // hex digit, at a full buffer or at a lone last digit.
    for (std::size_t i = 0; wanted && i + 1 < hex.size() && n < sizeof bytes; i += 2) {
        const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) break;
        bytes[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    // The size line rules: digits beyond its count are not bytes of this piece.
    if (n > c.lastPieceSize) n = c.lastPieceSize;
    const std::string_view shown(reinterpret_cast<const char*>(bytes), n);
    if (header) {
        const std::uint32_t before = p.headMoved;
        // A header may come in several pieces. Pieces of 5 and 7 bytes bring headMoved to 5 and
        // then to 12, which completes a 12-byte head.
        for (std::size_t i = 0; i < n && p.headMoved < p.headSize; ++i) p.head[p.headMoved++] = bytes[i];
        // A dump cut short still moved its whole count.
        p.headMoved = std::min<std::uint32_t>(p.headSize, std::max(p.headMoved, before + c.lastPieceSize));
        // The kind is unknown only until HeaderDone has run, so the header is decoded a single
        // time.
        if (p.headComplete() && p.kind == PacketKind::kUnknown) {
            HeaderDone(c, p);
            if (!send) SplitVersion(c, p, number, Step(text, line));
        }
        if (!send && p.headComplete()) {
            // Kept on the connection because the packet itself may be finished and gone by the
            // time the type line is tested in Handle.
            c.lastIn = Connection::LastHeader{true, p.version, p.length, p.type};
        }
    } else if (!p.bodyStartGap) {
        // Limits the kept start to kKeptBytes in all; substr takes less when fewer bytes are
        // shown.
        const std::size_t room = kKeptBytes - p.bodyStart.size();
        p.bodyStart.append(shown.substr(0, room));
        // Bytes are missing from here on. Nothing more is appended after this, so bodyStart is an
        // unbroken run from the first body byte.
        if (n < c.lastPieceSize) p.bodyStartGap = true;
        if (!send && p.kind == PacketKind::kEndOfImage) {
            // The end word may come in pieces, so it is rebuilt from the kept bytes each time;
            // bytes not yet seen count as 0.
            std::uint8_t w[4] = {};
            for (std::size_t i = 0; i < 4 && i < p.bodyStart.size(); ++i) w[i] = static_cast<std::uint8_t>(p.bodyStart[i]);
            c.endWord = Word(w);
        }
    }
    // shown points into the local buffer and holds only during this call. The packet is finished
    // afterwards, so the sink sees its last piece before the packet itself.
    sink_.OnPiece(c, p, c.lastPieceSize, shown, timeMs);
    if (Complete(p)) FinishPacket(c, slot);
}

// Sorts what follows a packet label into a size line, a dump line, a close or a socket error.
// False means an unknown form, which Line counts as such.
bool Decoder::Transfer(Connection& c, const TraceLine& line, std::uint64_t number, std::string_view label,
                       std::string_view rest, std::string_view text) {
    std::int64_t v = 0;
    if (StartsWith(rest, texts::Lead(texts::kSizeTail))) {
        // A piece is one call's count, a 32-bit word.
        if (!Number(rest.substr(texts::Lead(texts::kSizeTail).size()), v, 16)) return false;
        // A value such as 1ffffffff fits Number's 63 bits but not a 32-bit count, so the line is
        // marked malformed instead of being cut down to ffffffff.
        if (v > 0xffffffffll) {
            t_overflow = true;
            return false;
        }
        Piece(c, line, number, label, static_cast<std::uint32_t>(v));
        return true;
    }
    if (StartsWith(rest, kMessageLead)) {
        std::string_view hex = rest.substr(kMessageLead.size());
        // The space after the lead is optional, as a dump of nothing may end right at the colon.
        if (!hex.empty() && hex[0] == ' ') hex.remove_prefix(1);
        Dump(c, line, number, text, hex);
        return true;
    }
    if (!StartsWith(rest, texts::kErrorLead)) return false;
    const std::string phase(label);
    const bool receive = label.find(texts::kReceive) != std::string_view::npos;
    const bool body = StartsWith(label, texts::kBodyPacket);
    std::int64_t error = 0;
    if (StartsWith(rest, texts::Lead(texts::kClosedTail))) {
        // The peer closed the connection.
        if (!receive) {
            Fail(c, Outcome::kClosedBeforeHeader, number, Step(text, line), phase, "send returned 0");
            return true;
        }
        // Null when the log shows no packet on its way in, so each use below has to allow for
        // that.
        const Packet* p = c.in.get();
        if (body) {
            std::string moved = p ? std::to_string(p->bodyMoved) + " of " + std::to_string(p->bodyAnnounced()) +
                                        " body byte(s)"
                                  : std::string();
            Fail(c, Outcome::kClosedMidBody, number, Step(text, line), phase, moved);
        } else if (p && !p->headComplete() && p->headMoved > 0) {
            Fail(c, Outcome::kClosedMidHeader, number, Step(text, line), phase,
                 std::to_string(p->headMoved) + " of 12 header byte(s)");
        } else {
            // Either no header byte had come or the last packet was already complete, so the close
            // fell between two packets.
            Fail(c, Outcome::kClosedBeforeHeader, number, Step(text, line), phase, "0 of 12 header byte(s)");
        }
        // A header cut off here gets no more bytes, so its packet is reported now. It must come
        // after the Fail calls, which still read p; p is not valid afterwards.
        if (p && !p->headComplete()) FinishPacket(c, c.in);
        return true;
    }
    if (After(rest, texts::Lead(texts::kErrorTail), error)) {
        // 10054 is the Winsock code for a connection reset by the peer.
        const Outcome o = error == 10054 ? Outcome::kReset : Outcome::kSocketError;
        // How far the packet on its way in had got, as for a close.
        std::string far;
        const Packet* p = c.in.get();
        if (receive && body) {
            far = ", " + std::to_string(p ? p->bodyMoved : 0) + " of " + std::to_string(p ? p->bodyAnnounced() : 0) +
                  " body byte(s)";
        } else if (receive) {
            // A completed header belongs to the packet before, so the count is 0 then: the failure
            // hit the wait for the next header.
            far = ", " + std::to_string(p && !p->headComplete() ? p->headMoved : 0) + " of 12 header byte(s)";
        }
        Fail(c, o, number, Step(text, line), phase, "error code=" + std::to_string(error) + far);
        if (p && !p->headComplete()) FinishPacket(c, c.in);
        return true;
    }
    return false;
}

// Reads a line of ND_Open. Lines without an api name are its own messages, the others are sorted
// by the call they name. Most failures here do not override, so the first one in the log stands.
bool Decoder::OpenLine(Connection& c, const TraceLine& line, std::uint64_t number, std::string_view text) {
    const std::string_view m = line.message, api = line.api;
    std::int64_t v = 0;
    if (api.empty()) {
        if (m == texts::kNonBlocking) return true;
        if (m == texts::kTimeoutWord) {
            Fail(c, Outcome::kConnectTimeout, number, Step(text, line), "connect", "deadline passed before connect");
            return true;
        }
        if (StartsWith(m, texts::Lead(texts::kInvalidEndpoint))) {
            Fail(c, Outcome::kInvalidEndpoint, number, Step(text, line), "endpoint");
            return true;
        }
        if (StartsWith(m, "TLS setting")) {
            Fail(c, Outcome::kTlsFailure, number, Step(text, line), "TLS trust", std::string(m));
            return true;
        }
        return false;
    }
    if (api == "connect()" && After(m, texts::Lead(texts::kErrorCode), v)) {
        if (v == 10035) return true;  // a non-blocking connect under way
        // 10061 is Winsock's refused connection and 10060 its connect time-out; other codes stay a
        // general connect failure with the number in the detail.
        const Outcome o = v == 10061 ? Outcome::kRefused : v == 10060 ? Outcome::kConnectTimeout : Outcome::kConnectFailed;
        Fail(c, o, number, Step(text, line), "connect", "error code=" + std::to_string(v));
        return true;
    }
    if (api == "select()") {
        if (StartsWith(m, texts::Lead(texts::kConnectTimeout))) {
            After(m, " after ", v);
            // Overrides, because this line also tells how long the wait was, which a failure
            // recorded before it may lack.
            Fail(c, Outcome::kConnectTimeout, number, Step(text, line), "connect", "", v, true);
            return true;
        }
        if (m == texts::kTimeoutWord) {
            Fail(c, Outcome::kConnectTimeout, number, Step(text, line), "connect", "no answer within the wait");
            return true;
        }
        if (After(m, texts::Lead(texts::kErrorCode), v)) {
            Fail(c, Outcome::kConnectTimeout, number, Step(text, line), "connect", "error code=" + std::to_string(v));
            return true;
        }
        return false;
    }
    if (api == "gethostbyname()") {
        // Any line under this call is taken as a failed lookup, whatever its words.
        Fail(c, Outcome::kNotResolved, number, Step(text, line), "resolve");
        return true;
    }
    if (api == "WSAStartup()" || api == "socket()" || api == "ioctlsocket()") {
        std::string d;
        // The calls word their errors in two ways, "code=" and "failed: "; with neither of them
        // the detail stays empty.
        if (After(m, "code=", v) || After(m, "failed: ", v)) d = "error code=" + std::to_string(v);
        Fail(c, Outcome::kConnectFailed, number, Step(text, line), std::string(api), d);
        return true;
    }
    if (api == "SSL_CTX_new()" || api == "SSL_new()") {
        // These lines only show that the connection uses TLS; they are not failures.
        c.tls = true;
        return true;
    }
    // The trust settings: a CA file or host the TLS objects would not take.
    if (api == "SSL_CTX_load_verify_locations()" || api == "X509_VERIFY_PARAM_set1_host()" ||
        api == "SSL_CTX_set_min_proto_version()") {
        c.tls = true;
        Fail(c, Outcome::kTlsFailure, number, Step(text, line), "TLS trust", std::string(m));
        return true;
    }
    if (api == "SSL_connect()") {
        c.tls = true;
        // A line with the call's name alone is a step and not a failure.
        if (m.empty()) return true;
        if (StartsWith(m, kHandshakeLead)) {
            // Overrides a plain "error=" line of the same handshake, since the text kept here,
            // with the lead cut off, says more.
            Fail(c, Outcome::kTlsFailure, number, Step(text, line), "TLS handshake",
                 std::string(m.substr(kHandshakeLead.size())), -1, true);
            return true;
        }
        if (After(m, texts::Lead(texts::kHandshakeClass), v)) {
            Fail(c, Outcome::kTlsFailure, number, Step(text, line), "TLS handshake", "error=" + std::to_string(v));
            return true;
        }
        if (m == texts::kTimeoutWord) {
            Fail(c, Outcome::kTlsFailure, number, Step(text, line), "TLS handshake", "no answer within the timeout");
            return true;
        }
        if (StartsWith(m, "protocol=")) return true;  // the device was accepted
        // A device refused after the handshake, or the cause of a failed one.
        if (StartsWith(m, "refused, ")) {
            // A refusal names the setting: it says more than the failed
            // handshake's line before it, so it wins over that.
            Fail(c, Outcome::kTlsFailure, number, Step(text, line), "TLS trust", std::string(m.substr(9)), -1, true);
            return true;
        }
        return false;
    }
    return false;
}

// Reads the line on which a call reports its result. It only adds a failure where no earlier line
// gave one, and it accepts all words, so a result line is never counted as unknown.
bool Decoder::ResultLine(Connection& c, const TraceLine& line, std::uint64_t number, std::string_view text) {
    // "RESULT <word> [dwError=<n>|count=<n>] elapsed=<ms> ms"
    const std::string_view m = line.message.substr(7);
    const std::size_t space = m.find(' ');
    const std::string_view word = m.substr(0, space);
    std::int64_t elapsed = -1, dwError = 0;
    After(m, "elapsed=", elapsed);
    if (word == "E_FAIL" && line.function != "ND_Close()") {
        // From ND_Open, a dwError of 90001 is taken as a connect time-out. Any other failed call
        // without an explanation in the log becomes a failure with no cause.
        if (line.function == "ND_Open()" && After(m, "dwError=", dwError) && dwError == 90001) {
            Fail(c, Outcome::kConnectTimeout, number, Step(text, line), "connect", "dwError=90001", elapsed);
        } else {
            Fail(c, Outcome::kFailedNoCause, number, Step(text, line), std::string(line.function));
        }
        // How long the failing call waited, where nothing else says it.
        if (c.waitedMs < 0 && (c.outcome == Outcome::kTimeout || c.outcome == Outcome::kFailedNoCause))
            c.waitedMs = elapsed;
    }
    return true;
}

// Sends a line to the reader for its kind and returns whether it was understood; on false, Line
// adds it to the unknown lines. Result lines are taken first because they occur under different
// functions.
bool Decoder::Handle(Connection& c, const TraceLine& line, std::uint64_t number, std::string_view text) {
    const std::string_view f = line.function, m = line.message;
    if (StartsWith(m, "RESULT ")) return ResultLine(c, line, number, text);
    if (f == "ND_Open()") return OpenLine(c, line, number, text);
    if (f != "ND_Write()" && f != "ND_Read()" && f != "ND_Read_SendHeader()" && f != "ND_Read_ReceiveHeader()" &&
        f != "ND_Read_ReceiveDataBlock()")
        return false;
    for (const char* l : kLabels) {
        const std::string_view label = l;
        // The label must be followed by a space, so a message that merely begins with the same
        // letters is not taken for a transfer.
        if (!StartsWith(m, label) || m.size() <= label.size() || m[label.size()] != ' ') continue;
        std::string_view rest = m.substr(label.size() + 1);
        std::string_view dir;
        if (WordThenSpace(rest, texts::kSend)) dir = texts::kSend;
        else if (WordThenSpace(rest, texts::kReceive)) dir = texts::kReceive;
        else return false;
        // This text is both the phase named in failures and the lastLabel that End and Dump test.
        const std::string full = std::string(label) + " " + std::string(dir);
        return Transfer(c, line, number, full, rest.substr(dir.size() + 1), text);
    }
    std::int64_t v = 0, w = 0;
    // Nothing to do: the count was raised when the header's type was decoded.
    if (m == texts::kNotYet) return true;
    if (m == texts::kEndOfImage || m == texts::kSplitEndOfImage || m == texts::kData) {
        const bool end = m != texts::kData;
        // The end-of-image block is included in this count.
        ++c.blocks;
        c.lastWasEndOfImage = end;
        if (end) c.sawEndOfImage = true;
        const Connection::LastHeader& h = c.lastIn;
        // ND_Read tests the version and the limit after this line, and
        // fails without a line of its own in logs without cause lines.
        if (f == "ND_Read()" && h.valid) {
            std::string what;
            Outcome o = Outcome::kVersionMismatch;
            // The tests run in a fixed order: version, too short, too long. The lower limit has to
            // come before the subtraction: an unsigned length of 5 less 12 would wrap to
            // 4294967289 and be reported as an over-long body.
            if (c.version >= 0 && h.version != static_cast<std::uint32_t>(c.version)) {
                what = "header version=" + std::to_string(h.version) + " expected=" + std::to_string(c.version);
            } else if (h.length < 12) {
                o = Outcome::kLengthTooShort;
                what = ShortLength(h.length);
            } else if (h.length - 12u > kBodyLimit) {
                o = Outcome::kBodyTooLong;
                what = LongBody(h.length - 12u);
            }
            if (!what.empty()) {
                --c.blocks;  // refused, not received
                c.lastWasEndOfImage = false;
                Fail(c, o, number, Step(text, line), HeaderReceive(), what);
            }
        }
        return true;
    }
    if (StartsWith(m, kStallLead)) {
        // "STALL <label> <dir> after <ms> ms, <moved> of <count> byte(s)": the call
        // still succeeded; it is the outcome only if nothing moves after it.
        std::int64_t moved = 0, count = 0;
        const std::string_view what = m.substr(kStallLead.size());
        // In "after 15000 ms, 100 of 4096 byte(s)" the comma leads to moved, 100, and " of " to
        // count, 4096. If either is missing the line is unknown and no stall is noted.
        const std::size_t comma = what.find(", ");
        if (comma == std::string_view::npos || !Number(what.substr(comma + 2), moved)) return false;
        const std::size_t of = what.find(" of ", comma);
        if (of == std::string_view::npos || !Number(what.substr(of + 4), count)) return false;
        // Only noted for now: Piece clears it when more bytes move, and End makes it the outcome
        // if it is still pending.
        c.stall.pending = true;
        c.stall.line = number;
        c.stall.moved = static_cast<std::uint64_t>(moved);
        c.stall.count = static_cast<std::uint64_t>(count);
        // Reset first, since After leaves its target alone when it finds nothing and an earlier
        // stall's time would remain.
        c.stall.ms = -1;
        After(what, " after ", c.stall.ms);
        c.stall.step.assign(Step(text, line));
        return true;
    }
    if (StartsWith(m, kTimeoutLead)) {
        // "ERROR TIMEOUT <label> <dir> after <ms> ms, <moved> of <count> byte(s)"
        const std::string_view what = m.substr(kTimeoutLead.size());
        // The part before " after " is the label and direction, which becomes the phase; without
        // that text, the whole message does.
        const std::size_t after = what.find(" after ");
        std::int64_t ms = -1;
        After(what, " after ", ms);
        const std::size_t comma = what.find(", ");
        // Overrides any failure noted before, because this line names the cause itself together
        // with the time waited and the bytes moved.
        Fail(c, Outcome::kTimeout, number, Step(text, line),
             std::string(what.substr(0, after)),
             comma != std::string_view::npos ? std::string(what.substr(comma + 2)) : std::string(), ms, true);
        return true;
    }
    if (StartsWith(m, texts::Lead(texts::kVersionMismatch)) && After(m, "version=", v) && After(m, "expected=", w)) {
        // Overrides the mismatch that SplitVersion or the type line may already have worked out
        // from the header.
        Fail(c, Outcome::kVersionMismatch, number, Step(text, line), HeaderReceive(),
             "header version=" + std::to_string(v) + " expected=" + std::to_string(w), -1, true);
        return true;
    }
    if (StartsWith(m, kTooLongLead) && After(m, "length=0x", v, 16)) {
        // The number in this line is the body's length alone, so no header size is taken off.
        Fail(c, Outcome::kBodyTooLong, number, Step(text, line), HeaderReceive(),
             LongBody(static_cast<std::uint32_t>(v)), -1, true);
        return true;
    }
    if (StartsWith(m, texts::Lead(texts::kLengthTooShort)) && After(m, "length=0x", v, 16)) {
        Fail(c, Outcome::kLengthTooShort, number, Step(text, line), HeaderReceive(),
             ShortLength(static_cast<std::uint32_t>(v)), -1, true);
        return true;
    }
    // Catches the remaining errors and must stay after the special forms above, which it would
    // otherwise turn into socket errors. The 6 characters cut off are "ERROR ".
    if (StartsWith(m, texts::kErrorLead)) {  // a null argument, no TLS connection, ...
        Fail(c, Outcome::kSocketError, number, Step(text, line), std::string(f), std::string(m.substr(6)));
        return true;
    }
    return false;
}

// The entry point, called once for each line in log order. It drops what cannot be read, ends or
// opens connections on the lines that do so, and gives the rest to Handle for the connection they
// belong to.
void Decoder::Line(std::uint64_t number, std::string_view text, bool cut, bool tooLong) {
    ++totals_.lines;
    if (cut) totals_.cutLastLine = true;
    if (tooLong) ++totals_.tooLongLines;
    TraceLine line;
    // A cut or over-long line is not even parsed, so line holds nothing usable then.
    const bool unknown = cut || tooLong || !ParseTraceLine(text, line);
    auto countUnknown = [&] {
        ++totals_.unknownLines;
        // 0 stands for no unknown line so far, which works as long as lines are numbered from 1.
        if (totals_.firstUnknownLine == 0) totals_.firstUnknownLine = number;
    };
    if (unknown) {
        // A cut line is counted as cut, and decoding it would trust half a dump.
        if (!cut) countUnknown();
        return;
    }
    ++totals_.traceLines;
    if (line.detail) totals_.detail = true;
    const std::string_view f = line.function;
    // The handle's life: ND_Close's (and ND_Uninit's) result line ends its connection.
    if (line.detail && (f == "ND_Close()" || f == "ND_Uninit()" || f == "ND_Init()")) {
        // ND_Init is included because a handle number may be used again, and whatever was open
        // under it is over. With nothing open, a result line is normal and any other line is
        // counted as unknown.
        auto it = keyed_.find(Key{line.pid, line.handle});
        if (it != keyed_.end()) {
            it->second->lastLine = number;
            it->second->lastMs = line.timeMs;
            // Set only for ND_Close; End then does not take an unfinished packet for the end of
            // the trace.
            it->second->closedByResult = f == "ND_Close()";
            EndKey(Key{line.pid, line.handle});
        } else if (!StartsWith(line.message, "RESULT ")) {
            countUnknown();
        }
        return;
    }
    if (line.detail && line.handle < 0) {
        ++totals_.outsideLines;  // ND_GetHostName, ND_ErrorString
        return;
    }
    // Plain lines have no handle number to tell these calls by, so they are known by name.
    if (f == "ND_GetHostName()" || f == "ND_ErrorString()") {
        ++totals_.outsideLines;
        return;
    }
    Connection* c = nullptr;
    // Only ND_Open's own message counts as an opening; the lines of the system calls it makes
    // belong to the connection already begun.
    const bool opens = f == "ND_Open()" && line.api.empty() &&
                       (StartsWith(line.message, texts::Lead(texts::kEndpoint)) || StartsWith(line.message, texts::Lead(texts::kInvalidEndpoint)));
    if (opens) {
        // A second endpoint line right after an invalid-endpoint line is
        // still the same open.
        c = Begin(line, number);
        std::string_view m = line.message;
        const std::string_view address = texts::Lead(texts::kEndpoint);  // "IpAddress="
        if (StartsWith(m, address)) {
            // "IpAddress=%s PortNo=%d": the port's key is the text between the two arguments.
            const std::string_view portKey = kPortKey;
            const std::size_t port = m.find(portKey);
            // substr wants a length, so the prefix is taken off the position. In
            // "IpAddress=scanner PortNo=9100" the key is found at 17 and the prefix has 10
            // characters, which leaves the 7 of "scanner"; the endpoint becomes "scanner:9100".
            const std::size_t end = port == std::string_view::npos ? std::string_view::npos : port - address.size();
            c->endpoint = std::string(m.substr(address.size(), end));
            if (port != std::string_view::npos) c->endpoint += ":" + std::string(m.substr(port + portKey.size()));
        } else {
            // An invalid endpoint is shown as it was written, from after the colon; Handle then
            // records the failure on the new connection.
            const std::size_t colon = m.find(": ");
            if (colon != std::string_view::npos) c->endpoint = std::string(m.substr(colon + 2));
            Handle(*c, line, number, text);
        }
    } else {
        c = Find(line, number, true);
        // Number only ever sets the flag, so one bad line would mark all later ones without this.
        t_overflow = false;
        const bool handled = Handle(*c, line, number, text);
        if (t_overflow) {
            ++totals_.malformedLines;
            if (totals_.firstMalformedLine == 0) totals_.firstMalformedLine = number;
        }
        // A malformed line is counted as unknown too, even when Handle accepted it, and it does
        // not become the last step.
        if (!handled || t_overflow) {
            countUnknown();
        } else if (!StartsWith(line.message, "RESULT ")) {
            // The last understood step is what End quotes when the trace simply stops; result
            // lines are left out because they report a call and are no step of it.
            c->lastStepLine = number;
            c->lastStep.assign(Step(text, line));  // into the same storage: no allocation a line
        }
    }
    // Updated for lines that were not understood as well, so the connection's range covers every
    // line assigned to it.
    c->lastLine = number;
    c->lastMs = line.timeMs;
    if (line.hasMilliseconds) c->milliseconds = true;
}

// To be called after the last line, so that connections still open get their outcome and reach the
// sink. Keyed ones end in the order of their keys, not in that of their opening.
void Decoder::Finish() {
    if (plain_) End(*plain_);
    while (!keyed_.empty()) EndKey(keyed_.begin()->first);
}

// Fills in the same failure fields as the line decoder, but from the library's own cause, so both
// ways lead to the same outcomes and wording. The steps of opening are settled by the first
// switch; failures while data moves fall through to the second, which goes by the kind.
void DescribeCause(const revoro::Cause& cause, Connection& c) {
    using revoro::CauseKind;
    using revoro::CauseStep;
    // The earlier phase, detail and wait are cleared even when there was no failure, but the
    // outcome is then left as it was.
    c.failed = cause.failed();
    c.waitedMs = -1;
    c.detailText.clear();
    c.phase.clear();
    if (!c.failed) return;
    const std::string counts = std::to_string(cause.moved) + " of " + std::to_string(cause.count);
    // Causes without a packet leave the phase empty here, and most of the opening steps below set
    // their own.
    if (cause.packet != nullptr) c.phase = std::string(cause.packet) + " " + (cause.send ? texts::kSend : texts::kReceive);
    switch (cause.step) {
        case CauseStep::kEndpoint: c.outcome = Outcome::kInvalidEndpoint; c.phase = "endpoint"; return;
        case CauseStep::kResolve: c.outcome = Outcome::kNotResolved; c.phase = "resolve"; return;
        case CauseStep::kSetup:
            c.outcome = Outcome::kConnectFailed;
            if (cause.error != 0) c.detailText = "error code=" + std::to_string(cause.error);
            return;
        case CauseStep::kConnect:
            c.phase = "connect";
            // Taken before the error code is looked at, because a time-out is told by its kind and
            // its detail is the time waited.
            if (cause.kind == CauseKind::kTimeout) {
                c.outcome = Outcome::kConnectTimeout;
                c.waitedMs = cause.elapsedMs;
                return;
            }
            c.outcome = cause.error == 10061 ? Outcome::kRefused : Outcome::kConnectFailed;
            c.detailText = "error code=" + std::to_string(cause.error);
            return;
        case CauseStep::kHandshake:
            c.outcome = Outcome::kTlsFailure;
            c.phase = "TLS handshake";
            c.detailText = cause.kind == CauseKind::kTimeout
                               ? "no answer within the timeout"
                               : "error=" + std::to_string(cause.error) + " reason=" + cause.text;
            return;
        case CauseStep::kTrust:
            c.outcome = Outcome::kTlsFailure;
            c.phase = "TLS trust";
            c.detailText = cause.text;
            return;
        default:
            break;
    }
    switch (cause.kind) {
        case CauseKind::kTimeout:
            c.outcome = Outcome::kTimeout;
            c.waitedMs = cause.elapsedMs;
            c.detailText = counts + " byte(s)";
            return;
        case CauseKind::kStalled:
            c.outcome = Outcome::kStalled;
            c.waitedMs = cause.elapsedMs;
            c.detailText = counts + " bytes";
            return;
        case CauseKind::kClosed:
            // A peer that closes during a send is put down as closed before a header, as Transfer
            // does for the same case.
            if (cause.send) {
                c.outcome = Outcome::kClosedBeforeHeader;
                c.detailText = "send returned 0";
            } else if (cause.step == CauseStep::kHeader) {
                // With 0 bytes moved the close came between packets; with 5 of 12 it cut a header
                // in two.
                c.outcome = cause.moved == 0 ? Outcome::kClosedBeforeHeader : Outcome::kClosedMidHeader;
                c.detailText = counts + " header byte(s)";
            } else {
                c.outcome = Outcome::kClosedMidBody;
                c.detailText = counts + " body byte(s)";
            }
            return;
        case CauseKind::kReset:
        case CauseKind::kSocketError:
            c.outcome = cause.kind == CauseKind::kReset ? Outcome::kReset : Outcome::kSocketError;
            c.detailText = "error code=" + std::to_string(cause.error);
            // Only receives add how far they got; for a send the detail is the error code alone.
            if (!cause.send && cause.step == CauseStep::kHeader) c.detailText += ", " + counts + " header byte(s)";
            if (!cause.send && cause.step != CauseStep::kHeader) c.detailText += ", " + counts + " body byte(s)";
            return;
        case CauseKind::kVersion:
            c.outcome = Outcome::kVersionMismatch;
            c.detailText = "header version=" + std::to_string(cause.got) + " expected=" + std::to_string(cause.expected);
            return;
        case CauseKind::kTooLong:
            c.outcome = Outcome::kBodyTooLong;
            // cause.length is the packet's length with its header, unlike the trace line's number,
            // so the header's 12 bytes come off here.
            c.detailText = LongBody(cause.length - 12u);
            return;
        case CauseKind::kTooShort:
            c.outcome = Outcome::kLengthTooShort;
            c.detailText = ShortLength(cause.length);
            return;
        default:
            c.outcome = Outcome::kSocketError;
            return;
    }
}

// Decodes a whole log, or standard input for "-". stop is looked at before each line; stopping is
// not an error, so the result is still true and the totals cover what was read.
bool DecodeFile(const std::string& path, DecoderSink& sink, LogTotals& totals, std::string& error, const bool* stop) {
    error.clear();
    std::FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    Decoder decoder(sink);
    {
        // The reader lives in a block of its own so that it is gone before the file is closed.
        LineReader reader(in);
        std::string_view line;
        while ((stop == nullptr || !*stop) && reader.Next(line))
            decoder.Line(reader.lineNumber(), line, reader.cut(), reader.tooLong());
        // A read error is only noted here: the lines read so far are still finished and counted,
        // and the caller gets both the totals and a false result.
        if (reader.failed()) error = "reading " + path + " failed: " + std::strerror(errno);
    }
    // Standard input was not opened here, so it is left open.
    if (in != stdin) std::fclose(in);
    // Runs after a stop or a read error too; without it the connections still open would never
    // reach the sink.
    decoder.Finish();
    totals = decoder.totals();
    return error.empty();
}

}  // namespace revoro::trace

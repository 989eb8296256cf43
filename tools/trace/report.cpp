/*
 * Turns decoded connections and packets into readable text or JSON records and writes them to a
 * stream. The text and JSON builders keep no state; Report picks between them by its options and
 * does the writing. Packets go out as they arrive, while connection summaries may wait in a map
 * until the earlier connections have ended. Finish writes whatever still waits and then the log's
 * totals, so it has to come after the last event. Readable text taken from the log passes through
 * TerminalText on its way out, whereas JSON strings are escaped by Json as the record is built.
 */
#include "trace/report.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "trace/names.h"

namespace revoro::trace {
namespace {

constexpr std::size_t kHeldLimit = 1024;  // summaries held back for an earlier connection still open

// The limit counts bytes, not digits: 20 bytes with a limit of 16 give 32 digits and then "...".
std::string Hex(const std::string& bytes, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i)
        out += Format("%02x", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
    if (bytes.size() > limit) out += "...";
    return out;
}

std::string Json(const std::string& s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7f) {
            out += Format("\\u%04x", c);
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// Times are held in milliseconds even when the trace shows only whole seconds. The second form
// says so, to keep 3000 from being read as an exact 3000 ms.
std::string Duration(const Connection& c) {
    const std::int64_t ms = c.lastMs - c.firstMs;
    if (c.milliseconds) return Format("%lld ms", static_cast<long long>(ms));
    return Format("%lld s (the trace shows whole seconds)", static_cast<long long>(ms / 1000));
}

std::string TypeText(const Packet& p) {
    if (p.kind == PacketKind::kData) return Format("data (type 0x%x)", p.type);
    return PacketKindName(p.kind);
}

// Length of the valid UTF-8 sequence at the start of s (1-4), or 0.
std::size_t Utf8Length(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Reads the first byte unchecked, so s must not be empty; the loop in TerminalText guarantees
    // that.
    const unsigned c = b(0);
    std::size_t n;
    // Narrowing the second byte's range rejects overlong forms: e0 80 80 fails because e0 needs at
    // least a0 next. For two-byte sequences the lead byte does it, starting at c2.
    unsigned lo = 0x80, hi = 0xbf;  // the range of the second byte
    if (c < 0x80) return 1;
    if (c >= 0xc2 && c <= 0xdf) n = 2;
    else if (c == 0xe0) n = 3, lo = 0xa0;
    else if (c == 0xed) n = 3, hi = 0x9f;  // no surrogates
    else if (c >= 0xe1 && c <= 0xef) n = 3;
    else if (c == 0xf0) n = 4, lo = 0x90;
    else if (c >= 0xf1 && c <= 0xf3) n = 4;
    else if (c == 0xf4) n = 4, hi = 0x8f;  // nothing above U+10FFFF
    else return 0;
    // The size is tested first so that a sequence cut off at the end of the text, such as e2 82,
    // returns 0 without reading past it.
    if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xbf) return 0;
    return n;
}

}  // namespace

// The buffer holds 511 characters and anything longer is cut without notice. Text of open length,
// such as a failing step or a detail text, is therefore appended with + by the callers and not
// passed as an argument.
std::string Format(const char* format, ...) {
    char text[512];
    va_list values;
    va_start(values, format);
    std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    return text;
}

// Makes text from the log printable without letting it control the terminal: an escape byte shows
// as \x1b. Newlines pass, because callers hand over whole summaries of several lines; tabs and
// other control characters are escaped, and valid UTF-8 is copied unchanged.
std::string TerminalText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        std::size_t n = Utf8Length(text);
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
        const bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0;
        // A byte that starts no valid sequence is escaped alone and decoding resumes at the next
        // one, so e2 82 41 becomes \xe2\x82A and the letter survives. A C1 control is valid UTF-8,
        // so both its bytes are escaped together.
        if (n == 0 || c1 || (n == 1 && c != '\n' && (c < 0x20 || c == 0x7f))) {
            for (std::size_t i = 0; i < (c1 ? 2 : 1); ++i)
                out += Format("\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
            n = c1 ? 2 : 1;
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    return out;
}

// Three outcomes have their own wording and return early. The others gather, in this order, the
// transfer phase, the wait and the detail, each only when present.
std::string OutcomeLine(const Connection& c) {
    std::string s = OutcomeText(c.outcome);
    if (c.outcome == Outcome::kEndOfImage) return s + Format(" (end word 0x%08x)", c.endWord);
    if (c.outcome == Outcome::kClosedByDriver) return s;
    // "stalled in the data call after 48 of 256 bytes (nothing in 102 ms)"
    if (c.outcome == Outcome::kStalled) {
        s += " after " + c.detailText;
        if (c.waitedMs >= 0) s += Format(" (nothing in %lld ms)", static_cast<long long>(c.waitedMs));
        return s;
    }
    // The phase where it is one of the transfer's; an open's step says itself.
    if (c.phase.find(" SEND") != std::string::npos || c.phase.find(" RECEIVE") != std::string::npos)
        s += " in " + c.phase;
    // A negative waitedMs means that no wait is known; 0 is a real value and is printed.
    if (c.waitedMs >= 0) s += Format(" after %lld ms", static_cast<long long>(c.waitedMs));
    // After a TLS failure a bare "error=N" is an OpenSSL class and not a socket error, which the
    // flag tells Annotate.
    if (!c.detailText.empty()) s += " (" + Annotate(c.detailText, c.outcome == Outcome::kTlsFailure) + ")";
    return s;
}

std::string SummaryText(const Connection& c) {
    std::string s = Format("connection %d: %s, %s, lines %llu-%llu", c.number,
                           c.endpoint.empty() ? "(open not in the log)" : c.endpoint.c_str(), c.tls ? "TLS" : "plain",
                           static_cast<unsigned long long>(c.firstLine), static_cast<unsigned long long>(c.lastLine));
    // Process and handle are shown only for connections with the detailed trace's data.
    if (c.detail) s += Format(", process %u handle #%lld", c.pid, static_cast<long long>(c.handle));
    s += "\n";
    s += "  started  " + c.startStamp + ", lasted " + Duration(c) + "\n";
    s += Format("  traffic  %llu command(s), %llu read request(s), %llu block(s), %llu byte(s), %llu NOTYET(s)\n",
                static_cast<unsigned long long>(c.commands), static_cast<unsigned long long>(c.requests),
                static_cast<unsigned long long>(c.blocks), static_cast<unsigned long long>(c.bytes),
                static_cast<unsigned long long>(c.notYets));
    s += "  ended    " + OutcomeLine(c) + "\n";
    // A trace that ends with the connection open is tested for by name, so it gets these lines
    // even if failed is not set.
    if (c.failed || c.outcome == Outcome::kTraceEnds) {
        // A connection that sent no command or request, such as a failed open, has no traffic to
        // count, so the line is left out.
        if (c.requests + c.commands > 0)
            s += Format("           after %llu block(s) and %llu byte(s)\n",
                    static_cast<unsigned long long>(c.blockAtFailure), static_cast<unsigned long long>(c.bytesAtFailure));
        if (!c.failingStep.empty())
            s += Format("  step     line %llu: ", static_cast<unsigned long long>(c.failingLine)) +
                 Annotate(c.failingStep) + "\n";
        else if (c.failingLine != 0)
            s += Format("  last     line %llu\n", static_cast<unsigned long long>(c.failingLine));
    }
    return s;
}

// Builds the object by hand. Fields that do not apply, such as pid, end_word, phase or waited_ms,
// are left out and not set to null, so a reader must test for them. Every string from the log has
// to go through Json.
std::string SummaryJson(const Connection& c) {
    std::string s = "{\"record\":\"connection\"";
    s += Format(",\"connection\":%d", c.number);
    s += ",\"endpoint\":" + Json(c.endpoint);
    s += Format(",\"tls\":%s", c.tls ? "true" : "false");
    s += Format(",\"first_line\":%llu,\"last_line\":%llu", static_cast<unsigned long long>(c.firstLine),
                static_cast<unsigned long long>(c.lastLine));
    s += ",\"start\":" + Json(c.startStamp);
    // The duration is in milliseconds either way; the "milliseconds" flag tells whether it is
    // finer than a whole second.
    s += Format(",\"duration_ms\":%lld,\"milliseconds\":%s", static_cast<long long>(c.lastMs - c.firstMs),
                c.milliseconds ? "true" : "false");
    if (c.detail) s += Format(",\"pid\":%u,\"handle\":%lld", c.pid, static_cast<long long>(c.handle));
    s += Format(",\"commands\":%llu,\"requests\":%llu,\"blocks\":%llu,\"bytes\":%llu,\"notyets\":%llu",
                static_cast<unsigned long long>(c.commands), static_cast<unsigned long long>(c.requests),
                static_cast<unsigned long long>(c.blocks), static_cast<unsigned long long>(c.bytes),
                static_cast<unsigned long long>(c.notYets));
    // The key is quoted without escaping, so OutcomeKey must return nothing that JSON would need
    // escaped.
    s += Format(",\"outcome\":\"%s\"", OutcomeKey(c.outcome));
    s += ",\"outcome_text\":" + Json(OutcomeLine(c));
    if (c.outcome == Outcome::kEndOfImage) s += Format(",\"end_word\":%u", c.endWord);
    if (!c.phase.empty()) s += ",\"phase\":" + Json(c.phase);
    if (c.waitedMs >= 0) s += Format(",\"waited_ms\":%lld", static_cast<long long>(c.waitedMs));
    if (c.failed || c.outcome == Outcome::kTraceEnds) {
        s += Format(",\"blocks_before\":%llu,\"bytes_before\":%llu", static_cast<unsigned long long>(c.blockAtFailure),
                    static_cast<unsigned long long>(c.bytesAtFailure));
        s += Format(",\"failing_line\":%llu", static_cast<unsigned long long>(c.failingLine));
        if (!c.failingStep.empty()) s += ",\"failing_step\":" + Json(Annotate(c.failingStep));
    }
    return s + "}";
}

std::string PacketText(const Connection& c, const Packet& p) {
    const bool out = p.direction == Direction::kToDevice;
    std::string s = Format("  #%d line %-7llu +%.3f s  %s ", c.number, static_cast<unsigned long long>(p.line),
                           static_cast<double>(p.timeMs - c.firstMs) / 1000.0, out ? "->" : "<-");
    // With part of the header missing, its fields cannot be relied on, so the bytes that did move
    // are shown raw.
    if (!p.headComplete()) {
        return s + Format("header cut short: %u of %u byte(s): ", p.headMoved, p.headSize) +
               Hex(std::string(reinterpret_cast<const char*>(p.head), p.headMoved), 16) + "\n";
    }
    s += Format("%-16s version %u, length %u (0x%x)", TypeText(p).c_str(), p.version, p.length, p.length);
    if (p.kind == PacketKind::kReadRequest) return s + Format(", asks for %u (0x%x) byte(s)\n", p.requestSize, p.requestSize);
    if (p.kind == PacketKind::kNotYet) return s + "\n";
    // The length counts the 12 header bytes as well, so a smaller one leaves no body to describe.
    if (p.length < 12) return s + ", below the header's own 12\n";
    s += Format(", body %llu of %llu byte(s)", static_cast<unsigned long long>(p.bodyMoved),
                static_cast<unsigned long long>(p.bodyAnnounced()));
    if (p.bodyPieces > 1) s += Format(" in %u pieces", p.bodyPieces);
    if (!p.bodyStart.empty()) s += ": " + Hex(p.bodyStart, 16);
    return s + "\n";
}

std::string PacketJson(const Connection& c, const Packet& p) {
    std::string s = "{\"record\":\"packet\"";
    s += Format(",\"connection\":%d,\"index\":%llu,\"line\":%llu", c.number, static_cast<unsigned long long>(p.index),
                static_cast<unsigned long long>(p.line));
    s += ",\"time\":" + Json(p.stamp);
    s += Format(",\"offset_ms\":%lld", static_cast<long long>(p.timeMs - c.firstMs));
    s += Format(",\"direction\":\"%s\"", p.direction == Direction::kToDevice ? "to_device" : "from_device");
    s += ",\"function\":" + Json(p.function);
    s += Format(",\"kind\":\"%s\"", PacketKindName(p.kind));
    s += Format(",\"header_bytes\":%u,\"header\":\"%s\"", p.headMoved,
                Hex(std::string(reinterpret_cast<const char*>(p.head), p.headMoved), 16).c_str());
    // The raw header bytes are written in any case, but the decoded fields only for a whole
    // header; their absence marks a header that was cut short.
    if (p.headComplete()) {
        s += Format(",\"version\":%u,\"length\":%u,\"type\":%u", p.version, p.length, p.type);
        if (p.kind == PacketKind::kReadRequest) s += Format(",\"request_size\":%u", p.requestSize);
    }
    if (p.kind != PacketKind::kReadRequest && p.kind != PacketKind::kNotYet) {
        s += Format(",\"body_announced\":%llu,\"body_moved\":%llu,\"body_pieces\":%u",
                    static_cast<unsigned long long>(p.bodyAnnounced()), static_cast<unsigned long long>(p.bodyMoved),
                    p.bodyPieces);
        // Hex digits need no JSON escaping. A start longer than 127 bytes ends in "...", which
        // whoever parses the digits has to expect.
        s += ",\"body_start\":\"" + Hex(p.bodyStart, 127) + "\"";
    }
    return s + "}";
}

// Packets are written at once and not held, so those of interleaved connections mix, and each
// precedes its connection's summary. The connection number in each record tells them apart.
void Report::OnPacket(const Connection& c, const Packet& p) {
    if (!o_.timeline || (o_.connection != 0 && c.number != o_.connection)) return;
    // JSON skips TerminalText: Json has already left only printable ASCII in the strings.
    const std::string text = o_.json ? PacketJson(c, p) + "\n" : TerminalText(PacketText(c, p));
    std::fputs(text.c_str(), out_);
}

void Report::Emit(int number, const std::string& text) {
    (void)number;
    std::fputs(o_.json ? text.c_str() : TerminalText(text).c_str(), out_);
}

void Report::OnConnectionEnd(const Connection& c) {
    // With a single connection asked for there is no order to keep, so its summary is written at
    // once, and done_ lets the caller stop decoding.
    if (o_.connection != 0) {
        if (c.number != o_.connection) return;
        found_ = done_ = true;
        Emit(c.number, o_.json ? SummaryJson(c) + "\n" : SummaryText(c));
        return;
    }
    // The finished text is stored, not the connection, so nothing here depends on c after the
    // call.
    held_[c.number] = o_.json ? SummaryJson(c) + "\n" : SummaryText(c);
    // Print in the order of the opens; a connection still open holds the
    // later ones back, up to a bound, so memory stays flat.
    for (;;) {
        // The map is ordered, so begin() is the lowest number waiting. With next_ at 1,
        // connections 2 and 3 ending first both wait; when 1 ends, all three are written in order
        // and next_ becomes 4.
        auto it = held_.begin();
        if (it == held_.end()) break;
        // Past the limit the lowest summary goes out although an earlier connection is still open,
        // so strict order is given up to bound the memory.
        if (it->first > next_ && held_.size() <= kHeldLimit) break;
        Emit(it->first, it->second);
        // After such a skip an earlier connection may still end. Its number is below next_, so it
        // is written at once, and next_ must not move back.
        if (it->first >= next_) next_ = it->first + 1;
        held_.erase(it);
    }
}

// Summaries are still held here when a lower-numbered connection never reported its end. They go
// out in ascending order, ahead of the totals.
void Report::Finish(const LogTotals& t) {
    for (auto& [number, text] : held_) Emit(number, text);
    held_.clear();
    if (o_.json) {
        std::fprintf(out_,
                     "{\"record\":\"log\",\"lines\":%llu,\"trace_lines\":%llu,\"unknown_lines\":%llu,"
                     "\"first_unknown_line\":%llu,\"malformed_lines\":%llu,\"too_long_lines\":%llu,\"cut_last_line\":%s,\"connections\":%d,"
                     "\"detail\":%s}\n",
                     static_cast<unsigned long long>(t.lines), static_cast<unsigned long long>(t.traceLines),
                     static_cast<unsigned long long>(t.unknownLines),
                     static_cast<unsigned long long>(t.firstUnknownLine),
                     static_cast<unsigned long long>(t.malformedLines),
                     static_cast<unsigned long long>(t.tooLongLines), t.cutLastLine ? "true" : "false",
                     t.connections, t.detail ? "true" : "false");
        return;
    }
    std::fprintf(out_, "log: %llu line(s), %d connection(s), %s trace", static_cast<unsigned long long>(t.lines),
                 t.connections, t.detail ? "detailed" : "undetailed");
    // The text form mentions only counts above zero, while the JSON record writes its fields every
    // time, zeros included.
    if (t.unknownLines > 0)
        std::fprintf(out_, ", %llu line(s) not understood (the first at line %llu)",
                     static_cast<unsigned long long>(t.unknownLines),
                     static_cast<unsigned long long>(t.firstUnknownLine));
    if (t.malformedLines > 0)
        std::fprintf(out_, ", %llu malformed (a number too large for its field; the first at line %llu)",
                     static_cast<unsigned long long>(t.malformedLines),
                     static_cast<unsigned long long>(t.firstMalformedLine));
    if (t.cutLastLine) std::fprintf(out_, ", last line cut short");
    std::fprintf(out_, "\n");
}

}  // namespace revoro::trace

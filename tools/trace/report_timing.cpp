/*
 * Turns the decoder's callbacks into timed blocks per connection, then renders those as statistics
 * text or as an SVG timeline. While a connection is open its state sits in open_: OnPiece stamps
 * requests and answers with times, and OnPacket then fills in the kind and byte counts of the
 * answer OnPiece last timed, so the pieces of a packet must arrive before its summary.
 * OnConnectionEnd adds a still unanswered request, numbers the blocks, works out the failure time
 * and moves the result to done_. StatsText and TimelineSvg work from such finished records alone,
 * with -1 standing for a time that was not seen.
 */
#include "trace/report_timing.h"

#include <algorithm>

#include "trace/report.h"

namespace revoro::trace {
namespace {

// Variadic Format calls need the exact argument type, and the type behind std::int64_t differs
// between platforms, so values are widened to match %lld here and %llu in U.
long long L(std::int64_t v) { return static_cast<long long>(v); }
unsigned long long U(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// A duration as the trace can tell it: milliseconds, or whole seconds.
std::string Span(std::int64_t ms, bool milliseconds) {
    // Without milliseconds the division drops the remainder: 61500 gives "61 s".
    if (milliseconds) return Format("%lld ms", L(ms));
    return Format("%lld s", L(ms / 1000));
}

// Units are powers of 1024: 1536 bytes a second prints as "1.5 KiB/s", 800 as "800 B/s".
std::string PerSecond(double perSecond) {
    if (perSecond >= 1024.0 * 1024.0) return Format("%.1f MiB/s", perSecond / (1024.0 * 1024.0));
    if (perSecond >= 1024.0) return Format("%.1f KiB/s", perSecond / 1024.0);
    return Format("%.0f B/s", perSecond);
}

std::string Rate(std::uint64_t bytes, std::int64_t ms) {
    // Two events on the same stamp give a span of 0, which has no rate; the dash also avoids
    // dividing by zero.
    if (ms <= 0) return "-";
    return PerSecond(static_cast<double>(bytes) * 1000.0 / static_cast<double>(ms));
}

// NOTYET answers are kept in the same list as blocks but must not count in the throughput or the
// slowest list.
bool IsBlock(const TimedBlock& b) { return b.kind != PacketKind::kNotYet; }

// From its request (or its first byte, unasked) to its last byte.
std::int64_t Start(const TimedBlock& b) { return b.requestMs >= 0 ? b.requestMs : b.firstByteMs; }
// An unfinished block runs on to the failure, so the time spent stalled counts as its own. With no
// failure time (-1) it ends at its last byte.
std::int64_t End(const TimedBlock& b, std::int64_t failMs) {
    if (b.complete && b.lastByteMs >= 0) return b.lastByteMs;
    return std::max(b.lastByteMs, failMs);
}

// Text inside SVG: what a terminal may show, then XML's own escapes.
std::string Xml(const std::string& text) {
    // Escaping goes character by character in one pass, so the '&' of an escape just written is
    // not escaped again. TerminalText lets line ends through, and they become spaces here to keep
    // labels and tooltips on one line.
    std::string out;
    for (const char ch : TerminalText(text)) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\n': out += ' '; break;
            default: out += ch;
        }
    }
    return out;
}

}  // namespace

// Creates the record on the first callback for a connection and finds it again later. The
// reference stays good while other connections come and go, since map nodes don't move, but not
// past the erase in OnConnectionEnd.
TimingSink::Open& TimingSink::Get(const Connection& c) {
    auto [it, fresh] = open_.try_emplace(c.number);
    if (fresh) {
        it->second.c.number = c.number;
        it->second.c.firstMs = c.firstMs;
    }
    return it->second;
}

void TimingSink::OnPiece(const Connection& c, const Packet& p, std::uint32_t, std::string_view, std::int64_t timeMs) {
    if (only_ != 0 && c.number != only_) return;
    Open& o = Get(c);
    // Taken before the direction is looked at, so traffic either way moves it on; OnConnectionEnd
    // starts from it when placing the failure.
    o.lastSeenMs = std::max(o.lastSeenMs, timeMs);
    if (p.direction == Direction::kToDevice) {
        // A request's first piece is when the driver asked.
        if (p.headSize == 16 && o.pendingRequestLine != p.line) {
            o.pendingRequestMs = timeMs;
            o.pendingRequestLine = p.line;
        }
        return;
    }
    // A new packet index means a new answer. The empty test is needed as well, because answerIndex
    // starts at 0 and could equal the index of the very first answer.
    if (o.c.blocks.empty() || o.answerIndex != p.index) {
        TimedBlock b;
        b.requestMs = o.pendingRequestMs;
        b.line = o.pendingRequestMs >= 0 ? o.pendingRequestLine : p.line;
        b.firstByteMs = timeMs;
        // The request is used up by its first answer. If a NOTYET is followed by data without a
        // new request, the data block gets requestMs -1 and is timed from its first byte.
        o.pendingRequestMs = -1;
        o.answerIndex = p.index;
        o.c.blocks.push_back(b);
    }
    // Each further piece of the answer pushes the end on, so after the last piece this is the time
    // of the last byte.
    o.c.blocks.back().lastByteMs = timeMs;
}

void TimingSink::OnPacket(const Connection& c, const Packet& p) {
    if (only_ != 0 && c.number != only_) return;
    Open& o = Get(c);
    // Only the answer OnPiece is timing may be filled in; a packet with another index would
    // overwrite the counts of the wrong block.
    if (p.direction != Direction::kFromDevice || o.c.blocks.empty() || o.answerIndex != p.index) return;
    TimedBlock& b = o.c.blocks.back();
    b.kind = p.kind;
    b.bytes = p.bodyMoved;
    b.announced = p.bodyAnnounced();
    // NOTYET and read request packets are complete with their header alone. Others need the whole
    // body: 4096 bytes moved of 65536 announced stays incomplete and is shown as cut short.
    b.complete = p.headComplete() &&
                 (p.kind == PacketKind::kNotYet || p.kind == PacketKind::kReadRequest || p.bodyMoved >= b.announced);
}

void TimingSink::OnConnectionEnd(const Connection& c) {
    if (only_ != 0 && c.number != only_) return;
    Open& o = Get(c);
    // Moves out only the connection part; the pending request and lastSeenMs stay in o and are
    // still read below.
    TimedConnection t = std::move(o.c);
    t.endpoint = c.endpoint;
    t.tls = c.tls;
    t.milliseconds = c.milliseconds;
    t.firstMs = c.firstMs;
    t.lastMs = c.lastMs;
    // A log that stops in the middle of a connection is treated like a failure, so that its
    // unfinished block also gets an end time.
    t.failed = c.failed || c.outcome == Outcome::kTraceEnds;
    t.outcome = OutcomeLine(c);
    // A request the device never answered is a block that got nothing.
    if (o.pendingRequestMs >= 0) {
        TimedBlock b;
        b.requestMs = o.pendingRequestMs;
        b.line = o.pendingRequestLine;
        // Added before the failure time is worked out, so that the wait is counted from this
        // request. Its kind stays kData, so it takes a block number of its own.
        t.blocks.push_back(b);
    }
    // Blocks are numbered as the driver asks for them; a NOTYET takes the
    // number of the block it came before.
    std::uint64_t asked = 0;
    // Data, NOTYET, NOTYET, data are numbered 1, 2, 2, 2: a NOTYET looks ahead without advancing
    // the count.
    for (TimedBlock& b : t.blocks) b.number = b.kind == PacketKind::kNotYet ? asked + 1 : ++asked;
    if (t.failed) {
        std::int64_t at = o.lastSeenMs;
        if (!t.blocks.empty() && c.waitedMs >= 0) {
            const TimedBlock& last = t.blocks.back();
            const std::int64_t from = last.lastByteMs >= 0 ? last.lastByteMs : last.requestMs;
            // With the last byte at 5000 and a wait of 1501 ms the failure falls at 6501, even if
            // nothing was logged after 5000. A block without any byte counts from its request.
            if (from >= 0) at = std::max(at, from + c.waitedMs);
        }
        // Keeps the mark within the connection's own time. The inner max is needed because
        // std::clamp is undefined when the upper bound lies below the lower one.
        t.failMs = std::clamp<std::int64_t>(at, t.firstMs, std::max(t.firstMs, t.lastMs));
    }
    done_[c.number] = std::move(t);
    // Must come last, as o refers into this entry.
    open_.erase(c.number);
}

// Adds up the gaps between neighbouring times. Request 1000, first byte 1200, last byte 1900 and
// next request 2000 give waiting 200, moving 700 and driver 100. Each comparison also drops pairs
// with a missing time (-1) or with stamps that run backwards, so no sum goes down.
TimeSums SumTimes(const TimedConnection& c) {
    TimeSums s;
    const TimedBlock* previous = nullptr;
    for (const TimedBlock& b : c.blocks) {
        if (b.kind == PacketKind::kNotYet) ++s.notYets;
        else if (b.firstByteMs >= 0) ++s.blocks;
        s.bytes += b.bytes;
        if (b.requestMs >= 0 && b.firstByteMs >= b.requestMs) s.waiting += b.firstByteMs - b.requestMs;
        if (b.firstByteMs >= 0 && b.lastByteMs >= b.firstByteMs) s.moving += b.lastByteMs - b.firstByteMs;
        if (previous != nullptr && previous->lastByteMs >= 0 && b.requestMs >= previous->lastByteMs)
            s.driver += b.requestMs - previous->lastByteMs;
        previous = &b;
    }
    return s;
}

std::string StatsText(const TimedConnection& c) {
    const bool ms = c.milliseconds;
    const TimeSums s = SumTimes(c);
    std::string out = Format("connection %d: %s, %s, %llu block(s) (%llu byte(s)), %llu NOTYET(s)\n", c.number,
                             c.endpoint.empty() ? "(open not in the log)" : c.endpoint.c_str(), c.tls ? "TLS" : "plain",
                             U(s.blocks), U(s.bytes), U(s.notYets));
    out += ms ? "  times      in milliseconds, from the detailed trace\n"
              : "  times      in whole seconds: the trace has no milliseconds (turn on TraceDetail for them)\n";
    out += "  waiting    " + Span(s.waiting, ms) + " for the device (request to first byte)\n";
    out += "  moving     " + Span(s.moving, ms) + " (first byte to last of each answer)\n";
    out += "  driver     " + Span(s.driver, ms) + " between calls (last byte to the next request)\n";
    out += "  lasted     " + Span(c.lastMs - c.firstMs, ms) + " from the open to the end\n";

    // Throughput of each block that moved bytes, request to last byte.
    std::vector<std::pair<std::int64_t, const TimedBlock*>> spans;
    std::vector<double> rates;
    for (const TimedBlock& b : c.blocks) {
        if (!IsBlock(b)) continue;
        const std::int64_t span = End(b, c.failMs) - Start(b);
        spans.emplace_back(span, &b);
        // Blocks that start and end on one stamp are left out, since their rate would be infinite;
        // in a log of whole seconds that can be many of them.
        if (b.bytes > 0 && span > 0) rates.push_back(static_cast<double>(b.bytes) * 1000.0 / static_cast<double>(span));
    }
    if (!rates.empty()) {
        std::sort(rates.begin(), rates.end());
        // For an even count the median is the upper of the two middle values: of four rates it is
        // the third lowest.
        out += "  throughput per block: lowest " + PerSecond(rates.front()) + ", median " +
               PerSecond(rates[rates.size() / 2]) + ", highest " + PerSecond(rates.back()) + Format(" (%llu block(s) that took time)\n", U(rates.size()));
    } else if (!spans.empty()) {
        out += "  throughput per block: no block took a measurable time\n";
    }
    // Longest first; the stable sort keeps blocks of equal length in the order they were asked
    // for.
    std::stable_sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const std::size_t shown = std::min<std::size_t>(spans.size(), 5);
    for (std::size_t i = 0; i < shown; ++i) {
        const TimedBlock& b = *spans[i].second;
        out += Format(i == 0 ? "  slowest    " : "             ");
        out += Format("block %llu (line %llu): %s, %llu of %llu byte(s)", U(b.number), U(b.line),
                      Span(spans[i].first, ms).c_str(), U(b.bytes), U(b.announced));
        if (b.requestMs >= 0 && b.firstByteMs >= 0)
            out += ", waited " + Span(b.firstByteMs - b.requestMs, ms) + ", moved " + Span(b.lastByteMs - b.firstByteMs, ms);
        out += ", " + Rate(b.bytes, spans[i].first);
        if (!b.complete) out += b.firstByteMs < 0 ? ", no answer" : ", cut short";
        out += "\n";
    }
    out += "  ended      " + c.outcome + "\n";
    return out;
}

std::string TimelineSvg(const std::map<int, TimedConnection>& connections, const std::string& title) {
    constexpr int kLeft = 260, kPlot = 1000, kRight = 20, kTop = 48, kLane = 30, kBar = 16;
    std::int64_t t0 = 0, t1 = 0;
    bool any = false, seconds = false;
    for (const auto& [n, c] : connections) {
        // The first connection sets both bounds, so the initial zeros never stretch the range back
        // to 1970.
        t0 = any ? std::min(t0, c.firstMs) : c.firstMs;
        t1 = any ? std::max(t1, c.lastMs) : c.lastMs;
        any = true;
        // One connection without milliseconds turns the whole drawing to seconds, since all lanes
        // share one axis.
        if (!c.milliseconds) seconds = true;
    }
    // No connections, or all times equal, would make the scale divide by zero; a made-up span of
    // one second or one millisecond prevents that.
    if (t1 <= t0) t1 = t0 + (seconds ? 1000 : 1);
    const double scale = static_cast<double>(kPlot) / static_cast<double>(t1 - t0);
    // Maps a time to pixels: t0 lands on kLeft and t1 on kLeft + kPlot, leaving the left margin
    // for the lane labels.
    auto x = [&](std::int64_t t) { return kLeft + static_cast<double>(t - t0) * scale; };
    // Three connections give 48 + 90 + 40 = 178 pixels; the last 40 hold the legend. An empty map
    // still gets the height of one lane.
    const int height = kTop + kLane * static_cast<int>(std::max<std::size_t>(connections.size(), 1)) + 40;
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += Format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
                "font-family=\"sans-serif\" font-size=\"12\">\n",
                kLeft + kPlot + kRight, height, kLeft + kPlot + kRight, height);
    s += "<title>" + Xml("RevOro trace timeline: " + title) + "</title>\n";
    s += "<style>.block{fill:#3a7bd5}.block.cut{fill:#d9822b}.notyet{fill:#bbbbbb}"
         ".failure{stroke:#c0392b;stroke-width:2}.axis{stroke:#555}.tick{stroke:#ddd}"
         "text.fail{fill:#c0392b}</style>\n";
    s += Format("<text x=\"8\" y=\"16\">%s</text>\n",
                Xml(title + (seconds ? " (times in whole seconds: the trace has no milliseconds)"
                                     : " (times from the detailed trace, in milliseconds)"))
                    .c_str());

    // The axis, in seconds from the first open: 1, 2 or 5 times a power of ten.
    const std::int64_t span = t1 - t0;
    std::int64_t step = 1;
    // Tries 1, 2, 5, 10, 20, 50 and so on, in milliseconds, until at most ten whole steps fit. A
    // span of 45000 passes 1000 (45 steps) and 2000 (22) and stops at 5000 (9). The break leaves
    // the inner loop, and the outer condition then ends the search.
    for (std::int64_t magnitude = 1; span / step > 10; magnitude *= 10) {
        for (const std::int64_t m : {1, 2, 5}) {
            step = m * magnitude;
            if (span / step <= 10) break;
        }
    }
    // Ticks closer than a second would suggest a precision the log doesn't have.
    if (seconds) step = std::max<std::int64_t>(step, 1000);
    s += Format("<line class=\"axis\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>\n", kLeft, kTop - 8, kLeft + kPlot,
                kTop - 8);
    for (std::int64_t t = 0; t <= span; t += step) {
        s += Format("<line class=\"tick\" x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>", x(t0 + t), kTop - 12, x(t0 + t),
                    height - 40);
        s += Format("<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%g s</text>\n", x(t0 + t), kTop - 16,
                    static_cast<double>(t) / 1000.0);
    }

    int lane = 0;
    for (const auto& [n, c] : connections) {
        const int y = kTop + kLane * lane++;
        s += Format("<g class=\"lane\" id=\"connection-%d\">\n", c.number);
        s += Format("<text x=\"8\" y=\"%d\">%s</text>\n", y + kBar - 3,
                    Xml(Format("connection %d: ", c.number) + (c.endpoint.empty() ? "?" : c.endpoint) +
                        (c.tls ? " TLS" : ""))
                        .c_str());
        for (const TimedBlock& b : c.blocks) {
            const std::int64_t from = Start(b), to = End(b, c.failMs);
            if (from < 0) continue;
            // Blocks too short for the scale still get one pixel, so they can be seen and hovered
            // over.
            const double w = std::max(1.0, x(to) - x(from));
            const bool notYet = b.kind == PacketKind::kNotYet;
            std::string tip = notYet ? Format("NOTYET before block %llu, line %llu", U(b.number), U(b.line))
                                     : Format("block %llu, line %llu: %llu of %llu byte(s)", U(b.number), U(b.line),
                                              U(b.bytes), U(b.announced));
            if (b.requestMs >= 0 && b.firstByteMs >= 0)
                tip += ", waited " + Span(b.firstByteMs - b.requestMs, !seconds) + ", moved " +
                       Span(b.lastByteMs - b.firstByteMs, !seconds);
            if (!b.complete) tip += b.firstByteMs < 0 ? ", no answer" : ", cut short";
            // A NOTYET bar is 8 pixels high and set 4 lower, which centres it on the 16 of a
            // block. Browsers show the nested title as a tooltip.
            s += Format("<rect class=\"%s\" x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%d\"><title>%s</title></rect>\n",
                        notYet ? "notyet" : b.complete ? "block" : "block cut", x(from), notYet ? y + 4 : y, w,
                        notYet ? kBar - 8 : kBar, Xml(tip).c_str());
        }
        if (c.failed && c.failMs >= 0) {
            // The line reaches 3 pixels beyond the bar at both ends, so it shows even where it
            // falls on the bar's edge; the outcome is written beneath it, still within the 30
            // pixels of the lane.
            s += Format("<line class=\"failure\" x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"><title>%s</title></line>\n",
                        x(c.failMs), y - 3, x(c.failMs), y + kBar + 3, Xml(c.outcome).c_str());
            s += Format("<text class=\"fail\" x=\"%.1f\" y=\"%d\">%s</text>\n", x(c.failMs) + 4, y + kBar + 10,
                        Xml(c.outcome).c_str());
        }
        s += "</g>\n";
    }
    s += Format("<text x=\"8\" y=\"%d\">bars: a block from its request to its last byte; grey: NOTYET; "
                "orange: cut short; red line: the failure</text>\n",
                height - 14);
    return s + "</svg>\n";
}

}  // namespace revoro::trace

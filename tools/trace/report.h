// What revoro-trace prints: a summary of each connection (in the order of
// their opens, as far as connections still open allow), the packets of
// --timeline, and totals; as text for people or as JSON lines for scripts.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "trace/decoder.h"

namespace revoro::trace {

struct ReportOptions {
    bool json = false;
    bool timeline = false;
    int connection = 0;  // 0: all
};

class Report final : public DecoderSink {
public:
    Report(std::FILE* out, ReportOptions options) : out_(out), o_(options) {}

    void OnPacket(const Connection& c, const Packet& p) override;
    void OnConnectionEnd(const Connection& c) override;
    // After the last line: what is still held back, then the totals.
    void Finish(const LogTotals& totals);

    // True once the one connection asked for has been printed.
    bool done() const { return done_; }
    bool found() const { return found_; }

private:
    void Emit(int number, const std::string& text);

    std::FILE* out_;
    ReportOptions o_;
    std::map<int, std::string> held_;  // summaries of connections that ended before an earlier one
    int next_ = 1;
    bool done_ = false, found_ = false;
};

// printf into a std::string, for the report's lines.
std::string Format(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Text as it may go to a terminal: every control character (C0, DEL, C1,
// also when written as UTF-8) and every byte that is not part of valid
// UTF-8 becomes "\xNN"; line ends stay. A forged log then cannot drive
// the terminal of whoever decodes it.
std::string TerminalText(std::string_view text);

// One connection's summary, as the text report shows it (several lines,
// each ending in '\n').
std::string SummaryText(const Connection& c);
// The outcome in one line: "time-out in SCANPACKETHEADER RECEIVE after 1501 ms (0 of 12 byte(s))".
std::string OutcomeLine(const Connection& c);
std::string SummaryJson(const Connection& c);
std::string PacketText(const Connection& c, const Packet& p);
std::string PacketJson(const Connection& c, const Packet& p);

}  // namespace revoro::trace

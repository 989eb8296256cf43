// revoro-trace: reads a RevOro trace log (TwainDriverLibrary.log) and says,
// for each connection, where it went, what moved and how it ended.
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <string>
#include <vector>

#include "common/cli.h"
#include "trace/decoder.h"
#include "trace/report.h"
#include "trace/report_timing.h"

namespace {

const char kUsageHead[] =
    "usage: revoro-trace [options] [LOG]\n"
    "\n"
    "Decodes a RevOro trace log (default TwainDriverLibrary.log; - reads stdin).\n"
    "For each connection, from its open to its close, it prints the endpoint,\n"
    "TLS or plain, the commands, read requests, blocks, bytes and NOTYETs, how\n"
    "long it lasted and how it ended, quoting the failing step. Interleaved\n"
    "processes and threads are told apart by the detailed trace's bracket\n"
    "(registry value TraceDetail); without it a connection ends at the next open.\n"
    "\n";

const char kUsageTail[] = "\nexit codes: 0 decoded, 1 log unreadable, 2 bad arguments, 3 no connection N\n";

}  // namespace

int main(int argc, char** argv) {
    using revoro::tools::Option;
    using revoro::tools::UsageError;
    using revoro::tools::Value;
    // These variables are declared ahead of cli because the option callbacks capture them by
    // reference and fill them in while Run parses the arguments; they must outlive it.
    revoro::trace::ReportOptions options;
    std::string path;
    bool stats = false;
    std::string svg;
    revoro::tools::CommandLine cli(
        "revoro-trace",
        {revoro::tools::Heading("Report:"),
         revoro::tools::Flag("timeline", 0, "list every packet, decoded from its hex", options.timeline),
         revoro::tools::Flag("json", 0, "one JSON object a line: packets, connections, then totals", options.json),
         revoro::tools::Flag("stats", 0,
                             "where the time went, per connection: waiting for the device,\nmoving bytes, in the driver "
                             "between calls; NOTYETs;\nthroughput per block; the slowest blocks",
                             stats),
         Option("svg", 0, Value::kRequired, "FILE",
                "also write a timeline to FILE (SVG, for a browser): a lane\nper connection, a bar per block from its "
                "request to its\nlast byte, NOTYETs and the failure marked",
                [&](const std::string& v) {
                    // An empty svg is how the rest of main knows that no SVG was asked for, so an
                    // empty name is refused here instead of being silently ignored.
                    if (v.empty()) throw UsageError("--svg wants a file name");
                    svg = v;
                }),
         Option("connection", 0, Value::kRequired, "N", "only connection N (numbered from 1 in the order of opens)",
                [&](const std::string& v) {
                    // The range starts at 1 because 0 in options.connection means every
                    // connection. The upper bound fits a 32-bit int, so the cast loses nothing.
                    options.connection = static_cast<int>(revoro::tools::Number("--connection", v, 1, 1000000000));
                })});
    const int done = cli.Run(argc, argv, kUsageHead, kUsageTail, [&](const std::vector<std::string>& words) {
        if (words.size() > 1) throw UsageError("one log at a time");
        // --stats replaces the report's output altogether, so options that only shape the report
        // are refused with it. --svg writes to its own file and combines with any of them.
        if (stats && (options.json || options.timeline))
            throw UsageError("--stats prints its own text; it takes neither --json nor --timeline");
        path = words.empty() ? "TwainDriverLibrary.log" : words[0];
    });
    // A result of 0 or more is a finished run's exit code; a negative one means the arguments were
    // accepted and decoding goes on.
    if (done >= 0) return done;

    revoro::trace::Report report(stdout, options);
    revoro::trace::LogTotals totals;
    std::string error;
    // With one connection asked for, reading stops once it has ended.
    revoro::trace::TimingSink timing(options.connection);
    const bool timed = stats || !svg.empty();
    // Passes each decoder event on to the report, the timing sink or both, and raises the flag
    // that ends decoding early. Under --stats summaries is false and the report receives nothing;
    // without --stats or --svg the timing pointer is null.
    struct Stop final : revoro::trace::DecoderSink {
        Stop(revoro::trace::Report& r, revoro::trace::TimingSink* t, bool summaries) : report(r), timing(t), summaries(summaries) {}
        void OnPacket(const revoro::trace::Connection& c, const revoro::trace::Packet& p) override {
            if (summaries) report.OnPacket(c, p);
            if (timing != nullptr) timing->OnPacket(c, p);
        }
        void OnPiece(const revoro::trace::Connection& c, const revoro::trace::Packet& p, std::uint32_t size,
                     std::string_view bytes, std::int64_t timeMs) override {
            if (timing != nullptr) timing->OnPiece(c, p, size, bytes, timeMs);
        }
        void OnConnectionEnd(const revoro::trace::Connection& c) override {
            if (summaries) report.OnConnectionEnd(c);
            if (timing != nullptr) timing->OnConnectionEnd(c);
            // The number is compared here as well because a report that receives no events, as
            // under --stats, never becomes done. With --connection 3, the ends of 1 and 2 leave
            // stop false and the end of 3 sets it; 0 matches no connection.
            if (options_connection != 0 && c.number == options_connection) stop = true;
            if (summaries) stop = stop || report.done();
        }
        revoro::trace::Report& report;
        revoro::trace::TimingSink* timing;
        bool summaries;
        int options_connection = 0;
        bool stop = false;
    } sink(report, timed ? &timing : nullptr, !stats);
    sink.options_connection = options.connection;
    const bool ok = revoro::trace::DecodeFile(path, sink, totals, error, &sink.stop);
    // Only a failure before the first line ends the run here. If reading fails later, what was
    // decoded is still printed, and the error follows with exit code 1.
    if (!ok && totals.lines == 0) {
        std::fprintf(stderr, "revoro-trace: %s\n", revoro::trace::TerminalText(error).c_str());
        return 1;
    }
    if (stats) {
        for (const auto& [number, c] : timing.connections())
            std::fputs(revoro::trace::TerminalText(revoro::trace::StatsText(c)).c_str(), stdout);
    } else {
        report.Finish(totals);
    }
    if (!svg.empty()) {
        const std::string text = revoro::trace::TimelineSvg(timing.connections(), path);
        std::FILE* out = std::fopen(svg.c_str(), "wb");
        // Binary mode keeps the bytes as built, without newline translation. The result of fclose
        // counts too, since buffered data may reach the disk only then and a full disk would show
        // up there.
        bool written = out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size();
        if (out != nullptr && std::fclose(out) != 0) written = false;
        if (!written) {
            std::fprintf(stderr, "revoro-trace: cannot write %s\n", revoro::trace::TerminalText(svg).c_str());
            return 1;
        }
    }
    if (!ok) std::fprintf(stderr, "revoro-trace: %s\n", revoro::trace::TerminalText(error).c_str());
    // The answer must come from a sink that received the events: under --stats the report has seen
    // none, so its found() would be false even for a connection that exists.
    const bool found = timed ? timing.connections().count(options.connection) > 0 : report.found();
    // This comes before the final return, so a log that broke off before connection N gives 3
    // rather than 1, with the read error already printed.
    if (options.connection != 0 && !found) {
        std::fprintf(stderr, "revoro-trace: the log has %d connection(s), no connection %d\n", totals.connections,
                     options.connection);
        return 3;
    }
    return ok ? 0 : 1;
}

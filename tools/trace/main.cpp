// revoro-trace: reads a RevOro trace log (TwainDriverLibrary.log) and says,
// for each connection, where it went, what moved and how it ended.
#include <cstdio>
#include <string>
#include <vector>

#include "common/cli.h"
#include "trace/decoder.h"
#include "trace/report.h"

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
    revoro::trace::ReportOptions options;
    std::string path;
    revoro::tools::CommandLine cli(
        "revoro-trace",
        {revoro::tools::Heading("Report:"),
         revoro::tools::Flag("timeline", 0, "list every packet, decoded from its hex", options.timeline),
         revoro::tools::Flag("json", 0, "one JSON object a line: packets, connections, then totals", options.json),
         Option("connection", 0, Value::kRequired, "N", "only connection N (numbered from 1 in the order of opens)",
                [&](const std::string& v) {
                    options.connection = static_cast<int>(revoro::tools::Number("--connection", v, 1, 1000000000));
                })});
    const int done = cli.Run(argc, argv, kUsageHead, kUsageTail, [&](const std::vector<std::string>& words) {
        if (words.size() > 1) throw UsageError("one log at a time");
        path = words.empty() ? "TwainDriverLibrary.log" : words[0];
    });
    if (done >= 0) return done;

    revoro::trace::Report report(stdout, options);
    revoro::trace::LogTotals totals;
    std::string error;
    // With one connection asked for, reading stops once it has ended.
    struct Stop final : revoro::trace::DecoderSink {
        explicit Stop(revoro::trace::Report& r) : report(r) {}
        void OnPacket(const revoro::trace::Connection& c, const revoro::trace::Packet& p) override { report.OnPacket(c, p); }
        void OnConnectionEnd(const revoro::trace::Connection& c) override {
            report.OnConnectionEnd(c);
            stop = report.done();
        }
        revoro::trace::Report& report;
        bool stop = false;
    } sink(report);
    const bool ok = revoro::trace::DecodeFile(path, sink, totals, error, &sink.stop);
    if (!ok && totals.lines == 0) {
        std::fprintf(stderr, "revoro-trace: %s\n", revoro::trace::TerminalText(error).c_str());
        return 1;
    }
    report.Finish(totals);
    if (!ok) std::fprintf(stderr, "revoro-trace: %s\n", revoro::trace::TerminalText(error).c_str());
    if (options.connection != 0 && !report.found()) {
        std::fprintf(stderr, "revoro-trace: the log has %d connection(s), no connection %d\n", totals.connections,
                     options.connection);
        return 3;
    }
    return ok ? 0 : 1;
}

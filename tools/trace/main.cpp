// revoro-trace: reads a RevOro trace log (TwainDriverLibrary.log) and says,
// for each connection, where it went, what moved and how it ended.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trace/decoder.h"
#include "trace/report.h"

namespace {

const char kUsage[] =
    "usage: revoro-trace [options] [LOG]\n"
    "\n"
    "Decodes a RevOro trace log (default TwainDriverLibrary.log; - reads stdin).\n"
    "For each connection, from its open to its close, it prints the endpoint,\n"
    "TLS or plain, the commands, read requests, blocks, bytes and NOTYETs, how\n"
    "long it lasted and how it ended, quoting the failing step. Interleaved\n"
    "processes and threads are told apart by the detailed trace's bracket\n"
    "(registry value TraceDetail); without it a connection ends at the next open.\n"
    "\n"
    "options:\n"
    "  --timeline        list every packet, decoded from its hex\n"
    "  --json            one JSON object a line: packets, connections, then totals\n"
    "  --connection N    only connection N (numbered from 1 in the order of opens)\n"
    "  --help            this text\n"
    "\n"
    "exit codes: 0 decoded, 1 log unreadable, 2 bad arguments, 3 no connection N\n";

int Usage(const char* problem) {
    std::fprintf(stderr, "revoro-trace: %s\n(see revoro-trace --help)\n", problem);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    revoro::trace::ReportOptions options;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--timeline") {
            options.timeline = true;
        } else if (a == "--json") {
            options.json = true;
        } else if (a == "--connection") {
            if (i + 1 >= argc) return Usage("--connection needs a number");
            char* end = nullptr;
            errno = 0;
            const long n = std::strtol(argv[++i], &end, 10);
            if (errno != 0 || *end != '\0' || n < 1 || n > 1000000000) return Usage("--connection takes a number from 1");
            options.connection = static_cast<int>(n);
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage(("unknown option \"" + a + "\"").c_str());
        } else if (!path.empty()) {
            return Usage("one log at a time");
        } else {
            path = a;
        }
    }
    if (path.empty()) path = "TwainDriverLibrary.log";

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
        std::fprintf(stderr, "revoro-trace: %s\n", error.c_str());
        return 1;
    }
    report.Finish(totals);
    if (!ok) std::fprintf(stderr, "revoro-trace: %s\n", error.c_str());
    if (options.connection != 0 && !report.found()) {
        std::fprintf(stderr, "revoro-trace: the log has %d connection(s), no connection %d\n", totals.connections,
                     options.connection);
        return 3;
    }
    return ok ? 0 : 1;
}

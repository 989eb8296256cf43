// The trace of one run, read back with the decoder that revoro-trace uses.
// The run traces with the detail on, so its lines carry this process's id
// and its connection is told apart from others in a shared log.
#include "scan/trace_run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "log/logwriter.h"
#include "platform/platform.h"
#include "scan/output.h"
#include "trace/decoder.h"
#include "trace/report.h"

namespace revoro::scan {
namespace {

std::uint32_t ProcessId() {
#if defined(_WIN32)
    return static_cast<std::uint32_t>(_getpid());
#else
    return static_cast<std::uint32_t>(getpid());
#endif
}

// The last connection of this process that the log shows.
class Mine final : public trace::DecoderSink {
public:
    void OnConnectionEnd(const trace::Connection& c) override {
        if (!c.detail || c.pid != ProcessId() || c.number < number) return;
        number = c.number;
        outcome = trace::OutcomeLine(c);
        failed = c.failed;
        step = c.failingStep;
        line = c.failingLine;
    }
    int number = 0;
    bool failed = false;
    std::string outcome, step;
    std::uint64_t line = 0;
};

}  // namespace

bool TraceRun::Prepare(const std::string& file, std::string& error) {
    const std::string name = file.empty() ? std::string(kLogFileName) : file;
    // The library's own way of opening its log, so that a name it would
    // refuse (a link, a directory) is refused here too.
    std::FILE* f = platform::defaults().fopen(name.c_str(), "a");
    if (f == nullptr) {
        error = "cannot write the trace to " + name + ": " + std::strerror(errno);
        return false;
    }
    platform::defaults().fclose(f);
    path_ = AbsolutePath(name);
    return true;
}

std::string TraceRun::Account(bool failed) const {
    Mine mine;
    trace::LogTotals totals;
    std::string error;
    const bool read = trace::DecodeFile(path_, mine, totals, error);
    if (!read) return "trace: " + path_ + " (" + error + ")\n";
    if (mine.number == 0) return "trace: " + path_ + " holds no line of this run\n";
    std::string out = "trace: " + path_ + ", connection " + std::to_string(mine.number) +
                      " (revoro-trace --connection " + std::to_string(mine.number) + " \"" + path_ + "\")\n";
    if (failed && mine.failed) {
        out += "trace: connection " + std::to_string(mine.number) + " ended: " + mine.outcome + "\n";
        if (!mine.step.empty()) out += "trace: line " + std::to_string(mine.line) + ": " + mine.step + "\n";
    }
    return out;
}

}  // namespace revoro::scan

// The two command-line tools as a user runs them: revoro-scan and
// revoro-devsim started as processes, talking over loopback. Each row of a
// table is a command line with the exit code and the words its message
// must hold; the device's log is checked for what it announces and counts.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <expat.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "devsim/device.h"
#include "support/tls_files.h"

// POSIX leaves this declaration to the program. Passing it to posix_spawn hands the tools the
// current environment, including the REVORO_REGISTRY that some tests set just before a run.
extern char** environ;

namespace revoro::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kProcessBoundMs = 30000;  // no tool run here may take longer

// A file that cannot be opened reads as an empty string, without an error, so callers see it as a
// mismatch in content.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A scratch directory for one test, removed with it.
class Scratch {
public:
    Scratch() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/revoro-tools-XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    ~Scratch() {
        if (!dir_.empty()) {
            const std::string cmd = "rm -rf '" + dir_ + "'";
            // The empty body uses the result without acting on it: a directory that cannot be
            // removed does not fail the test.
            if (std::system(cmd.c_str()) != 0) {
            }
        }
    }
    // Path("") is the directory with its slash at the end. "{dir}page.pgm" and the key and
    // certificate makers depend on that slash.
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// A tool run to its end: exit code, standard output and standard error.
struct Result {
    // Stays -1 when the process could not be started at all, as well as when it was killed for
    // running too long.
    int code = -1;
    std::string out, err;
};

class Process {
public:
    // Starts exe with args; stdout to a pipe (readable while it runs) and
    // stderr to a file. It runs in that file's directory (a test's scratch
    // directory), where files it names itself, such as the trace, land.
    Process(const std::string& exe, const std::vector<std::string>& args, const std::string& errFile) {
        // The pointers refer to the caller's strings, which need to live only until posix_spawn
        // returns. It takes non-const pointers, hence the casts, and needs the null at the end.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int fds[2];
        // With no pipe, pid_ and out_ keep their -1: Wait then returns at once with code -1 and
        // empty output.
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The actions run in the child in the order they are added here.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // With stderr in a file, only one pipe has to be emptied while the tool runs, and a long
        // log cannot block it.
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A tool that reads its standard input gets an end of file instead of waiting on the
        // terminal of the test run.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Keeps everything up to the last slash: /tmp/x/stderr gives /tmp/x/. errFile needs a
        // slash, since without one npos + 1 is 0 and the directory is empty. The tool is started
        // after this step, so a relative exe would be looked up from the new directory.
        posix_spawn_file_actions_addchdir_np(&actions, errFile.substr(0, errFile.rfind('/') + 1).c_str());
        // posix_spawn returns an error number and may leave the pid undefined when it fails, so
        // pid_ is set back to "no child".
        if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent's copy of the writing end must go, or the pipe would never report its end
        // after the child has exited.
        close(fds[1]);
        out_ = fds[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
        errFile_ = errFile;
    }
    // Reached with a live child when a test stops early. SIGKILL cannot be caught, so the waitpid
    // after it does not hang, and it leaves no zombie behind.
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    // Reads stdout until it holds a whole line, within the bound.
    std::string FirstLine(int boundMs = 10000) {
        const auto end = Clock::now() + std::chrono::milliseconds(boundMs);
        while (stdout_.find('\n') == std::string::npos && Clock::now() < end) Pump(50);
        // Without a newline in time this returns what has arrived so far, perhaps nothing, because
        // substr with npos takes the whole text. The caller's check then shows that text.
        return stdout_.substr(0, stdout_.find('\n'));
    }

    // Waits for the exit, within the bound; -1 (and a kill) past it.
    Result Wait(int boundMs = kProcessBoundMs) {
        Result r;
        const auto end = Clock::now() + std::chrono::milliseconds(boundMs);
        int status = 0;
        while (pid_ > 0) {
            // Reading has to go on while waiting: a tool that fills the pipe blocks in its write
            // and would never exit. This is also what paces the loop, by waiting up to 10 ms for
            // output.
            Pump(10);
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                // A death by signal is given as a shell gives it: SIGTERM becomes 128 + 15 = 143,
                // which keeps it apart from the tools' own exit codes.
                r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else if (Clock::now() >= end) {
                // ADD_FAILURE marks the test as failed and goes on, so the output collected so far
                // is still returned.
                ADD_FAILURE() << "still running after " << boundMs << " ms; killed";
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
            }
        }
        // The child may have written its last lines between the last Pump and its exit; they are
        // still in the pipe.
        while (Pump(0)) {
        }
        r.out = stdout_;
        r.err = ReadFile(errFile_);
        return r;
    }

    void Signal(int sig) {
        // The check is essential: once the child is reaped pid_ is -1, and kill with -1 signals
        // every process this user may signal.
        if (pid_ > 0) kill(pid_, sig);
    }

    // The peak resident memory so far, in KiB (-1 once it has exited).
    long PeakKib() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
        return -1;
    }

private:
    // True only when bytes were added. A time-out, the end of the pipe and an error all give
    // false, so the loop in Wait that drains the pipe ends on any of them.
    bool Pump(int waitMs) {
        // poll skips a negative descriptor, so a Process without a pipe merely waits here.
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) return false;
        char buf[65536];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        stdout_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string stdout_;
    std::string errFile_;
};

// The stderr file lies in the scratch directory, which therefore becomes the tool's working
// directory too.
Result RunTool(const std::string& exe, const std::vector<std::string>& args, const Scratch& scratch) {
    Process p(exe, args, scratch.Path("stderr"));
    return p.Wait();
}

// Replaces every "{ep}" with the endpoint and "{dir}" with the scratch directory.
std::vector<std::string> Expand(const std::vector<std::string>& args, const std::string& endpoint,
                                const Scratch& scratch) {
    std::vector<std::string> out;
    for (std::string a : args) {
        // The search starts again from the front after each replacement and ends because an
        // endpoint contains no "{ep}". "{ep}" and "{dir}" can both stand in one argument, as the
        // directory is filled in next.
        for (size_t at; (at = a.find("{ep}")) != std::string::npos;) a.replace(at, 4, endpoint);
        for (size_t at; (at = a.find("{dir}")) != std::string::npos;) a.replace(at, 5, scratch.Path(""));
        out.push_back(a);
    }
    return out;
}

// Looks for each word on its own, in any order. EXPECT lets one run report all the missing words,
// each with the full text.
void ExpectWords(const std::string& text, const std::vector<std::string>& words, const char* stream) {
    for (const auto& w : words) EXPECT_NE(text.find(w), std::string::npos) << stream << " lacks \"" << w << "\":\n" << text;
}

// ---- command lines that never reach a device ----

struct LineCase {
    const char* name;
    const char* exe;  // "scan", "devsim" or "trace"
    std::vector<std::string> args;
    int code;
    std::vector<std::string> words;  // in stderr, or in stdout for code 0
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class CommandLines : public testing::TestWithParam<LineCase> {};

TEST_P(CommandLines, ExitWithTheirCodeAndSayWhy) {
    const LineCase& c = GetParam();
    Scratch scratch;
    const std::string tool = c.exe;
    // Any name other than "scan" and "devsim" selects the trace tool, so a misspelt one would run
    // the wrong program without a word.
    const std::string exe = tool == "scan" ? REVORO_SCAN_EXE : tool == "devsim" ? REVORO_DEVSIM_EXE : REVORO_TRACE_EXE;
    // Nothing listens here. A row that gets as far as connecting ends with code 5, so a row
    // expecting 2 or 10 with "{ep}" also shows that its check comes before the connection.
    const uint16_t unused = devsim::Device::UnusedPort();
    const Result r = RunTool(exe, Expand(c.args, "127.0.0.1:" + std::to_string(unused), scratch), scratch);
    EXPECT_EQ(r.code, c.code) << r.err;
    // Help and version texts are the result that was asked for and go to stdout; complaints go to
    // stderr.
    ExpectWords(c.code == 0 ? r.out : r.err, c.words, c.code == 0 ? "stdout" : "stderr");
}

INSTANTIATE_TEST_SUITE_P(
    Tools, CommandLines,
    testing::Values(
        LineCase{"ScanNoEndpoint", "scan", {}, 2, {"no device given", "--demo"}},
        LineCase{"ScanNegativeTimeout", "scan", {"--timeout", "-5", "{ep}"}, 2, {"--timeout", "\"-5\"", "1 to 3600000"}},
        LineCase{"ScanBlockZero", "scan", {"--block=0", "{ep}"}, 2, {"--block 0 is out of range"}},
        LineCase{"ScanOctalLooking", "scan", {"-t", "08x", "{ep}"}, 2, {"--timeout", "\"08x\""}},
        LineCase{"ScanOutputWithoutValue", "scan", {"{ep}", "--output"}, 2, {"option '--output' requires an argument"}},
        LineCase{"ScanShortWithoutValue", "scan", {"{ep}", "-o"}, 2, {"option requires an argument -- 'o'"}},
        LineCase{"ScanUnknownLong", "scan", {"--colour", "{ep}"}, 2, {"unrecognized option '--colour'", "--help"}},
        LineCase{"ScanUnknownShort", "scan", {"-qx", "{ep}"}, 2, {"invalid option -- 'x'"}},
        LineCase{"ScanFlagWithValue", "scan", {"--tls=yes", "{ep}"}, 2, {"'--tls' doesn't allow an argument"}},
        LineCase{"ScanPageWithEndpoint", "scan", {"--page", "64x64", "{ep}"}, 2, {"--page", "demo"}},
        LineCase{"ScanDemoWithEndpoint", "scan", {"--demo", "{ep}"}, 2, {"--demo runs its own device"}},
        LineCase{"ScanTwoEndpoints", "scan", {"{ep}", "{ep}"}, 2, {"one device at a time"}},
        LineCase{"ScanFollowWithoutSplit", "scan", {"--notyet-follow", "{ep}"}, 2, {"--split"}},
        LineCase{"ScanQuietAndVerbose", "scan", {"-qv", "{ep}"}, 2, {"exclude each other"}},
        LineCase{"ScanOldVersionOption", "scan", {"--version", "3", "{ep}"}, 2, {"--version takes no value"}},
        LineCase{"ScanVersion", "scan", {"-V"}, 0, {"revoro-scan 1.", "RevOro library 1."}},
        LineCase{"ScanHelp", "scan", {"--help"}, 0, {"--protocol N", "-o, --output FILE", "exit codes", "9 protocol error"}},
        LineCase{"ScanPortTooLarge", "scan", {"127.0.0.1:99999"}, 3, {"port", "1 to 65535", "\"99999\""}},
        LineCase{"ScanPortZero", "scan", {"127.0.0.1:0"}, 3, {"1 to 65535"}},
        LineCase{"ScanNoPort", "scan", {"127.0.0.1"}, 3, {"HOST:PORT"}},
        LineCase{"ScanPortNotANumber", "scan", {"127.0.0.1:80x"}, 3, {"\"80x\""}},
        LineCase{"ScanHostNotResolved", "scan", {"no-such-device.invalid:443"}, 4, {"host not resolved", "no-such-device.invalid"}},
        LineCase{"ScanRefused", "scan", {"-t", "2000", "{ep}"}, 5, {"connection refused", "127.0.0.1:"}},
        LineCase{"ScanOutputOpenedFirst", "scan", {"-o", "{dir}missing/x.pgm", "{ep}"}, 10,
                 {"cannot write in", "missing", "No such file or directory"}},
        LineCase{"ScanOutputADirectory", "scan", {"-o", "{dir}", "{ep}"}, 10, {"is a directory", "-o wants a file name"}},
        LineCase{"ScanTraceUnwritable", "scan", {"--trace", "{dir}missing/t.log", "{ep}"}, 10,
                 {"cannot write the trace to", "missing/t.log", "No such file or directory"}},
        LineCase{"ScanPinWithoutTls", "scan", {"--pin", std::string(64, 'a'), "{ep}"}, 2, {"--pin", "needs --tls"}},
        LineCase{"ScanKeyLogWithoutTls", "scan", {"--keylog", "{dir}keys.log", "{ep}"}, 2, {"--keylog", "needs --tls"}},
        LineCase{"ScanPinNotAFingerprint", "scan", {"--tls", "--pin", std::string(64, 'a') + ",abc", "{ep}"}, 2,
                 {"--pin wants SHA-256 key fingerprints (64 hex digits", "\"abc\""}},
        LineCase{"ScanShowCertScansNothing", "scan", {"--show-cert", "-o", "x", "{ep}"}, 2,
                 {"--output has no use with --show-cert"}},
        LineCase{"ScanShowCertRefused", "scan", {"--show-cert", "{ep}"}, 5, {"connection refused"}},
        LineCase{"DevsimKeyWithoutTls", "devsim", {"--key", "{dir}k.pem"}, 2, {"--key", "needs --tls"}},
        LineCase{"DevsimCertWithoutKey", "devsim", {"--tls", "--cert", "{dir}c.pem"}, 2, {"--cert needs", "--key"}},
        LineCase{"DevsimKeyUnreadable", "devsim", {"--tls", "--key", "{dir}none.key"}, 1, {"none.key"}},
        LineCase{"DevsimTlsMaxUnknown", "devsim", {"--tls", "--tls-max", "1.4"}, 2, {"1.0, 1.1, 1.2 or 1.3", "\"1.4\""}},
        LineCase{"DevsimHandshakeWithoutTls", "devsim", {"--handshake", "stall"}, 2, {"--handshake", "needs --tls"}},
        LineCase{"DevsimDelayWithoutFollow", "devsim", {"--notyet", "1", "--notyet-delay", "5"}, 2, {"--notyet-follow"}},
        LineCase{"DevsimPortTooLarge", "devsim", {"--port=70000"}, 2, {"--port 70000 is out of range"}},
        LineCase{"DevsimPageZero", "devsim", {"--test-page", "0x10"}, 2, {"--test-page width"}},
        LineCase{"DevsimAbruptAlone", "devsim", {"--abrupt"}, 2, {"--abrupt", "--close-mid-body"}},
        LineCase{"DevsimStray", "devsim", {"now"}, 2, {"unexpected argument \"now\""}},
        LineCase{"DevsimNoImage", "devsim", {"--image", "{dir}none.pgm"}, 1, {"cannot read the image"}},
        LineCase{"DevsimVersion", "devsim", {"--version"}, 0, {"revoro-devsim 1.", "RevOro library 1."}},
        LineCase{"DevsimHelp", "devsim", {"-h"}, 0, {"--protocol N", "exit codes", "--once"}},
        LineCase{"TraceVersion", "trace", {"-V"}, 0, {"revoro-trace 1.", "RevOro library 1."}},
        LineCase{"TraceHelp", "trace", {"--help"}, 0, {"--connection N", "--timeline", "exit codes"}},
        LineCase{"TraceStatsWithJson", "trace", {"--stats", "--json", "{dir}t.log"}, 2,
                 {"--stats prints its own text; it takes neither --json nor --timeline"}},
        LineCase{"TraceConnectionZero", "trace", {"--connection=0", "{dir}t.log"}, 2, {"--connection 0 is out of range"}},
        LineCase{"TraceConnectionWithoutValue", "trace", {"--connection"}, 2, {"option '--connection' requires an argument"}},
        LineCase{"TraceUnknownOption", "trace", {"--colour"}, 2, {"unrecognized option '--colour'"}},
        LineCase{"TraceTwoLogs", "trace", {"a.log", "b.log"}, 2, {"one log at a time"}},
        LineCase{"TraceLogMissing", "trace", {"{dir}none.log"}, 1, {"none.log"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a scan against the device, both as processes ----

struct DeviceCase {
    const char* name;
    std::vector<std::string> device;  // revoro-devsim's options beside --once
    std::vector<std::string> scan;    // revoro-scan's, "{ep}" the device
    // The exit code of revoro-scan; the device's own comes last in the row.
    int code;
    std::vector<std::string> scanWords;    // in revoro-scan's stderr
    std::vector<std::string> deviceWords;  // in revoro-devsim's log
    // 0 even when the device was told to misbehave, as it did what it was asked. It is 3 only
    // where one side speaks TLS and the other does not.
    int deviceCode;
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

// Date, time with three digits of milliseconds, a space and at least one more character. Used with
// regex_match, so the whole line has to fit.
const std::regex kLogLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} .+)");

// Starts the device, runs the scan against it, and returns both results.
struct Pair {
    Result scan, device;
};

// once: the device serves one connection; otherwise it is stopped after
// the scan, for a tool that connects twice.
Pair ScanAgainstDevice(const std::vector<std::string>& deviceArgs, const std::vector<std::string>& scanArgs,
                       const Scratch& scratch, bool once = true) {
    std::vector<std::string> args = deviceArgs;
    if (once) args.push_back("--once");
    Process device(REVORO_DEVSIM_EXE, args, scratch.Path("device.log"));
    // Waiting for this line does two jobs: the device is listening before the scan connects, and
    // the line tells which port it has taken.
    const std::string line = device.FirstLine();
    // The matches point into `line`, which must therefore be a named string that lives as long as
    // they do. Handing a temporary to the search would leave them dangling.
    const std::smatch m = [&] {
        std::smatch s;
        std::regex_search(line, s, std::regex(R"(listening on (127\.0\.0\.1:\d+))"));
        return s;
    }();
    Pair p;
    // A failed search leaves 0 entries, a successful one 2: the whole match and the endpoint.
    if (m.size() < 2) {
        ADD_FAILURE() << "no endpoint line from the device: \"" << line << "\"";
        // Both results keep code -1, and the destructor of `device` kills the process if it is
        // still running.
        return p;
    }
    const std::string endpoint = m[1];
    Process scan(REVORO_SCAN_EXE, Expand(scanArgs, endpoint, scratch), scratch.Path("scan.err"));
    p.scan = scan.Wait();
    // Without --once the device goes on serving, and the Wait below would run into its time limit.
    if (!once) device.Signal(SIGTERM);
    // Waiting for the device's exit as well means that its log is complete before a test reads it.
    p.device = device.Wait();
    return p;
}

class Scans : public testing::TestWithParam<DeviceCase> {};

TEST_P(Scans, EndAsTheDeviceMakesThemAndBothSaySo) {
    const DeviceCase& c = GetParam();
    Scratch scratch;
    std::vector<std::string> device = c.device;
    device.insert(device.end(), {"--test-page", "300x200", "-t", "3000"});
    std::vector<std::string> scan = {"-o", "{dir}page.pgm", "--block", "16384"};
    scan.insert(scan.end(), c.scan.begin(), c.scan.end());
    scan.push_back("{ep}");
    scan.insert(scan.end() - 1, "--trace={dir}t.log");
    const Pair p = ScanAgainstDevice(device, scan, scratch);
    EXPECT_EQ(p.scan.code, c.code) << p.scan.err << "\ndevice:\n" << p.device.err;
    ExpectWords(p.scan.err, c.scanWords, "revoro-scan's stderr");
    if (c.code != 0) {
        // One verdict: the first line carries the decoder's words for the
        // same run's trace, and a hint only where the bytes showed one.
        const std::string first = p.scan.err.substr(0, p.scan.err.find('\n'));
        const std::string key = "revoro-scan: trace: connection 1 ended: ";
        const std::size_t at = p.scan.err.find(key);
        ASSERT_NE(at, std::string::npos) << p.scan.err;
        const std::size_t from = at + key.size();
        const std::string decoded = p.scan.err.substr(from, p.scan.err.find('\n', from) - from);
        EXPECT_NE(first.find(": " + decoded + "; "), std::string::npos) << first << "\ndecoder: " << decoded;
        EXPECT_EQ(p.scan.err.find("hint:"), std::string::npos) << p.scan.err;
    }
    ExpectWords(p.device.err, c.deviceWords, "the device's log");
    EXPECT_EQ(p.device.code, c.deviceCode) << p.device.err;

    // Every log line has its time; every connection line names the peer;
    // one connection is closed once.
    std::istringstream log(p.device.err);
    int closed = 0;
    for (std::string line; std::getline(log, line);) {
        EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
        if (line.find("connection 1") != std::string::npos) {
            EXPECT_NE(line.find("connection 1 from 127.0.0.1:"), std::string::npos) << line;
        }
        if (line.find(": closed") != std::string::npos) ++closed;
    }
    EXPECT_EQ(closed, 1) << p.device.err;

    const std::string image = scratch.Path("page.pgm");
    if (c.code == 0) {
        const auto page = devsim::MakeTestPage(300, 200);
        EXPECT_TRUE(ReadFile(image) == std::string(page.begin(), page.end()));
        EXPECT_FALSE(Exists(image + ".part"));
    } else {
        EXPECT_FALSE(Exists(image));
    }
}

const std::vector<std::string> kNone;

INSTANTIATE_TEST_SUITE_P(
    Tools, Scans,
    testing::Values(
        DeviceCase{"Whole", {"--notyet", "1"}, {}, 0, {}, {"closed by the client, 5 blocks (60015 image bytes, 1 whole image), 5 NOTYETs"}, 0},
        DeviceCase{"SplitFollowingNotYets", {"--notyet", "2", "--notyet-follow"}, {"--split", "--notyet-follow"}, 0, {},
                   {"5 blocks (60015 image bytes, 1 whole image), 10 NOTYETs, 0 faults", "0 failures"}, 0},
        DeviceCase{"StallTimesOut", {"--stall-after", "2"}, {"-t", "400"}, 6,
                   {"timed out: time-out in SCANPACKETHEADER RECEIVE after", "(0 of 12 byte(s)); block 3, 32768 bytes kept",
                    "kept the 32768 bytes received in"},
                   {"block 3: stalling after 2 blocks, until the client closes (--stall-after 2)",
                    "closed by the client, 2 blocks (32768 image bytes"},
                   0},
        DeviceCase{"StallThenClose", {"--stall-after", "2:100"}, {}, 8,
                   {"device closed the connection: closed by the device before a header in SCANPACKETHEADER RECEIVE",
                    "block 3, 32768 bytes kept"},
                   {"for 100 ms, then closing", "closed by the device, 2 blocks"}, 0},
        // The bytes of the block cut short are kept with the rest.
        DeviceCase{"CloseMidBody", {"--close-mid-body", "1"}, {"--split"}, 8,
                   {"closed by the device mid-body in SCANPACKETBODY RECEIVE (8192 of 16384 body byte(s))",
                    "block 2, 8192 of 16384 bytes of that block, 24576 bytes kept", "kept the 24576 bytes"},
                   {"block 2: sending the header and 8192 of 16384 body bytes, then closing (--close-mid-body 1)"}, 0},
        // A split data call that gets nothing within the timeout stops the
        // scan as a stall, not as a close by the driver.
        DeviceCase{"SplitStallsInTheBody", {"--piece", "12000", "--piece-delay", "1500"}, {"--split", "-t", "300"}, 6,
                   {"timed out in the data call: stalled in the data call after 11988 of 16384 bytes (nothing in ",
                    "block 1, 11988 of 16384 bytes of that block, 11988 bytes kept"},
                   {}, 0},
        DeviceCase{"ResetMidHeader", {"--close-mid-header", "0", "--abrupt"}, {}, 8,
                   {"connection reset: connection reset in SCANPACKETHEADER RECEIVE", "6 of 12 header byte(s)",
                    "block 1, 0 bytes kept"},
                   {"then resetting (--close-mid-header 0)"}, 0},
        DeviceCase{"WrongVersion", {"--wrong-version", "1"}, {}, 9,
                   {"protocol error: version mismatch in SCANPACKETHEADER RECEIVE (header version=3 expected=2); block 2"},
                   {"block 2: header with version 3 instead of 2 (--wrong-version 1)"}, 0},
        DeviceCase{"Garbage", {"--garbage", "1"}, {}, 9, {"protocol error: version mismatch", "block 2"},
                   {"block 2: 64 bytes of garbage instead of the block"}, 0},
        DeviceCase{"Oversize", {"--oversize", "0"}, {}, 9, {"protocol error: over-long body", "block 1"},
                   {"block 1: announcing and sending a body of 1048577 bytes"}, 0},
        // The device takes one connection: no probe can tell more, so no hint.
        DeviceCase{"PlainClientTlsDevice", {"--tls"}, {}, 8, {"device closed the connection", "block 1"},
                   {"plain bytes (02 00 00 00", "does not speak TLS"}, 3},
        DeviceCase{"TlsClientPlainDevice", {}, {"--tls"}, 7,
                   {"TLS handshake failed", "closed the connection in the handshake"},
                   {"sent a TLS hello to this plain port"}, 3},
        DeviceCase{"TlsHandshakeStalls", {"--tls", "--handshake", "stall"}, {"--tls", "-t", "400"}, 6,
                   {"timed out in the TLS handshake", "400 ms"}, {"stalling the handshake"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- TLS trust from the command line: keys made at test time ----

// SHA-256 of a PEM key's public half (SubjectPublicKeyInfo), as hex.
std::string KeySha256(const std::string& keyFile) {
    // Worked out with OpenSSL directly, without the simulator, so it is an independent check on
    // the fingerprints the tools print. Every failure returns an empty string, which callers have
    // to rule out.
    std::FILE* f = std::fopen(keyFile.c_str(), "r");
    if (f == nullptr) return "";
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    unsigned char* der = nullptr;
    // With `der` null, i2d_PUBKEY allocates the buffer itself and returns its length. An
    // unreadable key gives 0 and so ends as a failure below.
    const int n = key != nullptr ? i2d_PUBKEY(key, &der) : 0;
    unsigned char digest[32];
    unsigned size = 0;
    const bool ok = n > 0 && EVP_Digest(der, static_cast<size_t>(n), digest, &size, EVP_sha256(), nullptr) == 1;
    // Both calls accept null, so they stand before the check of `ok` and free what there is on
    // every path.
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    if (!ok) return "";
    std::string hex;
    // Two digits and the terminating zero.
    char two[3];
    for (unsigned i = 0; i < size; ++i) {
        // The leading zero matters: the byte 10 has to become "0a", so that 32 bytes always give
        // 64 digits.
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A registry file with the library's key and these value lines.
std::string RegistryText(const std::string& values) {
    // The lines end in CR LF, as in a file exported by regedit, and `values` must bring its own
    // line ends. An empty string leaves the key without values.
    return "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnholt\\Brevanta_SDK]\r\n" + values;
}

// Has the same name as a struct in the library's trust tests. Both are in unnamed namespaces,
// which keeps the two types apart when the files are linked into one program.
struct TrustCase {
    const char* name;
    std::vector<std::string> device;  // beside --tls; {key}, {cert}: the device's files
    std::string registry;             // value lines; "" for no registry file
    std::vector<std::string> scan;    // {pin}: the device key's fingerprint, {PIN} in capitals, {other}: another's
    int code;
    std::vector<std::string> words;   // in revoro-scan's stdout (code 0) or stderr
    // False for a scan that connects a second time to learn more about the device; with --once the
    // device would be gone by then.
    bool once = true;
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class Trust : public testing::TestWithParam<TrustCase> {};

TEST_P(Trust, PinsAndChecksAsAskedAndSaysWhatTheDevicePresents) {
    const TrustCase& c = GetParam();
    Scratch scratch;
    const std::string dir = scratch.Path("");
    const std::string key = test::MakeKeyFile(dir, "device");
    const std::string pin = KeySha256(key);
    const std::string other = KeySha256(test::MakeKeyFile(dir, "other"));
    ASSERT_EQ(pin.size(), 64u);
    const test::PemFiles ca = test::MakeCa(dir, "ca");
    const std::string byAddress = test::MakeDeviceCertificate(dir, "by-address", key, ca, "IP:127.0.0.1").certFile;
    const std::string byName = test::MakeDeviceCertificate(dir, "by-name", key, ca, "DNS:scanner.example").certFile;
    auto fill = [&](std::string a) {
        const std::pair<const char*, std::string> names[] = {{"{key}", key},       {"{pin}", pin},
                                                             {"{PIN}", Upper(pin)}, {"{other}", other},
                                                             {"{ca}", ca.certFile}, {"{cert-ip}", byAddress},
                                                             {"{cert-dns}", byName}};
        for (const auto& [from, to] : names)
            for (size_t at; (at = a.find(from)) != std::string::npos;) a.replace(at, std::strlen(from), to);
        return a;
    };
    std::vector<std::string> device = {"--tls", "--test-page", "300x200"};
    for (const auto& a : c.device) device.push_back(fill(a));
    std::vector<std::string> scan;
    for (const auto& a : c.scan) scan.push_back(fill(a));
    if (c.scan.front() != "--show-cert") scan.insert(scan.begin(), {"-o", "{dir}page.pgm"});
    scan.push_back("{ep}");
    const std::string reg = scratch.Path("registry.reg");
    const std::string regText = RegistryText(fill(c.registry));
    std::ofstream(reg, std::ios::binary) << regText;
    ASSERT_EQ(setenv("REVORO_REGISTRY", reg.c_str(), 1), 0);
    const Pair p = ScanAgainstDevice(device, scan, scratch, c.once);
    unsetenv("REVORO_REGISTRY");
    EXPECT_EQ(p.scan.code, c.code) << p.scan.out << p.scan.err << "\ndevice:\n" << p.device.err;
    std::vector<std::string> words;
    for (const auto& w : c.words) words.push_back(fill(w));
    ExpectWords(c.code == 0 ? p.scan.out : p.scan.err, words, c.code == 0 ? "stdout" : "stderr");
    EXPECT_EQ(ReadFile(reg), regText);  // --pin changes nothing there
    // A setting that refused is no reason to drop TLS.
    if (c.code == 12) {
        EXPECT_EQ(p.scan.err.find("leave out --tls"), std::string::npos) << p.scan.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, Trust,
    testing::Values(
        TrustCase{"ShowCert", {"--key", "{key}"}, "", {"--show-cert"}, 0,
                  {"key-sha256  {pin}\n", "subject     CN=revoro-devsim\n", "(self-signed)", "valid       20"}},
        TrustCase{"ShowCertOfACaSignedDevice", {"--key", "{key}", "--cert", "{cert-ip}"}, "", {"--show-cert"}, 0,
                  {"key-sha256  {pin}\n", "issuer      CN=ca\n", "names       IP:127.0.0.1\n"}},
        TrustCase{"ShowCertPinMatches", {"--key", "{key}"}, "", {"--show-cert", "--pin", "{other} {PIN}"}, 0,
                  {"pin         matches"}},
        TrustCase{"ShowCertPinDoesNotMatch", {"--key", "{key}"}, "", {"--show-cert", "--pin", "{other}"}, 12,
                  {"not pinned by --pin", "key-sha256={pin}"}},
        // --show-cert opens as a scan does: the registry's settings refuse
        // or take the device there too, after it has been shown.
        TrustCase{"ShowCertRegistryPinRefuses", {"--key", "{key}"}, "\"TlsPins\"=\"{other}\"\r\n", {"--show-cert"}, 12,
                  {"not pinned by TlsPins in the registry", "key-sha256={pin}"}},
        TrustCase{"ShowCertCaForAnotherName", {"--key", "{key}", "--cert", "{cert-dns}"},
                  "\"TlsCAFile\"=\"{ca}\"\r\n", {"--show-cert"}, 12, {"does not verify against TlsCAFile"}},
        TrustCase{"ShowCertCaVerifies", {"--key", "{key}", "--cert", "{cert-ip}"}, "\"TlsCAFile\"=\"{ca}\"\r\n",
                  {"--show-cert"}, 0, {"names       IP:127.0.0.1\n"}},
        TrustCase{"PinMatches", {"--key", "{key}"}, "", {"--tls", "--pin", "{pin}"}, 0, {"scanned 60015 bytes"}},
        TrustCase{"OneOfSeveralPins", {"--key", "{key}"}, "", {"--tls", "--pin={other},{PIN}"}, 0, {"scanned"}},
        TrustCase{"PinMismatch", {"--key", "{key}"}, "", {"--tls", "--pin", "{other}"}, 12,
                  {"device not trusted: its key is not pinned by --pin; it presents key-sha256={pin}", "--show-cert"}},
        TrustCase{"PinInPlaceOfTheRegistrys", {"--key", "{key}"}, "\"TlsPins\"=\"{other}\"\r\n",
                  {"--tls", "--pin", "{pin}"}, 0, {"scanned"}},
        TrustCase{"RegistryPinRefuses", {"--key", "{key}"}, "\"TlsPins\"=\"{other}\"\r\n", {"--tls"}, 12,
                  {"not pinned by TlsPins in the registry", "key-sha256={pin}"}},
        TrustCase{"CaVerifiesTheAddress", {"--key", "{key}", "--cert", "{cert-ip}"}, "\"TlsCAFile\"=\"{ca}\"\r\n",
                  {"--tls"}, 0, {"scanned"}},
        TrustCase{"CaCertificateForAnotherName", {"--key", "{key}", "--cert", "{cert-dns}"},
                  "\"TlsCAFile\"=\"{ca}\"\r\n", {"--tls"}, 12,
                  {"does not verify against TlsCAFile", "subject CN=", "key-sha256={pin}"}},
        TrustCase{"MinimumVersionAboveTheDevice", {"--tls-max", "1.2"}, "\"TlsMinVersion\"=\"1.3\"\r\n", {"--tls"}, 12,
                  {"device not trusted", "offers no protocol from TlsMinVersion 1.3 on"}, false},
        TrustCase{"UnusableSetting", {}, "\"TlsMinVersion\"=\"1.9\"\r\n", {"--tls"}, 12,
                  {"every TLS open fails: TLS setting TlsMinVersion unusable", "\"1.9\""}},
        // A CA file the library cannot use names the setting and the path.
        TrustCase{"CAFileMissing", {}, "\"TlsCAFile\"=\"{ca}.missing\"\r\n", {"--tls"}, 12,
                  {"every TLS open fails: TLS setting TlsCAFile", "{ca}.missing"}},
        TrustCase{"CAFileWithoutCertificate", {}, "\"TlsCAFile\"=\"{key}\"\r\n", {"--tls"}, 12,
                  {"every TLS open fails: TLS setting TlsCAFile", "{key}"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The key a device presents is the one it is given on every start, and a
// fresh one on every start without it.
TEST(DevsimKey, AGivenKeyOutlivesARestart) {
    Scratch scratch;
    const std::string key = test::MakeKeyFile(scratch.Path(""), "device");
    // Starts a device, stops it and returns the fingerprint from its log, or "none: " with the
    // whole log, which then shows in the failed comparison.
    auto presented = [&](const std::vector<std::string>& args) {
        Process device(REVORO_DEVSIM_EXE, args, scratch.Path("device.log"));
        // Also makes sure that the device is up before it gets the signal.
        EXPECT_NE(device.FirstLine().find("(tls)"), std::string::npos);
        device.Signal(SIGTERM);
        const Result r = device.Wait();
        std::smatch m;
        // The match points into r.err, so str() copies the digits out before the function ends.
        return std::regex_search(r.err, m, std::regex("TLS key-sha256=([0-9a-f]{64})")) ? m[1].str() : "none: " + r.err;
    };
    const std::string first = presented({"--tls", "--key", key});
    // Ties the logged value to the key file itself; the next line shows that a second process
    // arrives at the same one.
    EXPECT_EQ(first, KeySha256(key));
    EXPECT_EQ(presented({"--tls", "--key", key}), first);
    EXPECT_NE(presented({"--tls"}), presented({"--tls"}));
}

// ---- where the time went, as a picture ----

// The elements of an SVG by their class attribute, as an XML parser reads
// them; false if it is not well-formed XML.
bool ParseSvg(const std::string& text, std::map<std::string, int>& classes, std::string& error) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &classes);
    XML_SetStartElementHandler(parser, [](void* data, const XML_Char* name, const XML_Char** attributes) {
        auto& found = *static_cast<std::map<std::string, int>*>(data);
        for (int i = 0; attributes[i] != nullptr; i += 2)
            if (std::strcmp(attributes[i], "class") == 0) ++found[std::string(name) + "." + attributes[i + 1]];
    });
    const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    if (!ok)
        error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                std::to_string(XML_GetCurrentLineNumber(parser));
    XML_ParserFree(parser);
    return ok;
}

// A scan with NOTYETs that stalls before block 4: the timeline has a bar
// for each block asked for (the last cut short), a mark for each NOTYET and
// one failure; a forged connection appended to the log changes nothing of
// that, and the SVG still parses.
TEST(TraceSvg, TimelineParsesAsXmlWithOneElementPerBlock) {
    Scratch scratch;
    const Pair p = ScanAgainstDevice({"--test-page", "300x200", "--notyet", "1", "--stall-after", "3"},
                                     {"-o", "{dir}page.pgm", "--block", "16384", "-t", "400", "--trace={dir}t.log", "{ep}"},
                                     scratch);
    ASSERT_EQ(p.scan.code, 6) << p.scan.err;
    std::ofstream(scratch.Path("t.log"), std::ios::binary | std::ios::app)
        << "[Brevanta SDK] 2026-12-22 09:03:27.000 [7:8 #1] (RevOro.dll) ND_Open()  IpAddress=<a&\"\x1b]0;x\x07\xff "
           "PortNo=80\r\n";
    const Result r = RunTool(REVORO_TRACE_EXE, {"--svg", scratch.Path("t.svg"), scratch.Path("t.log")}, scratch);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string svg = ReadFile(scratch.Path("t.svg"));
    std::map<std::string, int> classes;
    std::string error;
    ASSERT_TRUE(ParseSvg(svg, classes, error)) << error << "\n" << svg;
    EXPECT_EQ(classes["rect.block"], 3) << svg;
    EXPECT_EQ(classes["rect.block cut"], 1) << svg;
    EXPECT_EQ(classes["rect.notyet"], 4) << svg;
    EXPECT_EQ(classes["line.failure"], 1) << svg;
    EXPECT_EQ(classes["g.lane"], 2) << svg;
    EXPECT_NE(svg.find("&lt;a&amp;&quot;\\x1b]0;x\\x07\\xff:80"), std::string::npos) << svg;

    const Result stats = RunTool(REVORO_TRACE_EXE, {"--stats", "--connection", "1", scratch.Path("t.log")}, scratch);
    EXPECT_EQ(stats.code, 0) << stats.err;
    ExpectWords(stats.out, {"connection 1: 127.0.0.1:", "3 block(s) (49152 byte(s)), 4 NOTYET(s)",
                            "in milliseconds, from the detailed trace", "slowest    block 4 (line ", "no answer",
                            "ended      time-out in SCANPACKETHEADER RECEIVE"},
                "revoro-trace --stats");
}

// ---- replays of a log ----

// The endpoint a device prints on its first line.
std::string EndpointOf(Process& device) {
    std::smatch m;
    const std::string line = device.FirstLine();
    return std::regex_search(line, m, std::regex(R"(listening on (127\.0\.0\.1:\d+))")) ? m[1].str() : "";
}

// A driver that pins its device's key replays the device's log only if
// the replay presents that key; a plain log takes no key.
TEST(ReplayKey, APinnedDriverReplaysWithTheGivenKeyOnly) {
    Scratch scratch;
    const std::string key = test::MakeKeyFile(scratch.Path(""), "device");
    const std::string pin = KeySha256(key);
    const Pair original = ScanAgainstDevice({"--tls", "--key", key, "--test-page", "64x48"},
                                            {"--tls", "--pin", pin, "-o", "{dir}a.pgm", "--trace={dir}t.log", "{ep}"},
                                            scratch);
    ASSERT_EQ(original.scan.code, 0) << original.scan.err;
    auto replay = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"--replay", scratch.Path("t.log"), "--once"};
        args.insert(args.end(), extra.begin(), extra.end());
        Process device(REVORO_DEVSIM_EXE, args, scratch.Path("replay.log"));
        const std::string endpoint = EndpointOf(device);
        EXPECT_FALSE(endpoint.empty()) << device.Wait().err;
        const Result scan = RunTool(REVORO_SCAN_EXE, {"--tls", "--pin", pin, "-o", scratch.Path("b.pgm"), endpoint}, scratch);
        device.Wait();
        return scan;
    };
    const Result pinned = replay({"--key", key});
    EXPECT_EQ(pinned.code, 0) << pinned.err;
    const Result fresh = replay({});
    EXPECT_EQ(fresh.code, 12) << fresh.err;
    ExpectWords(fresh.err, {"not pinned by --pin"}, "revoro-scan's stderr");

    const Pair plain = ScanAgainstDevice({"--test-page", "64x48"}, {"-o", "{dir}c.pgm", "--trace={dir}p.log", "{ep}"}, scratch);
    ASSERT_EQ(plain.scan.code, 0) << plain.scan.err;
    const Result refused = RunTool(REVORO_DEVSIM_EXE, {"--replay", scratch.Path("p.log"), "--key", key}, scratch);
    EXPECT_EQ(refused.code, 2);
    ExpectWords(refused.err, {"is plain; a key is presented only in a TLS replay"}, "the device's stderr");
}

// A forged log announces a block of 1 GiB: the replay streams its filler
// in chunks, so its memory stays flat while the driver reads on.
TEST(ReplayMemory, AHugePieceIsStreamedNotAllocated) {
    Scratch scratch;
    const std::string stamp = "[Brevanta SDK] 2026-12-22 09:03:27 (RevOro.dll) ";
    const std::string log = scratch.Path("forged.log");
    std::ofstream(log, std::ios::binary)
        << stamp << "ND_Open()  IpAddress=127.0.0.1 PortNo=9\r\n"
        << stamp << "ND_Read() send() READSCLPACKET SEND SIZE=0x10 byte(s)\r\n"
        << stamp << "ND_Read() send() READSCLPACKET SEND MESSAGE: 02000000100000000200000000000040\r\n"
        << stamp << "ND_Read_ReceiveHeader() recv() SCANPACKETHEADER RECEIVE SIZE=0xc byte(s)\r\n"
        << stamp << "ND_Read_ReceiveHeader() recv() SCANPACKETHEADER RECEIVE MESSAGE: 020000000c00004005000000\r\n"
        << stamp << "ND_Read_ReceiveDataBlock() recv() SCANPACKETBODY RECEIVE SIZE=0x40000000 byte(s)\r\n"
        << stamp << "ND_Read_ReceiveDataBlock() recv() SCANPACKETBODY RECEIVE MESSAGE: c0ffee\r\n";
    Process device(REVORO_DEVSIM_EXE, {"--replay", log, "-q"}, scratch.Path("device.log"));
    const std::string endpoint = EndpointOf(device);
    ASSERT_FALSE(endpoint.empty()) << device.Wait().err;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.find(':') + 1))));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    timeval bound{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const unsigned char request[16] = {2, 0, 0, 0, 16, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0x40};
    ASSERT_EQ(send(fd, request, sizeof request, MSG_NOSIGNAL), 16);
    // The header, the bytes the log shows, then 64 MiB of filler.
    std::string got;
    const std::size_t want = 12 + 3 + (64u << 20);
    std::vector<char> buf(1 << 20);
    while (got.size() < want) {
        const ssize_t n = recv(fd, buf.data(), std::min(buf.size(), want - got.size()), 0);
        if (n <= 0) break;
        if (got.size() < 64) got.append(buf.data(), static_cast<std::size_t>(n));
        else got.resize(got.size() + static_cast<std::size_t>(n), '\xa5');
    }
    ASSERT_EQ(got.size(), want);
    EXPECT_EQ(got.substr(0, 15), std::string("\x02\0\0\0\x0c\0\0\x40\x05\0\0\0\xc0\xff\xee", 15));
    EXPECT_EQ(got.substr(15, 40), std::string(40, '\xa5'));
    const long peak = device.PeakKib();
    close(fd);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 256 * 1024) << "the replay held " << peak << " KiB for a 1 GiB piece";
    device.Signal(SIGTERM);
    device.Wait();
}

// SSLKEYLOGFILE, as curl reads it: the scan appends its session's secrets,
// and says so; the device, which reads it too, logs the same ones.
TEST(ScanKeyLog, SslKeyLogFileGetsTheSessionsSecrets) {
    Scratch scratch;
    const std::string keys = scratch.Path("keys.log");
    ASSERT_EQ(setenv("SSLKEYLOGFILE", keys.c_str(), 1), 0);
    const Pair p = ScanAgainstDevice({"--tls", "--test-page", "64x64"}, {"--tls", "-o", "{dir}page.pgm", "{ep}"}, scratch);
    unsetenv("SSLKEYLOGFILE");
    ASSERT_EQ(p.scan.code, 0) << p.scan.err;
    EXPECT_NE(p.scan.err.find("TLS key log on: this run's session secrets are appended to " + keys), std::string::npos)
        << p.scan.err;
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(keys));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines.size(), 10u);  // TLS 1.3: five secrets, from either side
    for (size_t i = 0; i < lines.size(); i += 2) EXPECT_EQ(lines[i], lines[i + 1]);
    struct stat st {};
    ASSERT_EQ(stat(keys.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ScanOutput, DashWritesTheImageToStandardOutput) {
    Scratch scratch;
    // ScanAgainstDevice adds no endpoint of its own, so "{ep}" has to be among the arguments.
    const Pair p = ScanAgainstDevice({"--test-page", "300x200"}, {"-o", "-", "{ep}"}, scratch);
    ASSERT_EQ(p.scan.code, 0) << p.scan.err;
    const auto page = devsim::MakeTestPage(300, 200);
    // The comparison covers all of stdout: a single line of message mixed into it would spoil the
    // image.
    EXPECT_TRUE(p.scan.out == std::string(page.begin(), page.end())) << p.scan.out.size() << " bytes";
    EXPECT_NE(p.scan.err.find("scanned 60015 bytes"), std::string::npos) << p.scan.err;  // the summary moves aside
}

// --trace switches the trace on for the run alone: a registry that has it
// off is neither obeyed nor changed, and the log lands where asked (here:
// the library's own name in the current directory, since the word after
// --trace is the endpoint).
TEST(ScanTrace, TracesItsOwnRunAndLeavesTheRegistryAlone) {
    Scratch scratch;
    const std::string reg = scratch.Path("registry.reg");
    // "All" is set to 0, so a scan that obeyed this file would write no trace.
    const std::string regText =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnholt\\Brevanta_SDK]\r\n\"All\"=dword:00000000\r\n";
    std::ofstream(reg, std::ios::binary) << regText;
    ASSERT_EQ(setenv("REVORO_REGISTRY", reg.c_str(), 1), 0);
    const Pair p = ScanAgainstDevice({"--test-page", "300x200"}, {"-o", "{dir}page.pgm", "--trace", "{ep}"}, scratch);
    unsetenv("REVORO_REGISTRY");
    ASSERT_EQ(p.scan.code, 0) << p.scan.err;
    // The scan runs in the directory of its stderr file, so a log named without a path lands in
    // the scratch directory.
    const std::string log = scratch.Path("TwainDriverLibrary.log");
    EXPECT_NE(p.scan.out.find("trace: " + log + ", connection 1 (revoro-trace --connection 1"), std::string::npos)
        << p.scan.out;
    const std::string text = ReadFile(log);
    // Detailed lines (milliseconds, this process's bracket) of the whole scan.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} \[\d+:\d+ #1\] \(RevOro\.dll\) ND_Open\(\))")))
        << text.substr(0, 400);
    // Only a scan that ran to its end leaves this word, so the trace covers more than the opening.
    EXPECT_NE(text.find("ENDOFIMAGEDATA"), std::string::npos);
    EXPECT_EQ(ReadFile(reg), regText);
}

// A damaged settings file leaves the registry's trace switch off, but a
// run that asked for its own trace still gets it, with the cause.
TEST(ScanTrace, ADamagedSettingsFileIsNamedInTheRunsOwnTrace) {
    Scratch scratch;
    const std::string reg = scratch.Path("registry.reg");
    std::ofstream(reg, std::ios::binary) << "\r\nWindows Registry Editor Version 5.00\r\n";
    ASSERT_EQ(setenv("REVORO_REGISTRY", reg.c_str(), 1), 0);
    const Pair p = ScanAgainstDevice({"--tls", "--test-page", "8x8"}, {"--tls", "-o", "{dir}page.pgm", "--trace={dir}t.log", "{ep}"},
                                     scratch);
    unsetenv("REVORO_REGISTRY");
    EXPECT_EQ(p.scan.code, 12) << p.scan.err;
    const std::string cause = "TLS settings unreadable, settings file \"" + reg +
                              "\" is damaged, line 1: first line is not a registry file's header";
    ExpectWords(p.scan.err, {cause}, "revoro-scan's stderr");
    ExpectWords(ReadFile(scratch.Path("t.log")), {"ND_Open()  " + cause}, "the run's trace");
}

// After a failure the trace's own account follows the tool's message.
TEST(ScanTrace, AFailedScanQuotesTheStepTheTraceNames) {
    Scratch scratch;
    const Pair p = ScanAgainstDevice({"--test-page", "300x200", "--stall-after", "1"},
                                     {"-o", "{dir}page.pgm", "--block", "16384", "-t", "400", "--trace={dir}t.log", "{ep}"},
                                     scratch);
    EXPECT_EQ(p.scan.code, 6) << p.scan.err;
    ExpectWords(p.scan.err,
                {"timed out: time-out in SCANPACKETHEADER RECEIVE", "revoro-scan: trace: " + scratch.Path("t.log") + ", connection 1",
                 "revoro-scan: trace: connection 1 ended: time-out in SCANPACKETHEADER RECEIVE after",
                 "revoro-scan: trace: line ", "ND_Read() recv() ERROR TIMEOUT SCANPACKETHEADER RECEIVE"},
                "revoro-scan's stderr");
}

// A part file renamed over a device or pipe (-o /dev/null) would put a
// file in its place. The page fits in the pipe's buffer, so the scan
// never waits for the reader.
// ---- what a port that is no scanning device answers ----

// A service on a loopback port that takes one connection, reads `expect`
// bytes, answers `answer` (maybe nothing) and holds the connection until
// the client closes it, 10 s at most.
class OtherService {
public:
    OtherService(std::size_t expect, std::string answer) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "no listener";
        endpoint_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        thread_ = std::thread([this, expect, answer] {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return;
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            char buffer[256];
            for (std::size_t got = 0; got < expect;) {
                pollfd q{fd, POLLIN, 0};
                if (poll(&q, 1, 10000) <= 0) break;
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            if (!answer.empty()) (void)send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            pollfd q{fd, POLLIN, 0};
            while (poll(&q, 1, 10000) > 0 && recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
            close(fd);
        });
    }
    ~OtherService() {
        thread_.join();
        close(listener_);
    }
    const std::string& endpoint() const { return endpoint_; }

private:
    int listener_ = -1;
    std::string endpoint_;
    std::thread thread_;
};

struct OtherCase {
    const char* name;
    std::size_t expect;  // bytes the service reads before it answers
    std::string answer;
    int code;
    std::vector<std::string> words;
};

void PrintTo(const OtherCase& c, std::ostream* os) { *os << c.name; }

class OtherServices : public testing::TestWithParam<OtherCase> {};

// No hint and no second connection: the text, or the silence, says it.
TEST_P(OtherServices, AreNamedFromWhatTheySayWithoutAHint) {
    const OtherCase& c = GetParam();
    Scratch scratch;
    Result r;
    {
        OtherService service(c.expect, c.answer);
        r = RunTool(REVORO_SCAN_EXE, {"-t", "1000", "-o", scratch.Path("x.pgm"), service.endpoint()}, scratch);
    }
    EXPECT_EQ(r.code, c.code) << r.err;
    ExpectWords(r.err, c.words, "revoro-scan's stderr");
    EXPECT_EQ(r.err.find("hint"), std::string::npos) << r.err;
    // Within the run's one timeout: no probe doubled it.
    const std::smatch m = [&] {
        std::smatch found;
        std::regex_search(r.err, found, std::regex(R"(([0-9.]+) s elapsed)"));
        return found;
    }();
    ASSERT_EQ(m.size(), 2u) << r.err;
    EXPECT_LT(std::stod(m[1]), 1.9) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Tools, OtherServices,
    testing::Values(
        OtherCase{"Ssh", 0, "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", 9,
                  {"this port answers as another service, not a scanning device: \"SSH-2.0-OpenSSH_9.2p1 Debian-2\""}},
        // The command packet and the read request, then an HTTP error.
        OtherCase{"Http", 32, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", 9,
                  {"this port answers as another service, not a scanning device: \"HTTP/1.1 400 Bad Request\""}},
        OtherCase{"Silent", 32, "", 6, {"timed out: time-out in SCANPACKETHEADER RECEIVE after", "block 1, 0 bytes kept"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain scan of a TLS device is closed on at once; one TLS hello, made
// within what is left of the timeout, shows what the device speaks.
TEST(ScanHints, APlainScanOfATlsDeviceIsToldToAddTls) {
    Scratch scratch;
    const Pair p = ScanAgainstDevice({"--tls", "--test-page", "300x200"}, {"-o", "{dir}x.pgm", "{ep}"}, scratch, false);
    EXPECT_EQ(p.scan.code, 8) << p.scan.err;
    ExpectWords(p.scan.err, {"device closed the connection", "hint: the device speaks TLS: add --tls"},
                "revoro-scan's stderr");
}

// A plain device answers the TLS hello with a packet header of its own,
// which is no TLS record: that, and only that, says to leave out --tls.
TEST(ScanHints, ATlsScanAnsweredInPlainBytesIsToldToLeaveOutTls) {
    Scratch scratch;
    const auto header = devsim::PacketBytes(2, 12, 0x80000002u);
    Result r;
    {
        OtherService service(1, std::string(header.begin(), header.end()));
        r = RunTool(REVORO_SCAN_EXE, {"--tls", "-t", "5000", "-o", scratch.Path("x.pgm"), service.endpoint()}, scratch);
    }
    EXPECT_EQ(r.code, 7) << r.err;
    ExpectWords(r.err, {"TLS handshake failed", "wrong version number", "hint: the device answered the TLS hello with bytes that are not TLS"},
                "revoro-scan's stderr");
}

// A device whose first bytes are a TLS record (a handshake record here)
// needs no probe to be told.
TEST(ScanHints, FirstBytesThatAreATlsRecordHintAtTls) {
    Scratch scratch;
    std::string record = "\x16\x03\x03\x00\x10";
    record += std::string(16, '\x01');
    Result r;
    {
        OtherService service(0, record);
        r = RunTool(REVORO_SCAN_EXE, {"-t", "5000", "-o", scratch.Path("x.pgm"), service.endpoint()}, scratch);
    }
    EXPECT_EQ(r.code, 9) << r.err;
    ExpectWords(r.err, {"protocol error: version mismatch", "hint: the device's first bytes are a TLS record: add --tls"},
                "revoro-scan's stderr");
}

// A part file renamed over a device or pipe (-o /dev/null) would put a
// file in its place. The page fits in the pipe's buffer, so the scan
// never waits for the reader.
TEST(ScanOutput, APipeIsWrittenStraightAndStaysAPipe) {
    Scratch scratch;
    const std::string pipe = scratch.Path("pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Without O_NONBLOCK this open would wait for a writer. The reader has to be there before the
    // scan starts, so that the scan's own open for writing does not wait either.
    const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const Pair p = ScanAgainstDevice({"--test-page", "300x200"}, {"-o", pipe, "{ep}"}, scratch);
    EXPECT_EQ(p.scan.code, 0) << p.scan.err;
    struct stat st {};
    ASSERT_EQ(stat(pipe.c_str(), &st), 0);
    // Still a FIFO under the same name: the scan has written into it and not renamed a finished
    // file over it.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(Exists(pipe + ".part"));
    // Larger than the 60015 bytes expected, so that surplus bytes would show in the count.
    std::string got(70000, '\0');
    // One read is enough, because the scan has ended and all its bytes are waiting in the pipe.
    const ssize_t n = read(reader, &got[0], got.size());
    close(reader);
    const auto page = devsim::MakeTestPage(300, 200);
    // The length is compared first, so a failed read, which gives -1, does not reach the
    // comparison of bytes.
    EXPECT_TRUE(n == static_cast<ssize_t>(page.size()) && got.compare(0, page.size(), std::string(page.begin(), page.end())) == 0)
        << n << " bytes";
}

// What would fail or hang only after the scan is refused before the
// connection: the endpoint is a port nothing listens on, so a tool that
// got as far as connecting would exit 3 instead.
TEST(ScanOutput, AFifoWithoutReaderAndATerminalAreRefusedBeforeConnecting) {
    Scratch scratch;
    const std::string endpoint = "127.0.0.1:" + std::to_string(devsim::Device::UnusedPort());
    const std::string fifo = scratch.Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Result r = RunTool(REVORO_SCAN_EXE, {"-o", fifo, endpoint}, scratch);
    EXPECT_EQ(r.code, 10) << r.err;
    ExpectWords(r.err, {"cannot write " + fifo, "a FIFO that no program reads"}, "stderr");

    // Standard output on a terminal: the device's bytes must not reach it.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    const std::string errFile = scratch.Path("tty.err");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int tty = open(terminal.c_str(), O_RDWR | O_NOCTTY);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (tty < 0 || err < 0) _exit(127);
        dup2(tty, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execl(REVORO_SCAN_EXE, REVORO_SCAN_EXE, "-o", "-", endpoint.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "still running after 30 s";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 10) << status;
    ExpectWords(ReadFile(errFile), {"standard output is a terminal", "hint: redirect it to a file (> FILE"}, "stderr");

    // Named as a file, a terminal is refused as well.
    const Result named = RunTool(REVORO_SCAN_EXE, {"-o", terminal, endpoint}, scratch);
    close(master);
    EXPECT_EQ(named.code, 10) << named.err;
    ExpectWords(named.err, {"it is a terminal"}, "stderr");
}

// Links planted under FILE.part and FILE (in a shared directory, say) are
// replaced by the image, never written through: the file they point at is
// untouched, a failed scan's part file is private, a finished one is not.
TEST(ScanOutput, PlantedLinksAreReplacedNeverFollowed) {
    Scratch scratch;
    const std::string victim = scratch.Path("victim");
    std::ofstream(victim) << "precious";
    const std::string image = scratch.Path("page.pgm");
    ASSERT_EQ(symlink(victim.c_str(), (image + ".part").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), image.c_str()), 0);

    const Pair failed = ScanAgainstDevice({"--test-page", "300x200", "--stall-after", "1"},
                                          {"-o", image, "--block", "16384", "-t", "400", "{ep}"}, scratch);
    EXPECT_EQ(failed.scan.code, 6) << failed.scan.err;
    ExpectWords(failed.scan.err, {"kept the 16384 bytes received in " + image + ".part"}, "stderr");
    struct stat st {};
    ASSERT_EQ(lstat((image + ".part").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 16384);
    EXPECT_EQ(ReadFile(victim), "precious");

    const Pair done = ScanAgainstDevice({"--test-page", "300x200"}, {"-o", image, "{ep}"}, scratch);
    ASSERT_EQ(done.scan.code, 0) << done.scan.err;
    ASSERT_EQ(lstat(image.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    const auto page = devsim::MakeTestPage(300, 200);
    EXPECT_TRUE(ReadFile(image) == std::string(page.begin(), page.end()));
    EXPECT_EQ(ReadFile(victim), "precious");
}

TEST(ScanDemo, WritesThePageAndPrintsItsAbsolutePath) {
    Scratch scratch;
    const std::string out = scratch.Path("demo.pgm");
    // A single process is enough here, since --demo brings its own device.
    const Result r = RunTool(REVORO_SCAN_EXE, {"--demo", "--page", "64x48", "-o", out}, scratch);
    ASSERT_EQ(r.code, 0) << r.err;
    // The line break after the path makes sure that nothing follows the file name.
    EXPECT_NE(r.out.find("every byte arrived intact; the picture is " + out + "\n"), std::string::npos) << r.out;
    const auto page = devsim::MakeTestPage(64, 48);
    EXPECT_TRUE(ReadFile(out) == std::string(page.begin(), page.end()));
}

TEST(DevsimProcess, StopsOnSignalWithItsSummary) {
    Scratch scratch;
    // Started without --once and never connected to, so only the signal can end it.
    Process device(REVORO_DEVSIM_EXE, {"--test-page", "8x8"}, scratch.Path("device.log"));
    EXPECT_NE(device.FirstLine().find("listening on 127.0.0.1:"), std::string::npos);
    device.Signal(SIGTERM);
    const Result r = device.Wait();
    // 0 shows that the device handled SIGTERM and ended by itself; killed by the signal, it would
    // give 143.
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("0 connections, 0 failures"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace revoro::test

// revoro-devsim: a simulated scanning device on a loopback port, for trying
// a driver without hardware. Serves a test page or an image file over the
// scan packet protocol, plain or TLS, with optional faults, and logs every
// connection, fault and (with -v) packet with a timestamp.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <openssl/ssl.h>

#include "common/cli.h"
#include "devsim/device.h"
#include "trace/replay_plan.h"

namespace {

using revoro::tools::Flag;
using revoro::tools::Heading;
using revoro::tools::Number;
using revoro::tools::Option;
using revoro::tools::UsageError;
using revoro::tools::Value;
namespace devsim = revoro::devsim;

constexpr const char* kTool = "revoro-devsim";

// Exit codes.
constexpr int kStopped = 0;      // stopped by a signal, or --once and the connection went well
constexpr int kCannotStart = 1;  // cannot listen, set up TLS or read the image
// 2: a bad command line (CommandLine::Run).
constexpr int kFailures = 3;  // --once, and the connection recorded a failure

// The signal handler may do almost nothing safely, so it just sets this flag and the wait loop in
// main polls it. The type keeps the write whole, and volatile makes the loop read it afresh on
// every pass.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Holds what the command line asked for. The callbacks built in Table write straight into it.
// Later main moves image into device.image and device into the running Device, so after that only
// the plain fields here may be read.
struct Cli {
    devsim::Options device;
    devsim::ImageOptions image;
    std::string imageFile;
    std::string replayLog;
    // Connections are numbered from 1, so the default picks the first one in the log.
    int replayConnection = 1;
    unsigned width = 850, height = 1100;
    bool once = false, quiet = false, verbose = false;
};

// Parses a count, a block index or a pause in milliseconds. The range stops at the largest int, so
// the cast loses nothing, and a negative value can't come from the user. CheckModes relies on
// that: it reads a negative fault position as "not asked for".
int Count(const std::string& option, const std::string& text) {
    return static_cast<int>(Number(option, text, 0, std::numeric_limits<int>::max()));
}

// Parses a packet field that may use all 32 bits, so 0xFFFFFFFF is accepted and the cast keeps its
// value.
uint32_t Word(const std::string& option, const std::string& text) {
    return static_cast<uint32_t>(Number(option, text, 0, 0xFFFFFFFFull));
}

// The callbacks keep references into c, through d and im as well, so the Cli must outlive the
// returned CommandLine and stay where it is while options are parsed.
revoro::tools::CommandLine Table(Cli& c) {
    auto& d = c.device;
    auto& im = c.image;
    // Builds one option that sets a fault position. The reference to the target field is kept for
    // when the option is parsed, and so is the name pointer, which therefore has to be a string
    // literal or something else that lives as long.
    auto fault = [](const char* name, int& at, const char* help) {
        return Option(name, 0, Value::kRequired, "N", help, [name, &at](const std::string& v) {
            at = Count(std::string("--") + name, v);
        });
    };
    return revoro::tools::CommandLine(
        kTool,
        {
            Heading("Connection:"),
            {"port", 0, Value::kRequired, "N", "port to listen on (default 0: any free port)",
             [&](const std::string& v) { d.port = static_cast<uint16_t>(Number("--port", v, 0, 65535)); }},
            {"bind", 0, Value::kRequired, "ADDR", "local IPv4 address (default 127.0.0.1)",
             [&](const std::string& v) { d.bindAddress = v; }},
            {"tls", 0, Value::kNone, "", "speak TLS (a fresh key and self-signed certificate are\nmade at every start, unless --key is given)",
             [&](const std::string&) { d.transport = devsim::Transport::kTls; }},
            {"key", 0, Value::kRequired, "FILE",
             "with --tls or a TLS --replay: present the PEM private key\nin FILE, so that a pin of it holds across restarts",
             [&](const std::string& v) {
                 // An empty name is refused because main takes an empty keyFile to mean that no
                 // key was given.
                 if (v.empty()) throw UsageError("--key wants a file name");
                 d.tlsIdentity.keyFile = v;
             }},
            {"tls-max", 0, Value::kRequired, "VERSION",
             "with --tls: the newest protocol offered, 1.0, 1.1, 1.2 or\n1.3 (default 1.3), to try a device of that age",
             [&](const std::string& v) {
                 // Each branch either sets version or throws, so maxVersion changes only for one
                 // of the four accepted spellings. For example, "1.2" stores TLS1_2_VERSION, while
                 // "1.20" is an error.
                 int version = 0;
                 if (v == "1.0") version = TLS1_VERSION;
                 else if (v == "1.1") version = TLS1_1_VERSION;
                 else if (v == "1.2") version = TLS1_2_VERSION;
                 else if (v == "1.3") version = TLS1_3_VERSION;
                 else throw UsageError("--tls-max takes 1.0, 1.1, 1.2 or 1.3, not \"" + v + "\"");
                 d.tlsIdentity.maxVersion = version;
             }},
            {"cert", 0, Value::kRequired, "FILE",
             "with --key: the PEM certificate (then its chain) for that\nkey; default: a self-signed one made at start",
             [&](const std::string& v) {
                 if (v.empty()) throw UsageError("--cert wants a file name");
                 d.tlsIdentity.certFile = v;
             }},
            {"handshake", 0, Value::kRequired, "MODE",
             "with --tls: complete (default), stall (accept TCP, never\nanswer), garbage (answer the hello with non-TLS bytes)",
             [&](const std::string& m) {
                 if (m == "complete") d.handshake = devsim::Handshake::kComplete;
                 else if (m == "stall") d.handshake = devsim::Handshake::kStall;
                 else if (m == "garbage") d.handshake = devsim::Handshake::kGarbage;
                 else throw UsageError("--handshake takes complete, stall or garbage, not \"" + m + "\"");
             }},
            {"timeout", 't', Value::kRequired, "MS", "bound on each wait for the client (default 10000)",
             [&](const std::string& v) { d.stepTimeoutMs = static_cast<int>(Number("--timeout", v, 1, 3600000)); }},
            Flag("once", 0, "serve one connection, then exit", c.once),
            Heading("Image:"),
            {"test-page", 0, Value::kRequired, "WxH", "a generated greyscale PGM (default 850x1100)",
             [&](const std::string& v) { revoro::tools::Size("--test-page", v, 20000, c.width, c.height); }},
            {"image", 0, Value::kRequired, "FILE", "serve the bytes of FILE instead",
             [&](const std::string& v) { c.imageFile = v; }},
            {"block-type", 0, Value::kRequired, "N", "type word of data blocks (default 5)",
             [&](const std::string& v) {
                 im.blockType = Word("--block-type", v);
                 // A data block carrying one of these type words would look to the client like a
                 // NOTYET or an end of image, not like data.
                 if (im.blockType == 0x80000002u || im.blockType == 0x80000004u)
                     throw UsageError("--block-type must not be the NOTYET or ENDOFIMAGEDATA type");
             }},
            {"protocol", 0, Value::kRequired, "N", "protocol version sent and required (default 2)",
             [&](const std::string& v) { im.version = Word("--protocol", v); }},
            {"end-word", 0, Value::kRequired, "N", "end word in ENDOFIMAGEDATA (default 1)",
             [&](const std::string& v) { im.endWord = Word("--end-word", v); }},
            {"notyet", 0, Value::kRequired, "N", "answer N read requests with NOTYET before each block",
             [&](const std::string& v) { im.notYetBeforeBlock = Count("--notyet", v); }},
            {"notyet-follow", 0, Value::kNone, "",
             "after a NOTYET send the next answer unasked (for a\nclient that reads again without a new request)",
             [&](const std::string&) { im.blockFollowsNotYet = true; }},
            {"notyet-delay", 0, Value::kRequired, "MS", "with --notyet-follow: pause before that unasked answer",
             [&](const std::string& v) { im.notYetDelayMs = Count("--notyet-delay", v); }},
            {"piece", 0, Value::kRequired, "BYTES", "write every packet in pieces of this size",
             [&](const std::string& v) { im.pieceSize = static_cast<size_t>(Number("--piece", v, 1, 1u << 30)); }},
            {"piece-delay", 0, Value::kRequired, "MS", "with --piece: pause between pieces",
             [&](const std::string& v) { im.pieceDelayMs = Count("--piece-delay", v); }},
            Heading("Faults (N counts the blocks served before; 0 hits the first block):"),
            {"stall-after", 0, Value::kRequired, "N[:MS]",
             "stop answering; hold the connection MS ms (default:\nuntil the client closes), then close",
             [&](const std::string& v) {
                 // Splits at the first colon. "3:500" gives stallAt 3 and stallMs 500. With no
                 // colon, find returns npos, substr then takes the whole text as the count, and
                 // stallMs keeps its default.
                 const size_t colon = v.find(':');
                 im.stallAt = Count("--stall-after", v.substr(0, colon));
                 if (colon != std::string::npos) im.stallMs = Count("--stall-after", v.substr(colon + 1));
             }},
            fault("close-mid-header", im.closeMidHeaderAt, "send half a header, then close"),
            fault("close-mid-body", im.closeMidBodyAt, "send a header and half its body, then close"),
            fault("wrong-version", im.wrongVersionAt, "block N carries version + 1"),
            fault("oversize", im.oversizeAt, "block N announces and sends a 0x100001-byte body"),
            fault("garbage", im.garbageAt, "64 random bytes instead of block N"),
            fault("renegotiate-mid-body", im.renegotiateMidBodyAt,
                  "with --tls and --tls-max 1.2 or lower: send a header\nand half its body, ask the client to renegotiate\nTLS, close once it answered"),
            Flag("abrupt", 0, "the close and stall faults reset the connection\n(no close_notify)", im.abruptClose),
            Heading("Replay:"),
            {"replay", 0, Value::kRequired, "LOG",
             "serve one connection of a RevOro trace log back to a\ndriver: the same answers in the same order, the bytes\nthe log shows then a filler (0xa5), the device's close,\nreset or stall at the same point, the gaps of a\ndetailed trace; plain or TLS as in the log",
             [&](const std::string& v) { c.replayLog = v; }},
            {"connection", 0, Value::kRequired, "N",
             "which connection of the log (default 1; revoro-trace\nnumbers them)",
             [&](const std::string& v) {
                 c.replayConnection = static_cast<int>(Number("--connection", v, 1, std::numeric_limits<int>::max()));
             }},
            Heading("Output:"),
            Flag("quiet", 'q', "nothing but the endpoint line and errors", c.quiet),
            Flag("verbose", 'v', "log every packet too", c.verbose),
        });
}

const char kUsageHead[] =
    "usage: revoro-devsim [options]\n"
    "\n"
    "A simulated scanning device. It listens on a loopback port and serves an\n"
    "image to a driver: each read request gets a data block of at most the\n"
    "requested size (1 MiB at most), then ENDOFIMAGEDATA, then the image starts\n"
    "again. Write packets are read and logged. The first line on stdout is the\n"
    "endpoint, e.g. \"listening on 127.0.0.1:40123 (tls)\"; the log goes to stderr,\n"
    "a line for each connection, fault and failure. Ctrl-C stops it.\n"
    "\n";

// The exit codes are spelled out again here, so a change to the constants near the top has to be
// repeated in this text.
const char kUsageTail[] =
    "\nNumbers may be decimal or 0x-hexadecimal.\n"
    "\nexit codes: 0 stopped (--once: the connection went well), 1 cannot start\n"
    "(listen, TLS, image file), 2 bad command line, 3 --once and the connection\n"
    "recorded a failure\n";

// Options that would be silently ignored as given.
void CheckModes(const revoro::tools::CommandLine& cli, const Cli& c, const std::vector<std::string>& words) {
    // The tool takes options only. Any bare word is an error, and the first one is named.
    if (!words.empty()) throw UsageError("unexpected argument \"" + words[0] + "\"");
    // Given asks whether the option was typed, not what it set, so even "--handshake complete" is
    // refused without --tls. The transport has to be final by now, which is why these checks
    // belong after parsing and not in the callbacks, where option order would matter.
    if (cli.Given("handshake") && c.device.transport != devsim::Transport::kTls)
        throw UsageError("--handshake shapes the TLS handshake; it needs --tls");
    // With --replay the transport isn't known yet, because it comes from the log. The key is let
    // through here, and main refuses it later if the logged connection turns out to be plain.
    if (cli.Given("key") && c.device.transport != devsim::Transport::kTls && !cli.Given("replay"))
        throw UsageError("--key is the key the device presents over TLS; it needs --tls or --replay");
    if (cli.Given("tls-max") && c.device.transport != devsim::Transport::kTls)
        throw UsageError("--tls-max caps the TLS protocol; it needs --tls");
    // Since --key has its own condition above, --cert also ends up needing --tls or --replay.
    if (cli.Given("cert") && !cli.Given("key")) throw UsageError("--cert needs the certificate's key: --key FILE");
    // Without this check the file would win in main and the page size would be dropped silently.
    if (cli.Given("image") && cli.Given("test-page")) throw UsageError("--image and --test-page exclude each other");
    if (cli.Given("notyet-follow") && !cli.Given("notyet"))
        throw UsageError("--notyet-follow follows up NOTYETs; it needs --notyet N");
    if (cli.Given("notyet-delay") && !c.image.blockFollowsNotYet)
        throw UsageError("--notyet-delay is the pause before an unasked answer; it needs --notyet-follow");
    if (cli.Given("piece-delay") && !cli.Given("piece"))
        throw UsageError("--piece-delay is the pause between pieces; it needs --piece");
    const auto& im = c.image;
    // Tests the position and not Given. Zero counts as set, since it means the first block.
    if (im.renegotiateMidBodyAt >= 0 && c.device.transport != devsim::Transport::kTls)
        throw UsageError("--renegotiate-mid-body asks for a TLS renegotiation; it needs --tls");
    // One of these three positions being set is enough. Other faults, such as --oversize or
    // --garbage, don't satisfy --abrupt.
    if (c.image.abruptClose && im.stallAt < 0 && im.closeMidHeaderAt < 0 && im.closeMidBodyAt < 0)
        throw UsageError("--abrupt changes how a fault closes; it needs --stall-after, --close-mid-header or "
                         "--close-mid-body");
    if (c.quiet && c.verbose) throw UsageError("--quiet and --verbose exclude each other");
    // The field defaults to 1, so its value can't tell whether the option was typed; only Given
    // can.
    if (cli.Given("connection") && !cli.Given("replay"))
        throw UsageError("--connection picks a connection of the log; it needs --replay LOG");
    // A replay serves what the log shows, and is plain or TLS as the log is.
    // Only the key (and its certificate) is the replay's to choose: a driver
    // that pins its device's key can then be replayed.
    for (const char* name : {"tls", "handshake", "tls-max", "test-page", "image", "block-type", "protocol", "end-word", "notyet",
                             "notyet-follow", "piece", "stall-after", "close-mid-header", "close-mid-body",
                             "wrong-version", "oversize", "garbage", "renegotiate-mid-body", "abrupt"}) {
        // The two delay options are absent from the list because the checks above already tie them
        // to --notyet-follow and --piece, which are in it. A new option that shapes the image, the
        // faults or the handshake should be added to the list.
        if (cli.Given("replay") && cli.Given(name))
            throw UsageError(std::string("--") + name + " has no use with --replay, which serves what the log shows");
    }
}

// "2026-12-22 09:03:27.123", local time.
std::string Now() {
    // Seconds and milliseconds must come from the same reading. With two readings, one at 26.999
    // and the next at 27.001, the text would say 26.001.
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
#ifdef _WIN32
    // This call and the POSIX one take their arguments in opposite order. Both fill the caller's
    // tm, unlike localtime, which returns a shared buffer.
    localtime_s(&tm, &secs);
#else
    localtime_r(&secs, &tm);
#endif
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    // The date and time take 19 characters, so n is 19 and this writes over the terminating zero,
    // for example with ".123". That makes 23 characters plus the zero, well within the 40.
    std::snprintf(text + n, sizeof text - n, ".%03d", ms);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    // Declared before cli so that it is destroyed after it, as the option callbacks point into it.
    Cli c;
    auto cli = Table(c);
    const int done = cli.Run(argc, argv, kUsageHead, kUsageTail,
                             [&](const std::vector<std::string>& words) { CheckModes(cli, c, words); });
    // Zero or more is an exit status to end with at once; a negative result means carry on and
    // start the device.
    if (done >= 0) return done;

    std::string served;
    if (!c.replayLog.empty()) {
        auto plan = std::make_shared<revoro::trace::ReplayPlan>();
        std::string error;
        // Done before anything listens, so an unreadable log or a wrong connection number ends the
        // run without a driver ever having connected.
        if (!revoro::trace::BuildReplayPlan(c.replayLog, c.replayConnection, *plan, error)) {
            std::cerr << kTool << ": cannot replay: " << error << "\n";
            return kCannotStart;
        }
        // The other half of the --key check in CheckModes, possible only now that the log has said
        // whether the connection was TLS. It returns the status of a bad command line, not
        // kCannotStart.
        if (!plan->tls && !c.device.tlsIdentity.keyFile.empty()) {
            std::cerr << kTool << ": --key: connection " << plan->connection << " of " << c.replayLog
                      << " is plain; a key is presented only in a TLS replay\n";
            return 2;
        }
        // CheckModes refuses --tls and --handshake together with --replay, so both settings still
        // have their defaults here and the plan alone decides them.
        if (plan->tls) c.device.transport = devsim::Transport::kTls;
        if (plan->handshake == revoro::trace::ReplayHandshake::kStall) c.device.handshake = devsim::Handshake::kStall;
        if (plan->handshake == revoro::trace::ReplayHandshake::kGarbage)
            c.device.handshake = devsim::Handshake::kGarbage;
        served = "replaying connection " + std::to_string(plan->connection) + " of " + c.replayLog + " (" +
                 (plan->endpoint.empty() ? std::string("endpoint not in the log") : plan->endpoint) + ", " +
                 (plan->tls ? "TLS" : "plain") + "): " + std::to_string(plan->answers) + " answer piece(s), " +
                 std::to_string(plan->answerBytes) + " bytes, then " + plan->outcomeLine;
        // The plan is given away last, because the summary text above still reads from it.
        c.device.replay = std::move(plan);
    } else {
        if (!c.imageFile.empty()) {
            std::string error;
            if (!devsim::LoadImageFile(c.imageFile, c.image.data, error)) {
                std::cerr << kTool << ": cannot read the image: " << error << "\n";
                return kCannotStart;
            }
        } else {
            c.image.data = devsim::MakeTestPage(c.width, c.height);
        }
        // The size has to be taken before the next line moves the image, data included, into the
        // device options.
        served = "serving an image of " + std::to_string(c.image.data.size()) + " bytes";
        c.device.image = std::move(c.image);
    }
    // One half of --once. The other is the WaitClosed test in the loop below, which ends the
    // program.
    if (c.once) c.device.maxConnections = 1;
    // The main thread and the device's callback both write log lines, each made of several stream
    // writes, and the lock keeps a line in one piece. It is declared outside the try block so that
    // it outlives the Device, whose callback refers to it.
    std::mutex logLock;
    auto log = [&logLock](const std::string& text) {
        std::lock_guard<std::mutex> lock(logLock);
        std::cerr << Now() << " " << text << std::endl;
    };
    // With --quiet the callback stays unset, and ServeReplay checks for that before it formats
    // packet lines.
    if (!c.quiet) {
        const bool verbose = c.verbose;
        c.device.log = [log, verbose](devsim::LogLevel level, const std::string& text) {
            if (level == devsim::LogLevel::kPacket && !verbose) return;
            log(text);
        };
    }

#ifdef _WIN32
    // Ctrl-C in a console; Windows has no SIGPIPE to ignore.
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
#else
    // The handlers are in place before the device starts, so a signal sent as soon as the endpoint
    // line appears still gives an orderly stop. With no flags set, the handler also stays
    // installed after the first signal.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);  // the engine never raises it; a library linked in later might
#endif

    // This and the key file name are copied out now because c.device is moved into the Device
    // below. The once and quiet fields lie outside c.device and stay usable.
    const bool tls = c.device.transport == devsim::Transport::kTls;
    const std::string keyFile = c.device.tlsIdentity.keyFile;
    try {
        devsim::Device device(std::move(c.device));
        // Printed even with --quiet, since with port 0 this is how a caller learns which port was
        // chosen. std::endl flushes it, so a script reading through a pipe sees it at once.
        std::cout << "listening on " << device.endpoint() << (tls ? " (tls)" : " (plain)") << std::endl;
        if (!c.quiet) log(served);
        if (tls && !c.quiet) {
            log("TLS key-sha256=" + device.keySha256() +
                (keyFile.empty() ? std::string(" (a fresh key, made at start)") : " (from " + keyFile + ")"));
        }
        // A signal handler can't safely wake a condition variable, so the loop polls. The 20 ms
        // sleep bounds how long a stop goes unnoticed, and without --once a signal is the only way
        // out.
        while (!g_stop) {
            if (c.once && device.WaitClosed(0, 1)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Copied once, so the count in the summary and the exit status agree.
        const auto failures = device.failures();
        if (!c.quiet) {
            log("served " + std::to_string(device.bytesServed()) + " image bytes in " +
                std::to_string(device.blocksSent()) + " blocks, " + std::to_string(device.imagesCompleted()) +
                " whole images, " + std::to_string(device.connectionsAccepted()) + " connections, " +
                std::to_string(failures.size()) + " failures");
        }
        // Failures change the status only with --once. A longer run stopped by a signal returns 0
        // even if failures were logged.
        return c.once && !failures.empty() ? kFailures : kStopped;
    } catch (const std::exception& e) {
        // Any standard exception from the block ends up here with status 1, such as one thrown
        // while the Device is being set up. By then unwinding has already destroyed the Device if
        // it had been built.
        std::cerr << kTool << ": " << e.what() << "\n";
        return kCannotStart;
    }
}

// revoro-devsim: a simulated scanning device on a loopback port, for trying
// a driver without hardware. Serves a test page or an image file over the
// scan packet protocol, plain or TLS, with optional faults.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "devsim/device.h"
#include "trace/replay_plan.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

const char kUsage[] =
    "usage: revoro-devsim [options]\n"
    "\n"
    "A simulated scanning device. It listens on a loopback port and serves an\n"
    "image to a driver: each read request gets a data block of at most the\n"
    "requested size (1 MiB at most), then ENDOFIMAGEDATA, then the image starts\n"
    "again. Write packets are read and logged. The first line on stdout is the\n"
    "endpoint, e.g. \"listening on 127.0.0.1:40123 (tls)\". Ctrl-C stops it.\n"
    "\n"
    "Connection:\n"
    "  --port N              port to listen on (default 0: any free port)\n"
    "  --bind ADDR           local IPv4 address (default 127.0.0.1)\n"
    "  --tls                 speak TLS (a key and certificate are made at start)\n"
    "  --handshake MODE      complete (default), stall (accept TCP, never answer),\n"
    "                        garbage (answer the hello with non-TLS bytes, close)\n"
    "  --once                serve one connection, then exit (status 3 if it\n"
    "                        recorded a failure)\n"
    "\n"
    "Image:\n"
    "  --test-page WxH       a generated greyscale PGM (default 850x1100)\n"
    "  --image FILE          serve the bytes of FILE instead\n"
    "  --block-type N        type word of data blocks (default 5)\n"
    "  --version N           protocol version sent and required (default 2)\n"
    "  --end-word N          end word in ENDOFIMAGEDATA (default 1)\n"
    "  --notyet N            answer N read requests with NOTYET before each block\n"
    "  --notyet-follow       after a NOTYET send the next answer unasked\n"
    "  --notyet-delay MS     pause before that unasked answer\n"
    "  --piece BYTES         write every packet in pieces of this size\n"
    "  --piece-delay MS      pause between pieces\n"
    "\n"
    "Faults (N counts the blocks served before; 0 hits the first block):\n"
    "  --stall-after N[:MS]  stop answering; hold the connection MS ms (default:\n"
    "                        until the client closes), then close\n"
    "  --close-mid-header N  send half a header, then close\n"
    "  --close-mid-body N    send a header and half its body, then close\n"
    "  --wrong-version N     block N carries version + 1\n"
    "  --oversize N          block N announces and sends a 0x100001-byte body\n"
    "  --garbage N           64 random bytes instead of block N\n"
    "  --abrupt              close faults reset the connection (no close_notify)\n"
    "\n"
    "Replay:\n"
    "  --replay LOG          serve one connection of a RevOro trace log back to a\n"
    "                        driver: the same answers in the same order, the bytes\n"
    "                        the log shows then a filler (0xa5), the device's close,\n"
    "                        reset or stall at the same point, the gaps of a\n"
    "                        detailed trace; plain or TLS as in the log\n"
    "  --connection N        which connection of the log (default 1; revoro-trace\n"
    "                        numbers them)\n"
    "\n"
    "Output:\n"
    "  --quiet               nothing but the endpoint line and errors\n"
    "  --verbose             log every packet to stderr\n"
    "  --help                this text\n"
    "\n"
    "Numbers may be decimal or 0x-hexadecimal.\n";

[[noreturn]] void Usage(const std::string& problem) {
    std::cerr << "revoro-devsim: " << problem << "\n(see revoro-devsim --help)\n";
    std::exit(2);
}

unsigned long long Number(const std::string& option, const std::string& text, unsigned long long max) {
    if (text.empty() || text[0] == '-') Usage(option + " needs a number, got \"" + text + "\"");
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max)
        Usage(option + ": \"" + text + "\" is not a number up to " + std::to_string(max));
    return v;
}

int Count(const std::string& option, const std::string& text) {
    return static_cast<int>(Number(option, text, std::numeric_limits<int>::max()));
}

struct Cli {
    revoro::devsim::Options device;
    revoro::devsim::ImageOptions image;
    std::string imageFile;
    std::string replayLog;
    int replayConnection = 1;
    uint32_t width = 850, height = 1100;
    bool once = false, quiet = false, verbose = false;
};

Cli Parse(int argc, char** argv) {
    Cli cli;
    auto& im = cli.image;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else if (a == "--port") {
            cli.device.port = static_cast<uint16_t>(Number(a, value(), 65535));
        } else if (a == "--bind") {
            cli.device.bindAddress = value();
        } else if (a == "--tls") {
            cli.device.transport = revoro::devsim::Transport::kTls;
        } else if (a == "--handshake") {
            const std::string m = value();
            if (m == "complete") cli.device.handshake = revoro::devsim::Handshake::kComplete;
            else if (m == "stall") cli.device.handshake = revoro::devsim::Handshake::kStall;
            else if (m == "garbage") cli.device.handshake = revoro::devsim::Handshake::kGarbage;
            else Usage("--handshake takes complete, stall or garbage, not \"" + m + "\"");
        } else if (a == "--once") {
            cli.once = true;
        } else if (a == "--replay") {
            cli.replayLog = value();
        } else if (a == "--connection") {
            cli.replayConnection = Count(a, value());
            if (cli.replayConnection < 1) Usage("--connection counts from 1");
        } else if (a == "--image") {
            cli.imageFile = value();
        } else if (a == "--test-page") {
            const std::string v = value();
            const size_t x = v.find_first_of("xX");
            if (x == std::string::npos) Usage("--test-page takes WIDTHxHEIGHT, e.g. 850x1100");
            cli.width = static_cast<uint32_t>(Number(a, v.substr(0, x), 20000));
            cli.height = static_cast<uint32_t>(Number(a, v.substr(x + 1), 20000));
            if (cli.width == 0 || cli.height == 0) Usage("--test-page needs a width and height above 0");
        } else if (a == "--block-type") {
            im.blockType = static_cast<uint32_t>(Number(a, value(), 0xFFFFFFFFull));
            if (im.blockType == 0x80000002u || im.blockType == 0x80000004u)
                Usage("--block-type must not be the NOTYET or ENDOFIMAGEDATA type");
        } else if (a == "--version") {
            im.version = static_cast<uint32_t>(Number(a, value(), 0xFFFFFFFFull));
        } else if (a == "--end-word") {
            im.endWord = static_cast<uint32_t>(Number(a, value(), 0xFFFFFFFFull));
        } else if (a == "--notyet") {
            im.notYetBeforeBlock = Count(a, value());
        } else if (a == "--notyet-follow") {
            im.blockFollowsNotYet = true;
        } else if (a == "--notyet-delay") {
            im.notYetDelayMs = Count(a, value());
        } else if (a == "--piece") {
            im.pieceSize = static_cast<size_t>(Number(a, value(), 1u << 30));
        } else if (a == "--piece-delay") {
            im.pieceDelayMs = Count(a, value());
        } else if (a == "--stall-after") {
            const std::string v = value();
            const size_t colon = v.find(':');
            im.stallAt = Count(a, v.substr(0, colon));
            if (colon != std::string::npos) im.stallMs = Count(a, v.substr(colon + 1));
        } else if (a == "--close-mid-header") {
            im.closeMidHeaderAt = Count(a, value());
        } else if (a == "--close-mid-body") {
            im.closeMidBodyAt = Count(a, value());
        } else if (a == "--wrong-version") {
            im.wrongVersionAt = Count(a, value());
        } else if (a == "--oversize") {
            im.oversizeAt = Count(a, value());
        } else if (a == "--garbage") {
            im.garbageAt = Count(a, value());
        } else if (a == "--abrupt") {
            im.abruptClose = true;
        } else if (a == "--quiet") {
            cli.quiet = true;
        } else if (a == "--verbose") {
            cli.verbose = true;
        } else {
            Usage("unknown option \"" + a + "\"");
        }
    }
    if (cli.quiet && cli.verbose) Usage("--quiet and --verbose exclude each other");
    return cli;
}

}  // namespace

int main(int argc, char** argv) {
    Cli cli = Parse(argc, argv);
    if (!cli.imageFile.empty()) {
        std::string error;
        if (!revoro::devsim::LoadImageFile(cli.imageFile, cli.image.data, error)) {
            std::cerr << "revoro-devsim: cannot read the image: " << error << "\n";
            return 1;
        }
    } else {
        cli.image.data = revoro::devsim::MakeTestPage(cli.width, cli.height);
    }
    std::string served;
    if (!cli.replayLog.empty()) {
        auto plan = std::make_shared<revoro::trace::ReplayPlan>();
        std::string error;
        if (!revoro::trace::BuildReplayPlan(cli.replayLog, cli.replayConnection, *plan, error)) {
            std::cerr << "revoro-devsim: cannot replay: " << error << "\n";
            return 1;
        }
        if (plan->tls) cli.device.transport = revoro::devsim::Transport::kTls;
        if (plan->handshake == revoro::trace::ReplayHandshake::kStall)
            cli.device.handshake = revoro::devsim::Handshake::kStall;
        if (plan->handshake == revoro::trace::ReplayHandshake::kGarbage)
            cli.device.handshake = revoro::devsim::Handshake::kGarbage;
        served = "replaying connection " + std::to_string(plan->connection) + " of " + cli.replayLog + " (" +
                 (plan->endpoint.empty() ? std::string("endpoint not in the log") : plan->endpoint) + ", " +
                 (plan->tls ? "TLS" : "plain") + "): " + std::to_string(plan->answers) + " answer piece(s), " +
                 std::to_string(plan->answerBytes) + " bytes, then " + plan->outcomeLine;
        cli.device.replay = std::move(plan);
    } else {
        cli.device.image = std::move(cli.image);
        served = "serving an image of " + std::to_string(cli.device.image->data.size()) + " bytes";
    }
    if (cli.once) cli.device.maxConnections = 1;
    std::mutex logLock;
    if (!cli.quiet) {
        const bool verbose = cli.verbose;
        cli.device.log = [&logLock, verbose](revoro::devsim::LogLevel level, const std::string& text) {
            if (level == revoro::devsim::LogLevel::kPacket && !verbose) return;
            std::lock_guard<std::mutex> lock(logLock);
            std::cerr << text << "\n";
        };
    }

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);  // the engine never raises it; a library linked in later might

    const bool tls = cli.device.transport == revoro::devsim::Transport::kTls;
    try {
        revoro::devsim::Device device(std::move(cli.device));
        std::cout << "listening on " << device.endpoint() << (tls ? " (tls)" : " (plain)") << std::endl;
        if (!cli.quiet) std::cerr << served << "\n";
        while (!g_stop) {
            if (cli.once && device.WaitClosed(0, 1)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const auto failures = device.failures();
        if (!cli.quiet) {
            std::lock_guard<std::mutex> lock(logLock);
            std::cerr << "served " << device.bytesServed() << " image bytes in " << device.blocksSent()
                      << " blocks, " << device.imagesCompleted() << " whole images, " << device.connectionsAccepted()
                      << " connections, " << failures.size() << " failures\n";
        }
        return cli.once && !failures.empty() ? 3 : 0;
    } catch (const std::exception& e) {
        std::cerr << "revoro-devsim: " << e.what() << "\n";
        return 1;
    }
}

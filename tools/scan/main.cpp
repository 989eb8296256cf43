// revoro-scan: the driver's side of a scan on the command line. Opens a
// device, sends a command packet, reads the image block by block (ND_Read,
// or the split pair with --split) and writes it to a file. Without an
// endpoint it scans a generated test page from a simulated device started
// inside itself, over TLS on loopback, and checks every byte.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RevOro.h"
#include "devsim/device.h"

namespace {

constexpr DWORD kConnectTimeout = 90001;

struct Args {
    std::string endpoint;
    bool tls = false;
    bool split = false;
    bool quiet = false;
    DWORD timeout = 15000;
    DWORD block = 0x10000;
    int version = 2;
    std::string output;
    std::string command = "SCAN";
    unsigned pageWidth = 1700;
    unsigned pageHeight = 2200;
};

void Usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: revoro-scan [HOST:PORT] [options]\n"
                 "\n"
                 "Scans one image from a device and writes it to a file. Without HOST:PORT it\n"
                 "runs a demo: a simulated device inside this program serves a generated test\n"
                 "page over TLS on 127.0.0.1, and the received image is checked byte for byte.\n"
                 "\n"
                 "options:\n"
                 "  --tls             connect with TLS (always on in the demo)\n"
                 "  --timeout MS      the handle's timeout (default 15000)\n"
                 "  --block BYTES     bytes asked for per block (default 65536)\n"
                 "  --split           read each block header first, then its body\n"
                 "  --version N       protocol version (default 2)\n"
                 "  --command TEXT    body of the command packet sent first (default SCAN)\n"
                 "  --output FILE     where the image goes (default scan.out, demo: scan.pgm)\n"
                 "  --page WxH        size of the demo's test page (default 1700x2200)\n"
                 "  --quiet           no progress line\n"
                 "  --help            this text\n"
                 "\n"
                 "exit codes: 0 done, 2 bad arguments, 3 no connection, 4 transfer failed,\n"
                 "5 demo image damaged, 6 output file not written\n");
}

bool ParseNumber(const char* text, unsigned long& out) {
    char* end = nullptr;
    out = std::strtoul(text, &end, 0);
    return end != text && *end == '\0';
}

bool ParseArgs(int argc, char** argv, Args& args) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](unsigned long& out) {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], out)) {
                std::fprintf(stderr, "revoro-scan: %s needs a number\n", arg.c_str());
                return false;
            }
            ++i;
            return true;
        };
        unsigned long n = 0;
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            std::exit(0);
        } else if (arg == "--tls") {
            args.tls = true;
        } else if (arg == "--split") {
            args.split = true;
        } else if (arg == "--quiet") {
            args.quiet = true;
        } else if (arg == "--timeout") {
            if (!value(n)) return false;
            args.timeout = static_cast<DWORD>(n);
        } else if (arg == "--block") {
            if (!value(n) || n == 0) return false;
            args.block = static_cast<DWORD>(n);
        } else if (arg == "--version") {
            if (!value(n)) return false;
            args.version = static_cast<int>(n);
        } else if (arg == "--command" && i + 1 < argc) {
            args.command = argv[++i];
        } else if (arg == "--output" && i + 1 < argc) {
            args.output = argv[++i];
        } else if (arg == "--page" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%ux%u", &args.pageWidth, &args.pageHeight) != 2 || args.pageWidth == 0 ||
                args.pageHeight == 0 || args.pageWidth > 20000 || args.pageHeight > 20000) {
                std::fprintf(stderr, "revoro-scan: --page wants WIDTHxHEIGHT, such as 1700x2200\n");
                return false;
            }
        } else if (!arg.empty() && arg[0] != '-' && args.endpoint.empty()) {
            if (arg.find(':') == std::string::npos) {
                std::fprintf(stderr, "revoro-scan: the device is given as HOST:PORT, such as 192.0.2.20:443\n");
                return false;
            }
            args.endpoint = arg;
        } else {
            std::fprintf(stderr, "revoro-scan: unknown argument %s (see --help)\n", arg.c_str());
            return false;
        }
    }
    return true;
}

struct Stats {
    std::uint64_t bytes = 0;
    unsigned long blocks = 0;
    unsigned long notYets = 0;
    DWORD endWord = 0;
};

class Progress {
public:
    explicit Progress(bool show) : show_(show && isatty(STDERR_FILENO)), start_(Clock::now()) {}
    double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
    void Update(const Stats& s, bool force = false) {
        if (!show_) return;
        const auto now = Clock::now();
        if (!force && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        const double secs = Seconds();
        std::fprintf(stderr, "\r  %8.2f MiB  %6lu blocks  %8.1f MiB/s ", s.bytes / 1048576.0, s.blocks,
                     secs > 0 ? s.bytes / 1048576.0 / secs : 0.0);
        std::fflush(stderr);
    }
    void Done() {
        if (show_) std::fprintf(stderr, "\n");
    }

private:
    using Clock = std::chrono::steady_clock;
    bool show_;
    Clock::time_point start_;
    Clock::time_point last_{};
};

// Waits a little before asking again after a NOTYET; gives up once the
// device has said NOTYET for longer than the handle's timeout in a row.
class NotYetPolicy {
public:
    explicit NotYetPolicy(DWORD timeout) : timeout_(timeout) {}
    bool Again() {
        const auto now = std::chrono::steady_clock::now();
        if (!waiting_) {
            waiting_ = true;
            since_ = now;
        } else if (now - since_ > std::chrono::milliseconds(timeout_)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return true;
    }
    void Data() { waiting_ = false; }

private:
    DWORD timeout_;
    bool waiting_ = false;
    std::chrono::steady_clock::time_point since_;
};

int Fail(int code, const char* what) {
    std::fprintf(stderr, "revoro-scan: %s\n", what);
    return code;
}

// Reads blocks until the end-of-image block, appending data to `image`.
int ReadImage(REVOROSTRUCT* handle, const Args& args, std::vector<unsigned char>& image, Stats& stats) {
    NotYetPolicy notYet(args.timeout);
    Progress progress(!args.quiet);
    // A whole block is at most 1 MiB; the split reader sizes by the header.
    std::vector<unsigned char> buffer(0x100000);
    for (;;) {
        DWORD got = 0;
        HRESULT hr;
        if (!args.split) {
            got = args.block;
            hr = ND_Read(handle, buffer.data(), &got, nullptr, 0);
        } else {
            DWORD announced = 0;
            hr = ND_Read_ReceiveHeader(handle, args.block, &announced, 0);
            if (hr == S_OK) {
                if (announced > 64u * 1048576u) return Fail(4, "the device announced a block of more than 64 MiB");
                if (announced > buffer.size()) buffer.resize(announced);
                DWORD left = announced, total = 0, room = 0;
                while (left > 0) {
                    const DWORD before = total;
                    if (ND_Read_ReceiveDataBlock(handle, buffer.data() + total, announced - total, &room, &total,
                                                 &left) != S_OK) {
                        return Fail(4, "the connection failed in the middle of a block");
                    }
                    if (total == before) return Fail(4, "the device stopped sending in the middle of a block");
                }
                got = total;
            }
        }
        if (hr == E_FAIL) return Fail(4, "reading a block failed (the trace log has the cause)");
        if (hr == S_FALSE) {
            ++stats.notYets;
            if (!notYet.Again()) return Fail(4, "the device kept answering NOTYET for longer than the timeout");
            continue;
        }
        notYet.Data();
        ++stats.blocks;
        if (handle->bEndOfImage) {
            stats.endWord = handle->dwEndInfo;
            break;
        }
        image.insert(image.end(), buffer.begin(), buffer.begin() + got);
        stats.bytes += got;
        progress.Update(stats);
    }
    progress.Update(stats, true);
    progress.Done();
    return 0;
}

int Scan(const Args& args, std::vector<unsigned char>& image, Stats& stats, double& seconds) {
    REVOROSTRUCT* handle = ND_Init();
    if (handle == nullptr) return Fail(3, "out of memory");
    handle->nUseSSL = args.tls ? 1 : 0;
    handle->dwTimeout = args.timeout;
    handle->nVersion = args.version;

    int rc = 0;
    DWORD status = 0;
    const auto start = std::chrono::steady_clock::now();
    if (ND_Open(handle, args.endpoint.c_str(), &status) != S_OK) {
        std::string what = "could not connect to " + args.endpoint;
        if (status == kConnectTimeout) {
            what += ": the device did not answer in time (" + std::string(ND_ErrorString(static_cast<int>(status))) +
                    ")";
        } else {
            what += args.tls ? ": refused, unreachable, or no TLS handshake" : ": refused or unreachable";
        }
        rc = Fail(3, what.c_str());
    } else if (ND_Write(handle, args.command.data(), static_cast<DWORD>(args.command.size()), nullptr) != S_OK) {
        rc = Fail(4, "sending the command packet failed");
    } else {
        rc = ReadImage(handle, args, image, stats);
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ND_Close(handle);
    ND_Uninit(handle);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!ParseArgs(argc, argv, args)) return 2;

    const bool demo = args.endpoint.empty();
    std::unique_ptr<revoro::devsim::Device> device;
    std::vector<std::uint8_t> page;
    if (demo) {
        page = revoro::devsim::MakeTestPage(args.pageWidth, args.pageHeight);
        revoro::devsim::Options options;
        options.transport = revoro::devsim::Transport::kTls;
        revoro::devsim::ImageOptions image;
        image.data = page;
        image.version = static_cast<std::uint32_t>(args.version);
        image.notYetBeforeBlock = 0;
        options.image = image;
        try {
            device = std::make_unique<revoro::devsim::Device>(options);
        } catch (const std::exception& e) {
            return Fail(3, (std::string("could not start the simulated device: ") + e.what()).c_str());
        }
        args.endpoint = device->endpoint();
        args.tls = true;
        if (args.output.empty()) args.output = "scan.pgm";
        std::printf("demo: simulated device on %s (TLS), test page %ux%u\n", args.endpoint.c_str(), args.pageWidth,
                    args.pageHeight);
    }
    if (args.output.empty()) args.output = "scan.out";

    std::vector<unsigned char> image;
    Stats stats;
    double seconds = 0;
    const int rc = Scan(args, image, stats, seconds);
    if (rc != 0) return rc;

    std::FILE* out = std::fopen(args.output.c_str(), "wb");
    if (out == nullptr || std::fwrite(image.data(), 1, image.size(), out) != image.size() || std::fclose(out) != 0) {
        return Fail(6, ("could not write " + args.output).c_str());
    }
    std::printf("scanned %llu bytes in %lu blocks (%lu NOTYET), %.3f s, %.1f MiB/s, end word 0x%08x -> %s\n",
                static_cast<unsigned long long>(stats.bytes), stats.blocks, stats.notYets, seconds,
                seconds > 0 ? stats.bytes / 1048576.0 / seconds : 0.0, static_cast<unsigned>(stats.endWord), args.output.c_str());
    if (demo) {
        if (image.size() != page.size() || std::memcmp(image.data(), page.data(), page.size()) != 0) {
            return Fail(5, "the received image differs from the page the device sent");
        }
        std::printf("demo: every byte arrived intact; open %s to see the page\n", args.output.c_str());
    }
    return 0;
}

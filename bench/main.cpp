// revoro-bench: the library against an ideal client of the same protocol,
// side by side on one fast loopback device, plus what the library burns
// while it waits, what it allocates per transfer and whether its memory
// grows over many scans. Prints tables and a summary against the targets;
// writes the throughput CSV that bench/plot.gp draws.
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RevOro.h"
#include "clients.h"
#include "counters.h"
#include "fast_device.h"
#include "platform/platform.h"

namespace bench {
namespace {

namespace p = revoro::platform;

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// Goes both into the device's Behaviour and into each ScanSpec; a client throws when the end block
// carries another word.
constexpr std::uint32_t kEndWord = 0x00C0FFEE;

struct Settings {
    bool quick = false;
    bool memoryChild = false;  // the memory section, run as a process of its own
    // A positive value also sets the rounds of the concurrency and switch sections, not of
    // throughput alone.
    int rounds = 0;  // 0: the mode's default
    std::string csv = "bench-throughput.csv";
    std::string filter;  // run only the throughput cases whose name holds this
    std::vector<std::string> sections{"throughput", "concurrency", "switch", "latency", "waits", "counts", "memory"};
};

// A plain search by name: the order given with --only does not change the order in which main runs
// the sections, and a name that is no section is simply not asked for.
bool Wants(const Settings& s, const char* section) {
    return std::find(s.sections.begin(), s.sections.end(), section) != s.sections.end();
}

// Works on its own copy, since sorting would upset the caller's order. An even count takes the
// middle two: {1, 2, 4, 9} gives 3. An empty list gives 0, which cases without NOTYETs or tracing
// depend on.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// Whole mebibytes are shown as MiB and anything else as KiB: 1 MiB gives "1 MiB", 1.5 MiB gives
// "1536 KiB". The result is part of the case names that --filter matches, so a change of wording
// changes what a filter finds.
std::string Size(std::uint64_t bytes) {
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes / kKiB) + " KiB";
}

// Goes to stderr, so a redirected stdout holds the tables without these lines.
void Progress(const std::string& what) {
    std::fprintf(stderr, "  ... %s\n", what.c_str());
}

// The verdicts collected for the summary at the end.
struct Verdict {
    std::string target;
    std::string figure;
    bool met;
};
// Grows through Judge and is printed by Summary in the same order. Memory also reads the newest
// entry back right after judging.
std::vector<Verdict> g_verdicts;

// glibc keeps freed blocks in a per-thread cache that fills over the first
// thousands of allocations: the heap then seems to grow when nothing leaks.
// The memory section therefore runs in a child process with that cache off.
constexpr const char* kNoThreadCache = "glibc.malloc.tcache_count=0";
// Marks the one line by which the memory child reports its verdict: the tag, 1 or 0, the target
// and the figure, parted by tabs. Memory writes it and MemoryInChild takes it apart, so the two
// must change together, and the target must not hold a tab.
constexpr const char* kVerdictTag = "verdict\t";

void Judge(const std::string& target, const std::string& figure, bool met) {
    g_verdicts.push_back({target, figure, met});
}

// The format must hold exactly one conversion for a double; the text is cut at 63 characters.
std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The trace lives in the current directory; the benchmark runs in a
// temporary one whose registry file switches tracing.
class Workspace {
public:
    // The order matters: the old directory is noted before chdir leaves it, and the environment
    // variable is set before SetTracing, whose ND_Init reads the switch from the registry file.
    Workspace() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/revoro-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr) oldCwd_ = cwd;
        if (chdir(dir_.c_str()) != 0) throw std::runtime_error("chdir failed");
        registry_ = dir_ + "/registry.reg";
        setenv("REVORO_REGISTRY", registry_.c_str(), 1);
        SetTracing(false);
    }
    // rmdir takes only an empty directory, so the trace and the registry file go first, and the
    // process moves back to its old directory before the temporary one is removed.
    ~Workspace() {
        SetTracing(false);
        std::remove(TracePath().c_str());
        std::remove(registry_.c_str());
        if (!oldCwd_.empty() && chdir(oldCwd_.c_str()) != 0) std::perror("chdir");
        rmdir(dir_.c_str());
    }
    // Takes effect at the next ND_Init, which reads the switch again.
    void SetTracing(bool on) {
        std::ofstream out(registry_, std::ios::binary | std::ios::trunc);
        out << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnholt\\Brevanta_SDK]\r\n"
            << (on ? "\"RevOro\"=dword:00000001\r\n" : "\"RevOro\"=dword:00000000\r\n");
        // Closing flushes the text to disk; the ND_Init on the next line must find the complete
        // file.
        out.close();
        // Opens and drops a handle for the sake of the ND_Init inside it, so the new setting is
        // already in force when SetTracing returns.
        ND_Uninit(ND_Init());
    }
    std::string TracePath() const { return dir_ + "/TwainDriverLibrary.log"; }
    // The file is opened at its end, so the position is its size. No file counts as an empty
    // trace.
    long TraceBytes() const {
        std::ifstream in(TracePath(), std::ios::binary | std::ios::ate);
        return in ? static_cast<long>(in.tellg()) : 0;
    }
    const std::string& originalDir() const { return oldCwd_; }

private:
    std::string dir_, registry_, oldCwd_;
};

// ---------------------------------------------------------------- throughput

struct Case {
    std::string name;
    bool tls;
    std::uint32_t block;
    // Bytes of one measured scan; the warm-up scans of RunCase use a smaller image when this one
    // is large.
    std::uint64_t image;
    // NOTYETs the device sends ahead of a block.
    int notYets;
    bool tracing;
    int rounds;
};

// Arrays of three are indexed like kClients. Arrays of two hold the library clients alone, so
// entry j belongs to kClients[j + 1]: ratio[0] is ND_Read and ratio[1] is split.
struct CaseResult {
    Case c;
    double mibs[3] = {};         // ideal, ND_Read, split
    double ratio[2] = {};        // ND_Read / ideal, split / ideal, whole scans
    double ratioMin[2] = {};     // the same, the lowest and highest of the rounds
    double ratioMax[2] = {};
    double steadyRatio[2] = {};  // the same without the first block
    double cpuRatio[2] = {};     // per-round CPU ratio library/ideal, median, lowest and highest
    double cpuRatioMin[2] = {};
    double cpuRatioMax[2] = {};
    double cpuGiB[3] = {};       // CPU seconds per GiB
    double deviceCpuGiB = 0;
    double firstMs[3] = {};  // first request to first block in
    double notYetExtraUs[2] = {};
    std::uint32_t notYetsPerScan = 0;
    long traceBytesPerScan = 0;
};

// The ideal client must stay at index 0: RunCase divides by its entry to form the ratios and takes
// a trace size only for the others.
const Client kClients[3] = {Client::kIdeal, Client::kRead, Client::kSplit};

// Runs one case: a warm-up scan per client, then rounds in which all three scan the same image,
// and at the end medians over the rounds. Ratios are formed inside a round and only then reduced,
// so a slow spell of the machine weighs on both sides of a ratio.
CaseResult RunCase(const Case& c, FastDevice& device, Workspace& work, unsigned char* buffer, bool quick) {
    CaseResult r;
    r.c = c;
    if (c.tracing) work.SetTracing(true);
    // The warm-up image is capped at 16 MiB, or 4 MiB in quick mode: a 256 MiB case warms up on 16
    // MiB, while a 32 MiB quick case does not arise because quick images are smaller already.
    ScanSpec spec{device.port(), c.tls, c.block, std::min<std::uint64_t>(c.image, quick ? 4 * kMiB : 16 * kMiB),
                  kEndWord};
    Behaviour b;
    b.imageBytes = spec.imageBytes;
    b.notYetsBeforeBlock = c.notYets;
    b.endWord = kEndWord;
    device.Configure(b);
    // Warm-up: caches, page faults, the TLS contexts.
    for (Client client : kClients) {
        // Read before the scan, so that waiting for one more ended connection means this very one.
        // The device serves one connection at a time, and the next client would otherwise queue
        // behind its clean-up.
        const int ended = device.connectionsEnded();
        Scan(client, spec, buffer);
        device.WaitEnded(ended + 1, 10000);
    }
    // Throws away what the warm-up traced, so the first size measured below belongs to a single
    // scan.
    std::remove(work.TracePath().c_str());

    // The client's expectation and the device's image change together; if they differed, Scan
    // would throw for a wrong byte total.
    spec.imageBytes = b.imageBytes = c.image;
    device.Configure(b);
    std::vector<double> secs[3], cpu[3], first[3], ratios[2], steady[2], extra[2], cpuRatios[2], traceBytes,
        deviceCpu;
    for (int round = 0; round < c.rounds; ++round) {
        double t[3] = {}, f[3] = {}, u[3] = {};
        for (int k = 0; k < 3; ++k) {
            // Round 0 runs clients 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1. Results
            // are stored under i, not k, so the turning does not mix up the clients.
            const int i = (k + round) % 3;  // the order turns, so none always goes first
            const int ended = device.connectionsEnded();
            const ScanStats s = Scan(kClients[i], spec, buffer);
            // The next scan starts with the device idle.
            if (!device.WaitEnded(ended + 1, 10000)) throw std::runtime_error("device did not end the connection");
            const double gib = static_cast<double>(s.bytes) / kGiB;
            t[i] = s.seconds;
            f[i] = s.firstBlockSeconds;
            u[i] = s.cpuSeconds;
            secs[i].push_back(s.seconds);
            first[i].push_back(s.firstBlockSeconds * 1e3);
            cpu[i].push_back(s.cpuSeconds / gib);
            deviceCpu.push_back(device.lastConnectionCpuSeconds() / gib);
            // Overwritten by each scan; the value of the last one stays and is the divisor for the
            // cost per NOTYET below.
            r.notYetsPerScan = s.notYets;
            // The ideal client does not go through the library and writes no trace. Removing the
            // file after each reading makes every value the size of one scan.
            if (c.tracing && i != 0) {
                traceBytes.push_back(static_cast<double>(work.TraceBytes()));
                std::remove(work.TracePath().c_str());
            }
        }
        for (int j = 0; j < 2; ++j) {
            // Library over ideal within this round: 1.05 s against 1.00 s gives 1.05, so above 1
            // means the library took longer.
            ratios[j].push_back(t[j + 1] / t[0]);
            cpuRatios[j].push_back(u[j + 1] / u[0]);
            steady[j].push_back((t[j + 1] - f[j + 1]) / (t[0] - f[0]));
            // After the first block, so a one-off at the start of the
            // connection is not spread over the NOTYETs.
            if (r.notYetsPerScan > 0) {
                // The surplus time is spread over the NOTYETs and turned into microseconds: 1.30 s
                // against 1.25 s after the first block, with 2000 NOTYETs, gives 25 us each.
                extra[j].push_back(((t[j + 1] - f[j + 1]) - (t[0] - f[0])) / r.notYetsPerScan * 1e6);
            }
        }
    }
    for (int i = 0; i < 3; ++i) {
        std::vector<double> rates;
        // Each round's time becomes a rate before the median is taken: 256 MiB in 0.5 s counts as
        // 512 MiB/s.
        for (double s : secs[i]) rates.push_back(static_cast<double>(c.image) / kMiB / s);
        r.mibs[i] = Median(rates);
        r.cpuGiB[i] = Median(cpu[i]);
        r.firstMs[i] = Median(first[i]);
    }
    for (int j = 0; j < 2; ++j) {
        r.ratio[j] = Median(ratios[j]);
        // Median copes with an empty list, but dereferencing min_element of one would read past
        // its end.
        if (!ratios[j].empty()) {
            r.ratioMin[j] = *std::min_element(ratios[j].begin(), ratios[j].end());
            r.ratioMax[j] = *std::max_element(ratios[j].begin(), ratios[j].end());
        }
        r.steadyRatio[j] = Median(steady[j]);
        r.cpuRatio[j] = Median(cpuRatios[j]);
        if (!cpuRatios[j].empty()) {
            r.cpuRatioMin[j] = *std::min_element(cpuRatios[j].begin(), cpuRatios[j].end());
            r.cpuRatioMax[j] = *std::max_element(cpuRatios[j].begin(), cpuRatios[j].end());
        }
        r.notYetExtraUs[j] = Median(extra[j]);
    }
    r.deviceCpuGiB = Median(deviceCpu);
    // Without tracing the list is empty and this becomes 0.
    r.traceBytesPerScan = static_cast<long>(Median(traceBytes));
    // Puts the shared switch back, since the next case and the other sections use the same
    // workspace.
    if (c.tracing) work.SetTracing(false);
    return r;
}

// Builds the case list: five block sizes for each transport, then a NOTYET case and a tracing case
// for each, 14 in all before the filter. The names made here appear in the tables, the CSV and the
// verdicts as well.
std::vector<Case> Cases(const Settings& s) {
    std::vector<Case> cases;
    // Large blocks make short scans, which take more rounds to steady the
    // medians at little cost.
    auto rounds = [&](std::uint32_t block) {
        // An explicit --rounds wins over --quick. The tracing cases do not ask this function and
        // keep their own 1 or 3.
        if (s.rounds > 0) return s.rounds;
        if (s.quick) return 2;
        return block <= 4 * kKiB ? 5 : block <= 32 * kKiB ? 7 : 9;
    };
    const std::uint64_t image = s.quick ? 16 * kMiB : 256 * kMiB;
    // A 4 KiB block costs a round trip: a quarter of the image keeps the
    // full run within minutes on two cores and still takes 16384 blocks.
    const std::uint64_t smallImage = s.quick ? 8 * kMiB : 64 * kMiB;
    const std::uint64_t caseImage = s.quick ? 4 * kMiB : 32 * kMiB;
    for (bool tls : {false, true}) {
        const std::string transport = tls ? "TLS" : "plain";
        for (std::uint32_t block : {4 * kKiB, 32 * kKiB, 64 * kKiB, 256 * kKiB, 1 * kMiB}) {
            cases.push_back({transport + " " + Size(block), tls, block, block == 4 * kKiB ? smallImage : image, 0,
                             false, rounds(block)});
        }
    }
    for (bool tls : {false, true}) {
        cases.push_back({std::string(tls ? "TLS" : "plain") + " 32 KiB 2 NOTYETs", tls, 32 * kKiB, caseImage, 2,
                         false, rounds(32 * kKiB)});
    }
    for (bool tls : {false, true}) {
        cases.push_back({std::string(tls ? "TLS" : "plain") + " 32 KiB tracing", tls, 32 * kKiB, caseImage, 0, true,
                         s.quick ? 1 : 3});
    }
    // A plain text matches anywhere in the name: "TLS 32 KiB" keeps the plain-sized case and also
    // the NOTYET and tracing ones that begin the same way, while "=TLS 32 KiB" keeps just the
    // first.
    if (!s.filter.empty()) {
        cases.erase(std::remove_if(cases.begin(), cases.end(),
                                   [&](const Case& c) {
                                       // "=NAME" picks one case by its whole name.
                                       if (s.filter[0] == '=') return c.name != s.filter.substr(1);
                                       return c.name.find(s.filter) == std::string::npos;
                                   }),
                    cases.end());
    }
    return cases;
}

// The one-minute load average: other work on the same cores moves the
// figures, so the reader should know how busy the machine was.
std::string LoadNow() {
    // The first field of the file is the one-minute figure. If the file cannot be read the string
    // stays empty and the caller gets "unknown".
    std::ifstream loadavg("/proc/loadavg");
    std::string first;
    loadavg >> first;
    return first.empty() ? "unknown" : first;
}

// The load when the run began, read once.
const std::string& StartLoad() {
    // The value is fixed by the first call, so main has to call this in its header, before any
    // section puts load on the machine.
    static const std::string load = LoadNow();
    return load;
}

// What the figures were measured on, for the plot's caption: the CPU, the
// cores this process may run on (taskset narrows them) and the time when the
// run began (the same in the printed header and in the caption).
std::string MachineText() {
    // Being static, it keeps the time of the first call, and the later call for the CSV caption
    // prints the same date.
    static const std::time_t start = std::time(nullptr);
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        const std::size_t colon = line.find(':');
        // Skips the colon and the blank after it. The length test keeps substr from throwing on a
        // line that ends at the colon.
        if (line.rfind("model name", 0) == 0 && colon != std::string::npos && colon + 2 <= line.size()) {
            model = line.substr(colon + 2);
            break;
        }
    }
    cpu_set_t set;
    // Asks for the calling thread's affinity mask, and reports 0 usable cores if that fails.
    const int usable = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    char date[32] = "";
    std::tm utc{};
    if (gmtime_r(&start, &utc) != nullptr) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", &utc);
    return model + ", " + std::to_string(usable) + " of " + std::to_string(std::thread::hardware_concurrency()) +
           " cores, " + date;
}

// "rounds: 5 at 4 KiB, 7 at 32 KiB, ..." over the block-size cases.
std::string RoundsText(const std::vector<CaseResult>& results) {
    // A map, so the text comes out by rising block size. Plain and TLS cases of one size share an
    // entry, which keeps the larger count.
    std::map<std::uint32_t, int> rounds;
    for (const CaseResult& r : results) {
        if (r.c.notYets == 0 && !r.c.tracing) rounds[r.c.block] = std::max(rounds[r.c.block], r.c.rounds);
    }
    std::string text;
    for (const auto& [block, n] : rounds) {
        text += (text.empty() ? "rounds: " : ", ") + std::to_string(n) + " at " + Size(block);
    }
    return text;
}

// The column names and the values of each row are kept in step by hand, so a new column needs
// both, at the same place. The case names hold no commas, so they are written without quotes.
void WriteCsv(const std::string& path, const std::vector<CaseResult>& results) {
    std::ofstream csv(path, std::ios::trunc);
    // The first line, a comment to gnuplot, is the plot's caption.
    csv << "# " << MachineText() << ", load " << StartLoad() << " at the start and " << LoadNow() << " at the end, "
        << RoundsText(results) << '\n';
    csv << "case,transport,block_bytes,image_bytes,rounds,notyets,tracing,ideal_mibs,read_mibs,split_mibs,"
           "read_ratio,split_ratio,read_steady_ratio,split_steady_ratio,ideal_cpu_s_per_gib,read_cpu_s_per_gib,"
           "split_cpu_s_per_gib,device_cpu_s_per_gib,ideal_first_ms,read_first_ms,split_first_ms,"
           "read_notyet_extra_us,split_notyet_extra_us,read_ratio_min,read_ratio_max,split_ratio_min,split_ratio_max\n";
    for (const CaseResult& r : results) {
        csv << r.c.name << ',' << (r.c.tls ? "tls" : "plain") << ',' << r.c.block << ',' << r.c.image << ','
            << r.c.rounds << ',' << r.c.notYets << ',' << (r.c.tracing ? 1 : 0) << ',' << r.mibs[0] << ','
            << r.mibs[1] << ',' << r.mibs[2] << ',' << r.ratio[0] << ',' << r.ratio[1] << ',' << r.steadyRatio[0]
            << ',' << r.steadyRatio[1] << ',' << r.cpuGiB[0] << ',' << r.cpuGiB[1] << ',' << r.cpuGiB[2] << ','
            << r.deviceCpuGiB << ',' << r.firstMs[0] << ',' << r.firstMs[1] << ',' << r.firstMs[2] << ','
            << r.notYetExtraUs[0] << ',' << r.notYetExtraUs[1] << ',' << r.ratioMin[0] << ',' << r.ratioMax[0] << ','
            << r.ratioMin[1] << ',' << r.ratioMax[1] << '\n';
    }
}

// Measures the cases one after another, printing each row as soon as it is ready, and keeps the
// results for the later tables, the verdicts and the CSV. What is judged depends on the kind of
// case: trace overhead, cost per NOTYET, or time and CPU ratio.
void Throughput(const Settings& s, FastDevice& plain, FastDevice& tls, Workspace& work, unsigned char* buffer) {
    std::printf("\n== Throughput: the ideal client, ND_Read and the split pair, taking turns ==\n");
    std::printf("MiB/s: median over the rounds. ratio: median of the per-round time ratio library/ideal, for the\n"
                "whole scan and for the scan after its first block (\"steady\").\n");
    if (!s.quick) {
        std::printf("4 KiB blocks scan a 64 MiB image, not 256 MiB, so that the run stays within minutes on two "
                    "cores.\n");
    }
    std::printf("\n");
    std::printf("%-24s %7s %2s | %6s %7s %6s | %7s %6s | %7s %6s\n", "case", "image", "r", "ideal", "ND_Read",
                "split", "ND_Read", "split", "ND_Read", "split");
    std::printf("%-24s %7s %2s | %-21s | %-14s | %-14s\n", "", "", "", "MiB/s", "time ratio", "steady ratio");
    std::vector<CaseResult> results;
    for (const Case& c : Cases(s)) {
        Progress(c.name);
        const CaseResult r = RunCase(c, c.tls ? tls : plain, work, buffer, s.quick);
        std::printf("%-24s %7s %2d | %6.0f %7.0f %6.0f | %7.3f %6.3f | %7.3f %6.3f\n", c.name.c_str(),
                    Size(c.image).c_str(), c.rounds, r.mibs[0], r.mibs[1], r.mibs[2], r.ratio[0], r.ratio[1],
                    r.steadyRatio[0], r.steadyRatio[1]);
        // Shows the row now even when stdout is a file or a pipe, which would otherwise be
        // buffered.
        std::fflush(stdout);
        results.push_back(r);
    }

    std::printf("\nCPU s/GiB: the client thread's own (RUSAGE_THREAD), and the device thread's; first block: from\n"
                "the first request to the first data block in, ms (medians).\n\n");
    std::printf("%-24s | %6s %7s %6s %6s | %6s %7s %6s\n", "case", "ideal", "ND_Read", "split", "device", "ideal",
                "ND_Read", "split");
    std::printf("%-24s | %-28s | %-21s\n", "", "CPU s/GiB", "first block ms");
    for (const CaseResult& r : results) {
        std::printf("%-24s | %6.3f %7.3f %6.3f %6.3f | %6.2f %7.2f %6.2f\n", r.c.name.c_str(), r.cpuGiB[0],
                    r.cpuGiB[1], r.cpuGiB[2], r.deviceCpuGiB, r.firstMs[0], r.firstMs[1], r.firstMs[2]);
    }
    std::printf("\nRatios library/ideal of each round (the two scans of a pair run back to back): the median with\n"
                "the lowest and highest of the rounds, of the time and of the client thread's CPU.\n\n");
    std::printf("%-24s | %-23s | %-23s | %-23s | %-23s\n", "case", "time ND_Read", "time split", "CPU ND_Read",
                "CPU split");
    for (const CaseResult& r : results) {
        std::printf("%-24s | %6.3f (%6.3f-%6.3f) | %6.3f (%6.3f-%6.3f) | %6.3f (%6.3f-%6.3f) | %6.3f (%6.3f-%6.3f)\n",
                    r.c.name.c_str(), r.ratio[0], r.ratioMin[0], r.ratioMax[0], r.ratio[1], r.ratioMin[1],
                    r.ratioMax[1], r.cpuRatio[0], r.cpuRatioMin[0], r.cpuRatioMax[0], r.cpuRatio[1], r.cpuRatioMin[1],
                    r.cpuRatioMax[1]);
    }
    std::printf("\n");
    // The tracing case against the same case untraced: the ideal client is
    // the same in both, so the ratio of their ratios is trace on over off.
    for (const CaseResult& traced : results) {
        if (!traced.c.tracing) continue;
        // Looks for the ordinary case with the same transport and block size. A filter may have
        // removed it; then nothing is printed or judged for this traced case.
        for (const CaseResult& plainCase : results) {
            if (plainCase.c.tracing || plainCase.c.notYets != 0 || plainCase.c.tls != traced.c.tls ||
                plainCase.c.block != traced.c.block)
                continue;
            // The worse of the two library clients decides: ratios of 1.20 traced and 1.00
            // untraced give 1.20, within the limit of 1.3.
            const double onOff = std::max(traced.ratio[0] / plainCase.ratio[0], traced.ratio[1] / plainCase.ratio[1]);
            std::printf("%s: trace on / off %.3f (ND_Read), %.3f (split)\n", traced.c.name.c_str(),
                        traced.ratio[0] / plainCase.ratio[0], traced.ratio[1] / plainCase.ratio[1]);
            // Only the plain transport has a target here; the TLS figure is printed for
            // information.
            if (!traced.c.tls) Judge(traced.c.name + ": trace on <= 1.3 x off", Format("%.3f", onOff), onOff <= 1.3);
        }
    }
    for (const CaseResult& r : results) {
        if (r.c.notYets > 0) {
            std::printf("%s: %u NOTYETs per scan; library time over the ideal client per NOTYET after the first "
                        "block\n  (an upper bound: the blocks' share is in it too): ND_Read %.1f us, split %.1f us\n",
                        r.c.name.c_str(), r.notYetsPerScan, r.notYetExtraUs[0], r.notYetExtraUs[1]);
            const double worst = std::max(r.notYetExtraUs[0], r.notYetExtraUs[1]);
            // The figure is in microseconds, so the limit of 0.1 ms is 100.
            Judge(r.c.name + ": a NOTYET costs <= 0.1 ms over ideal", Format("%.1f us", worst), worst <= 100);
        } else if (r.c.tracing) {
            std::printf("%s: tracing on for the library clients only; %.1f MiB of trace per scan\n",
                        r.c.name.c_str(), static_cast<double>(r.traceBytesPerScan) / kMiB);
        } else {
            // The allowance shrinks as blocks grow: 1.25 at 4 KiB, 1.10 at 32 KiB and 1.02 from 64
            // KiB up. The slower of ND_Read and split is held to it.
            const double limit = r.c.block >= 64 * kKiB ? 1.02 : r.c.block >= 32 * kKiB ? 1.10 : 1.25;
            const double worst = std::max(r.ratio[0], r.ratio[1]);
            Judge(r.c.name + ": time ratio <= " + Format("%.2f", limit), Format("%.3f", worst), worst <= limit);
            // CPU has a target from 32 KiB up; the 4 KiB cases are judged by time alone.
            if (r.c.block >= 32 * kKiB) {
                const double cpuLimit = r.c.block >= 64 * kKiB ? 1.05 : 1.10;
                const double cpuWorst = std::max(r.cpuRatio[0], r.cpuRatio[1]);
                Judge(r.c.name + ": CPU ratio <= " + Format("%.2f", cpuLimit), Format("%.3f", cpuWorst),
                      cpuWorst <= cpuLimit);
            }
        }
    }
    if (s.quick) std::printf("(--quick: small images and two rounds; the figures are rough)\n");

    // The process now works in the temporary directory, which is removed at the end, so a relative
    // name is resolved against the directory the benchmark was started in.
    const std::string path = s.csv.empty() || s.csv[0] == '/' ? s.csv : work.originalDir() + "/" + s.csv;
    WriteCsv(path, results);
    std::printf("CSV: %s\n", path.c_str());
}

// --------------------------------------------------------------- concurrency

// N clients at once in this process, each on a device of its own (a
// device serves one connection at a time): N ideal clients, then N library
// handles with ND_Read, in an order that turns each round.
struct GroupRun {
    double wall = 0;                 // from the start signal until the last scan is done
    std::vector<double> perHandle;   // each scan's own seconds
};

// Starts n threads, holds them at a gate, lets them go together and waits for all. The first n
// devices are used, one per thread, so the caller must have made at least that many. A failed scan
// is thrown again here, after the joins.
GroupRun RunGroup(Client client, std::vector<std::unique_ptr<FastDevice>>& devices, int n, std::uint32_t block,
                  std::uint64_t image) {
    GroupRun run;
    // Sized before the threads start, so each writes its own element without a lock and nothing
    // moves the storage. The error list works the same way.
    run.perHandle.assign(static_cast<std::size_t>(n), 0);
    std::vector<int> ended(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) ended[static_cast<std::size_t>(i)] = devices[static_cast<std::size_t>(i)]->connectionsEnded();
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::string> errors(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            // Each thread reads into a buffer of its own, made before it reports ready so that its
            // allocation is outside the timed span.
            std::vector<unsigned char> buffer(block);
            const ScanSpec spec{devices[static_cast<std::size_t>(i)]->port(), false, block, image, kEndWord};
            ++ready;
            // The wait at the gate is bounded, so a worker does not hang if the signal never
            // comes.
            const Clock::time_point until = Clock::now() + std::chrono::seconds(30);
            while (!go.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(50));
            try {
                run.perHandle[static_cast<std::size_t>(i)] = Scan(client, spec, buffer.data()).seconds;
            } catch (const std::exception& e) {
                // An exception that left the thread function would end the process, so its text is
                // kept for the main thread.
                errors[static_cast<std::size_t>(i)] = e.what();
            }
        });
    }
    const Clock::time_point until = Clock::now() + std::chrono::seconds(30);
    while (ready.load() < n && Clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(50));
    // Taken just before the gate opens, which leaves out thread creation. The workers poll every
    // 50 us, so that much of a delay can be part of the wall time.
    const Clock::time_point t0 = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    run.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    for (int i = 0; i < n; ++i) {
        // Checked before the wait below: a scan that failed to connect would leave its device with
        // no connection to end, and the real reason would be hidden by the timeout.
        if (!errors[static_cast<std::size_t>(i)].empty()) throw std::runtime_error(errors[static_cast<std::size_t>(i)]);
        if (!devices[static_cast<std::size_t>(i)]->WaitEnded(ended[static_cast<std::size_t>(i)] + 1, 10000))
            throw std::runtime_error("device did not end the connection");
    }
    return run;
}

// Compares N ideal clients with N library handles for growing N. Just the group of 64 is judged;
// the smaller ones are printed for comparison.
void Concurrency(const Settings& s) {
    constexpr std::uint32_t kBlock = 64 * kKiB;
    const std::uint64_t image = s.quick ? 2 * kMiB : 16 * kMiB;
    const int rounds = s.rounds > 0 ? s.rounds : s.quick ? 2 : 5;
    std::printf("\n== Concurrent handles in one process: plain, %s blocks, a %s image per handle, %d rounds ==\n",
                Size(kBlock).c_str(), Size(image).c_str(), rounds);
    std::printf("N ideal clients at once, then N library handles (ND_Read), each on a device thread of its own.\n"
                "aggregate: N images over the wall time of the group (medians); ratio: the library group's wall\n"
                "time over the ideal group's, per round; slowest/median: the library's slowest handle over its\n"
                "median handle, worst round.\n\n");
    std::printf("%3s | %9s %9s | %-23s | %14s\n", "N", "ideal", "library", "time ratio", "slowest/median");
    std::printf("%3s | %-19s | %-23s | %14s\n", "", "aggregate MiB/s", "median (lowest-highest)", "library");
    // Kept from one N to the next and topped up as needed: 1 device, then 3 more, then 12, then
    // 48.
    std::vector<std::unique_ptr<FastDevice>> devices;
    for (int n : {1, 4, 16, 64}) {
        Progress("concurrent handles: " + std::to_string(n));
        while (static_cast<int>(devices.size()) < n) devices.push_back(std::make_unique<FastDevice>(false));
        Behaviour b;
        b.imageBytes = image;
        b.endWord = kEndWord;
        for (auto& d : devices) d->Configure(b);
        RunGroup(Client::kRead, devices, n, kBlock, image);  // warm-up
        std::vector<double> rates[2], ratios, starve;
        for (int round = 0; round < rounds; ++round) {
            double wall[2] = {};
            for (int k = 0; k < 2; ++k) {
                // With two groups the order simply alternates: ideal first in even rounds, library
                // first in odd ones.
                const int i = (k + round) % 2;
                const GroupRun g = RunGroup(i == 0 ? Client::kIdeal : Client::kRead, devices, n, kBlock, image);
                wall[i] = g.wall;
                // N images over the group's wall time: 64 images of 16 MiB in 0.5 s make 2048
                // MiB/s.
                rates[i].push_back(static_cast<double>(image) * n / kMiB / g.wall);
                if (i == 1) {
                    const double slowest = *std::max_element(g.perHandle.begin(), g.perHandle.end());
                    // Shows whether a handle is left behind: a slowest scan of 0.6 s against a
                    // median of 0.4 s gives 1.5. The worst round is what gets reported, not the
                    // median.
                    starve.push_back(slowest / Median(g.perHandle));
                }
            }
            ratios.push_back(wall[1] / wall[0]);
        }
        const double ratio = Median(ratios);
        const double worstStarve = *std::max_element(starve.begin(), starve.end());
        std::printf("%3d | %9.0f %9.0f | %6.3f (%6.3f-%6.3f) | %14.2f\n", n, Median(rates[0]), Median(rates[1]), ratio,
                    *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                    worstStarve);
        std::fflush(stdout);
        if (n == 64) {
            // A ratio of rates, so here higher is better, unlike the time ratio in the row above
            // it.
            const double aggregate = Median(rates[1]) / Median(rates[0]);
            Judge("64 handles: aggregate >= 0.95 x 64 ideal clients", Format("%.3f", aggregate), aggregate >= 0.95);
            Judge("64 handles: slowest <= 2 x median handle", Format("%.2f", worstStarve), worstStarve <= 2.0);
        }
    }
    // These devices belong to this section and are gone when it returns; main reports failures for
    // its own two alone.
    for (auto& d : devices) {
        for (const std::string& f : d->failures()) std::printf("device: %s\n", f.c_str());
    }
}

// ------------------------------------------------------------------- latency

void Latency(const Settings& s, FastDevice& plain, FastDevice& tls, unsigned char* buffer) {
    const int count = s.quick ? 50 : 200;
    constexpr std::uint32_t kBlock = 4 * kKiB;
    std::printf("\n== Command round trips: a 64-byte packet out, one 4 KiB block back (%d on one connection) ==\n",
                count);
    std::printf("The ideal client sends the header and the command in one write; the library: ND_Write, ND_Read.\n\n");
    std::printf("%-5s | %10s %10s | %10s %10s | %8s\n", "", "ideal us", "", "library us", "", "ratio");
    std::printf("%-5s | %10s %10s | %10s %10s | %8s\n", "", "median", "mean", "median", "mean", "median");
    for (FastDevice* device : {&plain, &tls}) {
        Progress(std::string("command round trips, ") + (device->tls() ? "TLS" : "plain"));
        Behaviour b;
        // One block more than will be read, so the scan stops inside the image and the end block,
        // which CommandRoundTrips treats as a failure, is not reached: 201 blocks for 200 round
        // trips.
        b.imageBytes = static_cast<std::uint64_t>(count + 1) * kBlock;
        b.endWord = kEndWord;
        device->Configure(b);
        const ScanSpec spec{device->port(), device->tls(), kBlock, b.imageBytes, kEndWord};
        double median[2] = {}, mean[2] = {};
        for (int k = 0; k < 2; ++k) {
            const int ended = device->connectionsEnded();
            const std::vector<double> t =
                CommandRoundTrips(k == 0 ? Client::kIdeal : Client::kRead, spec, count, buffer);
            if (!device->WaitEnded(ended + 1, 10000)) throw std::runtime_error("device did not end the connection");
            // Times come back in seconds and are shown in microseconds. The mean stands beside the
            // median because a few slow round trips move it while the median hides them.
            median[k] = Median(t) * 1e6;
            mean[k] = Mean(t) * 1e6;
        }
        std::printf("%-5s | %10.1f %10.1f | %10.1f %10.1f | %8.2f\n", device->tls() ? "TLS" : "plain", median[0],
                    mean[0], median[1], mean[1], median[1] / median[0]);
        std::fflush(stdout);
    }
}

// --------------------------------------------------------------------- waits

const char* ResultName(HRESULT hr) {
    return hr == S_OK ? "S_OK" : hr == S_FALSE ? "S_FALSE" : hr == E_FAIL ? "E_FAIL" : "other";
}

// Makes each call wait on a device that does not cooperate and compares the CPU time used with the
// time waited. The result code is printed but not judged.
void Waits(const Settings& s, FastDevice& plain, FastDevice& tls) {
    constexpr unsigned kTimeout = 1000;
    const int repeats = s.quick ? 1 : 3;
    std::printf("\n== CPU burnt while waiting (dwTimeout %u ms; median of %d) ==\n\n", kTimeout, repeats);
    std::printf("%-50s %-5s %-7s %7s %9s\n", "wait", "", "result", "wall s", "CPU s");
    // Serves as the data to write and as the target of the reads. The lambdas below hold it by
    // reference, so it has to outlive them.
    std::vector<unsigned char> body(64 * kMiB, 0x5A);

    struct Wait {
        const char* name;
        Mode mode;
        std::function<HRESULT(REVOROSTRUCT*)> call;
    };
    const std::vector<Wait> waits = {
        {"ND_Write of 64 MiB, the device never reads", Mode::kNeverRead,
         [&](REVOROSTRUCT* h) { return ND_Write(h, body.data(), static_cast<DWORD>(body.size()), nullptr); }},
        {"ND_Read, the header never comes", Mode::kNeverAnswer,
         [&](REVOROSTRUCT* h) {
             DWORD n = 32 * kKiB;
             return ND_Read(h, body.data(), &n, nullptr, 0);
         }},
        {"ND_Read_ReceiveHeader, the header never comes", Mode::kNeverAnswer,
         [&](REVOROSTRUCT* h) {
             DWORD size = 0;
             return ND_Read_ReceiveHeader(h, 32 * kKiB, &size, 0);
         }},
        {"ND_Read_ReceiveDataBlock, the body never comes", Mode::kNeverAnswer,
         [&](REVOROSTRUCT* h) {
             // No header call comes before this one: left alone says that 32 KiB are still due.
             DWORD room = 0, total = 0, left = 32 * kKiB;
             return ND_Read_ReceiveDataBlock(h, body.data(), 32 * kKiB, &room, &total, &left);
         }},
    };
    double worst = 0;
    for (FastDevice* device : {&plain, &tls}) {
        Progress(std::string("waits, ") + (device->tls() ? "TLS" : "plain"));
        for (const Wait& w : waits) {
            std::vector<double> wall, cpu;
            HRESULT hr = S_OK;
            for (int i = 0; i < repeats; ++i) {
                Behaviour b;
                b.mode = w.mode;
                device->Configure(b);
                const int ended = device->connectionsEnded();
                // Opened before the readings start, so connecting and the handshake are not
                // counted as waiting.
                REVOROSTRUCT* h = OpenLibrary(device->port(), device->tls(), kTimeout);
                const double cpu0 = ThreadCpuSeconds();
                const Clock::time_point t0 = Clock::now();
                hr = w.call(h);
                wall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
                cpu.push_back(ThreadCpuSeconds() - cpu0);
                CloseLibrary(h);
                device->Drop();  // a held connection ends only so
                device->WaitEnded(ended + 1, 5000);
            }
            // CPU seconds per second waited, which makes waits of different lengths comparable:
            // 0.004 s over 2 s gives 0.002. The highest of all waits on both transports is judged.
            const double perSecond = Median(cpu) / Median(wall);
            worst = std::max(worst, perSecond);
            std::printf("%-50s %-5s %-7s %7.3f %9.5f\n", w.name, device->tls() ? "TLS" : "plain", ResultName(hr),
                        Median(wall), Median(cpu));
            std::fflush(stdout);
        }
    }
    Judge("a 1-second wait burns < 0.02 CPU s", Format("%.4f s", worst), worst < 0.02);
}

// -------------------------------------------------------------------- switch

// A call that may not switch its socket to blocking waits in select before
// each receive, as transfers did before the switch: the seam refuses the
// switch without a system call, so the rest of the path is the same.
int RefuseBlocking(p::SOCKET s, long cmd, unsigned long* arg) {
    // Refuses just the change to blocking mode, which is FIONBIO with a value of 0. The change to
    // non-blocking and all other commands go through, and the error is set through the table, as a
    // failing call would report it.
    if (cmd == p::FIONBIO_ && arg != nullptr && *arg == 0) {
        p::table().WSASetLastError(p::WSAEINVAL);
        return p::SOCKET_ERROR;
    }
    return p::defaults().ioctlsocket(s, cmd, arg);
}

// The socket switched to blocking for the length of a call against the
// non-blocking socket with a select before each wait, each against the
// ideal client, the three taking turns in one process.
void Switch(const Settings& s, FastDevice& plain, FastDevice& tls, unsigned char* buffer) {
    const int rounds = s.rounds > 0 ? s.rounds : s.quick ? 3 : 11;
    std::printf("\n== The blocking switch: ND_Read with the socket blocking for the call, and with select before "
                "each wait ==\n");
    std::printf("Per round the ideal client, ND_Read switching and ND_Read with select scan the same image in turn;\n"
                "ratios over the ideal client of that round, medians of %d rounds (lowest-highest).\n\n", rounds);
    std::printf("%-14s | %-23s %-23s | %-23s %-23s\n", "case", "time: switch", "select", "CPU: switch", "select");
    struct SwitchCase {
        const char* name;
        bool tls;
        std::uint32_t block;
    };
    const std::uint64_t image = s.quick ? 16 * kMiB : 128 * kMiB;
    for (const SwitchCase& c : {SwitchCase{"plain 32 KiB", false, 32 * kKiB}, SwitchCase{"plain 1 MiB", false, 1 * kMiB},
                                SwitchCase{"TLS 32 KiB", true, 32 * kKiB}, SwitchCase{"TLS 1 MiB", true, 1 * kMiB}}) {
        Progress(std::string("blocking switch, ") + c.name);
        FastDevice& device = c.tls ? tls : plain;
        Behaviour b;
        // Small blocks take longer per byte, so they scan a quarter: 32 MiB at 32 KiB blocks
        // against 128 MiB at 1 MiB blocks in a full run.
        b.imageBytes = c.block == 32 * kKiB ? image / 4 : image;
        b.endWord = kEndWord;
        device.Configure(b);
        const ScanSpec spec{device.port(), c.tls, c.block, b.imageBytes, kEndWord};
        auto scan = [&](int which) {
            const int ended = device.connectionsEnded();
            // Left empty for the first two ways, so the override exists for the third alone. It is
            // ended right after the scan, before the next one can see it.
            std::optional<p::ScopedOverride<int (*)(p::SOCKET, long, unsigned long*)>> refuse;
            if (which == 2) refuse.emplace(&p::Table::ioctlsocket, &RefuseBlocking);
            const ScanStats st = Scan(which == 0 ? Client::kIdeal : Client::kRead, spec, buffer);
            refuse.reset();
            if (!device.WaitEnded(ended + 1, 10000)) throw std::runtime_error("device did not end the connection");
            return st;
        };
        // One scan of each way, with the results dropped.
        for (int w = 0; w < 3; ++w) scan(w);  // warm-up
        std::vector<double> time[2], cpu[2];
        for (int round = 0; round < rounds; ++round) {
            ScanStats st[3];
            for (int k = 0; k < 3; ++k) {
                const int which = (k + round) % 3;
                st[which] = scan(which);
            }
            // Entry 0 compares the switching scan with the ideal one and entry 1 the select scan,
            // both from this round.
            for (int j = 0; j < 2; ++j) {
                time[j].push_back(st[j + 1].seconds / st[0].seconds);
                cpu[j].push_back(st[j + 1].cpuSeconds / st[0].cpuSeconds);
            }
        }
        // Prints the median with the lowest and highest in brackets; the list must not be empty.
        auto cell = [](const std::vector<double>& v) {
            return Format("%6.3f", Median(v)) + " (" + Format("%5.3f", *std::min_element(v.begin(), v.end())) + "-" +
                   Format("%5.3f", *std::max_element(v.begin(), v.end())) + ")";
        };
        std::printf("%-14s | %-23s %-23s | %-23s %-23s\n", c.name, cell(time[0]).c_str(), cell(time[1]).c_str(),
                    cell(cpu[0]).c_str(), cell(cpu[1]).c_str());
        std::fflush(stdout);
    }
}

// -------------------------------------------------------------------- counts

void Counts(const Settings& s, FastDevice& plain, FastDevice& tls, Workspace& work, unsigned char* buffer) {
    const int transfers = s.quick ? 200 : 1000;
    std::printf("\n== Calls per transfer through the platform seam (%d transfers of 32 KiB each) ==\n", transfers);
    std::printf("allocs: malloc + GlobalAlloc; stamps and fopens: one each per trace line written (formatting);\n"
                "OpenSSL: its allocations on the client thread.\n\n");
    std::printf("mode: ioctlsocket (a call switches the socket to blocking and back); timeout: SetSocketTimeout.\n\n");
    std::printf("%-30s %-5s %-7s | %7s %8s %7s %7s | %6s %6s %7s %6s %7s %6s\n", "transfer", "", "tracing", "allocs",
                "OpenSSL", "stamps", "fopens", "send", "recv", "select", "mode", "timeout", "Sleep");
    // Highest per-transfer figures over all untraced rows, so one row that allocates or formats is
    // enough to miss the target.
    double offAllocs = 0, offLines = 0;
    for (bool tracing : {false, true}) {
        work.SetTracing(tracing);
        for (FastDevice* device : {&plain, &tls}) {
            Progress(std::string("counts, ") + (device->tls() ? "TLS" : "plain") + (tracing ? ", tracing" : ""));
            Behaviour b;
            // Exactly as many 32 KiB blocks as there are transfers. The image starts over after
            // its end block, so the two read rows can run on the same connection.
            b.imageBytes = static_cast<std::uint64_t>(transfers) * 32 * kKiB;
            b.endWord = kEndWord;
            device->Configure(b);
            const int ended = device->connectionsEnded();
            REVOROSTRUCT* h = OpenLibrary(device->port(), device->tls(), 10000);
            const ScanSpec spec{device->port(), device->tls(), static_cast<std::uint32_t>(32 * kKiB), b.imageBytes,
                                kEndWord};
            auto row = [&](const char* name, int calls, const std::function<void()>& run) {
                // Lives for one row and is made after the handle was opened, so set-up calls are
                // not counted. The counters keep their old totals, hence the reading taken before
                // the run.
                SeamCounting counting;
                const SeamCounts before = counting.Now();
                run();
                const SeamCounts d = counting.Now() - before;
                // A double, so the divisions below give fractions: 2002 recv calls over 1001
                // transfers are shown as 2.00.
                const double n = calls;
                std::printf("%-30s %-5s %-7s | %7.2f %8.2f %7.2f %7.2f | %6.2f %6.2f %7.2f %6.2f %7.2f %6.2f\n", name,
                            device->tls() ? "TLS" : "plain", tracing ? "on" : "off", d.mallocs / n,
                            d.sslAllocs / n, d.localTimes / n, d.fopens / n, d.sends / n, d.recvs / n,
                            d.selects / n, d.modes / n, d.timeouts / n, d.sleeps / n);
                if (!tracing) {
                    offAllocs = std::max(offAllocs, d.mallocs / n);
                    // Either a time stamp or a file open gives away a trace line, so the larger of
                    // the two is taken.
                    offLines = std::max(offLines, std::max(d.localTimes, d.fopens) / n);
                }
            };
            // One image each way; its end block makes one transfer more.
            row("ND_Read (one block)", transfers + 1, [&] {
                ScanStats stats;
                ReadImage(h, Client::kRead, spec, buffer, stats);
            });
            row("header + data call (one block)", transfers + 1, [&] {
                ScanStats stats;
                ReadImage(h, Client::kSplit, spec, buffer, stats);
            });
            // Writes have no end block, so here the divisor is the plain number of transfers.
            row("ND_Write of 32 KiB", transfers, [&] {
                for (int i = 0; i < transfers; ++i) {
                    if (ND_Write(h, buffer, 32 * kKiB, nullptr) != S_OK) throw std::runtime_error("ND_Write failed");
                }
            });
            CloseLibrary(h);
            device->WaitEnded(ended + 1, 5000);
            if (!tracing && device->tls()) {
                // OpenSSL's own share, for comparison: the ideal client on the same image.
                const ScanStats ideal = Scan(Client::kIdeal, spec, buffer);
                // The end block is not in blocks but was a transfer too, so 1000 data blocks are
                // divided by 1001, as in the library's rows.
                std::printf("%-30s %-5s %-7s | %7s %8.2f %7s %7s |\n", "ideal client (one block)", "TLS", "-", "-",
                            static_cast<double>(ideal.sslAllocs) / (ideal.blocks + 1), "-", "-");
                // The library's connection was the first to end after the reading of ended, and
                // the ideal client's is the second.
                device->WaitEnded(ended + 2, 5000);
            }
        }
        // Clears the trace of this pass; without tracing there may be no file, and the failed
        // removal does no harm.
        std::remove(work.TracePath().c_str());
    }
    work.SetTracing(false);
    // Compared with exactly zero: a single allocation in a thousand transfers misses the target
    // even though the text may round to 0.00.
    Judge("tracing off: no allocation per transfer", Format("%.2f per transfer", offAllocs), offAllocs == 0);
    Judge("tracing off: no formatting per transfer", Format("%.2f lines per transfer", offLines), offLines == 0);
    std::fflush(stdout);
}

// -------------------------------------------------------------------- memory

void Memory(const Settings& s, FastDevice& plain, FastDevice& tls, unsigned char* buffer) {
    const int scans = s.quick ? 100 : 1000;
    constexpr int kWarmUp = 20;
    std::printf("\n== Memory over %d scans (ND_Init, ND_Open, ND_Write, a 256 KiB image in 32 KiB blocks, "
                "ND_Close,\n   ND_Uninit; ND_Read and split in turn), after %d scans of warm-up; glibc's "
                "per-thread cache off ==\n\n",
                scans, kWarmUp);
    std::printf("%-5s | %-35s | %-35s | %-16s | %-19s | %7s\n", "", "RSS KiB at 0, 1/4, 1/2, 3/4, all",
                "heap KiB in use at the same points", "seam blocks live", "OpenSSL blocks live", "seconds");
    const unsigned char command[64] = {1, 2, 3, 4};
    // Shared by both transports, so growth on one of them fails the single verdict.
    bool flat = true;
    std::string figures;
    for (FastDevice* device : {&plain, &tls}) {
        Progress(std::string("memory, ") + (device->tls() ? "TLS" : "plain"));
        Behaviour b;
        b.imageBytes = 256 * kKiB;
        b.endWord = kEndWord;
        device->Configure(b);
        const ScanSpec spec{device->port(), device->tls(), static_cast<std::uint32_t>(32 * kKiB), b.imageBytes,
                            kEndWord};
        // Created before the warm-up and kept for the whole pass, so allocations and frees of one
        // scan are both seen.
        SeamCounting counting;
        auto scan = [&](int i) {
            const int ended = device->connectionsEnded();
            REVOROSTRUCT* h = OpenLibrary(device->port(), device->tls(), 10000);
            if (ND_Write(h, command, sizeof command, nullptr) != S_OK) throw std::runtime_error("ND_Write failed");
            ScanStats stats;
            // Even scans use ND_Read and odd ones the split pair, so both paths get half of the
            // repetitions.
            ReadImage(h, i % 2 == 0 ? Client::kRead : Client::kSplit, spec, buffer, stats);
            CloseLibrary(h);
            // The device's share of OpenSSL is freed when its side ends.
            if (!device->WaitEnded(ended + 1, 5000)) throw std::runtime_error("device did not end the connection");
        };
        for (int i = 0; i < kWarmUp; ++i) scan(i);
        // The first entry is the baseline after warm-up; four more follow, one per quarter of the
        // scans.
        std::vector<long> rss{ResidentKiB()};
        std::vector<long> heap{HeapInUseKiB()};
        const SeamCounts seam0 = counting.Now();
        const std::int64_t ssl0 = OpenSslLiveBlocks();
        const Clock::time_point t0 = Clock::now();
        for (int i = 0; i < scans; ++i) {
            scan(i);
            // With 1000 scans this fires at 250, 500, 750 and 1000. The scan count must be at
            // least 4, or the divisor would be zero, and a multiple of 4 for the last reading to
            // fall on the last scan.
            if ((i + 1) % (scans / 4) == 0) {
                rss.push_back(ResidentKiB());
                heap.push_back(HeapInUseKiB());
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const SeamCounts seam1 = counting.Now();
        const std::int64_t ssl1 = OpenSslLiveBlocks();
        // Made signed before subtracting, since more frees than allocations would wrap an unsigned
        // difference.
        const long long live0 = static_cast<long long>(seam0.mallocs) - static_cast<long long>(seam0.frees);
        const long long live1 = static_cast<long long>(seam1.mallocs) - static_cast<long long>(seam1.frees);
        std::string rssText, heapText;
        for (long k : rss) rssText += std::to_string(k) + " ";
        for (long k : heap) heapText += std::to_string(k) + " ";
        std::printf("%-5s | %-35s | %-35s | %7lld -> %-6lld | %8lld -> %-8lld | %7.2f\n",
                    device->tls() ? "TLS" : "plain", rssText.c_str(), heapText.c_str(), live0, live1,
                    static_cast<long long>(ssl0), static_cast<long long>(ssl1), seconds);
        std::fflush(stdout);
        // Blocks and heap bytes in use are exact; the resident size may
        // settle by a few pages of allocator arenas, but must not climb.
        const long rssGrowth = rss.back() - rss.front();
        const long heapGrowth = heap.back() - heap.front();
        // The two block counts must match exactly, the heap may grow by at most 4 KiB and the
        // resident size by less than 1024 KiB.
        flat = flat && live1 == live0 && ssl1 == ssl0 && heapGrowth <= 4 && rssGrowth < 1024;
        figures += std::string(device->tls() ? "TLS" : "plain") + ": heap " + (heapGrowth >= 0 ? "+" : "") +
                   std::to_string(heapGrowth) + " KiB, RSS " + (rssGrowth >= 0 ? "+" : "") +
                   std::to_string(rssGrowth) + " KiB, blocks " + std::to_string(live1 - live0) + "/" +
                   std::to_string(static_cast<long long>(ssl1 - ssl0)) + "; ";
    }
    Judge("memory flat over " + std::to_string(scans) + " scans", figures, flat);
    // The child's summary is not printed, so the verdict travels to the parent as a tagged line on
    // stdout.
    if (s.memoryChild) {
        const Verdict& v = g_verdicts.back();
        std::printf("%s%d\t%s\t%s\n", kVerdictTag, v.met ? 1 : 0, v.target.c_str(), v.figure.c_str());
    }
}


// Searches within the variable because it can hold several settings. glibc reads it when a process
// starts, so setting it in the running process would come too late; that is why MemoryInChild
// starts a new one.
bool ThreadCacheOff() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables != nullptr && std::strstr(tunables, kNoThreadCache) != nullptr;
}

// Runs the memory section in a child and forwards what it prints; its last
// line carries the verdict for the summary.
void MemoryInChild(const Settings& s) {
    char self[4096];
    // readlink does not add a terminator and reports only the bytes it wrote, so one byte is held
    // back for the zero set below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw std::runtime_error("cannot find the benchmark's own executable");
    self[n] = '\0';
    // Brings out what has been printed so far before the child's long run begins.
    std::fflush(stdout);
    // The variable applies to the child alone, and the quotes keep a path with blanks together in
    // the shell. Of the settings just --quick is passed on, the one that Memory looks at.
    const std::string command = std::string("GLIBC_TUNABLES=") + kNoThreadCache + " '" + self +
                                "' --memory-child" + (s.quick ? " --quick" : "");
    std::FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) throw std::runtime_error("cannot start the memory section");
    char line[4096];
    bool judged = false;
    while (std::fgets(line, sizeof line, child) != nullptr) {
        // The tagged line is taken in as a verdict and not shown; all other lines are passed
        // through as they come.
        if (std::strncmp(line, kVerdictTag, std::strlen(kVerdictTag)) == 0) {
            std::string rest = line + std::strlen(kVerdictTag);
            if (!rest.empty() && rest.back() == '\n') rest.pop_back();
            const std::size_t tab1 = rest.find('\t');
            const std::size_t tab2 = rest.find('\t', tab1 + 1);
            if (tab1 != std::string::npos && tab2 != std::string::npos) {
                // The text between the two tabs is the target and the rest is the figure: "1",
                // "memory flat over 1000 scans", then the growth per transport.
                Judge(rest.substr(tab1 + 1, tab2 - tab1 - 1), rest.substr(tab2 + 1), rest.substr(0, tab1) == "1");
                judged = true;
            }
            continue;
        }
        std::fputs(line, stdout);
    }
    const int status = pclose(child);
    // A child that ended without a verdict or with an error becomes a missed target instead of a
    // silent gap. The number is the wait status from pclose, so an exit code of 1 shows as 256.
    if (!judged || status != 0) Judge("memory section", "did not finish (status " + std::to_string(status) + ")", false);
    std::fflush(stdout);
}

void Summary(const Settings& s) {
    // Some sections judge nothing, so a run of latency alone, for instance, ends without this
    // table.
    if (g_verdicts.empty()) return;
    std::printf("\n== Targets ==\n\n");
    for (const Verdict& v : g_verdicts) {
        std::printf("%-7s %-52s %s\n", v.met ? "met" : "MISSED", v.target.c_str(), v.figure.c_str());
    }
    if (s.quick) std::printf("(--quick: rough figures; the full run is the one that counts)\n");
}

void Usage() {
    std::printf(
        "usage: revoro-bench [--quick] [--rounds N] [--csv FILE] [--filter TEXT] [--only SECTION[,SECTION...]]\n"
        "  --quick     a smoke run: small images, 2 rounds, short waits and counts\n"
        "  --rounds N  rounds per throughput case (default 5 at 4 KiB, 7 at 32 KiB, 9 above; quick 2)\n"
        "  --csv FILE  throughput figures for the plot (default bench-throughput.csv)\n"
        "  --filter T  only the throughput cases whose name contains T (\"TLS\"), or is T after a '='\n"
        "  --only S    sections among throughput, concurrency, switch, latency, waits, counts, memory\n");
}

// Empty parts are kept: "a,,b" gives three entries, and an empty text gives one empty entry. No
// section has an empty name, so these select nothing.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = text.find(',', at);
        out.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) return out;
        at = comma + 1;
    }
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    // Before anything of OpenSSL allocates, so every block is counted.
    const bool sslCounted = InstallOpenSslCounters();

    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the option and moves i past it, so the loop does not treat the
        // value as an option. If there is none, the program ends with code 2, before any temporary
        // directory exists.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--quick") {
            s.quick = true;
        } else if (arg == "--rounds") {
            // atoi turns text that is no number into 0, which means the default of the mode.
            s.rounds = std::atoi(value().c_str());
        } else if (arg == "--csv") {
            s.csv = value();
        } else if (arg == "--filter") {
            s.filter = value();
        } else if (arg == "--only") {
            s.sections = SplitList(value());
        } else if (arg == "--memory-child") {
            // Set by the command line that MemoryInChild builds: it makes Memory print the tagged
            // verdict and keeps main from printing its header and summary.
            s.memoryChild = true;
            s.sections = {"memory"};
        } else if (arg == "--help" || arg == "-h") {
            Usage();
            return 0;
        } else {
            Usage();
            return 2;
        }
    }

    try {
        const Clock::time_point started = Clock::now();
        // Declared first and so destroyed last: the devices stop before the directory goes. It
        // must also come before any section, since it fixes the tracing switch to off.
        Workspace work;
        FastDevice plain(false);
        FastDevice tls(true);
        // As large as the largest block among the cases, 1 MiB; a larger case would need a larger
        // buffer.
        std::vector<unsigned char> buffer(1 * kMiB);
        if (s.memoryChild) {
            Memory(s, plain, tls, buffer.data());
            return 0;
        }

        std::printf("revoro-bench%s: %s, load %s\n%s\n", s.quick ? " --quick" : "", MachineText().c_str(),
                    StartLoad().c_str(), OpenSSL_version(OPENSSL_VERSION));
        {
            // A connection made just to learn the negotiated version and cipher. The names are
            // read from the handle's SSL object, so they are printed before the handle is closed.
            Behaviour b;
            tls.Configure(b);
            const int ended = tls.connectionsEnded();
            REVOROSTRUCT* h = OpenLibrary(tls.port(), true, 10000);
            std::printf("TLS: %s, %s; the ideal client uses the library's options and cipher list\n",
                        SSL_get_version(static_cast<SSL*>(h->pSSL)),
                        SSL_get_cipher_name(static_cast<SSL*>(h->pSSL)));
            CloseLibrary(h);
            tls.WaitEnded(ended + 1, 5000);
        }
        if (!sslCounted) std::printf("note: OpenSSL's allocator could not be counted\n");

        if (Wants(s, "throughput")) Throughput(s, plain, tls, work, buffer.data());
        if (Wants(s, "concurrency")) Concurrency(s);
        if (Wants(s, "switch")) Switch(s, plain, tls, buffer.data());
        if (Wants(s, "latency")) Latency(s, plain, tls, buffer.data());
        if (Wants(s, "waits")) Waits(s, plain, tls);
        if (Wants(s, "counts")) Counts(s, plain, tls, work, buffer.data());
        if (Wants(s, "memory")) {
            // If the benchmark was itself started with the cache off, the section can run in this
            // process; otherwise it needs the child.
            if (ThreadCacheOff()) {
                Memory(s, plain, tls, buffer.data());
            } else {
                MemoryInChild(s);
            }
        }
        Summary(s);

        for (FastDevice* device : {&plain, &tls}) {
            for (const std::string& f : device->failures()) std::printf("device: %s\n", f.c_str());
        }
        std::printf("\ntotal %.0f s\n", std::chrono::duration<double>(Clock::now() - started).count());
    } catch (const std::exception& e) {
        // By the time this prints, the stack has unwound, so the devices have stopped and the
        // temporary directory has been cleared.
        std::fprintf(stderr, "revoro-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}

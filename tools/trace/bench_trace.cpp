// revoro-trace-bench: how fast the trace decoder reads a large log, and
// how much memory it needs for it. Writes a generated log of the given
// size (two processes, interleaved scans with the detailed trace, NOTYETs
// and a failing connection now and then), reads it back raw as the disk's
// own speed, then decodes it, and prints the figures.
//
//   revoro-trace-bench [--size MIB] [--file PATH] [--keep]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "trace/decoder.h"
#include "trace/line_reader.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a run cannot distort a
// phase.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

long PeakRssKiB() {
    // ru_maxrss is the process's high-water mark, in KiB on Linux. It does not fall when memory is
    // freed, so a later reading can show growth past the earlier peak and nothing else.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Lines of one scan of `blocks` blocks for process `pid` and handle `h`.
class Generator {
public:
    explicit Generator(std::FILE* out) : out_(out) {
        // Builds 127 two-digit cells, 254 characters: i=1 gives 25, i=7 gives 259 & 0xff = 03.
        // Both body branches reuse this one string, so a dump shows far fewer bytes than its SIZE
        // line counts.
        for (int i = 0; i < 127; ++i) {
            char cell[3];
            std::snprintf(cell, sizeof cell, "%02x", (i * 37) & 0xff);
            dump_ += cell;
        }
    }

    // Writes one line and moves the made-up clock on by 1 ms, so the stamps depend on the number
    // of lines and not on real time. A null api leaves its column empty, with the two spaces
    // around it kept.
    void Line(int pid, int handle, const char* function, const char* api, const std::string& message) {
        ms_ += 1;
        const long long s = ms_ / 1000;
        std::fprintf(out_, "[Brevanta SDK] 2026-12-22 %02lld:%02lld:%02lld.%03lld [%d:%d #%d] (RevOro.dll) %s %s %s\r\n",
                     (s / 3600) % 24, (s / 60) % 60, s % 60, ms_ % 1000, pid, pid + 1, handle, function,
                     api != nullptr ? api : "", message.c_str());
    }

    // One step of connection `k` (0 or 1), so that two processes interleave.
    void Step(int k) {
        // The two connections get pids 4000 and 5000. One call writes one whole step, so the
        // processes alternate step by step and the decoder has to keep two connections open at
        // once.
        Conn& c = conns_[k];
        const int pid = 4000 + k * 1000;
        if (c.step == 0) {
            // The handle counter is shared by both connections and never goes back, so a new scan
            // cannot land on the pid and handle of an earlier one.
            c.handle = ++handles_;
            Line(pid, c.handle, "ND_Init()", nullptr, "RESULT handle elapsed=0 ms");
            Line(pid, c.handle, "ND_Open()", nullptr, "IpAddress=192.168.1.20 PortNo=80");
            Line(pid, c.handle, "ND_Open()", nullptr, "########## Non Blocking Mode Socket ##########");
            Line(pid, c.handle, "ND_Open()", "connect()", "error code=10035");
            Line(pid, c.handle, "ND_Open()", nullptr, "RESULT S_OK dwError=0 elapsed=1 ms");
            Line(pid, c.handle, "ND_Write()", "send()", "SCANPACKETHEADER SEND SIZE=0xc byte(s)");
            Line(pid, c.handle, "ND_Write()", "send()", "SCANPACKETHEADER SEND MESSAGE: 020000001000000001000000");
            Line(pid, c.handle, "ND_Write()", "send()", "SCANPACKETBODY SEND SIZE=0x4 byte(s)");
            Line(pid, c.handle, "ND_Write()", "send()", "SCANPACKETBODY SEND MESSAGE: 5343414e");
            Line(pid, c.handle, "ND_Write()", nullptr, "RESULT S_OK elapsed=0 ms");
        } else if (c.step <= 200) {
            // Steps 1 to 200 are reads. The multiples of 5 from 5 to 195 give 39 NOTYETs, step 200
            // ends the image or fails, and the other 160 carry data.
            const bool last = c.step == 200;
            const bool notYet = !last && c.step % 5 == 0;
            Line(pid, c.handle, "ND_Read()", "send()", "READSCLPACKET SEND SIZE=0x10 byte(s)");
            Line(pid, c.handle, "ND_Read()", "send()", "READSCLPACKET SEND MESSAGE: 02000000100000000200000000800000");
            Line(pid, c.handle, "ND_Read()", "recv()", "SCANPACKETHEADER RECEIVE SIZE=0xc byte(s)");
            if (notYet) {
                Line(pid, c.handle, "ND_Read()", "recv()", "SCANPACKETHEADER RECEIVE MESSAGE: 020000000c00000002000080");
                Line(pid, c.handle, "ND_Read()", "recv()", "WINAPI Read, NOTYET is received");
                Line(pid, c.handle, "ND_Read()", nullptr, "RESULT S_FALSE count=32768 elapsed=0 ms");
            } else if (last && conns_[k].scans % 7 == 3) {
                // Now and then the device closes in the middle of a body.
                Line(pid, c.handle, "ND_Read()", "recv()", "SCANPACKETHEADER RECEIVE MESSAGE: 020000000c80000005000000");
                // The header above announces length 0x800c, a body of 32768 after its 12 bytes,
                // but the one piece below moves 0x3c00 = 15360. That shortfall is what makes the
                // following return code=0 a close in mid-body.
                Line(pid, c.handle, "ND_Read()", "recv()", "WINAPI Read Some Data Not NOTYET packet");
                Line(pid, c.handle, "ND_Read()", "recv()", "SCANPACKETBODY RECEIVE SIZE=0x3c00 byte(s)");
                Line(pid, c.handle, "ND_Read()", "recv()", "SCANPACKETBODY RECEIVE MESSAGE: " + dump_);
                Line(pid, c.handle, "ND_Read()", "recv()", "SCANPACKETBODY RECEIVE ERROR return code=0");
                Line(pid, c.handle, "ND_Read()", nullptr, "RESULT E_FAIL count=15360 elapsed=2 ms");
            } else if (last) {
                // Length 0x10 is 16: the 12 header bytes and the 4 of the status body below. The
                // two have to be changed together.
                Line(pid, c.handle, "ND_Read()", "recv()", "SCANPACKETHEADER RECEIVE MESSAGE: 020000001000000004000080");
                Line(pid, c.handle, "ND_Read()", "recv()", "WINAPI Read, ENDOFIMAGEDATA is received");
                Line(pid, c.handle, "ND_Read()", "recv()", "SCANPACKETBODY RECEIVE SIZE=0x4 byte(s)");
                Line(pid, c.handle, "ND_Read()", "recv()", "SCANPACKETBODY RECEIVE MESSAGE: 01000000");
                Line(pid, c.handle, "ND_Read()", nullptr, "RESULT S_OK count=4 elapsed=0 ms");
            } else {
                Line(pid, c.handle, "ND_Read()", "recv()", "SCANPACKETHEADER RECEIVE MESSAGE: 020000000c80000005000000");
                Line(pid, c.handle, "ND_Read()", "recv()", "WINAPI Read Some Data Not NOTYET packet");
                // Two pieces of 0x4000 make the 32768 bytes that the header's length 0x800c, less
                // 12, announces. With another count the decoder would see the packet as
                // unfinished.
                for (int piece = 0; piece < 2; ++piece) {
                    Line(pid, c.handle, "ND_Read()", "recv()", "SCANPACKETBODY RECEIVE SIZE=0x4000 byte(s)");
                    Line(pid, c.handle, "ND_Read()", "recv()", "SCANPACKETBODY RECEIVE MESSAGE: " + dump_);
                }
                Line(pid, c.handle, "ND_Read()", nullptr, "RESULT S_OK count=32768 elapsed=1 ms");
            }
        } else {
            // The close line is what ends the connection in the decoder. The ND_Uninit result that
            // follows finds none open and is accepted because it is a RESULT line.
            Line(pid, c.handle, "ND_Close()", nullptr, "RESULT S_OK elapsed=0 ms");
            Line(pid, c.handle, "ND_Uninit()", nullptr, "RESULT elapsed=0 ms");
            // The increment at the end of the function turns this into 0, so the next call opens a
            // new scan.
            c.step = -1;
            ++c.scans;
        }
        ++c.step;
    }

private:
    // scans counts finished scans and picks the failing ones: a remainder of 3 by 7 makes the 4th,
    // 11th and 18th scan of a connection fail.
    struct Conn {
        int step = 0, handle = 0, scans = 0;
    };
    std::FILE* out_;
    std::string dump_;
    long long ms_ = 0;
    int handles_ = 0;
    Conn conns_[2];
};

// Tallies what the decoder reports and keeps no packets, so the sink itself adds no memory that
// grows with the log.
struct Counter final : revoro::trace::DecoderSink {
    void OnPacket(const revoro::trace::Connection&, const revoro::trace::Packet&) override { ++packets; }
    void OnConnectionEnd(const revoro::trace::Connection& c) override {
        ++connections;
        // A connection that is merely cut off by the end of the log has no failed flag and counts
        // as a connection alone.
        if (c.failed) ++failed;
    }
    unsigned long long packets = 0, connections = 0, failed = 0;
};

}  // namespace

int main(int argc, char** argv) {
    unsigned long long mib = 1024;
    std::string path = "revoro-trace-bench.log";
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that lacks its value fails the i + 1 test and falls through to the usage
        // message. A size that is no number reads as 0, which gives a log of a single step.
        if (a == "--size" && i + 1 < argc) mib = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--file" && i + 1 < argc) path = argv[++i];
        else if (a == "--keep") keep = true;
        else {
            std::fprintf(stderr, "usage: revoro-trace-bench [--size MIB] [--file PATH] [--keep]\n");
            return 2;
        }
    }
    const unsigned long long target = mib << 20;

    auto start = Clock::now();
    {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (out == nullptr) {
            std::perror(path.c_str());
            return 1;
        }
        // Has to come before the first write to the stream.
        std::setvbuf(out, nullptr, _IOFBF, 1 << 20);
        Generator g(out);
        for (unsigned long long step = 0;; ++step) {
            g.Step(static_cast<int>(step % 2));
            // The position is asked for once in 1024 steps to keep ftell out of the measured time,
            // so the log overshoots the target by up to 1024 steps. It can stop in the middle of a
            // scan. A failing ftell returns -1, which becomes a huge unsigned value and ends the
            // loop too.
            if ((step & 1023) == 0 && static_cast<unsigned long long>(std::ftell(out)) >= target) break;
        }
        std::fclose(out);
    }
    // Taken after fclose, so flushing the stream's buffer is part of the figure.
    const double writeSeconds = Seconds(start);

    // The file's bytes read raw, in the decoder's block size: what the disk
    // (or the page cache) delivers.
    unsigned long long bytes = 0;
    start = Clock::now();
    {
        std::FILE* in = std::fopen(path.c_str(), "rb");
        std::vector<char> block(1 << 20);
        std::size_t n;
        while ((n = std::fread(block.data(), 1, block.size(), in)) > 0) bytes += n;
        std::fclose(in);
    }
    const double readSeconds = Seconds(start);

    // Read after the raw pass, so the memory of writing and raw reading is already in the peak and
    // the second figure shows what decoding adds beyond it.
    const long rssBefore = PeakRssKiB();
    Counter counter;
    revoro::trace::LogTotals totals;
    std::string error;
    start = Clock::now();
    const bool ok = revoro::trace::DecodeFile(path, counter, totals, error);
    const double decodeSeconds = Seconds(start);
    const long rssAfter = PeakRssKiB();
    // Comes before the test of ok, so a failed decode does not leave the generated log behind.
    if (!keep) std::remove(path.c_str());
    if (!ok) {
        std::fprintf(stderr, "revoro-trace-bench: %s\n", error.c_str());
        return 1;
    }
    // The size counted by the raw read is the base of all three rates, which keeps them
    // comparable.
    const double mb = static_cast<double>(bytes) / (1 << 20);
    std::printf("log          %.0f MiB, %llu lines, %llu connections (%llu failed), %llu packets\n", mb,
                static_cast<unsigned long long>(totals.lines), counter.connections, counter.failed, counter.packets);
    std::printf("write        %6.2f s  %7.0f MiB/s  (generating the log)\n", writeSeconds, mb / writeSeconds);
    std::printf("raw read     %6.2f s  %7.0f MiB/s  (fread in 1 MiB blocks)\n", readSeconds, mb / readSeconds);
    std::printf("decode       %6.2f s  %7.0f MiB/s  %9.0f lines/s\n", decodeSeconds, mb / decodeSeconds,
                static_cast<double>(totals.lines) / decodeSeconds);
    std::printf("peak memory  %ld KiB before decoding, %ld KiB after\n", rssBefore, rssAfter);
    return 0;
}

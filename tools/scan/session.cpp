// The scan loop: ND_Open, ND_Write of the command, then ND_Read (or the
// split pair) until the end-of-image block; NOTYETs are waited out up to
// the handle's timeout. Failures are handed to Diagnose with the library's
// cause of them and how far the loop got.
#include "scan/session.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "scan/diagnose.h"
#include "scan/exit_codes.h"
#include "scan/handshake_watch.h"
#include "tool/tool.h"

namespace revoro::scan {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the steady clock, so a change of the system time during a scan cannot make a duration jump
// or go negative.
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Each unit is kept until ten of the next one: 10239 prints as "10239 B", 10240 as "10.0 KiB" and
// 10485760 as "10.0 MiB".
std::string Bytes(std::uint64_t n) {
    char text[32];
    if (n < 10 * 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(n));
    } else if (n < 10 * 1048576ull) {
        std::snprintf(text, sizeof text, "%.1f KiB", n / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", n / 1048576.0);
    }
    return text;
}

// A line on a terminal, redrawn at most ten times a second.
class Progress {
public:
    // Draws only when standard error is a terminal, so a redirected log gets no carriage returns.
    explicit Progress(bool show) : show_(show && isatty(STDERR_FILENO)), start_(Clock::now()) {}
    // The line is redrawn in place without a newline; ending it here keeps the next message from
    // starting on its tail.
    ~Progress() {
        if (drawn_) std::fprintf(stderr, "\n");
    }
    // Calls within 100 ms of the last drawing are dropped unless force is set, so the caller may
    // call it for each block.
    void Update(const Stats& s, bool force = false) {
        if (!show_) return;
        const auto now = Clock::now();
        if (!force && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        const double secs = Since(start_);
        std::fprintf(stderr, "\r  %10s  %9s/s  %7.1f s  %6lu blocks ", Bytes(s.bytes).c_str(),
                     Bytes(static_cast<std::uint64_t>(secs > 0 ? s.bytes / secs : 0)).c_str(), secs, s.blocks);
        std::fflush(stderr);
        drawn_ = true;
    }

private:
    bool show_;
    bool drawn_ = false;
    Clock::time_point start_;
    Clock::time_point last_{};
};

// Waits a little before asking again after a NOTYET; gives up once the
// device has said NOTYET for longer than the handle's timeout in a row.
class NotYetPolicy {
public:
    explicit NotYetPolicy(DWORD timeout) : timeout_(timeout) {}
    // The first NOTYET of a row only starts the clock. With a timeout of 15000, one that comes
    // 14000 ms later still returns true, one at 15001 ms returns false. Time is tested only when a
    // NOTYET arrives, not while a call is waiting.
    bool Again(bool pause) {
        const auto now = Clock::now();
        if (!waiting_) {
            waiting_ = true;
            since_ = now;
        } else if (now - since_ > std::chrono::milliseconds(timeout_)) {
            return false;
        }
        // Without this pause a device that answers NOTYET at once would be asked again in a tight
        // loop.
        if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return true;
    }
    // Any other answer ends the row, so the next NOTYET gets the full timeout again.
    void Data() { waiting_ = false; }

private:
    DWORD timeout_;
    bool waiting_ = false;
    Clock::time_point since_;
};

class Session {
public:
    // Keeps references to all three arguments, which must outlive the session. The clock starts
    // here, so the elapsed time includes the connect.
    Session(const Settings& s, const Sink& sink, Stats& stats)
        : s_(s), sink_(sink), stats_(stats), start_(Clock::now()), progress_(!s.quiet) {}

    // Each stage runs only if the one before it returned kDone. Stages report success with a
    // default Outcome, whose code is 0, so this chain relies on kDone being 0. Once ND_Init has
    // succeeded, all paths reach ND_Close and ND_Uninit.
    Outcome Run() {
        handle_ = ND_Init();
        if (handle_ == nullptr) return Outcome{kInternal, Step::kNone, "out of memory", ""};
        handle_->nUseSSL = s_.tls ? 1 : 0;
        handle_->dwTimeout = s_.timeout;
        handle_->nVersion = s_.protocol;
        Outcome out = Open();
        if (out.code == kDone) out = Command();
        if (out.code == kDone) out = Blocks();
        // Taken before the close, so the time spent closing is not counted; failed scans get it
        // too.
        stats_.seconds = Since(start_);
        ND_Close(handle_);
        ND_Uninit(handle_);
        return out;
    }

private:
    Outcome Open() {
        ForgetHandshake();
        DWORD status = 0;
        const auto t = Clock::now();
        if (ND_Open(handle_, s_.endpoint.c_str(), &status) == S_OK) {
            Verbose("connected to %s%s\n", s_.endpoint.c_str(), s_.tls ? " (TLS)" : "");
            return {};
        }
        return Fail(Step::kConnect, Since(t));
    }

    Outcome Command() {
        const auto t = Clock::now();
        if (ND_Write(handle_, s_.command.data(), static_cast<DWORD>(s_.command.size()), nullptr) == S_OK) {
            Verbose("sent the command packet (%zu bytes)\n", s_.command.size());
            return {};
        }
        return Fail(Step::kCommand, Since(t));
    }

    // Each turn asks for one block, by ND_Read or by the split pair, and ends in one of four ways:
    // a failure returns, a NOTYET goes round again, the end block leaves the loop, and a data
    // block goes to the sink.
    Outcome Blocks() {
        NotYetPolicy notYet(s_.timeout);
        // A whole block is at most 1 MiB; the split reader sizes by the header.
        std::vector<unsigned char> buffer(0x100000);
        bool followed = false;  // the last answer was a NOTYET the device follows up unasked
        for (;;) {
            DWORD got = 0;
            HRESULT hr;
            const auto t = Clock::now();
            if (!s_.split) {
                // Goes in as the size to ask for and comes back as the size received.
                got = s_.block;
                hr = ND_Read(handle_, buffer.data(), &got, nullptr, 0);
                if (hr == E_FAIL) return Fail(Step::kBlock, Since(t), buffer.data(), got);
            } else {
                DWORD announced = 0;
                hr = ND_Read_ReceiveHeader(handle_, s_.block, &announced, followed ? 1 : 0);
                if (hr == E_FAIL) return Fail(Step::kHeader, Since(t));
                if (hr == S_OK) {
                    // Tested before the buffer grows, so an oversized data block is refused
                    // without allocating for it. The end block is exempt, as its size is not the
                    // one asked for.
                    if (!handle_->bEndOfImage && announced > s_.block) return TooLong(Step::kHeader, announced);
                    if (announced > buffer.size()) buffer.resize(announced);
                    // total is both the count so far and the offset of the next piece; an
                    // announced size of 0 skips the loop and leaves got at 0.
                    DWORD left = announced, total = 0, room = 0;
                    while (left > 0) {
                        const DWORD before = total;
                        const auto tb = Clock::now();
                        // A call that brings nothing new has stalled (its cause
                        // says so): asking again would only wait again.
                        if (ND_Read_ReceiveDataBlock(handle_, buffer.data() + total, announced - total, &room, &total,
                                                     &left) != S_OK || total == before) {
                            return Fail(Step::kBody, Since(tb), buffer.data(), total);
                        }
                    }
                    got = total;
                }
            }
            if (hr == S_FALSE) {
                ++stats_.notYets;
                // With the follow-up on, the next header call is told to wait for the unasked
                // answer, and the pause below is left out because that call does the waiting.
                followed = s_.notYetFollow;
                if (!notYet.Again(!followed)) {
                    return Outcome{kTimedOut, Step::kNotYet,
                                   "timed out: the device answered NOTYET for more than " +
                                       std::to_string(s_.timeout) + " ms while " + Where(Step::kBlock) + "; " +
                                       Totals(),
                                   ""};
                }
                continue;
            }
            followed = false;
            notYet.Data();
            if (!handle_->bEndOfImage && got > s_.block) return TooLong(Step::kBlock, got);
            // The end block is neither counted in the statistics nor given to the sink; only its
            // end word is kept.
            if (handle_->bEndOfImage) {
                stats_.endWord = handle_->dwEndInfo;
                Verbose("block %lu: end of image, end word 0x%08x\n", stats_.blocks + 1, static_cast<unsigned>(stats_.endWord));
                break;
            }
            std::string why;
            // A block the sink refuses is not counted, so the totals cover only blocks it
            // accepted.
            if (!sink_(buffer.data(), got, why)) return Outcome{kOutput, Step::kSink, why, ""};
            ++stats_.blocks;
            stats_.bytes += got;
            Verbose("block %lu: %lu bytes, %llu in all\n", stats_.blocks, static_cast<unsigned long>(got),
                    static_cast<unsigned long long>(stats_.bytes));
            progress_.Update(stats_);
        }
        // Forced, since the last block's update may have been dropped by the 100 ms limit and the
        // final totals would not show.
        progress_.Update(stats_, true);
        return {};
    }

    // A data block may not be larger than the request asked for.
    Outcome TooLong(Step step, DWORD size) {
        return Outcome{kProtocol, step,
                       "protocol error while " + Where(step) + ": the device announces " + std::to_string(size) +
                           " bytes, more than the " + std::to_string(s_.block) + " asked for; " + Totals(),
                       ""};
    }

    // The library's cause of the failed call, named; the bytes of the
    // failing block that arrived whole go to the output first, so a
    // partial image keeps all that came.
    Outcome Fail(Step step, double callSeconds, const unsigned char* partial = nullptr, DWORD partialBytes = 0) {
        Failure f;
        f.step = step;
        f.cause = tool::LastCause(handle_);
        // Taken before the partial block is written; those bytes are reported apart, in f.partial,
        // and never added to the statistics.
        f.bytes = stats_.bytes;
        // The count is trusted only when the cause lies in the body. ND_Read's count starts as the
        // requested size, so after an earlier failure it need not mean bytes that arrived.
        const bool inBody = f.cause.step == CauseStep::kBody || f.cause.step == CauseStep::kDataCall;
        if (inBody && partial != nullptr && partialBytes > 0 && !handle_->bEndOfImage) {
            std::string ignored;
            // A sink that fails here does not replace the library's cause; the partial count is
            // just not set.
            if (sink_(partial, partialBytes, ignored)) f.partial = partialBytes;
        }
        f.notYets = stats_.notYets;
        f.callMs = callSeconds * 1000.0;
        f.seconds = Since(start_);
        f.sock = handle_->sock;
        return Diagnose(s_, f);
    }

    std::string Where(Step step) const {
        // Blocks are named from 1: with 3 accepted, the message speaks of block 4.
        const std::string n = std::to_string(stats_.blocks + 1);
        switch (step) {
            case Step::kConnect: return "connecting to " + s_.endpoint;
            case Step::kCommand: return "sending the command packet";
            case Step::kBlock: return "reading block " + n;
            case Step::kHeader: return "reading block " + n + "'s header";
            case Step::kBody: return "reading block " + n + "'s body";
            default: return "scanning";
        }
    }

    std::string Totals() const {
        char text[96];
        std::snprintf(text, sizeof text, "%llu bytes received, %.2f s elapsed",
                      static_cast<unsigned long long>(stats_.bytes), Since(start_));
        return text;
    }

    // Arguments go unchecked through to fprintf, so callers must pass C types that match the
    // format, hence their casts and c_str() calls. It writes to standard error, apart from an
    // image on standard output.
    template <typename... A>
    void Verbose(const char* format, A... args) const {
        if (!s_.verbose) return;
        std::fprintf(stderr, "revoro-scan: ");
        std::fprintf(stderr, format, args...);
    }

    const Settings& s_;
    const Sink& sink_;
    Stats& stats_;
    Clock::time_point start_;
    Progress progress_;
    REVOROSTRUCT* handle_ = nullptr;
};

}  // namespace

// The session is a temporary, so its progress line is ended before the caller gets the outcome to
// print.
Outcome Scan(const Settings& settings, const Sink& sink, Stats& stats) { return Session(settings, sink, stats).Run(); }

}  // namespace revoro::scan

// Playing a Script on one connection, step by step, recording every
// departure from it as a failure the test can read.
#include <algorithm>

#include "devsim/serve.h"

namespace revoro::devsim {
namespace {

const char* OpName(Script::Op op) {
    switch (op) {
        case Script::Op::kExpect: return "Expect";
        case Script::Op::kReceive: return "Receive";
        case Script::Op::kSend: return "Send";
        case Script::Op::kSendRaw: return "SendRaw";
        case Script::Op::kPause: return "Pause";
        case Script::Op::kClose: return "Close";
        case Script::Op::kCloseAbrupt: return "CloseAbrupt";
        case Script::Op::kCloseWithoutNotify: return "CloseWithoutNotify";
        case Script::Op::kHold: return "Hold";
        case Script::Op::kDrain: return "Drain";
    }
    return "?";
}

// The timeout is tested first because it needs no look at the channel; the channel's own error
// text is used only while it is still open.
std::string Why(Channel::Io r, const Channel& channel, int timeoutMs) {
    if (r == Channel::Io::kTimeout) return "timed out after " + std::to_string(timeoutMs) + " ms";
    if (!channel.open()) return "the connection is already closed";
    return channel.error();
}

// Keeps references to the state, the channel and the name, so it must not outlive any of them.
class Runner {
public:
    Runner(DeviceState& state, Channel& channel, const std::string& who)
        : state_(state), channel_(channel), who_(who), timeoutMs_(state.options.stepTimeoutMs) {}

    // The stop flag is looked at before each step; within a step, the channel calls report a stop
    // as kStopped or, from Sleep, as false.
    void Run() {
        const auto& steps = state_.options.script->steps();
        for (size_t i = 0; i < steps.size() && !state_.stop; ++i) {
            // Set before the step runs, because every failure and log text of the step begins with
            // it. Steps count from 1, so the first reads "step 1 Expect".
            where_ = who_ + ", step " + std::to_string(i + 1) + " " + OpName(steps[i].op);
            if (!RunStep(steps[i])) return;
        }
    }

private:
    // False ends the script.
    bool RunStep(const Script::Step& s) {
        switch (s.op) {
            case Script::Op::kExpect: return Expect(s.bytes);
            case Script::Op::kReceive: {
                size_t got = 0;
                // No buffer is passed, as only the count is of interest; got still says how far
                // the read came.
                const Channel::Io r = channel_.ReadExact(nullptr, s.count, After(timeoutMs_), &got);
                if (r != Channel::Io::kOk) return Broken(r, got, s.count);
                Packet("received " + std::to_string(s.count) + " bytes");
                return true;
            }
            case Script::Op::kSend: return Send(s, false);
            case Script::Op::kSendRaw: return Send(s, true);
            case Script::Op::kPause: return channel_.Sleep(s.ms);
            case Script::Op::kClose:
            case Script::Op::kCloseAbrupt:
                // A close does not end the script: the steps after it still run.
                channel_.Close(s.op == Script::Op::kCloseAbrupt);
                Packet("closed");
                return true;
            case Script::Op::kCloseWithoutNotify:
                channel_.CloseWithoutNotify();
                Packet("closed without close_notify");
                return true;
            case Script::Op::kHold: {
                // Both the peer's close and the end of the time limit let the script go on; only a
                // stop ends it.
                const Channel::Io r = channel_.HoldUntilPeerCloses(s.ms > 0 ? After(s.ms) : Never());
                return r != Channel::Io::kStopped;
            }
            case Script::Op::kDrain: {
                const Channel::Io r = channel_.DrainUntilClosed(After(timeoutMs_));
                // kClosed alone is not enough: the peer must have closed too, or the step is
                // recorded as a failure.
                if (r == Channel::Io::kClosed && channel_.peerClosed()) return true;
                if (r == Channel::Io::kStopped) return false;
                state_.Fail(where_ + ": the peer did not close: " + Why(r, channel_, timeoutMs_));
                return false;
            }
        }
        // Reached only by an op value that no case above names.
        return false;
    }

    // Reads exactly as many bytes as wanted before comparing, so a difference early on is reported
    // only once the full length has arrived.
    bool Expect(const std::vector<uint8_t>& want) {
        std::vector<uint8_t> got(want.size());
        size_t n = 0;
        const Channel::Io r = channel_.ReadExact(got.data(), got.size(), After(timeoutMs_), &n);
        if (r != Channel::Io::kOk) {
            // The buffer was sized for the full length; cutting it to what arrived keeps unread
            // zeros out of the failure text.
            got.resize(n);
            return Broken(r, n, want.size(), &got);
        }
        Packet("<- " + Hex(got.data(), got.size()));
        // Safe with one end iterator, since got has the size of want.
        const auto diff = std::mismatch(want.begin(), want.end(), got.begin());
        if (diff.first != want.end()) {
            // Counts from 0: wanting 1f 00 0a and getting 1f 00 0b reports byte 2.
            const size_t at = static_cast<size_t>(diff.first - want.begin());
            state_.Fail(where_ + "(" + std::to_string(want.size()) + " bytes): byte " + std::to_string(at) +
                        " differs; got " + Hex(got.data(), got.size()) + ", expected " +
                        Hex(want.data(), want.size()));
        }
        return true;  // the bytes were consumed, so the rest of the script still lines up
    }

    // Returns true once all bytes are written, and at once for an empty step. The raw flag changes
    // only which write call is used and the log text.
    bool Send(const Script::Step& s, bool raw) {
        size_t pos = 0;
        for (size_t k = 0; pos < s.bytes.size(); ++k) {
            const size_t left = s.bytes.size() - pos;
            // A piece is clipped to what is left, and past the list the whole rest goes at once:
            // 10 bytes with {4, 0, 20} are written as 4 and 6.
            const size_t len = k < s.pieces.size() ? std::min(s.pieces[k], left) : left;
            // A zero-length piece costs neither a write nor a pause. The loop still ends, because
            // k moves on and past the list len is never 0.
            if (len == 0) continue;
            // With pos still 0 nothing has been sent, so there is no pause before the first piece.
            if (pos > 0 && s.ms > 0 && !channel_.Sleep(s.ms)) return false;
            const Channel::Io r = raw ? channel_.WriteRaw(s.bytes.data() + pos, len, After(timeoutMs_))
                                      : channel_.Write(s.bytes.data() + pos, len, After(timeoutMs_));
            if (r != Channel::Io::kOk) {
                // pos counts only pieces written completely, so bytes of the failing piece are not
                // included.
                if (r != Channel::Io::kStopped)
                    state_.Fail(where_ + ": sent " + std::to_string(pos) + " of " + std::to_string(s.bytes.size()) +
                                " bytes, then " + Why(r, channel_, timeoutMs_));
                return false;
            }
            Packet((raw ? "-> raw " : "-> ") + Hex(s.bytes.data() + pos, len));
            pos += len;
        }
        return true;
    }

    // Shared end of a failed Expect or Receive. It returns false in every case so that callers can
    // return its result directly and end the script; a stop leaves no failure behind.
    bool Broken(Channel::Io r, size_t got, size_t want, const std::vector<uint8_t>* bytes = nullptr) {
        if (r == Channel::Io::kStopped) return false;
        std::string text = where_ + "(" + std::to_string(want) + " bytes): " + Why(r, channel_, timeoutMs_) +
                           " after " + std::to_string(got) + " bytes";
        if (bytes != nullptr && !bytes->empty()) text += ": " + Hex(bytes->data(), bytes->size());
        state_.Fail(text);
        return false;
    }

    void Packet(const std::string& text) const {
        if (state_.options.log) state_.Log(LogLevel::kPacket, where_ + ": " + text);
    }

    DeviceState& state_;
    Channel& channel_;
    const std::string& who_;
    // One limit for the whole script, but each read or write starts its own deadline from it, so a
    // step sent in several pieces may take longer in total.
    const int timeoutMs_;
    std::string where_;
};

}  // namespace

// The Runner is a temporary that lives until Run returns, so its references stay valid throughout.
void RunScript(DeviceState& state, Channel& channel, const std::string& who) { Runner(state, channel, who).Run(); }

}  // namespace revoro::devsim

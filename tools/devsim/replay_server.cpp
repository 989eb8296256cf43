// Replay mode: serves one connection of a trace log back to a driver. Each
// packet the driver sent in the log is awaited, and each answer the device
// gave is sent again piece by piece, with the bytes the log shows and a
// fixed filler after them, until the device's own end: a close, a reset or
// a stall at the same point as in the log.
#include <algorithm>

#include "devsim/serve.h"
#include "trace/replay_plan.h"
#include "transfer/packet.h"

namespace revoro::devsim {
namespace {

// Beyond this a packet of the driver's is taken for a broken header.
constexpr uint32_t kMaxDriverPacket = 64u * 1024 * 1024;
// The filler after the bytes a log shows goes out in chunks of this size,
// so a piece costs the same memory whatever size the log gives it.
constexpr size_t kFillerChunk = 64 * 1024;
static_assert(trace::kKeptBytes <= kFillerChunk, "the bytes a log shows fit in the first chunk");

// Both type names are for log texts only; a type that is neither still gets a name, since an
// unknown packet is logged and the replay goes on.
const char* KindName(uint32_t type) {
    return type == WRITEPACKET ? "command" : type == READREQUEST ? "read request" : "packet of unknown type";
}

}  // namespace

void ServeReplay(DeviceState& state, Channel& channel, const std::string& who) {
    const trace::ReplayPlan& plan = *state.options.replay;
    std::vector<uint8_t> chunk(kFillerChunk, trace::kReplayFiller);
    std::vector<uint8_t> body;
    using Op = trace::ReplayStep::Op;
    for (const trace::ReplayStep& step : plan.steps) {
        switch (step.op) {
            case Op::kAwaitPacket: {
                uint8_t raw[kHeaderSize];
                size_t got = 0;
                Channel::Io r = channel.ReadExact(raw, sizeof raw, Never(), &got);
                if (r != Channel::Io::kOk) {
                    if (r != Channel::Io::kStopped && got > 0)
                        state.Fail(who + ": the driver's packet header cut short after " + std::to_string(got) + " bytes");
                    return;
                }
                const SCANPACKETHEADER h = DecodeHeader(raw);
                if (h.length < kHeaderSize || h.length - kHeaderSize > kMaxDriverPacket) {
                    state.Fail(who + ": malformed packet of the driver's: " + Hex(raw, kHeaderSize) + "; closing");
                    channel.Close(false);
                    return;
                }
                body.resize(h.length - kHeaderSize);
                r = channel.ReadExact(body.data(), body.size(), After(state.options.stepTimeoutMs), &got);
                if (r != Channel::Io::kOk) {
                    if (r != Channel::Io::kStopped) state.Fail(who + ": the driver's packet body cut short");
                    return;
                }
                const uint32_t expected = step.expect == trace::PacketKind::kCommand ? WRITEPACKET : READREQUEST;
                if (h.type != expected)
                    state.Log(LogLevel::kInfo, who + ": the driver sent a " + KindName(h.type) + " where the log has a " +
                                                   KindName(expected) + "; replaying on");
                if (h.type == WRITEPACKET) state.Update([&] { state.writePackets.push_back(body); });
                if (h.type == READREQUEST && body.size() == 4)
                    state.Update([&] { state.requestSizes.push_back(GetWord(body.data())); });
                if (state.options.log)
                    state.Log(LogLevel::kPacket, who + ": <- " + KindName(h.type) + ", " + std::to_string(h.length) + " bytes");
                break;
            }
            case Op::kSend: {
                if (step.gapMs > 0 && !channel.Sleep(static_cast<int>(step.gapMs))) return;
                // The bytes the log shows and the filler's start go out
                // together, as the device sent the piece in one write.
                const size_t shown = std::min<size_t>(step.bytes.size(), step.size);
                std::copy_n(step.bytes.begin(), shown, chunk.begin());
                Channel::Io r = Channel::Io::kOk;
                for (size_t left = step.size, n; r == Channel::Io::kOk && left > 0; left -= n) {
                    n = std::min(left, chunk.size());
                    r = channel.Write(chunk.data(), n, After(state.options.stepTimeoutMs));
                    std::fill_n(chunk.begin(), shown, trace::kReplayFiller);
                }
                if (r != Channel::Io::kOk) {
                    if (r != Channel::Io::kStopped)
                        state.Fail(who + ": answer not sent: " +
                                   (r == Channel::Io::kTimeout ? std::string("timed out") : channel.error()));
                    return;
                }
                if (state.options.log)
                    state.Log(LogLevel::kPacket,
                              who + ": -> " + std::to_string(step.size) + " bytes as logged: " +
                                  Hex(reinterpret_cast<const uint8_t*>(step.bytes.data()), shown, 16) +
                                  (step.size > shown ? " then filler" : ""));
                break;
            }
            case Op::kClose:
            case Op::kReset:
                state.Log(LogLevel::kInfo, who + ": closing, as the device did in the log");
                channel.Close(step.op == Op::kReset);
                return;
            case Op::kStall:
                state.Log(LogLevel::kInfo, who + ": stalling, as the device did in the log");
                channel.HoldUntilPeerCloses(Never());
                channel.Close(false);
                return;
        }
    }
    state.Log(LogLevel::kInfo, who + ": the log's connection is over; waiting for the driver to close");
}

}  // namespace revoro::devsim

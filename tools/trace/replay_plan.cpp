#include "trace/replay_plan.h"

#include <algorithm>
#include <cstdio>

namespace revoro::trace {
namespace {

class PlanBuilder final : public DecoderSink {
public:
    PlanBuilder(int connection, ReplayPlan& plan) : number_(connection), plan_(plan) {}

    void OnPiece(const Connection& c, const Packet& p, std::uint32_t size, std::string_view bytes,
                 std::int64_t timeMs) override {
        if (c.number != number_ || done_) return;
        if (p.direction == Direction::kFromDevice) {
            if (!Fits(c, p, size)) return;
            ReplayStep step;
            step.op = ReplayStep::Op::kSend;
            step.size = size;
            step.bytes = std::string(bytes.substr(0, size));
            // Gaps only where the times carry milliseconds: whole seconds
            // would invent pauses that never were.
            if (c.milliseconds && haveLast_ && timeMs > lastMs_)
                step.gapMs = static_cast<std::uint32_t>(std::min<std::int64_t>(timeMs - lastMs_, kMaxReplayGapMs));
            plan_.steps.push_back(std::move(step));
            ++plan_.answers;
            plan_.answerBytes += size;
        }
        lastMs_ = timeMs;
        haveLast_ = true;
    }

    void OnPacket(const Connection& c, const Packet& p) override {
        if (c.number != number_ || p.direction != Direction::kToDevice || !p.headComplete()) return;
        // The driver's packet goes before the answers to it: the await is
        // put in front of the pieces that arrived since it began, which
        // are none, since the device answers only once the packet is whole.
        ReplayStep step;
        step.op = ReplayStep::Op::kAwaitPacket;
        step.expect = p.kind;
        plan_.steps.push_back(std::move(step));
    }

    void OnConnectionEnd(const Connection& c) override {
        if (c.number != number_) return;
        found_ = true;
        done_ = true;
        plan_.connection = c.number;
        plan_.endpoint = c.endpoint;
        plan_.tls = c.tls;
        plan_.outcome = c.outcome;
        plan_.outcomeLine = OutcomeText(c.outcome);
        switch (c.outcome) {
            case Outcome::kClosedBeforeHeader:
            case Outcome::kClosedMidHeader:
            case Outcome::kClosedMidBody:
                End(ReplayStep::Op::kClose);
                break;
            case Outcome::kReset:
            case Outcome::kSocketError:
                End(ReplayStep::Op::kReset);
                break;
            case Outcome::kTimeout:
            case Outcome::kTraceEnds:
                End(ReplayStep::Op::kStall);
                break;
            case Outcome::kTlsFailure:
                // A device the trust settings refused had completed its
                // handshake; the replay does too (it cannot show that key).
                if (c.phase == "TLS trust") break;
                // A handshake that ran out of time was one the device never
                // answered; any other failure, an answer that was no TLS.
                plan_.handshake = c.detailText.find("no answer") != std::string::npos || c.waitedMs >= 0
                                      ? ReplayHandshake::kStall
                                      : ReplayHandshake::kGarbage;
                break;
            case Outcome::kNotResolved:
            case Outcome::kRefused:
            case Outcome::kConnectTimeout:
            case Outcome::kConnectFailed:
            case Outcome::kInvalidEndpoint:
                unreachable_ = true;
                break;
            default:  // the driver ended it; the device waits for its close
                break;
        }
    }

    bool WantsPieceBytes() const override { return true; }
    bool found() const { return found_; }
    const std::string& malformed() const { return malformed_; }
    bool unreachable() const { return unreachable_; }
    const bool* stop() const { return &done_; }

private:
    // A piece of the device's must fit in what its header announced (or,
    // for the header itself, in the 12 bytes): more is a forged or damaged
    // line, which the replay refuses rather than send.
    bool Fits(const Connection& c, const Packet& p, std::uint32_t size) {
        if (p.index != packet_) {
            packet_ = p.index;
            head_ = body_ = 0;
        }
        const bool header = c.lastLabel.rfind("SCANPACKETHEADER", 0) == 0;
        std::uint64_t room;
        if (header) {
            room = 12 - std::min<std::uint64_t>(head_, 12);
            head_ += size;
        } else {
            room = p.headComplete() ? p.bodyAnnounced() - std::min(body_, p.bodyAnnounced()) : 0;
            body_ += size;
        }
        if (size <= room) return true;
        char text[160];
        std::snprintf(text, sizeof text,
                      "line %llu: a piece of 0x%x byte(s) where the packet's %s has 0x%llx left; the log is malformed",
                      static_cast<unsigned long long>(c.lastStepLine), size, header ? "header" : "announced body",
                      static_cast<unsigned long long>(room));
        malformed_ = text;
        done_ = true;
        return false;
    }

    void End(ReplayStep::Op op) {
        ReplayStep step;
        step.op = op;
        plan_.steps.push_back(std::move(step));
    }

    int number_;
    ReplayPlan& plan_;
    std::int64_t lastMs_ = 0;
    bool haveLast_ = false;
    bool found_ = false, done_ = false, unreachable_ = false;
    std::uint64_t packet_ = 0, head_ = 0, body_ = 0;  // bytes the device sent of the packet being planned
    std::string malformed_;
};

}  // namespace

bool BuildReplayPlan(const std::string& path, int connection, ReplayPlan& plan, std::string& error) {
    plan = ReplayPlan{};
    PlanBuilder builder(connection, plan);
    LogTotals totals;
    if (!DecodeFile(path, builder, totals, error, builder.stop()) && !builder.found()) return false;
    if (!builder.malformed().empty()) {
        error = path + ", " + builder.malformed();
        return false;
    }
    if (!builder.found()) {
        error = path + " has " + std::to_string(totals.connections) + " connection(s), no connection " +
                std::to_string(connection);
        return false;
    }
    if (builder.unreachable()) {
        error = "connection " + std::to_string(connection) + " never reached a device (" +
                OutcomeText(plan.outcome) + "): there is nothing to replay";
        return false;
    }
    return true;
}

}  // namespace revoro::trace

// What a simulated device needs to serve one connection of a trace log back
// to a driver: the packets to wait for, the answers to send piece by piece
// (the bytes the log shows, then a fixed filler, after the gap the
// timestamps show when they carry milliseconds), and how the device ended
// the connection (close, reset, stall, or nothing: the driver closed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trace/decoder.h"

namespace revoro::trace {

constexpr std::uint8_t kReplayFiller = 0xA5;
// Longest pause taken from the log between two answers.
constexpr std::uint32_t kMaxReplayGapMs = 10 * 60 * 1000;

struct ReplayStep {
    enum class Op {
        kAwaitPacket,  // read one packet of the driver's (a command or a read request)
        kSend,         // send `size` bytes: `bytes`, then the filler
        kClose,        // close the connection (TLS: with close_notify)
        kReset,        // reset it
        kStall,        // answer nothing more, read nothing, until the driver closes
    };
    Op op = Op::kSend;
    PacketKind expect = PacketKind::kReadRequest;  // kAwaitPacket
    std::uint32_t gapMs = 0;                       // kSend: pause before
    std::uint32_t size = 0;                        // kSend
    std::string bytes;                             // kSend: the bytes the log shows
};

enum class ReplayHandshake { kComplete, kStall, kGarbage };

struct ReplayPlan {
    int connection = 0;
    std::string endpoint;  // where the driver connected in the log
    bool tls = false;
    ReplayHandshake handshake = ReplayHandshake::kComplete;
    Outcome outcome = Outcome::kClosedByDriver;
    std::string outcomeLine;  // in words
    std::vector<ReplayStep> steps;
    std::uint64_t answers = 0, answerBytes = 0;
};

// Builds the plan for connection `connection` (from 1) of the log at
// `path`. False with a reason when the log cannot be read, has no such
// connection, or the connection never got as far as a device to replay.
bool BuildReplayPlan(const std::string& path, int connection, ReplayPlan& plan, std::string& error);

}  // namespace revoro::trace

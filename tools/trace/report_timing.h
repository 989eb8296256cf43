// Where the time of each connection went, from the times of its trace
// lines: --stats (waiting for the device, moving bytes, in the driver
// between calls; NOTYETs; throughput per block; the slowest blocks) and
// --svg (a timeline a browser shows: one lane per connection, one bar per
// block from its request to its last byte, NOTYET answers and the failure
// marked, an axis in seconds). The detailed trace gives milliseconds; a log
// without them is worked in whole seconds, and both outputs say so.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "trace/decoder.h"

namespace revoro::trace {

// One answer of the device's and the request it answered.
struct TimedBlock {
    std::uint64_t number = 0;        // from 1; a NOTYET has the number of the block it came before
    PacketKind kind = PacketKind::kData;
    std::int64_t requestMs = -1;     // the read request's first line; -1: none in the log
    std::int64_t firstByteMs = -1;   // the answer's first piece; -1: nothing came
    std::int64_t lastByteMs = -1;    // its last piece
    std::uint64_t bytes = 0;         // body bytes moved
    std::uint64_t announced = 0;     // body bytes its header announced
    bool complete = false;
    std::uint64_t line = 0;          // of the request (or the answer, without one)
};

struct TimedConnection {
    int number = 0;
    std::string endpoint;
    bool tls = false;
    bool milliseconds = false;
    std::int64_t firstMs = 0, lastMs = 0;
    std::vector<TimedBlock> blocks;
    bool failed = false;
    std::string outcome;     // OutcomeLine of the decoder's summary
    std::int64_t failMs = -1;
};

// Sums of one connection, in milliseconds.
struct TimeSums {
    std::int64_t waiting = 0;  // request to first byte
    std::int64_t moving = 0;   // first byte to last
    std::int64_t driver = 0;   // last byte to the next request
    std::uint64_t notYets = 0, blocks = 0, bytes = 0;
};
TimeSums SumTimes(const TimedConnection& c);

class TimingSink final : public DecoderSink {
public:
    explicit TimingSink(int connection = 0) : only_(connection) {}

    void OnPacket(const Connection& c, const Packet& p) override;
    void OnPiece(const Connection& c, const Packet& p, std::uint32_t size, std::string_view bytes,
                 std::int64_t timeMs) override;
    void OnConnectionEnd(const Connection& c) override;

    // The connections that ended, in the order of their opens.
    const std::map<int, TimedConnection>& connections() const { return done_; }

private:
    struct Open {
        TimedConnection c;
        std::int64_t pendingRequestMs = -1;
        std::uint64_t pendingRequestLine = 0;
        std::uint64_t answerIndex = 0;  // packet index of the answer being timed
        std::int64_t lastSeenMs = 0;
    };
    Open& Get(const Connection& c);

    int only_;
    std::map<int, Open> open_;
    std::map<int, TimedConnection> done_;
};

// --stats as text.
std::string StatsText(const TimedConnection& c);
// The whole timeline; `title` names the log.
std::string TimelineSvg(const std::map<int, TimedConnection>& connections, const std::string& title);

}  // namespace revoro::trace

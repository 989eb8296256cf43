// One scan as a driver runs it: open, the command packet, then blocks until
// the end-of-image block, each handed to a sink as it arrives. A failure is
// described by the step it happened in, the block, the bytes so far and
// the time, and classified into one of the tool's exit codes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "RevOro.h"

namespace revoro::scan {

struct Settings {
    std::string endpoint;  // already checked: HOST:PORT
    std::string address;   // the host's IPv4 address, resolved beforehand
    unsigned port = 0;
    bool tls = false;
    bool pinGiven = false;  // --pin: the pins in force are the command line's
    bool split = false;
    bool notYetFollow = false;  // split: after a NOTYET wait for the unasked answer
    DWORD timeout = 15000;
    DWORD block = 0x10000;
    int protocol = 2;
    std::string command = "SCAN";
    bool quiet = false;
    bool verbose = false;
};

struct Stats {
    std::uint64_t bytes = 0;
    unsigned long blocks = 0;  // data blocks, the end block not counted
    unsigned long notYets = 0;
    DWORD endWord = 0;
    double seconds = 0;
};

// Where the scan stopped, in the words of the message.
enum class Step { kNone, kConnect, kTls, kCommand, kBlock, kHeader, kBody, kNotYet, kSink };

struct Outcome {
    int code = 0;          // an Exit
    Step step = Step::kNone;
    std::string message;   // the whole failure, without the tool's prefix
    std::string hint;      // a second line, such as "try --tls"; may be empty
};

// Called with each data block's bytes; false stops the scan (its own
// message is then the failure).
using Sink = std::function<bool(const unsigned char*, std::size_t, std::string& why)>;

Outcome Scan(const Settings& settings, const Sink& sink, Stats& stats);

}  // namespace revoro::scan

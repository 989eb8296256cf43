// The three ways the device serves an accepted connection.
#pragma once

#include <string>

#include "devsim/channel.h"
#include "devsim/state.h"

namespace revoro::devsim {

// Handshake, then the script, the image or the sink, then the close.
void ServeConnection(DeviceState& state, int fd, int id);

// What one connection in protocol mode served, for its closing log line.
struct Served {
    int blocks = 0;  // whole data and end blocks, faulted ones included
    int notYets = 0;
    uint64_t bytes = 0;  // image bytes in good data blocks
    int images = 0;
    int faults = 0;
};

// All return when their part is over; the connection may still be open.
void RunScript(DeviceState& state, Channel& channel, const std::string& who);
void ServeImage(DeviceState& state, Channel& channel, const std::string& who, Served& served);
void ServeReplay(DeviceState& state, Channel& channel, const std::string& who);

// "1f 00 0a ..." of at most `limit` bytes, for failure texts and logs.
std::string Hex(const uint8_t* bytes, size_t n, size_t limit = 32);

}  // namespace revoro::devsim

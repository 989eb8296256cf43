// The three ways the device serves an accepted connection.
#pragma once

#include <string>

#include "devsim/channel.h"
#include "devsim/state.h"

namespace revoro::devsim {

// Handshake, then the script, the image or the sink, then the close.
void ServeConnection(DeviceState& state, int fd, int id);

// Both return when their part is over; the connection may still be open.
void RunScript(DeviceState& state, Channel& channel, const std::string& who);
void ServeImage(DeviceState& state, Channel& channel, const std::string& who);
void ServeReplay(DeviceState& state, Channel& channel, const std::string& who);

// "1f 00 0a ..." of at most `limit` bytes, for failure texts and logs.
std::string Hex(const uint8_t* bytes, size_t n, size_t limit = 32);

}  // namespace revoro::devsim

// Building scripts, and the wire bytes of packets for scripts and tests.
#include "devsim/device.h"
#include "transfer/packet.h"

#include <algorithm>

namespace revoro::devsim {

// Like the other builders, only appends a step and returns the script for chaining; nothing
// touches a connection until the script is run. Step is filled by position: op, bytes, pieces,
// count, milliseconds.
Script& Script::Expect(std::vector<uint8_t> bytes) {
    steps_.push_back(Step{Op::kExpect, std::move(bytes), {}, 0, 0});
    return *this;
}

// Takes any n bytes; only their number matters, not their content.
Script& Script::Receive(size_t n) {
    steps_.push_back(Step{Op::kReceive, {}, {}, n, 0});
    return *this;
}

// The pieces are lengths cut off in turn, and what they leave goes out in one last write: 20 bytes
// with {3, 5} are sent as 3, 5 and 12. The pause falls between pieces.
Script& Script::Send(std::vector<uint8_t> bytes, std::vector<size_t> pieces, int pauseMs) {
    steps_.push_back(Step{Op::kSend, std::move(bytes), std::move(pieces), 0, pauseMs});
    return *this;
}

// The length goes out as given, even if no body follows.
Script& Script::SendHeader(uint32_t version, uint32_t length, uint32_t type) {
    return Send(PacketBytes(version, length, type));
}

Script& Script::SendRaw(std::vector<uint8_t> bytes) {
    steps_.push_back(Step{Op::kSendRaw, std::move(bytes), {}, 0, 0});
    return *this;
}

Script& Script::Pause(int ms) {
    steps_.push_back(Step{Op::kPause, {}, {}, 0, ms});
    return *this;
}

Script& Script::Close() {
    steps_.push_back(Step{Op::kClose, {}, {}, 0, 0});
    return *this;
}

Script& Script::CloseAbrupt() {
    steps_.push_back(Step{Op::kCloseAbrupt, {}, {}, 0, 0});
    return *this;
}

Script& Script::CloseWithoutNotify() {
    steps_.push_back(Step{Op::kCloseWithoutNotify, {}, {}, 0, 0});
    return *this;
}

// With ms of 0 or less the hold has no time limit.
Script& Script::Hold(int ms) {
    steps_.push_back(Step{Op::kHold, {}, {}, 0, ms});
    return *this;
}

Script& Script::Drain() {
    steps_.push_back(Step{Op::kDrain, {}, {}, 0, 0});
    return *this;
}

// The length field is not derived from the body, so the two may disagree: a 4-byte body gives 16
// bytes of output whatever length says.
std::vector<uint8_t> PacketBytes(uint32_t version, uint32_t length, uint32_t type, const std::vector<uint8_t>& body) {
    const HeaderBytes h = EncodeHeader(SCANPACKETHEADER{version, length, type});
    // Sized once and filled: gcc 12 misreads an insert after the 12-byte
    // header as a write past it (-Warray-bounds).
    std::vector<uint8_t> out(kHeaderSize + body.size());
    std::copy(h.bytes, h.bytes + kHeaderSize, out.begin());
    std::copy(body.begin(), body.end(), out.begin() + kHeaderSize);
    return out;
}

std::vector<uint8_t> ReadRequestPacket(uint32_t version, uint32_t requestSize) {
    const revoro::ReadRequestBytes r = EncodeReadRequest(READSCLPACKET{version, kReadRequestSize, READREQUEST, requestSize});
    return std::vector<uint8_t>(r.bytes, r.bytes + kReadRequestSize);
}

}  // namespace revoro::devsim

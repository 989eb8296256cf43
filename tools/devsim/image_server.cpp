// Protocol mode: reads the client's packets and answers each read request
// with a NOTYET or the next block of the image, with the configured faults.
#include <algorithm>
#include <cstdio>
#include <random>

#include "devsim/serve.h"
#include "transfer/packet.h"

namespace revoro::devsim {
namespace {

// Beyond this a write packet is taken for a broken header, not buffered.
constexpr uint32_t kMaxWriteBody = 64u * 1024 * 1024;
constexpr size_t kGarbageSize = 64;

class ImageServer {
public:
    ImageServer(DeviceState& state, Channel& channel, const std::string& who)
        : state_(state), channel_(channel), o_(*state.options.image), who_(who),
          notYetOwed_(o_.notYetBeforeBlock) {}

    void Run() {
        for (;;) {
            uint8_t raw[kHeaderSize];
            size_t got = 0;
            Channel::Io r = channel_.ReadExact(raw, sizeof raw, Never(), &got);
            if (r != Channel::Io::kOk) {
                if (got > 0) Broken("client packet header", r, got);
                return;
            }
            const SCANPACKETHEADER h = DecodeHeader(raw);
            if (h.version != o_.version) return Malformed("version " + std::to_string(h.version), raw);
            if (h.type == WRITEPACKET) {
                if (h.length < kHeaderSize || h.length - kHeaderSize > kMaxWriteBody)
                    return Malformed("write packet length " + std::to_string(h.length), raw);
                std::vector<uint8_t> body(h.length - kHeaderSize);
                r = channel_.ReadExact(body.data(), body.size(), After(state_.options.stepTimeoutMs), &got);
                if (r != Channel::Io::kOk) return Broken("write packet body", r, got);
                if (state_.options.log)
                    Packet("<- WRITEPACKET, " + std::to_string(body.size()) + " bytes: " + Hex(body.data(), body.size()));
                state_.Update([&] { state_.writePackets.push_back(std::move(body)); });
            } else if (h.type == READREQUEST) {
                if (h.length != kReadRequestSize) return Malformed("read request length " + std::to_string(h.length), raw);
                uint8_t size[4];
                r = channel_.ReadExact(size, sizeof size, After(state_.options.stepTimeoutMs), &got);
                if (r != Channel::Io::kOk) return Broken("read request", r, kHeaderSize + got);
                const uint32_t requestSize = GetWord(size);
                Packet("<- READREQUEST, size " + std::to_string(requestSize));
                state_.Update([&] { state_.requestSizes.push_back(requestSize); });
                if (!Answer(requestSize)) return;
            } else {
                return Malformed("type 0x" + ToHex(h.type), raw);
            }
        }
    }

private:
    static std::string ToHex(uint32_t v) {
        char text[16];
        std::snprintf(text, sizeof text, "%08x", v);
        return text;
    }

    void Malformed(const std::string& what, const uint8_t* raw) {
        state_.Fail(who_ + ": malformed client packet (" + what + "): " + Hex(raw, kHeaderSize) + "; closing");
        channel_.Close(false);
    }

    void Broken(const char* what, Channel::Io r, size_t got) {
        if (r == Channel::Io::kStopped) return;
        state_.Fail(who_ + ": " + what + " cut short after " + std::to_string(got) + " bytes: " +
                    (r == Channel::Io::kTimeout ? std::string("timed out") : channel_.error()));
    }

    // False when the connection is over.
    bool Answer(uint32_t requestSize) {
        while (notYetOwed_ > 0) {
            --notYetOwed_;
            const HeaderBytes h = EncodeHeader(SCANPACKETHEADER{o_.version, kHeaderSize, NOTYET});
            state_.Update([&] { ++state_.notYets; });
            if (!Send(h.bytes, nullptr, 0)) return false;
            Packet("-> NOTYET");
            if (!o_.blockFollowsNotYet) return true;
            if (!channel_.Sleep(o_.notYetDelayMs)) return false;
        }
        notYetOwed_ = o_.notYetBeforeBlock;
        return SendBlock(requestSize);
    }

    bool SendBlock(uint32_t requestSize) {
        const int index = blocks_++;
        state_.Update([&] { ++state_.blocks; });
        if (index == o_.stallAt) {
            state_.Log(LogLevel::kInfo, who_ + ": stalling before block " + std::to_string(index));
            channel_.HoldUntilPeerCloses(o_.stallMs > 0 ? After(o_.stallMs) : Never());
            channel_.Close(o_.abruptClose);
            return false;
        }
        if (index == o_.garbageAt) {
            uint8_t junk[kGarbageSize];
            for (auto& b : junk) b = static_cast<uint8_t>(rng_());
            Packet("-> garbage, " + std::to_string(kGarbageSize) + " bytes");
            return Send(junk, junk + kHeaderSize, sizeof junk - kHeaderSize);
        }

        const bool end = cursor_ >= o_.data.size();
        uint8_t endBody[4];
        PutWord(endBody, o_.endWord);
        const uint8_t* body = end ? endBody : o_.data.data() + cursor_;
        size_t n = end ? sizeof endBody
                       : std::min<size_t>({requestSize, kMaxBodyLength, o_.data.size() - cursor_});
        std::vector<uint8_t> filler;
        if (index == o_.oversizeAt) {
            filler.assign(kMaxBodyLength + 1, 0xA5);
            body = filler.data();
            n = filler.size();
        }
        const uint32_t version = o_.version + (index == o_.wrongVersionAt ? 1u : 0u);
        const uint32_t type = end && filler.empty() ? ENDOFIMAGEDATA : o_.blockType;
        const HeaderBytes h = EncodeHeader(SCANPACKETHEADER{version, static_cast<uint32_t>(kHeaderSize + n), type});

        if (index == o_.closeMidHeaderAt || index == o_.closeMidBodyAt) {
            const bool midHeader = index == o_.closeMidHeaderAt;
            if (midHeader) {
                channel_.Write(h.bytes, kHeaderSize / 2, After(state_.options.stepTimeoutMs));
            } else {
                Send(h.bytes, body, n / 2);
            }
            state_.Log(LogLevel::kInfo, who_ + ": closing in the middle of block " + std::to_string(index) +
                                            (midHeader ? "'s header" : "'s body"));
            channel_.Close(o_.abruptClose);
            return false;
        }
        if (filler.empty()) {  // the filler is no part of the image
            if (end) {
                cursor_ = 0;
                state_.Update([&] { ++state_.images; });
            } else {
                cursor_ += n;
                state_.Update([&] { state_.bytesServed += n; });
            }
        }
        if (!Send(h.bytes, body, n)) return false;
        if (state_.options.log) {
            Packet(type == ENDOFIMAGEDATA ? "-> ENDOFIMAGEDATA, end word 0x" + ToHex(o_.endWord)
                                          : "-> block of " + std::to_string(n) + " bytes, type 0x" + ToHex(type) +
                                                ", version " + std::to_string(version));
        }
        return true;
    }

    // The 12 bytes at header, then n body bytes, in configured pieces.
    bool Send(const uint8_t* header, const uint8_t* body, size_t n) {
        const auto deadline = [&] { return After(state_.options.stepTimeoutMs); };
        Channel::Io r = Channel::Io::kOk;
        if (o_.pieceSize == 0) {
            r = channel_.WriteTwo(header, kHeaderSize, body, n, deadline());
        } else {
            std::vector<uint8_t> packet(header, header + kHeaderSize);
            if (body != nullptr) packet.insert(packet.end(), body, body + n);
            for (size_t pos = 0; pos < packet.size() && r == Channel::Io::kOk; pos += o_.pieceSize) {
                if (pos > 0 && o_.pieceDelayMs > 0 && !channel_.Sleep(o_.pieceDelayMs)) return false;
                r = channel_.Write(packet.data() + pos, std::min(o_.pieceSize, packet.size() - pos), deadline());
            }
        }
        if (r == Channel::Io::kOk) return true;
        if (r != Channel::Io::kStopped)
            state_.Fail(who_ + ": answer not sent: " +
                        (r == Channel::Io::kTimeout ? std::string("timed out") : channel_.error()));
        return false;
    }

    void Packet(const std::string& text) const {
        if (state_.options.log) state_.Log(LogLevel::kPacket, who_ + ": " + text);
    }

    DeviceState& state_;
    Channel& channel_;
    const ImageOptions& o_;
    const std::string& who_;
    int notYetOwed_;
    int blocks_ = 0;
    size_t cursor_ = 0;
    std::minstd_rand rng_{20240611};  // fixed: a failing run can be repeated
};

}  // namespace

void ServeImage(DeviceState& state, Channel& channel, const std::string& who) { ImageServer(state, channel, who).Run(); }

}  // namespace revoro::devsim

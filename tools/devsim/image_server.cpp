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
// Must stay larger than the header: SendBlock passes the first 12 bytes of the junk to Send as the
// header and the other 52 as the body.
constexpr size_t kGarbageSize = 64;

// Serves one connection from a single loop: Run reads a packet, Answer decides between NOTYET and
// block, SendBlock builds the block or plays a fault, and Send puts it on the wire. A false from
// any of the last three travels back up and ends Run. The image position and the NOTYETs owed live
// here, so each connection starts the image from its first byte.
class ImageServer {
public:
    // Dereferences state.options.image, so it must be set; ServeConnection checks that before it
    // calls ServeImage.
    ImageServer(DeviceState& state, Channel& channel, const std::string& who, Served& served)
        : state_(state), channel_(channel), o_(*state.options.image), who_(who), served_(served),
          notYetOwed_(o_.notYetBeforeBlock) {}

    // The wait for a header has no deadline, since a client may idle between packets, but once a
    // header is in, the rest of the packet must arrive within stepTimeoutMs.
    void Run() {
        for (bool first = true;; first = false) {
            uint8_t raw[kHeaderSize];
            size_t got = 0;
            Channel::Io r = channel_.ReadExact(raw, sizeof raw, Never(), &got);
            if (r != Channel::Io::kOk) {
                // An end with no byte read falls between two packets and is a normal finish; only
                // a partly received header counts as a failure.
                if (got > 0) Broken("client packet header", r, got);
                return;
            }
            // A TLS record of the handshake type, version 3.x: a client hello.
            if (first && raw[0] == 0x16 && raw[1] == 0x03) {
                state_.Fail(who_ + ": the client sent a TLS hello to this plain port: it speaks TLS (start the "
                                   "device with --tls, or connect without TLS); closing");
                channel_.Close(false);
                return;
            }
            const SCANPACKETHEADER h = DecodeHeader(raw);
            if (h.version != o_.version) return Malformed("version " + std::to_string(h.version), raw);
            if (h.type == WRITEPACKET) {
                // The length field counts the header too, so 12 means an empty body. The lower
                // bound is tested first so that the unsigned subtraction cannot wrap.
                if (h.length < kHeaderSize || h.length - kHeaderSize > kMaxWriteBody)
                    return Malformed("write packet length " + std::to_string(h.length), raw);
                std::vector<uint8_t> body(h.length - kHeaderSize);
                r = channel_.ReadExact(body.data(), body.size(), After(state_.options.stepTimeoutMs), &got);
                if (r != Channel::Io::kOk) return Broken("write packet body", r, got);
                // Packet would drop the text without a log anyway; testing here saves building a
                // hex dump of a body that may be 64 MiB. It must also come before the body is
                // moved away below.
                if (state_.options.log)
                    Packet("<- WRITEPACKET, " + std::to_string(body.size()) + " bytes: " + Hex(body.data(), body.size()));
                state_.Update([&] { state_.writePackets.push_back(std::move(body)); });
            } else if (h.type == READREQUEST) {
                if (h.length != kReadRequestSize) return Malformed("read request length " + std::to_string(h.length), raw);
                uint8_t size[4];
                r = channel_.ReadExact(size, sizeof size, After(state_.options.stepTimeoutMs), &got);
                // Counted from the start of the packet: two bytes of the size field make 14 in the
                // message.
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

    // Ends the connection rather than skipping the packet: with a header that makes no sense,
    // there is no telling where the next one starts.
    void Malformed(const std::string& what, const uint8_t* raw) {
        state_.Fail(who_ + ": malformed client packet (" + what + "): " + Hex(raw, kHeaderSize) + "; closing");
        channel_.Close(false);
    }

    // A stop of the device is no failure of the client, so it is not recorded. The channel is left
    // open here; ServeConnection then drains it until the client closes or the device stops.
    void Broken(const char* what, Channel::Io r, size_t got) {
        if (r == Channel::Io::kStopped) return;
        state_.Fail(who_ + ": " + what + " cut short after " + std::to_string(got) + " bytes: " +
                    (r == Channel::Io::kTimeout ? std::string("timed out") : channel_.error()));
    }

    // Every fault the device plays is said in the log, with the option that asked for it.
    void Fault(int index, const std::string& what, const char* option, int at) {
        // The log numbers blocks from 1 while the option counts from 0, so index 3 reads as "block
        // 4 ... (--garbage 3)".
        ++served_.faults;
        state_.Log(LogLevel::kInfo, who_ + ": block " + std::to_string(index + 1) + ": " + what + " (" + option +
                                        " " + std::to_string(at) + ")");
    }

    // False when the connection is over.
    bool Answer(uint32_t requestSize) {
        // With two NOTYETs owed, requests 1 and 2 each get a NOTYET and request 3 gets the block.
        // With blockFollowsNotYet, request 1 alone brings NOTYET, NOTYET and the block, with a
        // delay after each NOTYET. The block is sized by the request that finally triggers it.
        while (notYetOwed_ > 0) {
            --notYetOwed_;
            const HeaderBytes h = EncodeHeader(SCANPACKETHEADER{o_.version, kHeaderSize, NOTYET});
            state_.Update([&] { ++state_.notYets; });
            if (!Send(h.bytes, nullptr, 0)) return false;
            ++served_.notYets;
            Packet("-> NOTYET");
            if (!o_.blockFollowsNotYet) return true;
            if (!channel_.Sleep(o_.notYetDelayMs)) return false;
        }
        // Owed afresh before every block, the end block included.
        notYetOwed_ = o_.notYetBeforeBlock;
        return SendBlock(requestSize);
    }

    // Counts a block that is about to leave whole: before the send, so that
    // a client that has read it finds it counted.
    void Count(bool good, bool end, size_t n) {
        // Two tallies move together: served_ feeds this connection's closing summary, state_
        // covers the whole device and is changed through Update. A block with a wrong version or
        // an oversized body counts as a block but adds no image bytes and completes no image.
        ++served_.blocks;
        if (good && end) ++served_.images;
        if (good && !end) served_.bytes += n;
        state_.Update([&] {
            ++state_.blocks;
            if (good && end) ++state_.images;
            if (good && !end) state_.bytesServed += n;
        });
    }

    bool SendBlock(uint32_t requestSize) {
        const int index = position_++;  // faults count every block position, played or not
        // The order of the tests settles what happens when several faults share an index: stalling
        // wins over garbage, and both win over the rest. Oversize and wrong version can combine,
        // and a close in mid-packet can then cut that same block short.
        if (index == o_.stallAt) {
            Fault(index, "stalling after " + std::to_string(index) + " blocks" +
                             (o_.stallMs > 0 ? ", for " + std::to_string(o_.stallMs) + " ms, then closing"
                                             : ", until the client closes"),
                  "--stall-after", o_.stallAt);
            channel_.HoldUntilPeerCloses(o_.stallMs > 0 ? After(o_.stallMs) : Never());
            channel_.Close(o_.abruptClose);
            return false;
        }
        if (index == o_.garbageAt) {
            uint8_t junk[kGarbageSize];
            for (auto& b : junk) b = static_cast<uint8_t>(rng_());
            Fault(index, std::to_string(kGarbageSize) + " bytes of garbage instead of the block: " +
                             Hex(junk, kHeaderSize),
                  "--garbage", o_.garbageAt);
            // cursor_ has not moved, so the next block carries the image bytes this one would have
            // carried.
            return Send(junk, junk + kHeaderSize, sizeof junk - kHeaderSize, true);
        }

        // An image of 2,500,000 bytes read with large requests goes out as 1,048,576, 1,048,576
        // and 402,848 bytes, then the end block. An empty image yields end blocks alone.
        const bool end = cursor_ >= o_.data.size();
        uint8_t endBody[4];
        PutWord(endBody, o_.endWord);
        const uint8_t* body = end ? endBody : o_.data.data() + cursor_;
        // A request size of 0 gives a data block with an empty body, and the cursor stays where it
        // is.
        size_t n = end ? sizeof endBody
                       : std::min<size_t>({requestSize, kMaxBodyLength, o_.data.size() - cursor_});
        // Declared out here because body may point into it until the last Send below.
        std::vector<uint8_t> filler;
        if (index == o_.oversizeAt) {
            filler.assign(kMaxBodyLength + 1, 0xA5);
            body = filler.data();
            n = filler.size();
            Fault(index, "announcing and sending a body of " + std::to_string(n) + " bytes, over the limit of " +
                             std::to_string(kMaxBodyLength),
                  "--oversize", o_.oversizeAt);
        }
        const bool wrongVersion = index == o_.wrongVersionAt;
        const uint32_t version = o_.version + (wrongVersion ? 1u : 0u);
        if (wrongVersion)
            Fault(index, "header with version " + std::to_string(version) + " instead of " + std::to_string(o_.version),
                  "--wrong-version", o_.wrongVersionAt);
        // An oversized block keeps the data type even where the end block was due, as its body is
        // filler and not the end word.
        const uint32_t type = end && filler.empty() ? ENDOFIMAGEDATA : o_.blockType;
        const HeaderBytes h = EncodeHeader(SCANPACKETHEADER{version, static_cast<uint32_t>(kHeaderSize + n), type});

        if (index == o_.closeMidHeaderAt || index == o_.closeMidBodyAt) {
            const bool midHeader = index == o_.closeMidHeaderAt;
            Fault(index,
                  midHeader ? "sending " + std::to_string(kHeaderSize / 2) + " of the header's " +
                                  std::to_string(kHeaderSize) + " bytes, then " +
                                  (o_.abruptClose ? "resetting" : "closing")
                            : "sending the header and " + std::to_string(n / 2) + " of " + std::to_string(n) +
                                  " body bytes, then " + (o_.abruptClose ? "resetting" : "closing"),
                  midHeader ? "--close-mid-header" : "--close-mid-body", index);
            if (midHeader) {
                channel_.Write(h.bytes, kHeaderSize / 2, After(state_.options.stepTimeoutMs));
            } else {
                // The result is ignored because the connection is closed next whatever happened.
                // Half is rounded down, so a one-byte body sends the header alone.
                Send(h.bytes, body, n / 2);
            }
            // A reset takes precedence when both options are set.
            if (o_.closeWithoutNotify && !o_.abruptClose) {
                channel_.CloseWithoutNotify();
            } else {
                channel_.Close(o_.abruptClose);
            }
            return false;
        }
        if (index == o_.renegotiateMidBodyAt) {
            Fault(index,
                  "sending the header and " + std::to_string(n / 2) + " of " + std::to_string(n) +
                      " body bytes, then asking to renegotiate TLS",
                  "--renegotiate-mid-body", index);
            if (!Send(h.bytes, body, n / 2)) return false;
            const Channel::Io r = channel_.AskToRenegotiate(After(state_.options.stepTimeoutMs));
            // Whatever the client does with the request is only logged, not recorded as a failure.
            state_.Log(LogLevel::kInfo, who_ + ": " +
                                            (r == Channel::Io::kOk ? std::string("the client renegotiated")
                                             : r == Channel::Io::kTimeout
                                                 ? std::string("no answer to the renegotiation request")
                                                 : "the renegotiation ended: " + channel_.error()) +
                                            "; closing");
            channel_.Close(o_.abruptClose);
            return false;
        }
        const bool good = filler.empty() && !wrongVersion;
        // Moving the cursor back to 0 after the end block makes the next block the first of
        // another page. An oversized block leaves it alone, so the image data or end block it
        // displaced comes next.
        if (filler.empty()) {  // the filler is no part of the image
            if (end) {
                cursor_ = 0;
            } else {
                cursor_ += n;
            }
        }
        Count(good, end && filler.empty(), n);
        if (!Send(h.bytes, body, n, !good)) return false;
        if (state_.options.log) {
            Packet(type == ENDOFIMAGEDATA ? "-> ENDOFIMAGEDATA, end word 0x" + ToHex(o_.endWord)
                                          : "-> block of " + std::to_string(n) + " bytes, type 0x" + ToHex(type) +
                                                ", version " + std::to_string(version));
        }
        return true;
    }

    // The 12 bytes at header, then n body bytes, in configured pieces.
    // A client that hangs up on a faulted answer did what it should.
    bool Send(const uint8_t* header, const uint8_t* body, size_t n, bool faulted = false) {
        // Evaluated anew for each write, so the timeout bounds one piece and not the whole packet,
        // and the pauses between pieces do not eat into it.
        const auto deadline = [&] { return After(state_.options.stepTimeoutMs); };
        Channel::Io r = Channel::Io::kOk;
        if (o_.pieceSize == 0) {
            r = channel_.WriteTwo(header, kHeaderSize, body, n, deadline());
        } else {
            std::vector<uint8_t> packet(header, header + kHeaderSize);
            if (body != nullptr) packet.insert(packet.end(), body, body + n);
            // Pieces ignore the border between header and body: a 16-byte end packet with
            // pieceSize 5 leaves as 5, 5, 5 and 1 bytes.
            for (size_t pos = 0; pos < packet.size() && r == Channel::Io::kOk; pos += o_.pieceSize) {
                if (pos > 0 && o_.pieceDelayMs > 0 && !channel_.Sleep(o_.pieceDelayMs)) return false;
                r = channel_.Write(packet.data() + pos, std::min(o_.pieceSize, packet.size() - pos), deadline());
            }
        }
        if (r == Channel::Io::kOk) return true;
        // Only a close is excused; a timeout or another error on a faulted answer is still
        // recorded as a failure.
        if (faulted && r == Channel::Io::kClosed) {
            state_.Log(LogLevel::kInfo, who_ + ": the client closed the connection on the faulted answer");
            return false;
        }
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
    Served& served_;
    // Initialised from o_, so it has to stay declared after it: members are initialised in
    // declaration order.
    int notYetOwed_;
    // Runs on over the whole connection and is not reset when the image starts again, so each
    // fault plays at most once per connection.
    int position_ = 0;
    size_t cursor_ = 0;
    std::minstd_rand rng_{20240611};  // fixed: a failing run can be repeated
};

}  // namespace

// Returns once the conversation is over, with served filled in for the caller's summary; the
// channel may still be open.
void ServeImage(DeviceState& state, Channel& channel, const std::string& who, Served& served) {
    ImageServer(state, channel, who, served).Run();
}

}  // namespace revoro::devsim

// The scan packets on the wire: a 12-byte header of three little-endian
// words (version, total length, type) before every packet, a 16-byte read
// request, and the rules a reader applies to a received header.
//
// Header-only and free of the rest of the library, so the simulated device
// frames its answers with the same definitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace revoro {

constexpr std::uint32_t WRITEPACKET = 1;
constexpr std::uint32_t READREQUEST = 2;
constexpr std::uint32_t NOTYET = 0x80000002u;
constexpr std::uint32_t ENDOFIMAGEDATA = 0x80000004u;

constexpr std::uint32_t kHeaderSize = 12;
constexpr std::uint32_t kReadRequestSize = 16;
// Largest body a reader of whole blocks accepts.
constexpr std::uint32_t kMaxBodyLength = 0x100000;
// Largest body whose length a header can still announce.
constexpr std::uint32_t kMaxWriteBody = 0xFFFFFFFFu - kHeaderSize;

struct SCANPACKETHEADER {
    std::uint32_t version;
    std::uint32_t length;  // whole packet, header included
    std::uint32_t type;
};

struct READSCLPACKET {
    std::uint32_t version;
    std::uint32_t length;  // always 16
    std::uint32_t type;    // always READREQUEST
    std::uint32_t requestSize;
};

inline void PutWord(unsigned char* out, std::uint32_t value) {
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
    out[2] = static_cast<unsigned char>(value >> 16);
    out[3] = static_cast<unsigned char>(value >> 24);
}

inline std::uint32_t GetWord(const unsigned char* in) {
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// Wire form of a header, whatever the host's byte order.
struct HeaderBytes {
    unsigned char bytes[kHeaderSize];
};
struct ReadRequestBytes {
    unsigned char bytes[kReadRequestSize];
};

inline HeaderBytes EncodeHeader(const SCANPACKETHEADER& h) {
    HeaderBytes out{};
    PutWord(out.bytes, h.version);
    PutWord(out.bytes + 4, h.length);
    PutWord(out.bytes + 8, h.type);
    return out;
}

inline SCANPACKETHEADER DecodeHeader(const unsigned char* in) {
    return SCANPACKETHEADER{GetWord(in), GetWord(in + 4), GetWord(in + 8)};
}

inline ReadRequestBytes EncodeReadRequest(const READSCLPACKET& r) {
    ReadRequestBytes out{};
    PutWord(out.bytes, r.version);
    PutWord(out.bytes + 4, r.length);
    PutWord(out.bytes + 8, r.type);
    PutWord(out.bytes + 12, r.requestSize);
    return out;
}

inline READSCLPACKET DecodeReadRequest(const unsigned char* in) {
    return READSCLPACKET{GetWord(in), GetWord(in + 4), GetWord(in + 8), GetWord(in + 12)};
}

// The header that frames a driver's packet of `bodyLength` bytes.
inline SCANPACKETHEADER MakeWriteHeader(std::int32_t version, std::uint32_t bodyLength) {
    return SCANPACKETHEADER{static_cast<std::uint32_t>(version), bodyLength + kHeaderSize, WRITEPACKET};
}

inline READSCLPACKET MakeReadRequest(std::int32_t version, std::uint32_t requestSize) {
    return READSCLPACKET{static_cast<std::uint32_t>(version), kReadRequestSize, READREQUEST, requestSize};
}

// Body length a header announces; wraps (to near 2^32) for a length below 12.
inline std::uint32_t BodyLength(const SCANPACKETHEADER& h) { return h.length - kHeaderSize; }

// What a reader of whole blocks makes of a received header, in the order
// it checks: NOTYET first (no further checks), then the version, then the
// body limit. bEndOfImage follows the type before the version is checked.
enum class HeaderVerdict {
    kNotYet,
    kVersionMismatch,
    kBodyTooLong,  // beyond 0x100000, or a length below 12
    kData,
    kEndOfImage,
};

inline HeaderVerdict JudgeHeader(const SCANPACKETHEADER& h, std::int32_t nVersion) {
    if (h.type == NOTYET) return HeaderVerdict::kNotYet;
    if (h.version != static_cast<std::uint32_t>(nVersion)) return HeaderVerdict::kVersionMismatch;
    if (BodyLength(h) > kMaxBodyLength) return HeaderVerdict::kBodyTooLong;
    return h.type == ENDOFIMAGEDATA ? HeaderVerdict::kEndOfImage : HeaderVerdict::kData;
}

// Whether the last header received ended the image, so that the body's first
// bytes also go to dwEndInfo. The same rule for ND_Read and the split pair.
template <typename Record>
inline bool EndBlockHeld(const Record* record) {
    return record->bEndOfImage == 1;
}

// Copies the body bytes at [offset, offset + n) that fall within the first
// four into the end word, each at its own place (first body byte lowest),
// so the word comes out the same however the body is split. A template, so
// that it takes the record's DWORD, which is unsigned long on Windows.
// Counted down from the offset: offset + i can wrap where size_t has 32 bits.
template <typename Word>
inline void MergeEndInfo(Word& endInfo, std::uint32_t offset, const unsigned char* piece, std::size_t n) {
    if (offset >= 4) return;
    for (std::size_t i = 0; i < n && i < 4 - offset; ++i) {
        const unsigned shift = 8u * static_cast<unsigned>(offset + i);
        endInfo = static_cast<Word>((endInfo & ~(0xFFu << shift)) | (static_cast<std::uint32_t>(piece[i]) << shift));
    }
}

}  // namespace revoro

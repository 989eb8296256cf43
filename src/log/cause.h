// Why a call failed, or why a split data call stopped short, as one value
// made where it happened: what failed, how, and how far it had got. The
// trace's cause line is rendered from it (WriteCause), the handle keeps the
// last one for the tools, and the decoder rebuilds the same value from the
// trace, so the library, revoro-trace and revoro-scan tell one story.
#pragma once

#include <cstdint>

namespace revoro {

// What failed.
enum class CauseStep : std::uint8_t {
    kNone,
    kEndpoint,   // the "host:port" text
    kSetup,      // the socket library, the socket, its mode
    kResolve,    // the host name
    kConnect,    // the TCP connection
    kHandshake,  // the TLS handshake
    kTrust,      // a TLS trust setting (unusable, or refusing the device)
    kCommand,    // ND_Write's header or body
    kRequest,    // the read request
    kHeader,     // the device's header
    kBody,       // ND_Read's body
    kDataCall,   // a data call of the split pair
};

// How it failed.
enum class CauseKind : std::uint8_t {
    kNone,
    kTimeout,       // the deadline passed
    kClosed,        // the device closed the connection (a call returned 0)
    kReset,         // the connection was reset (10054)
    kSocketError,   // another socket error, in `error`
    kVersion,       // a header of another version: `got`, `expected`
    kTooShort,      // a header length below 12: `length`
    kTooLong,       // a body beyond the limit: `length` (the header's)
    kRefused,       // refused, by the trust setting named in `setting`
    kUnusable,      // a trust setting the library cannot use
    kHandshake,     // the handshake failed: `error` is OpenSSL's class, `text` its reason
    kStalled,       // a data call had room, asked, and got nothing in time
    kNoRoom,        // a data call without room while bytes are due
    kNoConnection,  // a TLS handle without its TLS connection
    kNotResolved,
    kInvalid,       // an endpoint that is no "host:port"
    kArgument,      // a null argument
};

struct Cause {
    CauseStep step = CauseStep::kNone;
    CauseKind kind = CauseKind::kNone;
    const char* packet = nullptr;  // "SCANPACKETBODY", for a transfer
    bool send = false;             // the transfer's direction
    int error = 0;                 // the Winsock error; for a handshake, OpenSSL's class
    std::uint32_t got = 0, expected = 0;  // versions
    std::uint32_t length = 0;             // the header's length field
    std::uint8_t head[12] = {};           // a refused header's bytes, as they came
    // How far: bytes K of N of the piece under way (for a body or a data
    // call, of the whole body), in block `block` (from 1), with `kept`
    // image bytes of earlier blocks, `elapsedMs` into the failing step.
    std::uint32_t moved = 0, count = 0;
    std::uint32_t block = 0;
    std::uint64_t kept = 0;
    std::uint32_t elapsedMs = 0;
    char setting[24] = {};  // "TlsCAFile", for kRefused and kUnusable
    char text[200] = {};    // the trust setting's problem, or the handshake's reason

    bool failed() const { return kind != CauseKind::kNone; }
};

// "the read request", "the device's header", ..., for people.
inline const char* CauseStepName(CauseStep step) {
    switch (step) {
        case CauseStep::kEndpoint: return "the endpoint";
        case CauseStep::kSetup: return "the socket set-up";
        case CauseStep::kResolve: return "the host name lookup";
        case CauseStep::kConnect: return "the connect";
        case CauseStep::kHandshake: return "the TLS handshake";
        case CauseStep::kTrust: return "the TLS trust settings";
        case CauseStep::kCommand: return "the command packet";
        case CauseStep::kRequest: return "the read request";
        case CauseStep::kHeader: return "the header";
        case CauseStep::kBody: return "the body";
        case CauseStep::kDataCall: return "the data call";
        case CauseStep::kNone: break;
    }
    return "the call";
}

}  // namespace revoro

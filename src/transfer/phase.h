// The transfer phase: one piece of a packet moved over the handle's plain
// socket or TLS connection within the handle's timeout, every call that
// moved bytes traced with its size and a hex dump. A failing phase throws
// an int (0: timeout or closed connection, -1: socket error) that the
// export turns into E_FAIL in one place.
//
// Each export declares its phases as PhaseSettings constants; the phase
// itself is this one function.
#pragma once

#include <cstdint>

#include "RevOro.h"

namespace revoro {

// After a would-block a phase waits for the socket to become ready, up to
// its deadline, and retries at once when it is: no retry comes later than
// the bytes, and a long wait costs a single wake-up.
enum class Direction { kSend, kReceive };
// kSingle: one piece that further calls complete if a call moves less.
// kLoop: as many calls as the count needs; a count of 0 is done at once.
enum class Completion { kSingle, kLoop };
enum class DeadlineRestart { kPhaseStartOnly, kAfterProgress };
// Whether a passed deadline fails the export or just ends the phase with
// what it has moved.
enum class OnDeadline { kFail, kStop };

struct PhaseSettings {
    Direction direction;
    const char* function;  // "ND_Write()"
    const char* api;       // "send()" or "recv()"
    const char* what;      // packet label and direction: "SCANPACKETHEADER SEND"
    const char* closedText;
    bool closedWithSocketError;  // the closed text takes the socket error too
    const char* errorText;
    const char* sizeText;
    const char* messageText;
    bool zeroIsWouldBlock;  // would-block codes 10035 and 0, not 10035 alone
    Completion completion;
    DeadlineRestart restart;
    OnDeadline onDeadline;
};

// Called after the transfer record of every call that moved bytes, with
// the piece that moved and its offset within the phase's buffer.
struct PieceSink {
    virtual void Piece(std::uint32_t offset, const unsigned char* data, std::uint32_t n) = 0;

protected:
    ~PieceSink() = default;
};

// Moves `count` bytes at `buffer` (read for a send, written for a receive).
// `tls` selects the TLS path; without a TLS connection object that fails.
// Returns the bytes moved: `count`, or fewer only when OnDeadline::kStop
// ended it.
std::uint32_t RunPhase(REVOROSTRUCT* record, bool tls, const PhaseSettings& settings, unsigned char* buffer,
                       std::uint32_t count, PieceSink* sink = nullptr);

// The size and hex lines that follow every call that moved n bytes.
void TraceTransfer(const PhaseSettings& settings, const unsigned char* data, std::uint32_t n);

// The path a record's transfers take: TLS only for exactly 1, so a value
// outside 0 and 1 never reaches OpenSSL without a connection object.
inline bool UsesTls(const REVOROSTRUCT* record) { return record->nUseSSL == 1; }

}  // namespace revoro

// The transfer phase: one piece of a packet moved over the handle's
// transport within the handle's timeout, every call that moved bytes traced
// with its size and a hex dump. A failing phase traces why and returns it
// as a Cause (what failed, how, how far it got), which the export notes on
// the handle and turns into E_FAIL.
//
// Each export declares its phases as PhaseSettings constants, made by the
// functions below from what sets one phase apart; the phase itself is this
// one function. Every trace text of a phase is its packet label and
// direction ("SCANPACKETHEADER RECEIVE") followed by the line's own words.
#pragma once

#include <cstdint>

#include "RevOro.h"
#include "connection/handle_state.h"
#include "connection/transport.h"
#include "log/cause.h"
#include "transfer/packet.h"

namespace revoro {

enum class Direction { kSend, kReceive };

// The line for a connection the device closed: "... ERROR return code=0",
// or with ", socket error=<n>" after it.
enum class ClosedLine { kReturnCode, kWithSocketError };

// Which results wait for the socket and try again: 10035 alone, or also a
// -1 that leaves the socket error at 0.
enum class WouldBlock { kOnly10035, k10035AndZero };

enum class DeadlineRule {
    // One deadline for the piece, which further calls complete if a call
    // moves less; passing it fails the export. Headers, requests, writes.
    kWhole,
    // Restarted after every call that moved bytes, so a slow but steady
    // body never times out; passing it fails. ND_Read's body.
    kBetweenPieces,
    // One deadline; passing it ends the phase with what it moved, which is
    // no failure. The split pair's data call.
    kEndsThePhase,
};

// When the first attempt is made: at once, or once the socket is ready.
// A header is the device's answer, and it is almost never there yet when
// the call starts: a receive first would only report would-block before
// the wait.
enum class FirstAttempt { kAtOnce, kWhenReady };

struct PhaseSettings {
    Direction direction;
    const char* function;  // the export, e.g. "ND_Read()"
    const char* packet;    // "READSCLPACKET", "SCANPACKETHEADER" or "SCANPACKETBODY"
    ClosedLine closed;     // the line for a closed connection; a socket error's is the same everywhere
    WouldBlock wouldBlock;  // which results wait for the socket and try again
    DeadlineRule deadline;
    FirstAttempt first;
    CauseStep step;  // what a failure of this phase is a failure of
};

// The phases of the exports share everything but a few fields, so each
// kind of phase is made here once, every field set by name.

// The 16-byte read request of ND_Read and of the split pair's header call.
constexpr PhaseSettings RequestPhase(const char* function) {
    PhaseSettings s{};
    s.direction = Direction::kSend;
    s.function = function;
    s.packet = "READSCLPACKET";
    s.closed = ClosedLine::kReturnCode;
    s.wouldBlock = WouldBlock::kOnly10035;
    s.deadline = DeadlineRule::kWhole;
    s.first = FirstAttempt::kAtOnce;
    s.step = CauseStep::kRequest;
    return s;
}
// The device's 12-byte header, as ND_Read and the split pair receive it:
// the two differ only in the line for a closed connection.
constexpr PhaseSettings ReceiveHeaderPhase(const char* function, ClosedLine closed) {
    PhaseSettings s{};
    s.direction = Direction::kReceive;
    s.function = function;
    s.packet = "SCANPACKETHEADER";
    s.closed = closed;
    s.wouldBlock = WouldBlock::k10035AndZero;
    s.deadline = DeadlineRule::kWhole;
    s.first = FirstAttempt::kWhenReady;
    s.step = CauseStep::kHeader;
    return s;
}
// A body as ND_Read and the split pair's data call receive it: the two
// differ only in what their deadline does.
constexpr PhaseSettings ReceiveBodyPhase(const char* function, DeadlineRule deadline) {
    PhaseSettings s{};
    s.direction = Direction::kReceive;
    s.function = function;
    s.packet = "SCANPACKETBODY";
    s.closed = ClosedLine::kReturnCode;
    s.wouldBlock = WouldBlock::kOnly10035;
    s.deadline = deadline;
    s.first = FirstAttempt::kAtOnce;
    s.step = deadline == DeadlineRule::kEndsThePhase ? CauseStep::kDataCall : CauseStep::kBody;
    return s;
}
// ND_Write's header or body.
constexpr PhaseSettings SendPhase(const char* packet) {
    PhaseSettings s{};
    s.direction = Direction::kSend;
    s.function = "ND_Write()";
    s.packet = packet;
    s.closed = ClosedLine::kWithSocketError;
    s.wouldBlock = WouldBlock::kOnly10035;
    s.deadline = DeadlineRule::kWhole;
    s.first = FirstAttempt::kAtOnce;
    s.step = CauseStep::kCommand;
    return s;
}

// Called after the transfer record of every call that moved bytes, with
// the piece that moved.
struct PieceSink {
    virtual void Piece(const unsigned char* data, std::uint32_t n) = 0;

protected:
    ~PieceSink() = default;
};

// What a phase did: the bytes it moved and, when it failed, why. Its
// cause line is already in the trace.
struct PhaseResult {
    std::uint32_t moved = 0;
    std::uint32_t elapsedMs = 0;
    Cause cause;
    bool ok() const { return !cause.failed(); }
};

// Moves `count` bytes at `buffer` (read for a send, written for a receive)
// over the record's transport: all of them, or fewer only when
// DeadlineRule::kEndsThePhase ended it, or fewer with a cause.
PhaseResult RunPhase(REVOROSTRUCT* record, const Transport& transport, const PhaseSettings& settings,
                     unsigned char* buffer, std::uint32_t count, PieceSink* sink = nullptr);

// A cause of this phase's step, its packet and direction filled in.
Cause PhaseCause(const PhaseSettings& settings, CauseKind kind);
// Writes the line of a cause: a phase's own, or one of the export's (a
// header it cannot take, a data call that stalled).
void TraceCause(const PhaseSettings& settings, const Cause& cause);

// A header the export cannot take (kVersion, kTooShort, kTooLong), with
// its line written: the header moved whole in `elapsedMs`.
Cause RefusedHeader(const PhaseSettings& settings, CauseKind kind, const SCANPACKETHEADER& header,
                    std::int32_t nVersion, std::uint32_t elapsedMs);

// Notes the cause on the handle and fails the export.
inline HRESULT FailWith(REVOROSTRUCT* record, const Cause& cause) {
    NoteCause(record, cause);
    return E_FAIL;
}

}  // namespace revoro

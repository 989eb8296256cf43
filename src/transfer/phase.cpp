// The transfer phase and its trace record.
#include "transfer/phase.h"

#include <cstring>

#include "connection/deadline.h"
#include "log/logwriter.h"
#include "log/trace_texts.h"
#include "platform/platform.h"
#include "transfer/packet.h"

namespace revoro {
namespace {

namespace p = platform;

const char* ApiOf(const PhaseSettings& s) { return s.direction == Direction::kSend ? "send()" : "recv()"; }
const char* WayOf(const PhaseSettings& s) { return s.direction == Direction::kSend ? texts::kSend : texts::kReceive; }
unsigned ReadinessOf(const PhaseSettings& s) {
    return s.direction == Direction::kSend ? p::kSelectWrite : p::kSelectRead;
}

// The size and hex lines that follow every call that moved n bytes.
void TraceTransfer(const PhaseSettings& s, const unsigned char* data, std::uint32_t n) {
    if (!m_Log.Enabled()) return;
    m_Log.WriteTransfer(s.function, ApiOf(s), s.packet, WayOf(s), n, data);
}

// Waits until the socket is ready for `readiness` or the deadline passes:
// select returns as soon as it is, so no retry comes later than the bytes,
// and a device that sends nothing costs one wake-up. Bytes the transport
// already holds need no wait.
void WaitForSocket(const Transport& transport, unsigned readiness, const Deadline& deadline) {
    if (readiness == p::kSelectRead && transport.Pending() > 0) return;
    if (transport.BlockInsteadOfWaiting()) return;  // the next call sleeps until its bytes or its time-out
    const p::Timeval wait = deadline.Left();
    unsigned ready = 0;
    p::table().select(transport.socket(), readiness, &wait, &ready);
}

Cause FailureOf(const PhaseSettings& s, const Attempt& attempt) {
    if (attempt.kind == Attempt::kClosed) {
        Cause c = PhaseCause(s, CauseKind::kClosed);
        // The closed line's socket error is the one the thread holds now.
        if (s.closed == ClosedLine::kWithSocketError) c.error = p::table().WSAGetLastError();
        return c;
    }
    Cause c = PhaseCause(s, attempt.error == p::WSAECONNRESET ? CauseKind::kReset : CauseKind::kSocketError);
    c.error = attempt.error;
    return c;
}

bool WaitsAndRetries(const PhaseSettings& s, const Attempt& attempt) {
    return attempt.kind == Attempt::kWouldBlock ||
           (attempt.kind == Attempt::kError && attempt.error == 0 && s.wouldBlock == WouldBlock::k10035AndZero);
}

PhaseResult Failed(const PhaseSettings& s, Cause cause, std::uint32_t moved, std::uint32_t count,
                   std::uint32_t elapsed) {
    cause.moved = moved;
    cause.count = count;
    cause.elapsedMs = elapsed;
    TraceCause(s, cause);
    PhaseResult r;
    r.moved = moved;
    r.elapsedMs = elapsed;
    r.cause = cause;
    return r;
}

}  // namespace

Cause PhaseCause(const PhaseSettings& s, CauseKind kind) {
    Cause c;
    c.step = s.step;
    c.kind = kind;
    c.packet = s.packet;
    c.send = s.direction == Direction::kSend;
    return c;
}

void TraceCause(const PhaseSettings& s, const Cause& c) {
    if (!m_Log.Enabled()) return;
    const char* api = ApiOf(s);
    switch (c.kind) {
        case CauseKind::kClosed:
            if (s.closed == ClosedLine::kWithSocketError) {
                m_Log.WriteLog(kModuleName, s.function, api, texts::kClosedWithError, s.packet, WayOf(s), 0, c.error);
            } else {
                m_Log.WriteLog(kModuleName, s.function, api, texts::kClosed, s.packet, WayOf(s), 0);
            }
            return;
        case CauseKind::kReset:
        case CauseKind::kSocketError:
            m_Log.WriteLog(kModuleName, s.function, api, texts::kError, s.packet, WayOf(s), c.error);
            return;
        case CauseKind::kTimeout:
        case CauseKind::kStalled:
            m_Log.WriteLog(kModuleName, s.function, api, c.kind == CauseKind::kTimeout ? texts::kTimeout : texts::kStall,
                           s.packet, WayOf(s), static_cast<unsigned>(c.elapsedMs), static_cast<unsigned>(c.moved),
                           static_cast<unsigned>(c.count));
            return;
        case CauseKind::kVersion:
            m_Log.WriteLog(kModuleName, s.function, api, texts::kVersionMismatch, static_cast<unsigned>(c.got),
                           static_cast<int>(c.expected));
            return;
        case CauseKind::kTooLong:
            m_Log.WriteLog(kModuleName, s.function, api, texts::kBodyTooLong, static_cast<unsigned>(c.length - kHeaderSize),
                           static_cast<unsigned>(kMaxBodyLength));
            return;
        case CauseKind::kTooShort:
            m_Log.WriteLog(kModuleName, s.function, api, texts::kLengthTooShort, static_cast<unsigned>(c.length));
            return;
        case CauseKind::kNoConnection:
            m_Log.WriteLog(kModuleName, s.function, api, "%s", texts::kNoTls);
            return;
        case CauseKind::kNoRoom:
            m_Log.WriteLog(kModuleName, s.function, api, texts::kNoRoom, static_cast<unsigned>(c.count - c.moved));
            return;
        default:
            return;
    }
}

Cause RefusedHeader(const PhaseSettings& s, CauseKind kind, const SCANPACKETHEADER& header, std::int32_t nVersion,
                    std::uint32_t elapsedMs) {
    Cause cause = PhaseCause(s, kind);
    cause.got = header.version;
    cause.expected = static_cast<std::uint32_t>(nVersion);
    cause.length = header.length;
    const HeaderBytes raw = EncodeHeader(header);
    std::memcpy(cause.head, raw.bytes, sizeof cause.head);
    cause.moved = cause.count = kHeaderSize;
    cause.elapsedMs = elapsedMs;
    TraceCause(s, cause);
    return cause;
}

PhaseResult RunPhase(REVOROSTRUCT* record, const Transport& transport, const PhaseSettings& s,
                     unsigned char* buffer, std::uint32_t count, PieceSink* sink) {
    if (!transport.Connected()) return Failed(s, PhaseCause(s, CauseKind::kNoConnection), 0, count, 0);
    // Fails as the plain socket fails a null buffer, on both paths: OpenSSL
    // would copy to or from it.
    if (buffer == nullptr && count > 0)
        return Failed(s, FailureOf(s, Attempt{Attempt::kError, 0, 0, p::WSAEFAULT}), 0, count, 0);

    Deadline deadline(record->dwTimeout);
    // The socket's time-outs follow this deadline while the phase runs.
    struct Tracking {
        const Transport& t;
        ~Tracking() { t.Untrack(); }
    } tracking{transport};
    transport.Track(deadline);
    if (s.first == FirstAttempt::kWhenReady && count > 0) WaitForSocket(transport, ReadinessOf(s), deadline);
    std::uint32_t moved = 0;
    while (moved < count) {
        const std::uint32_t elapsed = deadline.Elapsed();
        if (deadline.PassedAfter(elapsed)) {
            if (s.deadline == DeadlineRule::kEndsThePhase) {
                PhaseResult r;
                r.moved = moved;
                r.elapsedMs = elapsed;
                return r;
            }
            return Failed(s, PhaseCause(s, CauseKind::kTimeout), moved, count, elapsed);
        }
        unsigned char* at = buffer + moved;
        const std::uint32_t asked = count - moved;
        const Attempt attempt = s.direction == Direction::kSend ? transport.Send(at, asked) : transport.Receive(at, asked);
        if (attempt.kind != Attempt::kMoved) {
            if (!WaitsAndRetries(s, attempt)) return Failed(s, FailureOf(s, attempt), moved, count, deadline.Elapsed());
            WaitForSocket(transport, attempt.kind == Attempt::kWouldBlock ? attempt.waitFor : ReadinessOf(s), deadline);
            continue;
        }
        TraceTransfer(s, at, attempt.moved);
        if (sink != nullptr) sink->Piece(at, attempt.moved);
        moved += attempt.moved;
        if (s.deadline == DeadlineRule::kBetweenPieces) deadline.Restart();
        // A plain call that moved less than it was offered has emptied what
        // the socket held (or filled what it takes): the next attempt would
        // only report would-block, so wait for the socket first.
        if (moved < count && attempt.moved < asked && transport.ShortMeansDrained()) {
            WaitForSocket(transport, ReadinessOf(s), deadline);
        }
    }
    PhaseResult r;
    r.moved = moved;
    r.elapsedMs = deadline.Elapsed();
    return r;
}

}  // namespace revoro

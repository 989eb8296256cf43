// The transfer phase and its trace record.
#include "transfer/phase.h"

#include <cstring>

#include "connection/deadline.h"
#include "log/logwriter.h"
#include "platform/platform.h"

namespace revoro {
namespace {

namespace p = platform;

constexpr std::uint32_t kDumpLimit = 127;

const char* ApiOf(const PhaseSettings& s) { return s.direction == Direction::kSend ? "send()" : "recv()"; }
const char* WayOf(const PhaseSettings& s) { return s.direction == Direction::kSend ? "SEND" : "RECEIVE"; }
unsigned ReadinessOf(const PhaseSettings& s) {
    return s.direction == Direction::kSend ? p::kSelectWrite : p::kSelectRead;
}

// The size and hex lines that follow every call that moved n bytes.
void TraceTransfer(const PhaseSettings& s, const unsigned char* data, std::uint32_t n) {
    if (!m_Log.Enabled()) return;
    const std::uint32_t shown = n < 128 ? n : kDumpLimit;
    const p::Table& os = p::table();
    auto* text = static_cast<char*>(os.malloc(2 * shown + 1));
    if (text == nullptr) return;  // the transfer goes on without its dump
    std::memset(text, 0, 2 * shown + 1);
    int length = static_cast<int>(2 * shown + 1);
    CLogwriter::ToStringMessage(data, static_cast<int>(shown), text, &length);
    REVORO_TRACE(s.function, ApiOf(s), "%s %s SIZE=0x%x byte(s)", s.packet, WayOf(s), static_cast<unsigned>(n));
    REVORO_TRACE(s.function, ApiOf(s), "%s %s MESSAGE: %s", s.packet, WayOf(s), text);
    os.free(text);
}

// Waits until the socket is ready for `readiness` or the deadline passes:
// select returns as soon as it is, so no retry comes later than the bytes,
// and a device that sends nothing costs one wake-up. Bytes the transport
// already holds need no wait.
void WaitForSocket(const Transport& transport, unsigned readiness, const Deadline& deadline) {
    if (readiness == p::kSelectRead && transport.Pending() > 0) return;
    const p::Timeval wait = deadline.Left();
    unsigned ready = 0;
    p::table().select(transport.socket(), readiness, &wait, &ready);
}

[[noreturn]] void Fail(const PhaseSettings& s, const Attempt& attempt) {
    if (attempt.kind == Attempt::kClosed) {
        if (s.closed == ClosedLine::kWithSocketError) {
            REVORO_TRACE(s.function, ApiOf(s), "%s %s ERROR return code=%d, socket error=%d", s.packet, WayOf(s), 0,
                         p::table().WSAGetLastError());
        } else {
            REVORO_TRACE(s.function, ApiOf(s), "%s %s ERROR return code=%d", s.packet, WayOf(s), 0);
        }
        throw 0;
    }
    REVORO_TRACE(s.function, ApiOf(s), "%s %s ERROR error code=%d", s.packet, WayOf(s), attempt.error);
    throw -1;
}

bool WaitsAndRetries(const PhaseSettings& s, const Attempt& attempt) {
    return attempt.kind == Attempt::kWouldBlock ||
           (attempt.kind == Attempt::kError && attempt.error == 0 && s.wouldBlock == WouldBlock::k10035AndZero);
}

}  // namespace

std::uint32_t RunPhase(REVOROSTRUCT* record, const Transport& transport, const PhaseSettings& s,
                       unsigned char* buffer, std::uint32_t count, PieceSink* sink) {
    if (!transport.Connected()) {
        REVORO_TRACE(s.function, ApiOf(s), "ERROR no TLS connection on this handle");
        throw -1;
    }
    // Fails as the plain socket fails a null buffer, on both paths: OpenSSL
    // would copy to or from it.
    if (buffer == nullptr && count > 0) Fail(s, Attempt{Attempt::kError, 0, 0, p::WSAEFAULT});

    Deadline deadline(record->dwTimeout);
    if (s.first == FirstAttempt::kWhenReady && count > 0) WaitForSocket(transport, ReadinessOf(s), deadline);
    std::uint32_t moved = 0;
    while (moved < count) {
        const std::uint32_t elapsed = deadline.Elapsed();
        if (deadline.PassedAfter(elapsed)) {
            if (s.deadline == DeadlineRule::kEndsThePhase) return moved;
            REVORO_TRACE(s.function, ApiOf(s), "ERROR TIMEOUT %s %s after %u ms, %u of %u byte(s)", s.packet, WayOf(s),
                         static_cast<unsigned>(elapsed), static_cast<unsigned>(moved), static_cast<unsigned>(count));
            throw 0;
        }
        unsigned char* at = buffer + moved;
        const std::uint32_t asked = count - moved;
        const Attempt attempt = s.direction == Direction::kSend ? transport.Send(at, asked) : transport.Receive(at, asked);
        if (attempt.kind != Attempt::kMoved) {
            if (!WaitsAndRetries(s, attempt)) Fail(s, attempt);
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
    return moved;
}

}  // namespace revoro

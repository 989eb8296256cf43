// The transfer phase and its trace record.
#include "transfer/phase.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <climits>
#include <cstring>

#include "connection/connection.h"
#include "log/logwriter.h"
#include "platform/platform.h"

namespace revoro {
namespace {

namespace p = platform;

constexpr std::uint32_t kDumpLimit = 127;

// One attempt. Returns what the platform call returns: bytes moved, 0 for
// a closed connection, -1 with the cause left for WSAGetLastError. `wants`
// receives what the socket must become before a retry is worth making.
int Attempt(REVOROSTRUCT* record, bool tls, Direction direction, unsigned char* at, std::uint32_t left,
            unsigned* wants) {
    const p::Table& os = p::table();
    const int len = left > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    *wants = direction == Direction::kSend ? p::kSelectWrite : p::kSelectRead;
    if (!tls) {
        return direction == Direction::kSend ? os.send(record->sock, reinterpret_cast<const char*>(at), len, 0)
                                             : os.recv(record->sock, reinterpret_cast<char*>(at), len, 0);
    }
    SSL* ssl = TlsOf(record);
    // SSL_get_error reads the thread's error queue first: an entry the
    // caller's own use of OpenSSL left there would turn a plain want-read
    // into a fatal error.
    ERR_clear_error();
    const int n = direction == Direction::kSend ? SSL_write(ssl, at, len) : SSL_read(ssl, at, len);
    if (n > 0) return n;
    // The phase reads the cause from the thread's socket error, as on the
    // plain path; make sure it says what OpenSSL found.
    switch (SSL_get_error(ssl, n)) {
        case SSL_ERROR_WANT_READ:
            *wants = p::kSelectRead;
            os.WSASetLastError(p::WSAEWOULDBLOCK);
            return -1;
        case SSL_ERROR_WANT_WRITE:
            *wants = p::kSelectWrite;
            os.WSASetLastError(p::WSAEWOULDBLOCK);
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        case SSL_ERROR_SYSCALL: {
            ERR_clear_error();
            const int error = os.WSAGetLastError();
            if (n == 0 || error == 0) return 0;  // the device closed the connection
            if (error == p::WSAEWOULDBLOCK) os.WSASetLastError(p::WSAECONNRESET);
            return -1;
        }
        default: {
            const unsigned long reason = ERR_peek_last_error();
            ERR_clear_error();
            // A TCP close in the middle of a record is the device going away.
            if (ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return 0;
            os.WSASetLastError(p::WSAECONNABORTED);
            return -1;
        }
    }
}

// Time left before `elapsed > timeout` holds, in milliseconds (0 if past).
std::uint64_t MillisecondsLeft(std::uint32_t start, DWORD timeout) {
    const std::uint32_t elapsed = p::table().GetTickCount() - start;
    return elapsed > timeout ? 0 : static_cast<std::uint64_t>(timeout - elapsed) + 1;
}

void WaitForSocket(REVOROSTRUCT* record, bool tls, const PhaseSettings& settings, unsigned wants,
                   std::uint32_t start) {
    // Bytes OpenSSL already holds need no wait.
    if (tls && settings.direction == Direction::kReceive && SSL_pending(TlsOf(record)) > 0) return;
    // Up to the deadline for a receive too: select returns as soon as bytes
    // arrive, and a device that sends nothing costs one wake-up instead of
    // one a millisecond.
    const std::uint64_t waitMs = MillisecondsLeft(start, record->dwTimeout);
    const p::Timeval wait{static_cast<long>(waitMs / 1000), static_cast<long>(waitMs % 1000) * 1000};
    unsigned ready = 0;
    p::table().select(record->sock, wants, &wait, &ready);
}

}  // namespace

void TraceTransfer(const PhaseSettings& settings, const unsigned char* data, std::uint32_t n) {
    if (!m_Log.Enabled()) return;
    const std::uint32_t shown = n < 128 ? n : kDumpLimit;
    const p::Table& os = p::table();
    auto* text = static_cast<char*>(os.malloc(2 * shown + 1));
    if (text == nullptr) return;  // the transfer goes on without its dump
    std::memset(text, 0, 2 * shown + 1);
    int length = static_cast<int>(2 * shown + 1);
    CLogwriter::ToStringMessage(data, static_cast<int>(shown), text, &length);
    REVORO_TRACE(settings.function, settings.api, settings.sizeText, n);
    REVORO_TRACE(settings.function, settings.api, settings.messageText, text);
    os.free(text);
}

std::uint32_t RunPhase(REVOROSTRUCT* record, bool tls, const PhaseSettings& settings, unsigned char* buffer,
                       std::uint32_t count, PieceSink* sink) {
    const p::Table& os = p::table();
    if (tls && record->pSSL == nullptr) {
        REVORO_TRACE(settings.function, settings.api, "ERROR no TLS connection on this handle");
        throw -1;
    }
    // Fails as the plain socket fails a null buffer, on both paths: OpenSSL
    // would copy to or from it.
    if (buffer == nullptr && count > 0) {
        REVORO_TRACE(settings.function, settings.api, settings.errorText, p::WSAEFAULT);
        throw -1;
    }
    std::uint32_t start = os.GetTickCount();
    std::uint32_t moved = 0;
    bool first = true;
    while (moved < count || (first && settings.completion == Completion::kSingle)) {
        first = false;
        const std::uint32_t elapsed = os.GetTickCount() - start;
        if (elapsed > record->dwTimeout) {
            if (settings.onDeadline == OnDeadline::kStop) return moved;
            REVORO_TRACE(settings.function, settings.api, "ERROR TIMEOUT %s after %u ms, %u of %u byte(s)",
                         settings.what, static_cast<unsigned>(elapsed), static_cast<unsigned>(moved),
                         static_cast<unsigned>(count));
            throw 0;
        }
        unsigned wants = 0;
        const int n = Attempt(record, tls, settings.direction, buffer + moved, count - moved, &wants);
        if (n == 0) {
            if (settings.closedWithSocketError) {
                REVORO_TRACE(settings.function, settings.api, settings.closedText, 0, os.WSAGetLastError());
            } else {
                REVORO_TRACE(settings.function, settings.api, settings.closedText, 0);
            }
            throw 0;
        }
        if (n < 0) {
            const int error = os.WSAGetLastError();
            if (error == p::WSAEWOULDBLOCK || (error == 0 && settings.zeroIsWouldBlock)) {
                WaitForSocket(record, tls, settings, wants, start);
                continue;
            }
            REVORO_TRACE(settings.function, settings.api, settings.errorText, error);
            throw -1;
        }
        const auto got = static_cast<std::uint32_t>(n);
        TraceTransfer(settings, buffer + moved, got);
        if (sink != nullptr) sink->Piece(moved, buffer + moved, got);
        moved += got;
        // Only a body restarts its deadline; a short header or request that
        // further calls complete still ends within one timeout.
        if (settings.restart == DeadlineRestart::kAfterProgress) start = os.GetTickCount();
    }
    return moved;
}

}  // namespace revoro

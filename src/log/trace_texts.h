// The texts of the trace, once: the library writes its lines with these
// formats and the decoder (revoro-trace, revoro-scan) recognises them by
// the same constants, so a changed word cannot leave the decoder behind.
// Lead() is a format's fixed start, up to its first argument, which is what
// the decoder matches on.
#pragma once

#include <string_view>

namespace revoro::texts {

// The fixed start of a format: everything before its first '%'.
constexpr std::string_view Lead(std::string_view format) { return format.substr(0, format.find('%')); }
// The fixed text after a format's first argument, up to its second
// (" PortNo=" of "IpAddress=%s PortNo=%d").
constexpr std::string_view Gap(std::string_view format) {
    const std::string_view rest = format.substr(format.find('%') + 2);
    return rest.substr(0, rest.find('%'));
}

// A transfer's lines, each after "<packet> <SEND|RECEIVE> ", and the tails
// the decoder meets after that label.
#define REVORO_TEXT_SIZE "SIZE=0x%x byte(s)"
#define REVORO_TEXT_MESSAGE "MESSAGE: %s"
#define REVORO_TEXT_CLOSED "ERROR return code=%d"
#define REVORO_TEXT_SOCKET_ERROR ", socket error=%d"
#define REVORO_TEXT_ERROR "ERROR error code=%d"
constexpr const char* kSize = "%s %s " REVORO_TEXT_SIZE;
constexpr const char* kMessage = "%s %s " REVORO_TEXT_MESSAGE;
constexpr const char* kClosed = "%s %s " REVORO_TEXT_CLOSED;
constexpr const char* kClosedWithError = "%s %s " REVORO_TEXT_CLOSED REVORO_TEXT_SOCKET_ERROR;
constexpr const char* kError = "%s %s " REVORO_TEXT_ERROR;
constexpr std::string_view kSizeTail = REVORO_TEXT_SIZE;
constexpr std::string_view kMessageTail = REVORO_TEXT_MESSAGE;
constexpr std::string_view kClosedTail = REVORO_TEXT_CLOSED;
constexpr std::string_view kErrorTail = REVORO_TEXT_ERROR;
#undef REVORO_TEXT_SIZE
#undef REVORO_TEXT_MESSAGE
#undef REVORO_TEXT_CLOSED
#undef REVORO_TEXT_SOCKET_ERROR
#undef REVORO_TEXT_ERROR

constexpr const char* kSend = "SEND";
constexpr const char* kReceive = "RECEIVE";
constexpr const char* kRequestPacket = "READSCLPACKET";
constexpr const char* kHeaderPacket = "SCANPACKETHEADER";
constexpr const char* kBodyPacket = "SCANPACKETBODY";

// The cause lines the library adds where the transfer's own lines say
// nothing: a phase out of time, and a data call that received nothing.
constexpr const char* kTimeout = "ERROR TIMEOUT %s %s after %u ms, %u of %u byte(s)";
constexpr const char* kStall = "STALL %s %s after %u ms, %u of %u byte(s)";
// A header that cannot be taken.
constexpr const char* kVersionMismatch = "ERROR VERSION MISMATCH header version=%u expected=%d";
constexpr const char* kBodyTooLong = "ERROR BODY TOO LONG length=0x%x limit=0x%x";
constexpr const char* kLengthTooShort = "ERROR LENGTH TOO SHORT length=0x%x";
constexpr const char* kNoRoom = "SCANPACKETBODY RECEIVE ERROR no room in the buffer, 0x%x byte(s) still due";
constexpr const char* kNoTls = "ERROR no TLS connection on this handle";
constexpr const char* kWriteTooLong = "ERROR BODY TOO LONG nNumberOfBytes=0x%x limit=0x%x";
constexpr std::string_view kErrorLead = "ERROR ";  // any other refusal of an export

// What a received header was.
constexpr const char* kNotYet = "WINAPI Read, NOTYET is received";
constexpr const char* kEndOfImage = "WINAPI Read, ENDOFIMAGEDATA is received";
constexpr const char* kSplitEndOfImage = "WINAPI Read ENDOFIMAGEDATA is received";
constexpr const char* kData = "WINAPI Read Some Data Not NOTYET packet";

// ND_Open's steps.
constexpr const char* kEndpoint = "IpAddress=%s PortNo=%d";
constexpr const char* kInvalidEndpoint = "WINAPI Open Invalid endpoint, host:port expected: %s";
constexpr const char* kNoWinsock = "WINAPI Open Failed to load Winsock library!";
constexpr const char* kNoSocket = "WINAPI Open socket() failed: %d";
constexpr const char* kNotResolved = "WINAPI Open Unable to resolve server: %s";
constexpr const char* kNonBlocking = "########## Non Blocking Mode Socket ##########";
constexpr const char* kErrorCode = "error code=%d";
constexpr const char* kTimeoutWord = "Timeout";
constexpr const char* kConnectTimeout = "ERROR CONNECT TIMEOUT after %u ms";
constexpr const char* kHandshakeClass = "error=%d";
constexpr const char* kHandshakeFailed = "ERROR TLS HANDSHAKE error=%d reason=%s";

// The TLS key log (TlsKeyLogFile): on at an open, or why it is off.
constexpr const char* kKeyLogOn =
    "########## TLS KEY LOG ON: the secrets of this connection go to \"%s\" (TlsKeyLogFile); whoever reads "
    "that file can decrypt it. Delete the file when done ##########";
constexpr const char* kKeyLogRefused = "TLS key log off: no secret written to \"%s\" (TlsKeyLogFile), %s";
constexpr const char* kKeyLogCannotOpen =
    "TLS key log off: no secret written to \"%s\" (TlsKeyLogFile), it cannot be opened (error %d)";
constexpr const char* kKeyLogUnreadable = "TLS key log off: TlsKeyLogFile unreadable, registry error %ld";
constexpr const char* kKeyLogNotText =
    "TLS key log off: TlsKeyLogFile unusable, a string value expected (registry type %u)";
constexpr const char* kKeyLogNotAbsolute =
    "TLS key log off: TlsKeyLogFile unusable, an absolute file name expected: \"%s\"";

// The detailed trace's result line of every export.
constexpr const char* kResult = "RESULT %s elapsed=%lu ms";
constexpr const char* kResultWithValue = "RESULT %s %s=%lu elapsed=%lu ms";

}  // namespace revoro::texts

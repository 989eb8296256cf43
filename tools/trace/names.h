// Names for the numbers a trace shows: Winsock's error numbers in words,
// OpenSSL's error classes, and the library's own codes through its table.
#pragma once

#include <cstdint>
#include <string>

namespace revoro::trace {

// "WSAECONNRESET (connection reset by the peer)"; "" for a number not known.
std::string WinsockName(std::int64_t error);
// "SSL_ERROR_SSL (a TLS protocol error)"; "" when unknown.
std::string TlsErrorClassName(std::int64_t cls);
// The library's name of a code (ND_ErrorString), "" when it has none.
std::string LibraryCodeName(std::int64_t code);

// The text with every "error code=N", "socket error=N", "error=N" and
// "dwError=N" followed by its name in brackets.
// `tls`: a bare "error=N" is an OpenSSL class, as after "SSL_connect()".
std::string Annotate(const std::string& text, bool tls = false);

}  // namespace revoro::trace

// The one TLS client profile: how every TLS client in the project meets a
// device (ND_Open, revoro-scan's probes, the benchmark's ideal client).
// Protocol range, security level, suite order, options, the SNI rule and
// the administrator's trust settings are decided here alone, so no tool
// can reach a device that ND_Open would not, or the other way round.
#pragma once

struct ssl_ctx_st;
struct ssl_st;

namespace revoro {

class TlsTrust;

// The suites offered, strongest first; 3DES and then RC4 after every other
// suite, where the TLS library has them at all.
extern const char* const kTlsCipherList;
// The same without 3DES and RC4, for a floor of TLS 1.2 or higher.
extern const char* const kTlsCipherListModern;

// Sets the TLS library up: no configuration file read, its error texts
// loaded. Safe to call from any thread, as often as wanted.
void InitTlsLibrary();

// A client context with the profile and the trust settings; null when it
// could not be made (whatever was made is freed). `function` is the trace's
// function label for the context's line and a refused setting; null writes
// no line of the profile's own.
ssl_ctx_st* NewTlsClientContext(const TlsTrust& trust, const char* function);

// A connection object of that context for a device at `host` (the
// endpoint's host text): the name sent as SNI when it is a name, the host
// check of the trust settings, and the watch for a renegotiation the
// device asks for. Null when it could not be made. Binding it to a socket
// is the caller's.
ssl_st* NewTlsClientConnection(ssl_ctx_st* ctx, const TlsTrust& trust, const char* host, const char* function);

// Whether the device asked this connection to renegotiate (refused, as
// every renegotiation is).
bool TlsRenegotiationRefused(const ssl_st* ssl);

}  // namespace revoro

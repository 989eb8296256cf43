// The TLS key log an administrator may ask for (TlsKeyLogFile, a string
// value beside the trust settings, read at every ND_Init): every TLS
// context made after it appends its sessions' secrets in the NSS key log
// format that Wireshark reads, so that a capture of the scan can be
// decrypted. Off unless set. A file that cannot be written safely gets no
// secret, and the open goes on without it.
#pragma once

struct ssl_ctx_st;

namespace revoro {

constexpr const char* kTlsKeyLogFileValue = "TlsKeyLogFile";

// Reads the value anew; the next TLS contexts follow it.
void ReadTlsKeyLogSetting();

// When a key log is set: traces loudly that it is on and where it goes,
// then has `ctx` append its secrets there; or traces why no secret is
// written. Nothing when none is set. `function` labels the trace lines.
void ApplyTlsKeyLog(ssl_ctx_st* ctx, const char* function);

}  // namespace revoro

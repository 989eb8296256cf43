// What an administrator may demand of a device beyond encryption: its key
// among pinned fingerprints (TlsPins), a certificate chain to a trusted CA
// naming the endpoint (TlsCAFile), a protocol floor (TlsMinVersion). Read
// from the registry at every ND_Init, beside the trace switch; applied by
// ND_Open around the handshake. With none set, any device key is accepted,
// as devices present self-signed certificates.
#pragma once

#include <cstddef>

#include "connection/key_fingerprint.h"

struct ssl_ctx_st;
struct ssl_st;
struct stack_st_X509_INFO;

namespace revoro {

class Deadline;

constexpr const char* kTlsPinsValue = "TlsPins";
constexpr const char* kTlsCAFileValue = "TlsCAFile";
constexpr const char* kTlsMinVersionValue = "TlsMinVersion";

// Fixed in size, so reading and copying them never allocates.
struct TlsSettings {
    static constexpr std::size_t kMaxPins = 32;
    static constexpr std::size_t kMaxPath = 1024;
    unsigned char pins[kMaxPins][kFingerprintBytes];
    std::size_t pinCount;
    char caFile[kMaxPath];  // "" when not set
    int minVersion;         // an OpenSSL protocol version; 0 when not set
    char problem[400];      // "" when usable; else the line every TLS open fails with
};

// Why TlsCAFile could not be used at an open; the cause line names it.
enum class CaFileFault {
    kNone,
    kNotLocal,  // not an absolute path to a local file
    kMissing,
    kDirectory,
    kNotRegular,  // a FIFO, a device
    kEmpty,
    kTooLarge,
    kUnreadable,
    kTimedOut,
    kNoMemory,
    kNoCertificate,
};
// The words the cause line puts after the quoted path, such as "is missing".
const char* CaFileFaultText(CaFileFault fault);
// The largest CA file read: far more than a bundle of every public CA.
constexpr std::size_t kMaxCaFileBytes = 4u << 20;

// Reads the settings anew and puts them in force for every later ND_Open.
// Never fails: a value that cannot be read or parsed is kept as a problem.
void ReadTlsSettings();

// The trust settings in force when an ND_Open began, and its hooks around
// the handshake. Each hook traces its own failure line.
class TlsTrust {
public:
    TlsTrust();
    // Given settings in place of those in force, for a client that must not
    // apply the administrator's (a probe, the benchmark).
    explicit TlsTrust(const TlsSettings& settings) : settings_(settings) {}
    ~TlsTrust();
    TlsTrust(const TlsTrust&) = delete;
    TlsTrust& operator=(const TlsTrust&) = delete;

    // False when a setting is unusable: the TLS open must fail. Reads the
    // CA file, when one is set, within the open's deadline: OpenSSL's own
    // loader opens a path blocking, and a FIFO there would hold the open.
    bool Usable(const Deadline& deadline);
    // Security level 0 and TLS 1.0 up to the highest version, so that old
    // devices connect; the minimum version and the CA file when set.
    bool ApplyTo(ssl_ctx_st* ctx) const;
    // The name or address the device's certificate must carry, when a CA
    // file is set; `host` is the endpoint's host text.
    bool ApplyTo(ssl_st* ssl, const char* host) const;
    // After a completed handshake: traces protocol, cipher and the device's
    // key fingerprint and returns true, or traces what failed and false.
    bool Accepts(ssl_st* ssl) const;
    // After a failed handshake, a line when the cause was the minimum
    // version. Leaves the thread's error queue as it found it.
    void ExplainFailure() const;

    // The settings as read, for a tool that explains a refusal to its user.
    const TlsSettings& settings() const { return settings_; }
    // The value that refused the last open's device or could not be
    // applied (kTlsPinsValue, ...); null when none did.
    const char* refusedBy() const { return refusedBy_; }

    // What was wrong with the CA file at this open; kNone when it was used.
    CaFileFault caFileFault() const { return caFault_; }

private:
    TlsSettings settings_;
    mutable const char* refusedBy_ = nullptr;
    CaFileFault caFault_ = CaFileFault::kNone;
    stack_st_X509_INFO* cas_ = nullptr;  // the CA file's certificates and CRLs
};

}  // namespace revoro

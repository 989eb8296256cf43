// The tools' interface, over the settings overlay, the handle's state and
// the TLS set-up.
#include "tool/tool.h"

#include <cstring>

#include "connection/handle_state.h"
#include "connection/tls_trust.h"
#include "log/logwriter.h"
#include "log/settings_key.h"
#include "tool/tls_watch.h"

namespace revoro::tool {

void TraceThisRun(const char* path) {
    // "All" decides alone when present, so a registry that has it at 0
    // cannot switch this run's trace off.
    SetNumber(kRegistryAllValue, 1);
    SetNumber(kRegistryDetailValue, 1);
    OverrideTraceFile(path);
}

void SetNumber(const char* name, std::uint32_t value) {
    std::uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    OverlaySetting(name, platform::REG_DWORD, bytes, sizeof bytes);
}

void SetText(const char* name, const char* text) {
    // A REG_SZ holds its terminating zero.
    OverlaySetting(name, platform::REG_SZ, reinterpret_cast<const std::uint8_t*>(text),
                   static_cast<std::uint32_t>(std::strlen(text) + 1));
}

void SetPins(const char* pins) { SetText(kTlsPinsValue, pins); }

Cause LastCause(const REVOROSTRUCT* handle) {
    const Cause* cause = LastCauseOf(handle);
    return cause != nullptr ? *cause : Cause{};
}

void WatchTls(void (*watch)(ssl_st* ssl)) { SetTlsWatch(watch); }

}  // namespace revoro::tool

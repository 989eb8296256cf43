// The library's registry key as the library reads it: the real key, with
// the values a tool set for its own run laid over it (see tool/tool.h).
// Nothing is ever written to the registry, and other processes keep their
// own settings. With no overlay, which is every driver's case, this is the
// registry and nothing else.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace revoro {

class SettingsKey {
public:
    SettingsKey();
    ~SettingsKey();
    SettingsKey(const SettingsKey&) = delete;
    SettingsKey& operator=(const SettingsKey&) = delete;

    // ERROR_SUCCESS when the key or an overlay is there, ERROR_FILE_NOT_FOUND
    // when neither is, or the registry's own error for the key.
    long status() const { return status_; }
    // Whether a tool laid values over the key: they answer even when the
    // key itself cannot be read, as a tool's own trace must.
    bool overlaid() const;
    // As RegQueryValueExA: an overlaid value first, then the key's own.
    long Query(const char* name, std::uint32_t* type, std::uint8_t* data, std::uint32_t* size) const;

private:
    platform::HKEY key_ = nullptr;
    long status_;
};

// A value laid over the key for this process (REG_DWORD or REG_SZ bytes,
// the latter with its terminating zero); a later one of the same name wins.
void OverlaySetting(const char* name, std::uint32_t type, const std::uint8_t* data, std::uint32_t size);
// The file the trace goes to in place of its own name; null for none.
const char* TraceFileOverride();
void OverrideTraceFile(const char* path);

}  // namespace revoro

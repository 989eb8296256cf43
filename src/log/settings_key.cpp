// The overlay of a tool's run settings on the library's registry key.
#include "log/settings_key.h"

#include <cctype>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "log/logwriter.h"
#include "platform/lock.h"

namespace revoro {
namespace {

struct Value {
    std::string name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
};

struct Overlay {
    platform::Lock lock;
    std::vector<Value> values;
    std::string traceFile;
};

// Read at every trace line: with no override that is one load.
std::atomic<bool> g_traceFileSet{false};

// Made on first use and kept until the process ends: a tool sets it
// before ND_Init, and the library may read it in any static destructor.
Overlay& TheOverlay() {
    static Overlay* overlay = new Overlay;
    return *overlay;
}

bool SameName(const char* a, const std::string& b) {
    if (a == nullptr || std::strlen(a) != b.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Set with the first overlaid value: a driver's process, which has none,
// never makes the overlay (nor allocates for it).
std::atomic<bool> g_hasValues{false};

bool HasValues() { return g_hasValues.load(std::memory_order_acquire); }

}  // namespace

SettingsKey::SettingsKey() {
    status_ = platform::table().RegOpenKeyExA(platform::HKEY_LOCAL_MACHINE, kRegistryKey, 0, platform::KEY_READ, &key_);
    if (status_ != platform::ERROR_SUCCESS) key_ = nullptr;
    // The overlay stands in for a key that is not there; a key that is
    // there but cannot be read stays an error.
    if (status_ == platform::ERROR_FILE_NOT_FOUND && HasValues()) status_ = platform::ERROR_SUCCESS;
}

bool SettingsKey::overlaid() const { return HasValues(); }

SettingsKey::~SettingsKey() {
    if (key_ != nullptr) platform::table().RegCloseKey(key_);
}

long SettingsKey::Query(const char* name, std::uint32_t* type, std::uint8_t* data, std::uint32_t* size) const {
    if (HasValues()) {
        Overlay& o = TheOverlay();
        std::lock_guard<platform::Lock> hold(o.lock);
        for (auto v = o.values.rbegin(); v != o.values.rend(); ++v) {
            if (!SameName(name, v->name)) continue;
            const auto length = static_cast<std::uint32_t>(v->data.size());
            if (type != nullptr) *type = v->type;
            if (size == nullptr) return data == nullptr ? platform::ERROR_SUCCESS : 87;  // ERROR_INVALID_PARAMETER
            if (data != nullptr && *size < length) {
                *size = length;
                return platform::ERROR_MORE_DATA;
            }
            if (data != nullptr) std::memcpy(data, v->data.data(), length);
            *size = length;
            return platform::ERROR_SUCCESS;
        }
    }
    if (key_ == nullptr) return platform::ERROR_FILE_NOT_FOUND;
    return platform::table().RegQueryValueExA(key_, name, nullptr, type, data, size);
}

void OverlaySetting(const char* name, std::uint32_t type, const std::uint8_t* data, std::uint32_t size) {
    Overlay& o = TheOverlay();
    std::lock_guard<platform::Lock> hold(o.lock);
    o.values.push_back(Value{name, type, std::vector<std::uint8_t>(data, data + size)});
    g_hasValues.store(true, std::memory_order_release);
}

const char* TraceFileOverride() {
    if (!g_traceFileSet.load(std::memory_order_acquire)) return nullptr;
    // Set once, before the first ND_Init, and never changed after.
    return TheOverlay().traceFile.c_str();
}

void OverrideTraceFile(const char* path) {
    Overlay& o = TheOverlay();
    std::lock_guard<platform::Lock> hold(o.lock);
    o.traceFile = path != nullptr ? path : "";
    g_traceFileSet.store(path != nullptr && *path != '\0', std::memory_order_release);
}

}  // namespace revoro

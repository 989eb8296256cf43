// The registry and trace-file calls of the library's platform table, with
// this run's settings laid over them. Only the library's own key is
// answered here: a value this run sets comes from the overlay, any other
// from the real registry when the key exists there.
#include "scan/run_settings.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "log/logwriter.h"
#include "platform/platform.h"

namespace revoro::scan {
namespace {

namespace os = revoro::platform;

struct Value {
    std::string name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
};

struct Overlay {
    std::vector<Value> values;
    std::string traceFile;
    std::mutex lock;
    std::set<os::HKEY> keys;  // handles of the library's key handed out here
};

Overlay& The() {
    static Overlay* overlay = new Overlay;  // used until the process ends
    return *overlay;
}

// A handle of the library's key: the real one, or null when the registry
// has no such key and only the overlay answers.
struct Key {
    os::HKEY real = nullptr;
};

bool SameName(const char* a, const std::string& b) {
    if (a == nullptr || std::strlen(a) != b.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

Value Number(const char* name, std::uint32_t n) {
    Value v{name, os::REG_DWORD, std::vector<std::uint8_t>(4)};
    for (int i = 0; i < 4; ++i) v.data[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return v;
}

Value Text(const char* name, const std::string& text) {
    Value v{name, os::REG_SZ, std::vector<std::uint8_t>(text.begin(), text.end())};
    v.data.push_back(0);  // a REG_SZ holds its terminating NUL
    return v;
}

long Open(os::HKEY root, const char* subKey, std::uint32_t options, std::uint32_t access, os::HKEY* out) {
    if (root != os::HKEY_LOCAL_MACHINE || !SameName(subKey, kRegistryKey))
        return os::defaults().RegOpenKeyExA(root, subKey, options, access, out);
    if (out == nullptr) return os::defaults().RegOpenKeyExA(root, subKey, options, access, out);
    Key* key = new (std::nothrow) Key;
    if (key == nullptr) return os::ERROR_OUTOFMEMORY;
    if (os::defaults().RegOpenKeyExA(root, subKey, options, access, &key->real) != os::ERROR_SUCCESS)
        key->real = nullptr;
    Overlay& o = The();
    std::lock_guard<std::mutex> hold(o.lock);
    o.keys.insert(key);
    *out = key;
    return os::ERROR_SUCCESS;
}

Key* Ours(os::HKEY key) {
    Overlay& o = The();
    std::lock_guard<std::mutex> hold(o.lock);
    return o.keys.count(key) != 0 ? static_cast<Key*>(key) : nullptr;
}

long Query(os::HKEY handle, const char* name, std::uint32_t* reserved, std::uint32_t* type, std::uint8_t* data,
           std::uint32_t* dataSize) {
    Key* key = Ours(handle);
    if (key == nullptr) return os::defaults().RegQueryValueExA(handle, name, reserved, type, data, dataSize);
    for (const Value& v : The().values) {
        if (!SameName(name, v.name)) continue;
        const auto size = static_cast<std::uint32_t>(v.data.size());
        if (type != nullptr) *type = v.type;
        if (data == nullptr) {
            if (dataSize != nullptr) *dataSize = size;
            return os::ERROR_SUCCESS;
        }
        if (dataSize == nullptr) return 87;  // ERROR_INVALID_PARAMETER, as the registry answers
        if (*dataSize < size) {
            *dataSize = size;
            return os::ERROR_MORE_DATA;
        }
        std::memcpy(data, v.data.data(), size);
        *dataSize = size;
        return os::ERROR_SUCCESS;
    }
    if (key->real == nullptr) return os::ERROR_FILE_NOT_FOUND;
    return os::defaults().RegQueryValueExA(key->real, name, reserved, type, data, dataSize);
}

long Close(os::HKEY handle) {
    Key* key = Ours(handle);
    if (key == nullptr) return os::defaults().RegCloseKey(handle);
    {
        Overlay& o = The();
        std::lock_guard<std::mutex> hold(o.lock);
        o.keys.erase(handle);
    }
    if (key->real != nullptr) os::defaults().RegCloseKey(key->real);
    delete key;
    return os::ERROR_SUCCESS;
}

std::FILE* OpenFile(const char* name, const char* mode) {
    const std::string& to = The().traceFile;
    if (name != nullptr && std::strcmp(name, kLogFileName) == 0 && !to.empty())
        return os::defaults().fopen(to.c_str(), mode);
    return os::defaults().fopen(name, mode);
}

}  // namespace

void ApplyRunSettings(const RunSettings& s) {
    Overlay& o = The();
    if (s.trace) {
        // "All" decides alone when present, so a registry that has it at 0
        // cannot switch this run's trace off.
        o.values.push_back(Number(kRegistryAllValue, 1));
        o.values.push_back(Number(kRegistryDetailValue, 1));
        o.traceFile = s.traceFile;
    }
    if (!s.pins.empty()) o.values.push_back(Text("TlsPins", s.pins));
    if (o.values.empty() && o.traceFile.empty()) return;
    os::Table& t = os::table();
    t.RegOpenKeyExA = Open;
    t.RegQueryValueExA = Query;
    t.RegCloseKey = Close;
    t.fopen = OpenFile;
}

}  // namespace revoro::scan

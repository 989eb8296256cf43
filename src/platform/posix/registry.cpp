// HKEY_LOCAL_MACHINE on POSIX: a .reg file (REVORO_REGISTRY, else
// /etc/revoro/registry.reg), read afresh at every open, and handles that
// hold a snapshot of one key's values until they are closed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "platform/posix/posix.h"
#include "platform/posix/reg_file.h"

namespace revoro::platform::posix {
namespace {

constexpr long kErrorInvalidParameter = 87;
constexpr const char* kDefaultFile = "/etc/revoro/registry.reg";
// A switch file is a few lines; anything far larger is not one, and is not
// worth the memory its hive would take.
constexpr std::size_t kMaxFileBytes = 4u << 20;

struct OpenKey {
    std::string path;  // folded, under HKEY_LOCAL_MACHINE
    std::map<std::string, RegValue> values;
};

// Every handle handed out and not yet closed, so that a stale or foreign
// HKEY is refused instead of followed. Never destroyed: a handle may be
// closed while the process is shutting down.
struct LiveHandles {
    std::mutex lock;
    std::unordered_set<const void*> keys;
};

LiveHandles& Live() {
    static LiveHandles* live = new LiveHandles;
    return *live;
}

// Anything but a regular file (a FIFO, a device, a directory) is "not
// there": reading it could block the caller for good. A symbolic link is
// followed, as an administrator may well link the file into place.
long ReadWholeFile(const char* name, std::string& out) {
    const int fd = OpenRegularFile(name, O_RDONLY, true);
    if (fd < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    char chunk[4096];
    bool failed = false;
    try {
        while (out.size() <= kMaxFileBytes) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) failed = true;
            if (got <= 0) break;
            out.append(chunk, static_cast<std::size_t>(got));
        }
    } catch (const std::bad_alloc&) {
        ::close(fd);  // the caller reports the exhaustion; the descriptor must not stay open
        throw;
    }
    ::close(fd);
    return failed || out.size() > kMaxFileBytes ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

long OpenSnapshot(const std::string& path, std::unique_ptr<OpenKey>& key) {
    const char* name = std::getenv("REVORO_REGISTRY");
    if (name == nullptr || *name == '\0') name = kDefaultFile;
    std::string bytes;
    if (long rc = ReadWholeFile(name, bytes); rc != ERROR_SUCCESS) return rc;
    RegHive hive;
    if (!ParseRegFile(bytes, hive) || !hive.HasKey(path)) return ERROR_FILE_NOT_FOUND;
    key = std::make_unique<OpenKey>();
    key->path = FoldRegName(path);
    auto found = hive.keys.find(key->path);
    if (found != hive.keys.end()) key->values = std::move(found->second.values);
    return ERROR_SUCCESS;
}

long Query(const OpenKey& key, const char* name, std::uint32_t* type, std::uint8_t* data, std::uint32_t* dataSize) {
    auto found = key.values.find(FoldRegName(name != nullptr ? name : ""));
    if (found == key.values.end()) return ERROR_FILE_NOT_FOUND;
    const RegValue& value = found->second;
    auto size = static_cast<std::uint32_t>(value.data.size());
    if (type != nullptr) *type = value.type;
    if (data == nullptr) {
        if (dataSize != nullptr) *dataSize = size;
        return ERROR_SUCCESS;
    }
    if (*dataSize < size) {
        *dataSize = size;
        return ERROR_MORE_DATA;
    }
    if (size != 0) std::memcpy(data, value.data.data(), size);
    *dataSize = size;
    return ERROR_SUCCESS;
}

}  // namespace

long RegOpenKeyExA(HKEY root, const char* subKey, std::uint32_t /*options*/, std::uint32_t /*access*/, HKEY* out) {
    if (out == nullptr) return kErrorInvalidParameter;
    *out = nullptr;
    try {
        std::string path;
        if (root != HKEY_LOCAL_MACHINE) {
            LiveHandles& live = Live();
            std::lock_guard<std::mutex> hold(live.lock);
            if (live.keys.count(root) == 0) return ERROR_INVALID_HANDLE;
            path = static_cast<const OpenKey*>(root)->path;
        }
        if (subKey != nullptr && *subKey != '\0') path = path.empty() ? std::string(subKey) : path + '\\' + subKey;

        std::unique_ptr<OpenKey> key;
        if (long rc = OpenSnapshot(path, key); rc != ERROR_SUCCESS) return rc;
        LiveHandles& live = Live();
        std::lock_guard<std::mutex> hold(live.lock);
        live.keys.insert(key.get());
        *out = key.release();
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

long RegQueryValueExA(HKEY key, const char* name, std::uint32_t* /*reserved*/, std::uint32_t* type, std::uint8_t* data,
                      std::uint32_t* dataSize) {
    if (data != nullptr && dataSize == nullptr) return kErrorInvalidParameter;
    try {
        if (key == HKEY_LOCAL_MACHINE) {  // values of the root itself, through a short-lived handle
            HKEY root = nullptr;
            if (long rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &root); rc != ERROR_SUCCESS)
                return rc;
            long rc = RegQueryValueExA(root, name, nullptr, type, data, dataSize);
            RegCloseKey(root);
            return rc;
        }
        LiveHandles& live = Live();
        // Held across the copy so that a close on another thread cannot free the snapshot under it.
        std::lock_guard<std::mutex> hold(live.lock);
        if (live.keys.count(key) == 0) return ERROR_INVALID_HANDLE;
        return Query(*static_cast<const OpenKey*>(key), name, type, data, dataSize);
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

long RegCloseKey(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
    LiveHandles& live = Live();
    {
        std::lock_guard<std::mutex> hold(live.lock);
        if (live.keys.erase(key) == 0) return ERROR_INVALID_HANDLE;
    }
    delete static_cast<OpenKey*>(key);
    return ERROR_SUCCESS;
}

}  // namespace revoro::platform::posix

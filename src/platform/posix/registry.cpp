// HKEY_LOCAL_MACHINE on POSIX: a .reg file (REVORO_REGISTRY, else
// /etc/revoro/registry.reg), read afresh at every open, and handles that
// hold a snapshot of one key's values until they are closed.
//
// The file holds trust settings, so only a default file that does not
// exist reads as "no key". A file that cannot be read whole, is damaged,
// or could have been written by another user fails the open with its own
// code and a reason (RegFailureText): the caller must not take it for an
// empty registry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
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
constexpr std::size_t kFailureTextCapacity = 768;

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

// Why the last open of this thread failed, for RegFailureText: the code
// alone cannot say which file or which line an administrator must mend.
struct Failure {
    long rc = ERROR_SUCCESS;
    char text[kFailureTextCapacity] = "";
};
thread_local Failure t_failure;

long Fail(long rc, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
long Fail(long rc, const char* format, ...) {
    va_list values;
    va_start(values, format);
    std::vsnprintf(t_failure.text, sizeof t_failure.text, format, values);
    va_end(values);
    t_failure.rc = rc;
    return rc;
}

// A path as a trace line may show it: a line break in a planted name must
// not start a line of its own.
std::string Printable(const std::string& text) {
    std::string out = text.substr(0, 300);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return out;
}

// realpath's buffer, freed however the scope ends: copying it into a
// string may throw when memory is out.
class RealPath {
public:
    explicit RealPath(const char* name) : path_(::realpath(name, nullptr)) {}
    ~RealPath() { std::free(path_); }
    RealPath(const RealPath&) = delete;
    RealPath& operator=(const RealPath&) = delete;
    explicit operator bool() const { return path_ != nullptr; }
    const char* get() const { return path_; }

private:
    char* path_;
};

bool TrustedOwner(uid_t owner) { return owner == 0 || owner == ::getuid() || owner == ::geteuid(); }

// Whether another user could change what the file says: each directory
// from `dir` up to the root must belong to root or to us and be writable
// by no one else, unless sticky (as /tmp), where no one can replace
// another's file.
long CheckDirectories(const std::string& shown, const char* dir) {
    const RealPath real(dir);
    if (!real) {
        return Fail(ERROR_CANTREAD, "settings file \"%s\": its directory cannot be resolved (%s)", shown.c_str(),
                    std::strerror(errno));
    }
    std::string path = real.get();
    for (;;) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            return Fail(ERROR_CANTREAD, "settings file \"%s\": directory \"%s\" cannot be examined (%s)",
                        shown.c_str(), Printable(path).c_str(), std::strerror(errno));
        }
        if (!TrustedOwner(st.st_uid)) {
            return Fail(ERROR_ACCESS_DENIED, "settings file \"%s\" lies in directory \"%s\", owned by user %u",
                        shown.c_str(), Printable(path).c_str(), static_cast<unsigned>(st.st_uid));
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
            return Fail(ERROR_ACCESS_DENIED,
                        "settings file \"%s\" lies in directory \"%s\", writable by another user (mode %04o)",
                        shown.c_str(), Printable(path).c_str(), static_cast<unsigned>(st.st_mode & 07777));
        }
        if (path == "/") return ERROR_SUCCESS;
        const std::size_t slash = path.rfind('/');
        path.resize(slash == 0 ? 1 : slash);
    }
}

std::string DirectoryOf(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

// Reads the settings file whole. ERROR_FILE_NOT_FOUND only when the
// default file does not exist: that alone means "no settings". Everything
// else that keeps the file from being read, or from being trusted, is an
// error of its own with its reason kept for RegFailureText. A symbolic link
// is followed, as an administrator may well link the file into place; a
// FIFO, device or directory is refused, as reading it could block.
long ReadWholeFile(const std::string& name, bool named, std::string& out) {
    const std::string shown = Printable(name);
    const int fd = OpenRegularFile(name.c_str(), O_RDONLY, true);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (err == ENOENT && !named && ::lstat(name.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
        if (err == ENOENT && named) {
            // Not "no settings": the variable says where they are.
            return Fail(ERROR_CANTREAD, "settings file \"%s\" named by REVORO_REGISTRY does not exist",
                        shown.c_str());
        }
        if (err == ENOENT) return Fail(ERROR_CANTREAD, "settings file \"%s\" is a link to nothing", shown.c_str());
        if (err == EISDIR) return Fail(ERROR_CANTREAD, "settings file \"%s\" is a directory", shown.c_str());
        if (err == ENXIO) return Fail(ERROR_CANTREAD, "settings file \"%s\" is not a regular file", shown.c_str());
        return Fail(err == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTREAD, "settings file \"%s\" cannot be opened (%s)",
                    shown.c_str(), std::strerror(err));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return Fail(ERROR_CANTREAD, "settings file \"%s\" cannot be examined (%s)", shown.c_str(),
                    std::strerror(errno));
    }
    if (!TrustedOwner(st.st_uid)) {
        return Fail(ERROR_ACCESS_DENIED, "settings file \"%s\" is owned by user %u, not by root or this process's user",
                    shown.c_str(), static_cast<unsigned>(st.st_uid));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Fail(ERROR_ACCESS_DENIED, "settings file \"%s\" is writable by another user (mode %04o)", shown.c_str(),
                    static_cast<unsigned>(st.st_mode & 07777));
    }
    // Both the directory of the name and, through a link, that of the file.
    if (long rc = CheckDirectories(shown, DirectoryOf(name).c_str()); rc != ERROR_SUCCESS) return rc;
    if (const RealPath real(name.c_str()); real) {
        const std::string target = DirectoryOf(real.get());
        if (long rc = CheckDirectories(shown, target.c_str()); rc != ERROR_SUCCESS) return rc;
    } else {
        return Fail(ERROR_CANTREAD, "settings file \"%s\" cannot be resolved (%s)", shown.c_str(),
                    std::strerror(errno));
    }

    char chunk[4096];
    while (out.size() <= kMaxFileBytes) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            return Fail(ERROR_CANTREAD, "settings file \"%s\" cannot be read (%s)", shown.c_str(),
                        std::strerror(errno));
        }
        if (got == 0) break;
        out.append(chunk, static_cast<std::size_t>(got));
    }
    if (out.size() > kMaxFileBytes) {
        return Fail(ERROR_CANTREAD, "settings file \"%s\" is larger than %zu MiB", shown.c_str(), kMaxFileBytes >> 20);
    }
    return ERROR_SUCCESS;
}

long OpenSnapshot(const std::string& path, std::unique_ptr<OpenKey>& key) {
    // Not honoured in a set-user-ID or capability-raised process: whoever
    // started it must not choose its trust settings.
    const char* variable = ::secure_getenv("REVORO_REGISTRY");
    const bool named = variable != nullptr && *variable != '\0';
    const std::string name = named ? variable : kDefaultFile;
    std::string bytes;
    if (long rc = ReadWholeFile(name, named, bytes); rc != ERROR_SUCCESS) return rc;
    RegHive hive;
    if (const RegParse parse = ParseRegFile(bytes, hive); !parse) {
        return Fail(ERROR_REGISTRY_CORRUPT, "settings file \"%s\" is damaged, line %zu: %s", Printable(name).c_str(),
                    parse.line, parse.fault);
    }
    if (!hive.HasKey(path)) return ERROR_FILE_NOT_FOUND;
    key = std::make_unique<OpenKey>();
    key->path = FoldRegName(path);
    auto found = hive.keys.find(key->path);
    if (found != hive.keys.end()) {
        if (found->second.fault != nullptr) {
            return Fail(ERROR_REGISTRY_CORRUPT, "settings file \"%s\" is damaged, line %zu: %s",
                        Printable(name).c_str(), found->second.faultLine, found->second.fault);
        }
        key->values = std::move(found->second.values);
    }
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
    t_failure = Failure{};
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
        return Fail(ERROR_OUTOFMEMORY, "settings file: out of memory while reading it");
    }
}

const char* RegFailureText(long rc) { return rc != ERROR_SUCCESS && t_failure.rc == rc ? t_failure.text : ""; }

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

// The files the library opens by name: the trace log, the registry file
// and the trust settings' CA file. Any may be whatever a user planted under
// that name, so none may block the host (a FIFO with no reader, or one that
// is never read), leak into its children, or be turned into a write into
// another file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/posix.h"

namespace revoro::platform::posix {
namespace {

// Hex dumps of image data go into the log: not for every local user.
constexpr mode_t kNewLogMode = 0640;

// The open(2) flags of an fopen mode, or -1 for a mode fopen refuses.
int FlagsOfMode(const char* mode) {
    if (mode == nullptr) return -1;
    int flags = 0;
    switch (mode[0]) {
        case 'r': flags = O_RDONLY; break;
        case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
        case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
        default: return -1;
    }
    for (const char* c = mode + 1; *c != '\0'; ++c) {
        if (*c == '+') flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
    }
    return flags;
}

}  // namespace

int OpenRegularFile(const char* name, int flags, bool followLink) {
    if (name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Non-blocking, so that opening a FIFO never waits for its other end;
    // on a regular file it changes nothing.
    flags |= O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (!followLink) flags |= O_NOFOLLOW;
    // Truncated only once the file is known to be the one asked for.
    const bool truncate = (flags & O_TRUNC) != 0;
    const int fd = ::open(name, flags & ~O_TRUNC, kNewLogMode);
    if (fd < 0) return -1;
    struct stat st {};
    int refused = 0;
    if (::fstat(fd, &st) != 0) {
        refused = errno;
    } else if (!S_ISREG(st.st_mode)) {
        refused = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    } else if (!followLink && st.st_nlink > 1) {
        // A second name for the file is another file's name: writing would
        // append to it, as a symbolic link would.
        refused = EMLINK;
    } else if (truncate && ::ftruncate(fd, 0) != 0) {
        refused = errno;
    }
    if (refused != 0) {
        ::close(fd);
        errno = refused;
        return -1;
    }
    return fd;
}

std::FILE* fopen(const char* name, const char* mode) {
    const int flags = FlagsOfMode(mode);
    if (flags < 0) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = OpenRegularFile(name, flags, false);
    if (fd < 0) return nullptr;
    // A file someone else owns is theirs to read: the hex dumps of image
    // data that the mode keeps private would go to them. Root is no
    // exception, as the file's owner could read what root appends.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        errno = EPERM;
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, mode);
    if (file == nullptr) {
        const int err = errno;
        ::close(fd);
        errno = err;
    } else if ((flags & O_APPEND) != 0) {
        // Unbuffered, each line is one write(2) that reaches the kernel
        // before the writer returns, so the log survives a crash of the host.
        std::setvbuf(file, nullptr, _IONBF, 0);
    }
    return file;
}

int IdentifyFile(std::FILE* file, FileIdentity* out) {
    struct stat st {};
    if (file == nullptr || out == nullptr || ::fstat(::fileno(file), &st) != 0) return 0;
    out->device = static_cast<std::uint64_t>(st.st_dev);
    out->inode = static_cast<std::uint64_t>(st.st_ino);
    out->owner = static_cast<std::uint64_t>(st.st_uid);  // fopen took it only as the process's own
    return 1;
}

int NameIsFile(const char* name, const FileIdentity* identity) {
    // lstat: a link planted under the name is an inode of its own, so the
    // caller opens anew and the open refuses the link.
    struct stat st {};
    if (name == nullptr || identity == nullptr || ::lstat(name, &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_dev) == identity->device &&
                   static_cast<std::uint64_t>(st.st_ino) == identity->inode && S_ISREG(st.st_mode) &&
                   st.st_nlink == 1 && static_cast<std::uint64_t>(st.st_uid) == identity->owner
               ? 1
               : 0;
}

int ReadTrustFile(const char* path, std::size_t maxBytes, std::uint32_t startTick, std::uint32_t timeoutMs,
                  char** data, std::size_t* size, char* why, std::size_t whyCapacity) {
    *data = nullptr;
    *size = 0;
    if (whyCapacity != 0) why[0] = '\0';
    // Relative to the host's current directory, anyone who can write there
    // could plant a CA.
    if (path == nullptr || path[0] != '/') return kTrustFileNotLocal;
    const int fd = OpenRegularFile(path, O_RDONLY, true);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) return kTrustFileMissing;
        if (err == EISDIR) return kTrustFileDirectory;
        if (err == ENXIO) return kTrustFileNotRegular;
        std::snprintf(why, whyCapacity, "%s", std::strerror(err));
        return kTrustFileUnreadable;
    }
    struct stat st {};
    int result = kTrustFileRead;
    char* block = nullptr;
    std::size_t have = 0;
    if (::fstat(fd, &st) != 0) {
        std::snprintf(why, whyCapacity, "%s", std::strerror(errno));
        result = kTrustFileUnreadable;
    } else if (st.st_size == 0) {
        result = kTrustFileEmpty;
    } else if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        result = kTrustFileTooLarge;
    } else if ((block = static_cast<char*>(table().malloc(static_cast<std::size_t>(st.st_size)))) == nullptr) {
        result = kTrustFileNoMemory;
    } else {
        const auto want = static_cast<std::size_t>(st.st_size);
        // The size was taken when the file was opened; one that grows since
        // is read up to that size, one that shrinks ends the read early.
        while (have < want) {
            if (table().GetTickCount() - startTick > timeoutMs) {
                result = kTrustFileTimedOut;
                break;
            }
            const ssize_t got = ::read(fd, block + have, want - have);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                std::snprintf(why, whyCapacity, "%s", std::strerror(errno));
                result = kTrustFileUnreadable;
                break;
            }
            if (got == 0) break;
            have += static_cast<std::size_t>(got);
        }
        if (result == kTrustFileRead && have == 0) result = kTrustFileEmpty;
    }
    ::close(fd);
    if (result != kTrustFileRead) {
        table().free(block);
        return result;
    }
    *data = block;
    *size = have;
    return kTrustFileRead;
}

}  // namespace revoro::platform::posix

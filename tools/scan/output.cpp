// The image's file: opened before the scan so that a bad path fails at
// once, written as blocks arrive so that memory stays flat, and put in
// place only when the whole image is there.
//
// The target's directory may be shared (/tmp, a group's folder), where
// another user can plant a link under FILE or FILE.part. So the bytes go to
// a fresh file created exclusively beside the target, readable by its owner
// alone while incomplete; it is renamed to FILE on success and to FILE.part
// on failure. A rename replaces a planted link; it never follows it.
#include "scan/output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>

#include <climits>
#endif

namespace revoro::scan {
namespace {

constexpr const char* kTerminalHint =
    "standard output is a terminal, and image bytes sent to it raw could drive it (escape sequences)\n"
    "revoro-scan: hint: redirect it to a file (> FILE or | PROGRAM), or use -o FILE";

#if !defined(_WIN32)
std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A link is followed to a device or FIFO only when its owner is root or
// this user (as /dev/stdout): one that another user planted is replaced
// by the image, never written through.
bool FollowLink(const struct stat& link) { return link.st_uid == 0 || link.st_uid == ::geteuid(); }

mode_t CreationMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}
#endif

}  // namespace

Output::~Output() {
    if (file_ != nullptr && !stdout_) std::fclose(file_);
}

bool Output::OpenDirect(const std::string& path, bool fifo) {
#if defined(_WIN32)
    (void)fifo;
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        error_ = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
#else
    // Non-blocking first: a FIFO without a reader would hold the tool
    // before it even connects.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (fifo ? O_NONBLOCK : 0));
    if (fd < 0) {
        error_ = "cannot write " + path + ": " +
                 (fifo && errno == ENXIO ? std::string("a FIFO that no program reads (start the reader first)")
                                         : std::string(std::strerror(errno)));
        return false;
    }
    if (::isatty(fd)) {
        ::close(fd);
        error_ = "cannot write " + path + ": it is a terminal, and image bytes sent to it raw could drive it";
        return false;
    }
    if (fifo) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
        ::close(fd);
        error_ = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
#endif
    direct_ = true;
    return true;
}

bool Output::Open(const std::string& path) {
    path_ = path;
    if (path == "-") {
#if defined(_WIN32)
        DWORD consoleMode = 0;  // _isatty is true for NUL too; a console is what must be spared
        if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &consoleMode)) {
            error_ = kTerminalHint;
            return false;
        }
        _setmode(_fileno(stdout), _O_BINARY);
#else
        if (::isatty(STDOUT_FILENO)) {
            error_ = kTerminalHint;
            return false;
        }
#endif
        stdout_ = true;
        file_ = stdout;
        return true;
    }
#if defined(_WIN32)
    // A device (NUL, \\.\...) or a pipe is written as it is.
    if (_stricmp(path.c_str(), "NUL") == 0 || path.rfind("\\\\.\\", 0) == 0) return OpenDirect(path, false);
    struct _stat st {};
    if (_stat(path.c_str(), &st) == 0) {
        if ((st.st_mode & _S_IFDIR) != 0) {
            error_ = "cannot write " + path + ": it is a directory";
            return false;
        }
        if ((st.st_mode & _S_IFREG) == 0) return OpenDirect(path, false);
    }
    temp_ = path + ".part";
    // Exclusive, so that nothing already under the name is written into.
    std::remove(temp_.c_str());
    const int fd = _open(temp_.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0 || (file_ = _fdopen(fd, "wb")) == nullptr) {
        if (fd >= 0) _close(fd);
        error_ = "cannot write " + temp_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
#else
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0) {
        struct stat st = link;
        if (S_ISLNK(link.st_mode) && FollowLink(link) && ::stat(path.c_str(), &st) != 0) st = link;
        if (S_ISDIR(st.st_mode)) {
            error_ = "cannot write " + path + ": it is a directory (-o wants a file name)";
            return false;
        }
        // A device or FIFO the user named is written as it is: a file
        // renamed over it would replace it.
        if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode))
            return OpenDirect(path, S_ISFIFO(st.st_mode));
    }
    const std::string dir = DirectoryOf(path);
    std::string name = dir + "/." + BaseOf(path) + ".XXXXXX";
    // mkstemp: O_CREAT | O_EXCL, mode 0600, so that no one else reads a
    // half image, and nothing planted is opened.
    const int fd = ::mkstemp(&name[0]);
    if (fd < 0) {
        error_ = "cannot write in " + dir + ": " + std::strerror(errno);
        return false;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    temp_ = name;
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
        error_ = "cannot write " + temp_ + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(temp_.c_str());
        return false;
    }
    return true;
#endif
}

bool Output::Write(const unsigned char* bytes, std::size_t n) {
    if (n == 0) return true;
    if (std::fwrite(bytes, 1, n, file_) != n) {
        error_ = "writing " + (stdout_ ? std::string("standard output") : direct_ ? path_ : temp_) + " failed: " +
                 std::strerror(errno);
        return false;
    }
    written_ += n;
    return true;
}

bool Output::Finish() {
    if (stdout_) {
        if (std::fflush(stdout) != 0) {
            error_ = std::string("writing standard output failed: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
#if !defined(_WIN32)
    // Complete now: the mode a new file of this user would have.
    if (!direct_) ::fchmod(::fileno(file_), CreationMode());
#endif
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0) {
        error_ = "writing " + (direct_ ? path_ : temp_) + " failed: " + std::strerror(errno);
        return false;
    }
    if (direct_) return true;
#if defined(_WIN32)
    // rename() on Windows refuses an existing target.
    const bool renamed = MoveFileExA(temp_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    const bool renamed = std::rename(temp_.c_str(), path_.c_str()) == 0;
#endif
    if (!renamed) {
        error_ = "cannot rename " + temp_ + " to " + path_ + ": " + std::strerror(errno) + "; the whole image is in " +
                 temp_;
        return false;
    }
    return true;
}

std::string Output::Keep() {
    if (stdout_) {
        std::fflush(stdout);
        return "";
    }
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (direct_ || temp_.empty()) return "";
    // An empty part file would only say that nothing arrived.
    if (written_ == 0) {
        std::remove(temp_.c_str());
        return "";
    }
#if defined(_WIN32)
    return temp_;  // already FILE.part
#else
    if (std::rename(temp_.c_str(), partPath().c_str()) != 0) return temp_;
    return partPath();
#endif
}

std::string AbsolutePath(const std::string& path) {
#if defined(_WIN32)
    char full[MAX_PATH];
    if (_fullpath(full, path.c_str(), sizeof full) != nullptr) return full;
#else
    char full[PATH_MAX];
    if (realpath(path.c_str(), full) != nullptr) return full;
#endif
    return path;
}

}  // namespace revoro::scan

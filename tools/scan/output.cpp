// The image's file: opened before the scan so that a bad path fails at
// once, written as blocks arrive so that memory stays flat, and renamed only
// when the whole image is there.
#include "scan/output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <climits>
#endif

namespace revoro::scan {
namespace {

// Whether the path names something other than a file: a device, a pipe.
bool IsDevice(const std::string& path) {
#if defined(_WIN32)
    if (_stricmp(path.c_str(), "NUL") == 0 || path.rfind("\\\\.\\", 0) == 0) return true;
    struct _stat st {};
    return _stat(path.c_str(), &st) == 0 && (st.st_mode & _S_IFREG) == 0 && (st.st_mode & _S_IFDIR) == 0;
#else
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
#endif
}

}  // namespace

Output::~Output() {
    if (file_ != nullptr && !stdout_) std::fclose(file_);
}

bool Output::Open(const std::string& path) {
    path_ = path;
    if (path == "-") {
        stdout_ = true;
        file_ = stdout;
#if defined(_WIN32)
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        return true;
    }
    if (IsDevice(path)) {
        // A device or a pipe (/dev/null, NUL, a FIFO) is written as it is:
        // a part file renamed over it would replace it with a file.
        direct_ = true;
        file_ = std::fopen(path.c_str(), "wb");
        if (file_ == nullptr) {
            error_ = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    file_ = std::fopen(partPath().c_str(), "wb");
    if (file_ == nullptr) {
        error_ = "cannot write " + partPath() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Output::Write(const unsigned char* bytes, std::size_t n) {
    if (n == 0) return true;
    if (std::fwrite(bytes, 1, n, file_) != n) {
        error_ = "writing " + (stdout_ ? std::string("standard output") : direct_ ? path_ : partPath()) + " failed: " +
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
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0) {
        error_ = "writing " + (direct_ ? path_ : partPath()) + " failed: " + std::strerror(errno);
        return false;
    }
    if (direct_) return true;
#if defined(_WIN32)
    // rename() on Windows refuses an existing target.
    const bool renamed = MoveFileExA(partPath().c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    const bool renamed = std::rename(partPath().c_str(), path_.c_str()) == 0;
#endif
    if (!renamed) {
        error_ = "cannot rename " + partPath() + " to " + path_ + ": " + std::strerror(errno) +
                 "; the whole image is in " + partPath();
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
    if (direct_) return "";
    // An empty part file would only say that nothing arrived.
    if (written_ == 0) {
        std::remove(partPath().c_str());
        return "";
    }
    return partPath();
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

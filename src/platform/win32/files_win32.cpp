// The trace log opened by name. Whatever a user planted under that name
// must not take the line elsewhere: only a file on disk is written (no
// device such as NUL or COM1, no pipe), never through a symbolic link or
// junction in the last component (the link itself is opened and refused),
// never through a second hard link, and the handle is not inherited by
// children the host starts.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>

#include "platform/win32/win32.h"

namespace revoro::platform::win32 {
namespace {

struct ModeOfOpen {
    DWORD access;
    DWORD disposition;
    int crtFlags;
};

bool ParseMode(const char* mode, ModeOfOpen& out) {
    if (mode == nullptr) return false;
    bool update = false;
    bool binary = false;
    for (const char* c = mode + 1; *c != '\0'; ++c) {
        if (*c == '+') update = true;
        if (*c == 'b') binary = true;
    }
    const int text = binary ? _O_BINARY : _O_TEXT;
    switch (mode[0]) {
        case 'r':
            out = {update ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, OPEN_EXISTING,
                   (update ? _O_RDWR : _O_RDONLY) | text};
            return true;
        case 'w':
            out = {update ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE, OPEN_ALWAYS,
                   (update ? _O_RDWR : _O_WRONLY) | text};
            return true;
        case 'a':
            out = {update ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE, OPEN_ALWAYS,
                   (update ? _O_RDWR : _O_WRONLY) | _O_APPEND | text};
            return true;
        default:
            return false;
    }
}

// A plain file on disk with one name, reached without a reparse point.
bool IsPlainDiskFile(HANDLE file) {
    if (::GetFileType(file) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) return false;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
        return false;
    return info.nNumberOfLinks <= 1;
}

}  // namespace

std::FILE* fopen(const char* name, const char* mode) {
    ModeOfOpen how{};
    if (name == nullptr || !ParseMode(mode, how)) {
        errno = EINVAL;
        return nullptr;
    }
    // A null security descriptor: the handle is not inheritable.
    HANDLE file = ::CreateFileA(name, how.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, how.disposition,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        errno = ::GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
        return nullptr;
    }
    if (!IsPlainDiskFile(file)) {
        ::CloseHandle(file);
        errno = ENXIO;
        return nullptr;
    }
    // Truncated only once the file is known to be the one asked for.
    if (mode[0] == 'w' && !::SetEndOfFile(file)) {
        ::CloseHandle(file);
        errno = EACCES;
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), how.crtFlags);
    if (fd < 0) {
        ::CloseHandle(file);
        return nullptr;
    }
    std::FILE* stream = ::_fdopen(fd, mode);
    if (stream == nullptr) ::_close(fd);  // closes the handle too
    return stream;
}

int ReadTrustFile(const char* path, std::size_t maxBytes, std::uint32_t startTick, std::uint32_t timeoutMs,
                  char** data, std::size_t* size, char* why, std::size_t whyCapacity) {
    *data = nullptr;
    *size = 0;
    if (whyCapacity != 0) why[0] = '\0';
    // "C:\..." only: a relative name depends on the host's directory, and
    // "\\server\share", "\\.\device" and "\\?\" names reach shares, pipes
    // and devices, which may block or answer with what another host chose.
    const bool drive = path != nullptr && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                       path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    if (!drive) return kTrustFileNotLocal;
    const char root[4] = {path[0], ':', '\\', '\0'};
    const UINT driveType = ::GetDriveTypeA(root);
    if (driveType == DRIVE_REMOTE || driveType == DRIVE_NO_ROOT_DIR) return kTrustFileNotLocal;
    const DWORD attributes = ::GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return kTrustFileMissing;
        std::snprintf(why, whyCapacity, "system error %lu", static_cast<unsigned long>(error));
        return kTrustFileUnreadable;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return kTrustFileDirectory;
    HANDLE file = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::snprintf(why, whyCapacity, "system error %lu", static_cast<unsigned long>(::GetLastError()));
        return kTrustFileUnreadable;
    }
    int result = kTrustFileRead;
    char* block = nullptr;
    std::size_t have = 0;
    LARGE_INTEGER length{};
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        result = kTrustFileNotRegular;
    } else if (!::GetFileSizeEx(file, &length)) {
        std::snprintf(why, whyCapacity, "system error %lu", static_cast<unsigned long>(::GetLastError()));
        result = kTrustFileUnreadable;
    } else if (length.QuadPart == 0) {
        result = kTrustFileEmpty;
    } else if (static_cast<unsigned long long>(length.QuadPart) > maxBytes) {
        result = kTrustFileTooLarge;
    } else if ((block = static_cast<char*>(table().malloc(static_cast<std::size_t>(length.QuadPart)))) == nullptr) {
        result = kTrustFileNoMemory;
    } else {
        const auto want = static_cast<std::size_t>(length.QuadPart);
        while (have < want) {
            if (table().GetTickCount() - startTick > timeoutMs) {
                result = kTrustFileTimedOut;
                break;
            }
            DWORD got = 0;
            const DWORD ask = static_cast<DWORD>(want - have > 65536 ? 65536 : want - have);
            if (!::ReadFile(file, block + have, ask, &got, nullptr)) {
                std::snprintf(why, whyCapacity, "system error %lu", static_cast<unsigned long>(::GetLastError()));
                result = kTrustFileUnreadable;
                break;
            }
            if (got == 0) break;
            have += got;
        }
        if (result == kTrustFileRead && have == 0) result = kTrustFileEmpty;
    }
    ::CloseHandle(file);
    if (result != kTrustFileRead) {
        table().free(block);
        return result;
    }
    *data = block;
    *size = have;
    return kTrustFileRead;
}

}  // namespace revoro::platform::win32

// The TLS key log: a file that lets whoever reads it decrypt the sessions,
// so it must be this account's alone. Created 0600 without following a
// link; an existing file is appended to only when it is a plain file of
// this account, with one name, that no other account may read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix/posix.h"

namespace revoro::platform::posix {

std::FILE* OpenSecretsFile(const char* name, SecretsRefusal* refusal, int* error) {
    *refusal = SecretsRefusal::kNone;
    *error = 0;
    if (name == nullptr) {
        *refusal = SecretsRefusal::kCannotOpen;
        *error = EINVAL;
        return nullptr;
    }
    // Non-blocking, so that a FIFO planted under the name never holds the
    // open; on a regular file it changes nothing.
    const int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int failed = errno;
        *refusal = failed == ELOOP ? SecretsRefusal::kLink : SecretsRefusal::kCannotOpen;
        // A directory, or a FIFO without a reader.
        if (failed == EISDIR || failed == ENXIO) *refusal = SecretsRefusal::kNotPlainFile;
        *error = failed;
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *refusal = SecretsRefusal::kCannotOpen;
        *error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        *refusal = SecretsRefusal::kNotPlainFile;
    } else if (st.st_uid != ::geteuid()) {
        *refusal = SecretsRefusal::kOtherOwner;
    } else if (st.st_nlink > 1) {
        *refusal = SecretsRefusal::kSeveralNames;
    } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *refusal = SecretsRefusal::kOthersMayRead;
    }
    std::FILE* file = *refusal == SecretsRefusal::kNone ? ::fdopen(fd, "a") : nullptr;
    if (file == nullptr) {
        if (*refusal == SecretsRefusal::kNone) {
            *refusal = SecretsRefusal::kCannotOpen;
            *error = errno;
        }
        ::close(fd);
        return nullptr;
    }
    // One write(2) a line, so that lines of concurrent sessions never mix
    // and a host that dies keeps every secret logged before.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

}  // namespace revoro::platform::posix

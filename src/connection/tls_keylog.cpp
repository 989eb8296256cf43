// The TLS key log: the setting, the file opened once per TLS context and
// kept with it (closed when the context is freed), and the callback that
// appends each secret line.
#include "connection/tls_keylog.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>
#include <mutex>  // std::lock_guard

#include "log/logwriter.h"
#include "log/settings_key.h"
#include "log/trace_texts.h"
#include "platform/lock.h"
#include "platform/platform.h"

namespace revoro {
namespace {

// Counts the terminator: Read refuses a length of 1024 or more, so the longest usable path has
// 1023 bytes.
constexpr std::size_t kMaxPath = 1024;
// Enough of a bad value to recognise it in the trace.
constexpr std::size_t kShownCharacters = 120;

// Holds one of three states: not set; set with a path; or set with a problem, which ApplyTlsKeyLog
// traces instead of opening a file.
struct KeyLogSetting {
    bool set;
    char path[kMaxPath];  // when usable
    char problem[300];    // "" when usable
};

// Guards g_keyLog and is held only while the struct is copied in or out, never during the settings
// query or the file opening.
platform::Lock g_keyLogLock;
KeyLogSetting g_keyLog{};  // zero: not set

// The index is made once for the whole process and shared by its contexts. It stays negative if
// OpenSSL cannot give one, and ApplyTlsKeyLog then opens no file.
CRYPTO_ONCE g_indexOnce = CRYPTO_ONCE_STATIC_INIT;
int g_fileIndex = -1;

// OpenSSL calls this for contexts that never had a key log too, hence the null test.
void CloseWithContext(void*, void* file, CRYPTO_EX_DATA*, int, long, void*) {
    if (file != nullptr) platform::table().fclose(static_cast<std::FILE*>(file));
}

void MakeIndex() {
    g_fileIndex = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, CloseWithContext);
}

// Takes the length because Read's buffer need not be terminated. On Windows "C:\logs" passes,
// while "C:logs" and "\logs" depend on a current drive or directory and fail; `| 0x20` folds the
// drive letter to lower case.
bool IsAbsolute(const char* path, std::size_t length) {
#if defined(_WIN32)
    const auto slash = [](char c) { return c == '\\' || c == '/'; };
    if (length >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':' && slash(path[2]))
        return true;
    return length >= 3 && slash(path[0]) && slash(path[1]) && !slash(path[2]);  // \\server\share\...
#else
    return length > 0 && path[0] == '/';
#endif
}

// The value as the trace shows it: printable ASCII only, cut when long.
void Show(const char* text, std::size_t length, char* out, std::size_t room) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < length && i < kShownCharacters && at + 4 < room; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out[at++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    if (length > kShownCharacters && at + 4 < room) {
        std::memcpy(out + at, "...", 3);
        at += 3;
    }
    out[at] = '\0';
}

// Leaves `s` untouched, meaning not set, when the key cannot be opened or has no such value; other
// failures are kept as a problem text for the next open to trace.
void Read(KeyLogSetting& s) {
    const SettingsKey key;
    if (key.status() != platform::ERROR_SUCCESS) return;
    char text[4096];
    std::uint32_t type = 0;
    auto size = static_cast<std::uint32_t>(sizeof text);
    const long rc = key.Query(kTlsKeyLogFileValue, &type, reinterpret_cast<std::uint8_t*>(text), &size);
    if (rc == platform::ERROR_FILE_NOT_FOUND) return;
    // Set before the checks, so that a bad value is reported by ApplyTlsKeyLog rather than passed
    // over as absent.
    s.set = true;
    if (rc != platform::ERROR_SUCCESS) {
        std::snprintf(s.problem, sizeof s.problem, texts::kKeyLogUnreadable, rc);
        return;
    }
    if (type != platform::REG_SZ) {
        std::snprintf(s.problem, sizeof s.problem, texts::kKeyLogNotText, static_cast<unsigned>(type));
        return;
    }
    // The stored size may or may not include a terminator: "/a" stored as three bytes with its
    // null comes down to length 2.
    std::size_t length = size < sizeof text ? size : sizeof text;
    while (length > 0 && text[length - 1] == '\0') --length;  // the stored terminator
    char shown[kShownCharacters + 4];
    Show(text, length, shown, sizeof shown);
    // A null inside the value would cut the path short once it is used as a C string. An empty
    // value has length 0 and so counts as not absolute, not as unset.
    if (length >= kMaxPath || std::memchr(text, '\0', length) != nullptr || !IsAbsolute(text, length)) {
        std::snprintf(s.problem, sizeof s.problem, texts::kKeyLogNotAbsolute, shown);
        return;
    }
    std::memcpy(s.path, text, length);
    s.path[length] = '\0';
}

const char* RefusalText(platform::SecretsRefusal refusal) {
    using platform::SecretsRefusal;
    switch (refusal) {
        case SecretsRefusal::kLink: return "it is a symbolic link";
        case SecretsRefusal::kNotPlainFile: return "it is not a plain file";
        case SecretsRefusal::kOtherOwner: return "another account owns it";
        case SecretsRefusal::kOthersMayRead: return "other accounts may read it";
        case SecretsRefusal::kSeveralNames: return "it has a second hard link";
        default: return "it cannot be opened";
    }
}

// One secret line, as one write, so that concurrent sessions' lines never
// mix in the file.
void AppendLine(const SSL* ssl, const char* line) {
    auto* file = static_cast<std::FILE*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), g_fileIndex));
    if (file == nullptr || line == nullptr) return;
    char text[1024];
    const std::size_t length = std::strlen(line);
    // The newline and terminator take two bytes, so 1022 characters still fit; a longer line is
    // dropped whole, never cut.
    if (length + 2 > sizeof text) return;  // longer than any secret line of the format
    std::memcpy(text, line, length);
    text[length] = '\n';
    text[length + 1] = '\0';
    platform::table().fputs(text, file);
}

}  // namespace

void ReadTlsKeyLogSetting() {
    // Starts from zero, so a value removed since the last read turns the log off for later
    // contexts.
    KeyLogSetting read{};
    Read(read);
    std::lock_guard<platform::Lock> lock(g_keyLogLock);
    g_keyLog = read;
}

void ApplyTlsKeyLog(ssl_ctx_st* ctx, const char* function) {
    KeyLogSetting s;
    {
        std::lock_guard<platform::Lock> lock(g_keyLogLock);
        s = g_keyLog;
    }
    if (!s.set) return;
    if (s.problem[0] != '\0') {
        REVORO_TRACE(function, nullptr, "%s", s.problem);
        return;
    }
    char shown[kShownCharacters + 4];
    Show(s.path, std::strlen(s.path), shown, sizeof shown);
    CRYPTO_THREAD_run_once(&g_indexOnce, MakeIndex);
    platform::SecretsRefusal refusal = platform::SecretsRefusal::kNone;
    int error = 0;
    // Without an index the file is not opened at all; `refusal` stays kNone and `error` 0, which
    // the branch below traces as a file that cannot be opened.
    std::FILE* file = g_fileIndex >= 0 ? platform::table().OpenSecretsFile(s.path, &refusal, &error) : nullptr;
    if (file == nullptr) {
        if (refusal == platform::SecretsRefusal::kCannotOpen || refusal == platform::SecretsRefusal::kNone)
            REVORO_TRACE(function, nullptr, texts::kKeyLogCannotOpen, shown, error);
        else
            REVORO_TRACE(function, nullptr, texts::kKeyLogRefused, shown, RefusalText(refusal));
        return;
    }
    // On success the context owns the file and CloseWithContext closes it; on failure it is still
    // ours to close.
    if (SSL_CTX_set_ex_data(ctx, g_fileIndex, file) != 1) {
        platform::table().fclose(file);
        REVORO_TRACE(function, nullptr, texts::kKeyLogCannotOpen, shown, 0);
        return;
    }
    // Installed only once the file is attached, because AppendLine finds it through the context.
    SSL_CTX_set_keylog_callback(ctx, AppendLine);
    REVORO_TRACE(function, nullptr, texts::kKeyLogOn, shown);
}

}  // namespace revoro

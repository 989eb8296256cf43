// CLogwriter: the registry switch, the line layout and the hex renderer.
#include "log/logwriter.h"

#include <cstring>
#include <exception>
#include <mutex>  // std::lock_guard

#include "log/export_call.h"
#include "log/settings_key.h"
#include "log/trace_texts.h"
#include "log/utility.h"
#include "platform/platform.h"

namespace revoro {
namespace {

constexpr std::size_t kLineBuffer = 1024;

// Copies at most size - 1 characters and always terminates.
void CopyCut(char* out, std::size_t size, const char* text) {
    std::size_t n = 0;
    if (text != nullptr) {
        while (n + 1 < size && text[n] != '\0') {
            out[n] = text[n];
            ++n;
        }
    }
    out[n] = '\0';
}

// Appends to a line that holds at most kLineBuffer - 1 characters, cutting
// what does not fit.
class Line {
public:
    Line() { std::memset(text_, 0, sizeof text_); }
    void Append(const char* piece) {
        for (; *piece != '\0' && !full_; ++piece) Put(piece, 1);
    }
    // Appends a text that may hold anything a caller passed: a control
    // character goes in as an escape (\r, \n, \xNN), so no text can end the
    // line early or start a forged one.
    void AppendEscaped(const char* piece) {
        static const char kDigits[] = "0123456789abcdef";
        for (; *piece != '\0' && !full_; ++piece) {
            const auto c = static_cast<unsigned char>(*piece);
            if (c >= 0x20 && c != 0x7F) {
                Put(piece, 1);
                continue;
            }
            char escape[5] = {'\\', 'x', kDigits[c >> 4], kDigits[c & 0x0F], '\0'};
            if (c == '\r' || c == '\n') {
                escape[1] = c == '\r' ? 'r' : 'n';
                escape[2] = '\0';
            }
            Put(escape, std::strlen(escape));
        }
    }
    // One labelled piece: `open` + text + `close`, or a single space for a
    // missing text, so separators never go missing.
    void Piece(const char* open, const char* text, const char* close) {
        if (text == nullptr || *text == '\0') {
            Append(" ");
            return;
        }
        Append(open);
        AppendEscaped(text);
        Append(close);
    }
    // The message is expanded on its own, so values are copied as they are
    // and the labels are never read as a format; then escaped like a label.
    void AppendFormatted(const char* format, va_list values) {
        char expanded[kLineBuffer];
        if (std::vsnprintf(expanded, sizeof expanded, format, values) < 0) expanded[0] = '\0';
        AppendEscaped(expanded);
    }
    // The line end goes behind the at most 1023 characters of the line.
    void End(const char* lineEnd) {
        while (*lineEnd != '\0' && used_ + 1 < sizeof text_) text_[used_++] = *lineEnd++;
        text_[used_] = '\0';
    }
    const char* c_str() const { return text_; }

private:
    // The line ends at the first piece that does not fit whole, so an
    // escape is never cut in two.
    void Put(const char* piece, std::size_t n) {
        if (used_ + n >= kLineBuffer) {
            full_ = true;
            return;
        }
        std::memcpy(text_ + used_, piece, n);
        used_ += n;
    }

    char text_[kLineBuffer + 2];
    std::size_t used_ = 0;
    bool full_ = false;
};

constexpr std::size_t kStampBuffer = 128;
constexpr std::uint32_t kDumpLimit = 127;

// The line up to its message: prefix, time stamp, module and both labels.
void Begin(Line& line, const char* stamp, const char* module, const char* function, const char* api) {
    line.Append(PREFIX);
    line.Append(stamp);
    line.Append(" ");
    line.Piece("(", module, ") ");
    line.Piece("", function, " ");
    line.Piece("", api, " ");
}

void Piece(Line& line, const char* format, ...) {
    va_list values;
    va_start(values, format);
    line.AppendFormatted(format, values);
    va_end(values);
}

}  // namespace

CLogwriter m_Log;

CLogwriter::~CLogwriter() {
    std::lock_guard<platform::Lock> lock(m_lock);
    CloseLog();
}

void CLogwriter::Create(const char* inFileName, const char* inOption, const char* inTargetFileName) {
    // The registry is read before the lock, so lines of other threads do
    // not wait for the file behind it.
    const Switches switches = ReadSwitches(inTargetFileName);
    std::lock_guard<platform::Lock> lock(m_lock);
    // The name or the switch may change here: the next line opens anew.
    CloseLog();
    CopyCut(m_szFileName, sizeof m_szFileName, inFileName);
    CopyCut(m_szOption, sizeof m_szOption, inOption);
    m_bLogFlag.store(switches.on, std::memory_order_relaxed);
    m_bDetail.store(switches.on != 0 && switches.detail != 0 ? 1 : 0, std::memory_order_relaxed);
}

void CLogwriter::AddHandle() {
    std::lock_guard<platform::Lock> lock(m_lock);
    ++m_handles;
}

void CLogwriter::RemoveHandle() {
    std::lock_guard<platform::Lock> lock(m_lock);
    if (m_handles > 0) --m_handles;
    // With the last handle gone the host may be done with the library:
    // it keeps no descriptor of ours.
    if (m_handles == 0) CloseLog();
}

int CLogwriter::FindLogFlag(const char* inTargetFileName) { return ReadSwitches(inTargetFileName).on; }

CLogwriter::Switches CLogwriter::ReadSwitches(const char* inTargetFileName) {
    Switches switches{0, 0};
    if (inTargetFileName == nullptr || *inTargetFileName == '\0') return switches;
    const SettingsKey key;
    // A switch that cannot be read is off; one a tool set for its run is not
    // the registry's, and holds even then.
    if (key.status() != platform::ERROR_SUCCESS && !key.overlaid()) return switches;
    // A value shorter than 4 bytes fills the low bytes of a number that
    // starts at 0, so the same value always gives the same decision.
    auto read = [&](const char* name, int& on) {
        unsigned char bytes[4] = {0, 0, 0, 0};
        std::uint32_t type = 0;
        std::uint32_t size = sizeof bytes;
        if (key.Query(name, &type, bytes, &size) != platform::ERROR_SUCCESS) return false;
        on = (bytes[0] | bytes[1] | bytes[2] | bytes[3]) != 0 ? 1 : 0;
        return true;
    };
    if (!read(kRegistryAllValue, switches.on) && !read(inTargetFileName, switches.on)) switches.on = 0;
    if (!read(kRegistryDetailValue, switches.detail)) switches.detail = 0;
    return switches;
}

int CLogwriter::OpenLog(const char* fileName, const char* mode) {
    if (m_bLogFlag.load(std::memory_order_relaxed) == 0) return 0;
    const platform::Table& os = platform::table();
    // A tool's run may send the trace to a file of its own.
    const char* overridden = TraceFileOverride();
    const char* name = overridden != nullptr ? overridden : fileName;
    // A file kept open from an earlier line is used only while the name
    // still denotes it: deleted, renamed, replaced or a new current
    // directory, and the line goes to what the name denotes now.
    if (m_pFile != nullptr) {
        if (m_bIdentified && os.NameIsFile(name, &m_identity) != 0) return 1;
        CloseLog();
    }
    m_pFile = os.fopen(name, mode);
    if (m_pFile == nullptr) return 0;
    m_bIdentified = platform::kTraceFileStaysOpen && os.IdentifyFile(m_pFile, &m_identity) != 0;
    return 1;
}

void CLogwriter::CloseLog() {
    if (m_pFile != nullptr) {
        platform::table().fclose(m_pFile);
        m_pFile = nullptr;
    }
    m_bIdentified = false;
}

int CLogwriter::WriteLog(const char* inModuleName, const char* inFunctionName, const char* inApiName,
                         const char* inFormat, ...) {
    va_list values;
    va_start(values, inFormat);
    const int written = VWriteLog(inModuleName, inFunctionName, inApiName, inFormat, values);
    va_end(values);
    return written;
}

void CLogwriter::Stamp(char* out, std::size_t size) const {
    LocalTime now{};
    std::uint16_t milliseconds = 0;
    CUtility::getLocalTime(now, &milliseconds);
    int n = CUtility::FormatDateTime(out, size, now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    if (n < 0) n = 0;
    if (Detailed() && static_cast<std::size_t>(n) < size) {
        // Milliseconds, and who wrote the line: process, thread and the
        // handle of the export call under way ("-" outside of one).
        const platform::Table& os = platform::table();
        char handle[12] = "-";
        if (const unsigned number = CurrentExportHandle(); number != 0)
            std::snprintf(handle, sizeof handle, "%u", number);
        std::snprintf(out + n, size - static_cast<std::size_t>(n), ".%03u [%lu:%lu #%s]",
                      static_cast<unsigned>(milliseconds % 1000), static_cast<unsigned long>(os.GetCurrentProcessId()),
                      static_cast<unsigned long>(os.GetCurrentThreadId()), handle);
    }
}

void CLogwriter::Finish(const char* text) {
    platform::table().fputs(text, m_pFile);
    // Kept open only while a handle lives: a line outside of any (a failed
    // ND_Init, ND_ErrorString before the first) leaves no descriptor behind.
    if (!platform::kTraceFileStaysOpen || m_handles == 0) CloseLog();
}

int CLogwriter::VWriteLog(const char* inModuleName, const char* inFunctionName, const char* inApiName,
                          const char* inFormat, va_list values) {
    if (!Enabled()) return 0;
    std::lock_guard<platform::Lock> lock(m_lock);
    try {
        if (OpenLog(m_szFileName, m_szOption) == 0) return 0;
        char stamp[kStampBuffer];
        Stamp(stamp, sizeof stamp);
        Line line;
        Begin(line, stamp, inModuleName, inFunctionName, inApiName);
        if (inFormat == nullptr || *inFormat == '\0') {
            line.Append(" ");
        } else {
            line.AppendFormatted(inFormat, values);
        }
        line.End(platform::kTraceLineEnd);
        Finish(line.c_str());
        return 1;
    } catch (...) {
        CloseLog();
        return 0;
    }
}

int CLogwriter::WriteTransfer(const char* inFunctionName, const char* inApiName, const char* packet,
                              const char* way, std::uint32_t moved, const unsigned char* data) {
    if (!Enabled()) return 0;
    // The first 127 bytes of what one call moved, as hex digits.
    char hex[2 * kDumpLimit + 1];
    hex[0] = '\0';
    int length = static_cast<int>(sizeof hex);
    const int shown = static_cast<int>(moved < kDumpLimit + 1 ? moved : kDumpLimit);
    ToStringMessage(data, shown, hex, &length);
    std::lock_guard<platform::Lock> lock(m_lock);
    try {
        if (OpenLog(m_szFileName, m_szOption) == 0) return 0;
        char stamp[kStampBuffer];
        Stamp(stamp, sizeof stamp);
        // Both lines in one write: a reader never sees the size without its
        // dump, and the pair costs one system call.
        Line size;
        Begin(size, stamp, kModuleName, inFunctionName, inApiName);
        Piece(size, texts::kSize, packet, way, static_cast<unsigned>(moved));
        size.End(platform::kTraceLineEnd);
        Line dump;
        Begin(dump, stamp, kModuleName, inFunctionName, inApiName);
        Piece(dump, texts::kMessage, packet, way, hex);
        dump.End(platform::kTraceLineEnd);
        char both[2 * sizeof(Line)];
        const std::size_t first = std::strlen(size.c_str());
        std::memcpy(both, size.c_str(), first);
        std::memcpy(both + first, dump.c_str(), std::strlen(dump.c_str()) + 1);
        Finish(both);
        return 1;
    } catch (...) {
        CloseLog();
        return 0;
    }
}

bool MissingArgument(const char* function, const void* pointer, const char* name) {
    if (pointer != nullptr) return false;
    m_Log.WriteLog(kModuleName, function, nullptr, "ERROR %s is null", name);
    return true;
}

int CLogwriter::ToStringMessage(const unsigned char* pData, int size, char* buffer, int* length) {
    if (pData == nullptr || size <= 0 || buffer == nullptr) return 0;
    static const char kDigits[] = "0123456789abcdef";
    // A capacity too small for the whole text gets the bytes that fit whole,
    // so the text always ends inside the caller's buffer; no room at all is
    // nothing done.
    std::size_t count = static_cast<std::size_t>(size);
    if (length != nullptr) {
        if (*length <= 0) return 0;
        const auto capacity = static_cast<std::size_t>(*length);
        std::memset(buffer, 0, capacity);
        if (count > (capacity - 1) / 2) count = (capacity - 1) / 2;
    }
    for (std::size_t i = 0; i < count; ++i) {
        buffer[2 * i] = kDigits[pData[i] >> 4];
        buffer[2 * i + 1] = kDigits[pData[i] & 0x0F];
    }
    buffer[2 * count] = '\0';
    if (length != nullptr) *length = static_cast<int>(2 * count);
    return 1;
}

}  // namespace revoro

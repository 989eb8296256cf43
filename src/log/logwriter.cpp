// CLogwriter: the registry switch, the line layout and the hex renderer.
#include "log/logwriter.h"

#include <cstring>
#include <exception>
#include <mutex>  // std::lock_guard

#include "log/export_call.h"
#include "log/settings_key.h"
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

}  // namespace

CLogwriter m_Log;

CLogwriter::~CLogwriter() = default;

void CLogwriter::Create(const char* inFileName, const char* inOption, const char* inTargetFileName) {
    // The registry is read before the lock, so lines of other threads do
    // not wait for the file behind it.
    const Switches switches = ReadSwitches(inTargetFileName);
    std::lock_guard<platform::Lock> lock(m_lock);
    CopyCut(m_szFileName, sizeof m_szFileName, inFileName);
    CopyCut(m_szOption, sizeof m_szOption, inOption);
    m_bLogFlag.store(switches.on, std::memory_order_relaxed);
    m_bDetail.store(switches.on != 0 && switches.detail != 0 ? 1 : 0, std::memory_order_relaxed);
}

int CLogwriter::FindLogFlag(const char* inTargetFileName) { return ReadSwitches(inTargetFileName).on; }

CLogwriter::Switches CLogwriter::ReadSwitches(const char* inTargetFileName) {
    Switches switches{0, 0};
    if (inTargetFileName == nullptr || *inTargetFileName == '\0') return switches;
    const SettingsKey key;
    if (key.status() != platform::ERROR_SUCCESS) return switches;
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
    // A tool's run may send the trace to a file of its own.
    const char* overridden = TraceFileOverride();
    m_pFile = platform::table().fopen(overridden != nullptr ? overridden : fileName, mode);
    return m_pFile != nullptr ? 1 : 0;
}

void CLogwriter::CloseLog() {
    if (m_pFile != nullptr) {
        platform::table().fclose(m_pFile);
        m_pFile = nullptr;
    }
}

int CLogwriter::WriteLog(const char* inModuleName, const char* inFunctionName, const char* inApiName,
                         const char* inFormat, ...) {
    va_list values;
    va_start(values, inFormat);
    const int written = VWriteLog(inModuleName, inFunctionName, inApiName, inFormat, values);
    va_end(values);
    return written;
}

int CLogwriter::VWriteLog(const char* inModuleName, const char* inFunctionName, const char* inApiName,
                          const char* inFormat, va_list values) {
    if (!Enabled()) return 0;
    std::lock_guard<platform::Lock> lock(m_lock);
    try {
        if (OpenLog(m_szFileName, m_szOption) == 0) return 0;
        const bool detailed = Detailed();
        LocalTime now{};
        std::uint16_t milliseconds = 0;
        CUtility::getLocalTime(now, &milliseconds);
        const DateTimeText stamp =
            CUtility::MakeDateTime(now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
        Line line;
        line.Append(PREFIX);
        line.Append(stamp.c_str());
        if (detailed) {
            // Milliseconds, and who wrote the line: process, thread and the
            // handle of the export call under way ("-" outside of one).
            const platform::Table& os = platform::table();
            char handle[12] = "-";
            if (const unsigned number = CurrentExportHandle(); number != 0)
                std::snprintf(handle, sizeof handle, "%u", number);
            char detail[64];
            std::snprintf(detail, sizeof detail, ".%03u [%lu:%lu #%s]", static_cast<unsigned>(milliseconds % 1000),
                          static_cast<unsigned long>(os.GetCurrentProcessId()),
                          static_cast<unsigned long>(os.GetCurrentThreadId()), handle);
            line.Append(detail);
        }
        line.Append(" ");
        line.Piece("(", inModuleName, ") ");
        line.Piece("", inFunctionName, " ");
        line.Piece("", inApiName, " ");
        if (inFormat == nullptr || *inFormat == '\0') {
            line.Append(" ");
        } else {
            line.AppendFormatted(inFormat, values);
        }
        line.End(platform::kTraceLineEnd);
        platform::table().fputs(line.c_str(), m_pFile);
        CloseLog();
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

// The trace writer: one module-wide CLogwriter, m_Log, that appends one line
// per event to "TwainDriverLibrary.log" while the registry switch allows.
//
// Lines look like
//   [Brevanta SDK] 2024-05-17 09:03:27 (RevOro.dll) ND_Open() connect() error code=10061
// Each line is one unbuffered write, complete in the file when WriteLog
// returns. The file stays open between lines while its name, looked up
// before each line, still denotes it; otherwise the line opens the name
// anew, so deleting or renaming the log or changing directory starts a new
// file as if every line opened it.
// A control character in any text of a line is written as an escape (\r,
// \n, \xNN), so a caller's text can never end a line or forge another.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "platform/lock.h"
#include "platform/platform.h"

#include "log/export_call.h"

namespace revoro {

constexpr const char* PREFIX = "[Brevanta SDK] ";
constexpr const char* kModuleName = "RevOro.dll";
constexpr const char* kLogFileName = "TwainDriverLibrary.log";
constexpr const char* kRegistryKey = "SOFTWARE\\Varnholt\\Brevanta_SDK";
constexpr const char* kRegistryAllValue = "All";
// Beside the switch: a number that, when not 0, adds milliseconds, the
// process, thread and handle to every line and a result line to every call.
constexpr const char* kRegistryDetailValue = "TraceDetail";

class CLogwriter {
public:
    // constexpr: m_Log is ready before any other static initialiser runs.
    constexpr CLogwriter() : m_pFile(nullptr), m_szOption{}, m_szFileName{}, m_bLogFlag(0), m_bDetail(0) {}
    ~CLogwriter();
    CLogwriter(const CLogwriter&) = delete;
    CLogwriter& operator=(const CLogwriter&) = delete;

    // Stores the file name and mode, and reads the registry switch (and
    // the detail beside it) anew.
    void Create(const char* inFileName, const char* inOption, const char* inTargetFileName);
    // 1 when the registry switches tracing on for inTargetFileName.
    static int FindLogFlag(const char* inTargetFileName);
    int OpenLog(const char* fileName, const char* mode);
    void CloseLog();
    // 1 when a line was handed to the file, 0 when nothing was written.
    // Never throws; the caller's result never depends on it.
    int WriteLog(const char* inModuleName, const char* inFunctionName, const char* inApiName, const char* inFormat,
                 ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 5, 6)))
#endif
        ;
    int VWriteLog(const char* inModuleName, const char* inFunctionName, const char* inApiName, const char* inFormat,
                  va_list values);
    // The two lines that follow every send or receive that moved bytes,
    // "<packet> <way> SIZE=0x<n> byte(s)" and "<packet> <way> MESSAGE:
    // <hex of the first 127 bytes>", written together. 1 when written.
    int WriteTransfer(const char* inFunctionName, const char* inApiName, const char* packet, const char* way,
                      std::uint32_t moved, const unsigned char* data);

    // ND_Init and ND_Uninit count the handles; when the last is gone the
    // log's file is closed.
    void AddHandle();
    void RemoveHandle();

    // Renders `size` bytes as lower-case hex digits, no separators.
    static int ToStringMessage(const unsigned char* pData, int size, char* buffer, int* length);

    // Tracing off costs one load of the switch.
    bool Enabled() const { return m_bLogFlag.load(std::memory_order_relaxed) != 0; }
    // The detailed trace: only ever on while tracing is.
    bool Detailed() const { return m_bDetail.load(std::memory_order_relaxed) != 0; }

    std::FILE* m_pFile;
    char m_szOption[8];
    char m_szFileName[256];
    std::atomic<int> m_bLogFlag;
    std::atomic<int> m_bDetail;

private:
    struct Switches {
        int on;
        int detail;
    };
    // Both values are read while the key is open once.
    static Switches ReadSwitches(const char* inTargetFileName);
    // The time stamp of a line, with the detail when it is on.
    void Stamp(char* out, std::size_t size) const;
    // Hands a finished text to the file, one write.
    void Finish(const char* text);

    // The file of the last line, kept open while its name still denotes it.
    platform::FileIdentity m_identity{};
    bool m_bIdentified = false;
    unsigned m_handles = 0;

    // Held from opening to closing a line and around Create, so lines of
    // different threads never interleave and no stream is lost.
    platform::Lock m_lock;
};

extern CLogwriter m_Log;

// True, with a trace line, when the caller passed null for `name`; the
// export then fails instead of writing through it.
bool MissingArgument(const char* function, const void* pointer, const char* name);

// Writes a line through m_Log with the module "RevOro.dll". The switch is
// tested first, so with tracing off a line costs one load: no call, no
// va_list, and its arguments are not even evaluated.
#define REVORO_TRACE(function, api, ...)                                                         \
    (::revoro::m_Log.Enabled()                                                                   \
         ? static_cast<void>(::revoro::m_Log.WriteLog(::revoro::kModuleName, function, api, __VA_ARGS__)) \
         : static_cast<void>(0))

}  // namespace revoro

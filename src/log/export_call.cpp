// The per-thread export call and its result line.
#include "log/export_call.h"

#include <cstdio>

#include "log/logwriter.h"
#include "platform/platform.h"

namespace revoro {
namespace {

// Exports run on the caller's thread and never inside one another; the
// previous value is kept all the same, so a nested call cannot lose it.
// One thread-local record for both: the Windows test build's emulated
// thread-local storage took a second variable badly.
struct Current {
    unsigned handle;
    const char* function;
};
thread_local Current t_current = {0, nullptr};

}  // namespace

unsigned CurrentExportHandle() { return t_current.handle; }

const char* CurrentExportFunction() { return t_current.function; }

void ExportCall::Enter() {
    previousFunction_ = t_current.function;
    t_current.function = function_;
}

bool ExportCall::Begin(Timing timing) {
    const bool detailed = m_Log.Detailed();
    if (!detailed && timing == kWhenDetailed) return false;
    start_ = platform::table().GetTickCount();
    timed_ = true;
    if (detailed) {
        previous_ = t_current.handle;
        t_current.handle = 0;
        current_ = true;
    }
    return detailed;
}

void ExportCall::SetHandle(unsigned number) {
    handle_ = number;
    if (current_) t_current.handle = number;
}

ExportCall::~ExportCall() {
    t_current.function = previousFunction_;
    if (current_) t_current.handle = previous_;
}

HRESULT ExportCall::Result(HRESULT hr) { return Result(hr, nullptr, nullptr); }

HRESULT ExportCall::Result(HRESULT hr, const char* outName, const DWORD* outValue) {
    if (!timed_) return hr;
    char other[16];
    const char* name = hr == S_OK ? "S_OK" : hr == S_FALSE ? "S_FALSE" : hr == E_FAIL ? "E_FAIL" : nullptr;
    if (name == nullptr) {
        std::snprintf(other, sizeof other, "0x%08lx", static_cast<unsigned long>(static_cast<DWORD>(hr)));
        name = other;
    }
    Write(name, outName, outValue);
    return hr;
}

int ExportCall::Truth(int result) {
    Write(result != 0 ? "TRUE" : "FALSE", nullptr, nullptr);
    return result;
}

const char* ExportCall::Text(const char* text) {
    Write(text != nullptr ? "TRUE" : "NULL", nullptr, nullptr);
    return text;
}

void ExportCall::Done() { Write("S_OK", nullptr, nullptr); }

void ExportCall::Write(const char* result, const char* outName, const DWORD* outValue) {
    // The detail may have been switched off meanwhile (ND_Init on another
    // thread): then the line would not fit the log it lands in.
    if (!timed_ || !m_Log.Detailed()) return;
    const auto elapsed = static_cast<unsigned long>(platform::table().GetTickCount() - start_);
    const unsigned saved = t_current.handle;
    t_current.handle = handle_;
    if (outName != nullptr && outValue != nullptr) {
        m_Log.WriteLog(kModuleName, function_, nullptr, "RESULT %s %s=%lu elapsed=%lu ms", result, outName,
                       static_cast<unsigned long>(*outValue), elapsed);
    } else {
        m_Log.WriteLog(kModuleName, function_, nullptr, "RESULT %s elapsed=%lu ms", result, elapsed);
    }
    t_current.handle = saved;
}

}  // namespace revoro

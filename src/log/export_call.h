// The export call a thread is inside, for the detailed trace: the handle
// its lines belong to, and the result line that ends it, such as
//   ND_Read()  RESULT S_OK count=32768 elapsed=3 ms
// Each export makes one ExportCall at its top and hands its result through
// it on the way out. With the detailed trace off that is one load of the
// switch and nothing else.
#pragma once

#include <cstdint>

#include "RevOro.h"

namespace revoro {

// The handle number of the export call under way on this thread, 0 when
// the thread is in none (or in one without a handle).
unsigned CurrentExportHandle();
// The export under way on this thread, such as "ND_Read()"; null outside
// one. For lines written from inside OpenSSL, which does not know it.
const char* CurrentExportFunction();

class ExportCall {
public:
    // kAlways reads the start even with the detail off, for ND_Init, which
    // reads the switch itself and may turn the detail on as it goes.
    enum Timing { kWhenDetailed, kAlways };

    // `function` names the export with "()". For a call on a handle,
    // numberOf(handle) gives its number (0 for none); it is asked only
    // while the detail is on.
    explicit ExportCall(const char* function, Timing timing = kWhenDetailed) : function_(function) {
        Enter();
        Begin(timing);
    }
    template <typename Handle>
    ExportCall(const char* function, const Handle* handle, unsigned (*numberOf)(const Handle*),
               Timing timing = kWhenDetailed)
        : function_(function) {
        Enter();
        if (Begin(timing)) SetHandle(numberOf(handle));
    }
    ~ExportCall();
    ExportCall(const ExportCall&) = delete;
    ExportCall& operator=(const ExportCall&) = delete;

    // Each writes the result line (detailed trace only) and returns the result.
    HRESULT Result(HRESULT hr);
    // With the out-value the driver reads: "dwError" or "count". A null
    // pointer leaves it out.
    HRESULT Result(HRESULT hr, const char* outName, const DWORD* outValue);
    // TRUE or FALSE.
    int Truth(int result);
    // "handle" or "NULL"; the line carries the new handle's number.
    template <typename Handle>
    Handle* NewHandle(Handle* handle, unsigned (*numberOf)(const Handle*)) {
        if (timed_) SetHandle(handle != nullptr ? numberOf(handle) : 0);
        Write(handle != nullptr ? "handle" : "NULL", nullptr, nullptr);
        return handle;
    }
    // "TRUE" for a text, "NULL" for none.
    const char* Text(const char* text);
    // For an export without a result: "S_OK".
    void Done();

private:
    // Makes this the thread's current export.
    void Enter();
    // Reads the start when the detail is on (or always, for kAlways);
    // true when the detail is on.
    bool Begin(Timing timing);
    void SetHandle(unsigned number);
    void Write(const char* result, const char* outName, const DWORD* outValue);

    const char* function_;
    unsigned handle_ = 0;
    std::uint32_t start_ = 0;
    bool timed_ = false;    // start_ holds the call's start
    bool current_ = false;  // this thread's lines carry handle_
    unsigned previous_ = 0;
    const char* previousFunction_ = nullptr;
};

}  // namespace revoro

// CUtility's time operations, which feed the trace line; the guarded
// allocation of records lives with the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "platform/platform.h"

namespace revoro {

struct LocalTime {
    std::uint16_t wYear;
    std::uint16_t wMonth;
    std::uint16_t wDay;
    std::uint16_t wHour;
    std::uint16_t wMinute;
    std::uint16_t wSecond;
    std::uint16_t wTenths;  // milliseconds / 100
};

// Allocates through the platform table, so a test can exhaust it.
template <typename T>
struct PlatformAllocator {
    using value_type = T;
    PlatformAllocator() = default;
    template <typename U>
    PlatformAllocator(const PlatformAllocator<U>&) {}
    T* allocate(std::size_t n) {
        void* p = platform::table().malloc(n * sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) { platform::table().free(p); }
    template <typename U>
    bool operator==(const PlatformAllocator<U>&) const { return true; }
    template <typename U>
    bool operator!=(const PlatformAllocator<U>&) const { return false; }
};

using DateTimeText = std::basic_string<char, std::char_traits<char>, PlatformAllocator<char>>;

// Operations without state, grouped under the name the design gives them.
// The allocation of records belongs to the records: connection/connection.h
// adds LockMemAlloc and ReleaseMemAlloc to the same group.
namespace CUtility {
// The record keeps tenths of a second; the detailed trace asks for the
// milliseconds beside it.
int getLocalTime(LocalTime& lt, std::uint16_t* milliseconds = nullptr);
// "%04d-%02d-%02d %02d:%02d:%02d"; throws std::bad_alloc when memory is out.
DateTimeText MakeDateTime(int year, int month, int day, int hour, int minute, int sec);
// The same text into `out`, cut to fit; snprintf's result. No allocation,
// for the trace line.
int FormatDateTime(char* out, std::size_t size, int year, int month, int day, int hour, int minute, int sec);
}  // namespace CUtility

}  // namespace revoro

// CUtility's time operations for the trace line.
#include "log/utility.h"

#include <cstdio>

namespace revoro {

int CUtility::getLocalTime(LocalTime& lt, std::uint16_t* milliseconds) {
    platform::SYSTEMTIME now{};
    platform::table().GetLocalTime(&now);
    lt.wYear = now.wYear;
    lt.wMonth = now.wMonth;
    lt.wDay = now.wDay;
    lt.wHour = now.wHour;
    lt.wMinute = now.wMinute;
    lt.wSecond = now.wSecond;
    lt.wTenths = static_cast<std::uint16_t>(now.wMilliseconds / 100);
    if (milliseconds != nullptr) *milliseconds = now.wMilliseconds;
    return 0;
}

DateTimeText CUtility::MakeDateTime(int year, int month, int day, int hour, int minute, int sec) {
    // Room for any int in every field, so an odd clock cannot overrun it.
    char text[80] = {};
    FormatDateTime(text, sizeof text, year, month, day, hour, minute, sec);
    return DateTimeText(text);
}

int CUtility::FormatDateTime(char* out, std::size_t size, int year, int month, int day, int hour, int minute,
                             int sec) {
    return std::snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, sec);
}

}  // namespace revoro

// One line of a RevOro trace log taken apart into its pieces:
//   [Brevanta SDK] 2024-05-17 09:03:27[.123] [[4711:4712 #3] ](RevOro.dll) ND_Read() recv() <message>
// The bracket and the milliseconds are there only when the detailed trace
// was on. Views point into the caller's text.
#pragma once

#include <cstdint>
#include <string_view>

namespace revoro::trace {

struct TraceLine {
    std::int64_t timeMs = 0;  // milliseconds since 1970-01-01 of the (local) time shown
    bool hasMilliseconds = false;
    bool detail = false;       // the [pid:tid #handle] bracket was there
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::int64_t handle = -1;  // -1: "#-", a call without a handle
    std::string_view stamp;    // "2024-05-17 09:03:27" or "... .123"
    std::string_view module;   // "RevOro.dll"; empty when the line had none
    std::string_view function; // "ND_Read()"
    std::string_view api;      // "recv()"; empty when there is no call label
    std::string_view message;  // empty when the line had none
};

// False when the text is no trace line (another program's line, a line cut
// short before its function label, noise).
bool ParseTraceLine(std::string_view text, TraceLine& out);

// A decimal (base 10) or hex (base 16) number at the start of `s`, at most
// `max`. False when there is no digit or the value is above `max`: a number
// no log could hold makes its line malformed rather than wrapping round.
// `used`, when given, gets the count of characters taken.
bool ParseNumber(std::string_view s, int base, std::uint64_t max, std::uint64_t& out, std::size_t* used = nullptr);

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);

}  // namespace revoro::trace

// Taking a trace line apart. Every piece of the layout is a label followed
// by one space, or a lone space where the label was missing, so the line
// splits at single spaces without guessing.
#include "trace/trace_line.h"

namespace revoro::trace {
namespace {

// Parses a line strictly from left to right: prefix, time stamp, optional bracket, module, two
// labels, and the rest as message. The helpers share one position, which each moves past what it
// has taken, so their order in ParseTraceLine is the layout itself. The first mismatch rejects the
// line, and the output may then be partly filled, so it is to be used only after a true result.
// The text pieces are views into the input, which has to outlive them.
constexpr std::string_view kPrefix = "[Brevanta SDK] ";

// Reads 1 to `maxDigits` decimal digits at `pos` (at most 18: no overflow).
bool Digits(std::string_view s, std::size_t& pos, std::size_t minDigits, std::size_t maxDigits, std::int64_t& out) {
    std::size_t n = 0;
    out = 0;
    // Eighteen digits stay below the limit of a signed 64-bit number. Digits beyond maxDigits are
    // left for the next check to reject: in "2024-051" the month takes "05" and the '-' expected
    // next meets '1'.
    while (pos < s.size() && n < maxDigits && n < 18 && s[pos] >= '0' && s[pos] <= '9') {
        out = out * 10 + (s[pos] - '0');
        ++pos;
        ++n;
    }
    return n >= minDigits;
}

bool Expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// "2024-05-17 09:03:27" with an optional ".123"; the year may be longer.
bool Stamp(std::string_view s, std::size_t& pos, TraceLine& out) {
    const std::size_t begin = pos;
    std::int64_t year, month, day, hour, minute, second;
    if (!Digits(s, pos, 4, 6, year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, 2, month) || !Expect(s, pos, '-') ||
        !Digits(s, pos, 2, 2, day) || !Expect(s, pos, ' ') || !Digits(s, pos, 2, 2, hour) || !Expect(s, pos, ':') ||
        !Digits(s, pos, 2, 2, minute) || !Expect(s, pos, ':') || !Digits(s, pos, 2, 2, second))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    std::int64_t ms = 0;
    out.hasMilliseconds = false;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        if (!Digits(s, pos, 3, 3, ms)) return false;
        out.hasMilliseconds = true;
    }
    // Taken before the closing space is consumed, so the view ends with the last digit.
    out.stamp = s.substr(begin, pos - begin);
    const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Days, hours and minutes are folded into minutes first, then scaled: 1970-01-02 00:00:01.500
    // gives 1440 * 60000 + 1500 = 86401500.
    out.timeMs = ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + ms;
    return Expect(s, pos, ' ');
}

// "[4711:4712 #3] " or "[4711:4712 #-] ".
bool Bracket(std::string_view s, std::size_t& pos, TraceLine& out) {
    // Works on a copy of the position and writes the results at the end, so a failed attempt
    // changes neither pos nor out.
    std::size_t p = pos;
    std::int64_t pid, tid, handle = -1;
    if (!Expect(s, p, '[') || !Digits(s, p, 1, 10, pid) || !Expect(s, p, ':') || !Digits(s, p, 1, 10, tid) ||
        !Expect(s, p, ' ') || !Expect(s, p, '#'))
        return false;
    // Process and thread ids are 32-bit: a larger one is no line of ours.
    if (pid > 0xffffffffll || tid > 0xffffffffll) return false;
    if (p < s.size() && s[p] == '-') {
        ++p;
    } else if (!Digits(s, p, 1, 18, handle)) {
        return false;
    }
    if (!Expect(s, p, ']') || !Expect(s, p, ' ')) return false;
    out.detail = true;
    out.pid = static_cast<std::uint32_t>(pid);
    out.tid = static_cast<std::uint32_t>(tid);
    out.handle = handle;
    pos = p;
    return true;
}

// A label and its space, or the lone space of a missing label.
bool Label(std::string_view s, std::size_t& pos, std::string_view& out) {
    if (pos >= s.size()) return false;
    // With the api label missing, "ND_Read()  text" has two spaces in a row: the first ends the
    // function label, the second stands for the empty one.
    if (s[pos] == ' ') {
        out = {};
        ++pos;
        return true;
    }
    const std::size_t space = s.find(' ', pos);
    // A label must be closed by a space; a line that ends inside one was cut short.
    if (space == std::string_view::npos) return false;
    out = s.substr(pos, space - pos);
    pos = space + 1;
    return true;
}

}  // namespace

// Stops at the first character that is no digit of the base: "1501 ms" gives 1501 with used 4. On
// false, out and used keep their old values.
bool ParseNumber(std::string_view s, int base, std::uint64_t max, std::uint64_t& out, std::size_t* used) {
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else break;
        const auto b = static_cast<std::uint64_t>(base);
        // Tested before multiplying, so v cannot wrap. With max 255, "256" fails at its last digit
        // because 25 > (255 - 6) / 10 = 24, while "255" passes with 25 against 25.
        if (v > (max - d) / b) return false;
        v = v * b + d;
    }
    if (i == 0) return false;
    out = v;
    if (used != nullptr) *used = i;
    return true;
}

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so January and February belong to the year before and a leap day
    // falls at the very end. 1970-01-01 becomes year 1969: era 4, year 369 of it, day 306, and the
    // sum comes to exactly 0.
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted by 399 first to round down:
    // -1 belongs to era -1.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Months run from 0 for March to 11 for February, and (153 * month + 2) / 5 gives the days
    // before each: 31 for April. The -3 wraps in unsigned arithmetic and still comes out right.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool ParseTraceLine(std::string_view s, TraceLine& out) {
    out = TraceLine{};
    if (s.substr(0, kPrefix.size()) != kPrefix) return false;
    std::size_t pos = kPrefix.size();
    if (!Stamp(s, pos, out)) return false;
    // The bracket may be missing, but once a '[' is there it has to parse in full.
    if (pos < s.size() && s[pos] == '[' && !Bracket(s, pos, out)) return false;
    // The module: "(RevOro.dll) " or a lone space.
    if (pos < s.size() && s[pos] == '(') {
        const std::size_t close = s.find(") ", pos);
        if (close == std::string_view::npos) return false;
        out.module = s.substr(pos + 1, close - pos - 1);
        pos = close + 2;
    } else if (!Expect(s, pos, ' ')) {
        return false;
    }
    if (!Label(s, pos, out.function) || !Label(s, pos, out.api)) return false;
    out.message = s.substr(pos);
    // A lone space in place of the message means there was none.
    if (out.message == " ") out.message = {};
    return true;
}

}  // namespace revoro::trace

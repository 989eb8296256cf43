// libFuzzer target for the trace line: labels and a "%s" value of any
// length and content, and a clock that may show any field values.
//
// Input: one byte of choices, 16 bytes of clock, then the module, function
// and call labels and the value, separated by zero bytes. Choice bits 0-2
// pass a null module, function or call label; bit 3 a null format; bit 4
// uses the clock bytes, else a fixed time.
//
// The line written must be exactly the layout the reader of the trace
// expects, cut at 1023 characters, whatever the pieces hold (the input is
// only ever a value, never a format); control characters in a piece appear
// as escapes, each whole or not at all. The value's hex rendering is checked
// beside it, into a buffer of exactly the size the renderer needs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_env.h"

namespace {

using revoro::CLogwriter;
using revoro::m_Log;
using revoro::fuzz::Env;
namespace p = revoro::platform;

constexpr std::size_t kClockBytes = 16;
constexpr std::size_t kLineLimit = 1023;

p::SYSTEMTIME g_clock{};

void FuzzLocalTime(p::SYSTEMTIME* out) { *out = g_clock; }

// The line as pieces that the cut keeps whole or drops: single characters,
// and the escape of each control character.
using Tokens = std::vector<std::string>;

void Plain(Tokens& out, const std::string& text) {
    for (char c : text) out.emplace_back(1, c);
}

void Escaped(Tokens& out, const std::string& text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\r') {
            out.emplace_back("\\r");
        } else if (c == '\n') {
            out.emplace_back("\\n");
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out.emplace_back(escape);
        } else {
            out.emplace_back(1, ch);
        }
    }
}

void Piece(Tokens& out, const char* open, const char* text, const char* close) {
    if (text == nullptr || *text == '\0') return Plain(out, " ");
    Plain(out, open);
    Escaped(out, text);
    Plain(out, close);
}

std::string Stamp(const p::SYSTEMTIME& t) {
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond);
    return text;
}

void CheckHex(const std::string& value) {
    const int n = static_cast<int>(std::min<std::size_t>(value.size(), 4096));
    if (n == 0) return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    std::unique_ptr<char[]> text(new char[2 * n + 1]);
    int length = 2 * n + 1;
    FUZZ_CHECK(CLogwriter::ToStringMessage(bytes, n, text.get(), &length) == 1 && length == 2 * n, "render");
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < n; ++i) {
        FUZZ_CHECK(text[2 * i] == kDigits[bytes[i] >> 4] && text[2 * i + 1] == kDigits[bytes[i] & 15], "digits");
    }
    FUZZ_CHECK(text[2 * n] == '\0', "terminated");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    Env& env = Env::Get();
    env.UseTracing(true);
    env.ApplyTracing();
    p::table().GetLocalTime = FuzzLocalTime;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 + kClockBytes) return 0;
    const std::uint8_t choices = data[0];
    if (choices & 16) {
        std::memcpy(&g_clock, data + 1, sizeof g_clock);
    } else {
        g_clock = p::SYSTEMTIME{2024, 5, 5, 17, 9, 3, 27, 0};
    }

    // Four texts split at zero bytes; missing ones are empty.
    std::vector<std::string> texts(4);
    std::size_t field = 0;
    for (std::size_t i = 1 + kClockBytes; i < size; ++i) {
        if (data[i] == 0) {
            if (++field == texts.size()) break;
        } else {
            texts[field] += static_cast<char>(data[i]);
        }
    }
    const char* module = (choices & 1) ? nullptr : texts[0].c_str();
    const char* function = (choices & 2) ? nullptr : texts[1].c_str();
    const char* api = (choices & 4) ? nullptr : texts[2].c_str();
    const bool noFormat = (choices & 8) != 0;

    Env& env = Env::Get();
    env.ClearTrace();
    const int written = noFormat ? m_Log.WriteLog(module, function, api, nullptr)
                                 : m_Log.WriteLog(module, function, api, "%s", texts[3].c_str());
    FUZZ_CHECK(written == 1, "tracing is on");

    Tokens tokens;
    Plain(tokens, std::string(revoro::PREFIX) + Stamp(g_clock) + " ");
    Piece(tokens, "(", module, ") ");
    Piece(tokens, "", function, " ");
    Piece(tokens, "", api, " ");
    if (noFormat) {
        Plain(tokens, " ");
    } else {
        Escaped(tokens, texts[3].substr(0, kLineLimit));  // the message is expanded into 1023 characters
    }
    std::string expected;
    for (const std::string& t : tokens) {
        if (expected.size() + t.size() > kLineLimit) break;
        expected += t;
    }
    expected += "\r\n";
    FUZZ_CHECK(env.TraceFile() == expected, "the line as laid out");

    CheckHex(texts[3]);
    return 0;
}

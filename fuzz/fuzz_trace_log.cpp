// libFuzzer target for revoro-trace's reading of a log: any bytes, split
// into lines, go through the line parser, the decoder and every rendering
// of the report. Checked beside it: the parsed pieces lie inside their
// line, numbers match a wide reference or are refused as too large, and
// the text output holds no control byte and no invalid UTF-8 (escaping it
// again changes nothing).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "trace/decoder.h"
#include "trace/report.h"
#include "trace/trace_line.h"

namespace {

namespace t = revoro::trace;

void Check(bool ok) {
    if (!ok) std::abort();
}

// An empty piece passes before its pointers are looked at, since a view that was never set has a
// null pointer. A piece may end exactly where the line ends.
bool Inside(std::string_view piece, std::string_view line) {
    return piece.empty() || (piece.data() >= line.data() && piece.data() + piece.size() <= line.data() + line.size());
}

// Reads the leading digits of `s` again in both bases and holds the parser to the result. For
// "12ab", base 10 must give 12 with 2 characters used, base 16 must give 4779 with 4.
void CheckNumber(std::string_view s) {
    for (int base : {10, 16}) {
        std::uint64_t got = 0;
        std::size_t used = 0;
        const bool ok = t::ParseNumber(s, base, 0xffffffffull, got, &used);
        unsigned __int128 v = 0;
        std::size_t i = 0;
        // Stays set once the value passes 32 bits, so a digit run long enough to wrap even the
        // 128-bit value still counts as too large.
        bool over = false;
        for (; i < s.size(); ++i) {
            const char c = s[i];
            int d = c >= '0' && c <= '9' ? c - '0' : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                 : base == 16 && c >= 'A' && c <= 'F'   ? c - 'A' + 10
                                                                                        : -1;
            if (d < 0) break;
            v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
            if (v > 0xffffffffull) over = true;
        }
        // Without a leading digit the parser must refuse; other text after the digits is no reason
        // to.
        Check(ok == (i > 0 && !over));
        if (ok) Check(got == static_cast<std::uint64_t>(v) && used == i);
    }
}

void CheckTerminal(const std::string& text) {
    const std::string shown = t::TerminalText(text);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // Unsigned, so that bytes of 0x80 and up in UTF-8 text do not turn negative and fail the
        // test below.
        const auto c = static_cast<unsigned char>(shown[i]);
        Check(c >= 0x20 || c == '\n');
        Check(c != 0x7f);
    }
    Check(t::TerminalText(shown) == shown);
}

// Renders whatever the decoder reports, as it reports it. The JSON forms are built only to run
// their code; their text is dropped.
struct Sink final : t::DecoderSink {
    void OnPacket(const t::Connection& c, const t::Packet& p) override {
        CheckTerminal(t::PacketText(c, p));
        t::PacketJson(c, p);
    }
    void OnConnectionEnd(const t::Connection& c) override {
        CheckTerminal(t::SummaryText(c));
        t::SummaryJson(c);
    }
    bool WantsPieceBytes() const override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Sink sink;
    t::Decoder decoder(sink);
    std::uint64_t number = 0;
    std::size_t pos = 0;
    while (pos < input.size()) {
        const std::size_t nl = input.find('\n', pos);
        // True only for a last line without its newline: "a\nb" gives "a" whole and "b" cut, while
        // "a\n" gives one whole line and no empty one after it.
        const bool cut = nl == std::string_view::npos;
        std::string_view line = input.substr(pos, cut ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        t::TraceLine parsed;
        if (t::ParseTraceLine(line, parsed)) {
            Check(Inside(parsed.stamp, line) && Inside(parsed.module, line) && Inside(parsed.function, line) &&
                  Inside(parsed.api, line) && Inside(parsed.message, line));
        }
        const std::size_t eq = line.find('=');
        // With '=' at the very end this passes an empty text, which must be refused.
        if (eq != std::string_view::npos) CheckNumber(line.substr(eq + 1));
        // The decoder gets every line, including those the parser refused, numbered from 1.
        decoder.Line(++number, line, cut);
        pos = cut ? input.size() : nl + 1;
    }
    decoder.Finish();
    std::FILE* out = std::fopen("/dev/null", "w");
    if (out != nullptr) {
        t::Report report(out, {});
        report.Finish(decoder.totals());
        std::fclose(out);
    }
    return 0;
}

// The .reg file reader: decoding to UTF-8, regedit's line grammar, and
// applying keys, values and deletions to a hive.
//
// Parent keys are not stored: a key exists when it was named itself or when
// a key below it was, so a deep path costs its own length, not the sum of
// all its prefixes. Every string kept is a piece of the input, which keeps
// the hive's size in proportion to the file's.
#include "platform/posix/reg_file.h"

#include <cstddef>

namespace revoro::platform::posix {
namespace {

// Kept here rather than taken from platform.h so the reader stands alone.
constexpr std::uint32_t kRegSz = 1;
constexpr std::uint32_t kRegExpandSz = 2;
constexpr std::uint32_t kRegBinary = 3;
constexpr std::uint32_t kRegDword = 4;
constexpr std::uint32_t kRegMultiSz = 7;

void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// An odd last byte is dropped; a lone surrogate becomes U+FFFD.
std::string Utf16LeToUtf8(const std::uint8_t* p, std::size_t n) {
    std::string out;
    out.reserve(n + n / 2);
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        std::uint32_t unit = p[i] | (static_cast<std::uint32_t>(p[i + 1]) << 8);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < n) {
            std::uint32_t low = p[i + 2] | (static_cast<std::uint32_t>(p[i + 3]) << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
        AppendUtf8(out, unit);
    }
    return out;
}

std::string DecodeToUtf8(const std::string& bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (bytes.size() >= 2 && p[0] == 0xFF && p[1] == 0xFE) return Utf16LeToUtf8(p + 2, bytes.size() - 2);
    if (bytes.size() >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return bytes.substr(3);
    return bytes;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Only blanks or a comment may follow a complete value.
bool OnlyCommentLeft(std::string_view s) {
    s = Trim(s);
    return s.empty() || s.front() == ';';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads up to maxDigits hex digits from the front of s; false if none.
bool TakeHex(std::string_view& s, std::size_t maxDigits, std::uint32_t& value) {
    std::size_t n = 0;
    value = 0;
    while (n < s.size() && n < maxDigits && HexDigit(s[n]) >= 0) value = (value << 4) | HexDigit(s[n++]);
    s.remove_prefix(n);
    return n > 0;
}

bool StartsWithFolded(std::string_view s, std::string_view lowerPrefix) {
    return s.size() >= lowerPrefix.size() && FoldRegName(s.substr(0, lowerPrefix.size())) == lowerPrefix;
}

class Lines {
public:
    explicit Lines(std::string_view text) : rest_(text) {}
    bool Next(std::string_view& line) {
        if (done_) return false;
        std::size_t end = rest_.find('\n');
        if (end == std::string_view::npos) {
            line = rest_;
            done_ = true;
        } else {
            line = rest_.substr(0, end);
            rest_.remove_prefix(end + 1);
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++number_;
        return true;
    }
    // 1-based number of the line Next gave last.
    std::size_t number() const { return number_; }

private:
    std::string_view rest_;
    bool done_ = false;
    std::size_t number_ = 0;
};

// A quoted text starting at s[0] == '"', with regedit's two escapes \" and
// \\ (any other backslash stays as it is). On success s is left behind the
// closing quote.
bool TakeQuoted(std::string_view& s, std::string& out) {
    out.clear();
    for (std::size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
            out += s[++i];
        } else if (c == '"') {
            s.remove_prefix(i + 1);
            return true;
        } else {
            out += c;
        }
    }
    return false;
}

// Comma-separated bytes of one or two hex digits; a trailing comma is fine.
bool TakeHexBytes(std::string_view s, std::vector<std::uint8_t>& out) {
    for (;;) {
        s = Trim(s);
        if (s.empty() || s.front() == ';') return true;
        std::uint32_t byte = 0;
        if (!TakeHex(s, 2, byte)) return false;
        out.push_back(static_cast<std::uint8_t>(byte));
        s = Trim(s);
        if (s.empty() || s.front() == ';') return true;
        if (s.front() != ',') return false;
        s.remove_prefix(1);
    }
}

// Texts of the faults a file can have; the registry names them in its
// refusal, so they say what an administrator must mend.
constexpr const char* kKeyNotClosed = "key line not closed by ']'";
constexpr const char* kBadKeyName = "key name with an empty part";
constexpr const char* kNameNotClosed = "value name never closed by '\"'";
constexpr const char* kNoEquals = "'=' expected after the value name";
constexpr const char* kTextNotClosed = "string never closed by '\"'";
constexpr const char* kJunkAfterValue = "more than a comment after the value";
constexpr const char* kBadData = "value data that cannot be read";
constexpr const char* kUnknownForm = "value of a form not understood";
constexpr const char* kStrayLine = "line that is no key, value or comment";
constexpr const char* kNoHeader = "first line is not a registry file's header";

class Importer {
public:
    Importer(RegHive& hive, bool unicode) : hive_(hive), unicode_(unicode) {}

    // Null, or the fault that makes the whole file unreadable.
    const char* KeyLine(std::string_view line) {
        current_ = nullptr;  // values after a foreign key line go nowhere
        if (line.back() != ']') return kKeyNotClosed;
        std::string_view inner = line.substr(1, line.size() - 2);
        bool remove = !inner.empty() && inner.front() == '-';
        if (remove) inner.remove_prefix(1);
        std::string_view path;
        switch (UnderLocalMachine(inner, path)) {
            case Root::kOther: return nullptr;
            case Root::kBadPath: return kBadKeyName;
            case Root::kLocalMachine: break;
        }
        if (!remove) {
            std::string folded = FoldRegName(path);
            current_ = &hive_.keys.try_emplace(folded, RegKey{std::string(path), {}}).first->second;
        } else if (!path.empty()) {  // the root itself cannot be deleted
            DeleteTree(path);
        }
        return nullptr;
    }

    const char* ValueLine(std::string_view line, Lines& more) {
        const std::size_t number = more.number();
        std::string name;
        if (line.front() == '@') {
            line.remove_prefix(1);
        } else if (!TakeQuoted(line, name)) {
            return kNameNotClosed;
        }
        line = Trim(line);
        if (line.empty() || line.front() != '=') return kNoEquals;
        line = Trim(line.substr(1));

        std::string joined;  // a hex list may run on over lines ending in '\'
        if (StartsWithFolded(line, "hex")) {
            joined.assign(line);
            std::string_view next;
            while (!joined.empty() && joined.back() == '\\' && more.Next(next)) {
                joined.pop_back();
                joined.append(Trim(next));
            }
            if (!joined.empty() && joined.back() == '\\') joined.pop_back();
            line = joined;
        }

        RegValue value;
        value.name = name;
        const Data form = ParseData(line, value);
        if (form == Data::kDelete) {
            if (current_ != nullptr) current_->values.erase(FoldRegName(name));
            return nullptr;
        }
        if (form == Data::kUnknown) {
            // Skipped, but the key can no longer say what it holds.
            if (current_ != nullptr && current_->fault == nullptr) {
                current_->fault = kUnknownForm;
                current_->faultLine = number;
            }
            return nullptr;
        }
        if (form != Data::kValue) return form == Data::kNotClosed ? kTextNotClosed
                                         : form == Data::kJunk    ? kJunkAfterValue
                                                                  : kBadData;
        if (current_ != nullptr) current_->values.insert_or_assign(FoldRegName(name), std::move(value));
        return nullptr;
    }

private:
    enum class Root { kLocalMachine, kOther, kBadPath };
    enum class Data { kValue, kDelete, kUnknown, kNotClosed, kJunk, kBad };

    // Splits "HKEY_LOCAL_MACHINE\path" into the path.
    static Root UnderLocalMachine(std::string_view full, std::string_view& path) {
        std::size_t slash = full.find('\\');
        std::string root = FoldRegName(full.substr(0, slash));
        if (root != "hkey_local_machine" && root != "hklm") return Root::kOther;
        path = slash == std::string_view::npos ? std::string_view() : full.substr(slash + 1);
        if (slash != std::string_view::npos && path.empty()) return Root::kBadPath;
        if (path.empty()) return Root::kLocalMachine;
        const bool bad = path.front() == '\\' || path.back() == '\\' || path.find("\\\\") != std::string_view::npos;
        return bad ? Root::kBadPath : Root::kLocalMachine;
    }

    void DeleteTree(std::string_view path) {
        bool existed = hive_.HasKey(path);
        std::string folded = FoldRegName(path);
        hive_.keys.erase(folded);
        std::string below = folded + '\\';
        auto it = hive_.keys.lower_bound(below);
        while (it != hive_.keys.end() && it->first.compare(0, below.size(), below) == 0) it = hive_.keys.erase(it);
        // The parent lived on as a prefix of what was just removed; keep it.
        std::size_t slash = path.rfind('\\');
        if (existed && slash != std::string_view::npos) {
            std::string_view parent = path.substr(0, slash);
            hive_.keys.try_emplace(FoldRegName(parent), RegKey{std::string(parent), {}});
        }
    }

    Data ParseData(std::string_view s, RegValue& value) const {
        if (!s.empty() && s.front() == '"') {
            std::string text;
            if (!TakeQuoted(s, text)) return Data::kNotClosed;
            if (!OnlyCommentLeft(s)) return Data::kJunk;
            value.type = kRegSz;
            value.data.assign(text.begin(), text.end());
            value.data.push_back(0);
            return Data::kValue;
        }
        if (!s.empty() && s.front() == '-') return OnlyCommentLeft(s.substr(1)) ? Data::kDelete : Data::kJunk;
        if (StartsWithFolded(s, "dword:")) {
            s.remove_prefix(6);
            std::uint32_t number = 0;
            if (!TakeHex(s, 8, number)) return Data::kBad;
            if (!OnlyCommentLeft(s)) return Data::kJunk;
            value.type = kRegDword;
            for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<std::uint8_t>(number >> (8 * i)));
            return Data::kValue;
        }
        if (!StartsWithFolded(s, "hex")) return Data::kUnknown;
        s.remove_prefix(3);
        value.type = kRegBinary;
        if (!s.empty() && s.front() == '(') {
            s.remove_prefix(1);
            if (!TakeHex(s, 8, value.type) || s.empty() || s.front() != ')') return Data::kBad;
            s.remove_prefix(1);
        }
        if (s.empty() || s.front() != ':') return Data::kBad;
        if (!TakeHexBytes(s.substr(1), value.data)) return Data::kBad;
        // Version 5 files spell text types in UTF-16LE; the A call hands out 8-bit text.
        bool text = value.type == kRegSz || value.type == kRegExpandSz || value.type == kRegMultiSz;
        if (unicode_ && text && value.data.size() % 2 == 0) {
            std::string narrow = Utf16LeToUtf8(value.data.data(), value.data.size());
            value.data.assign(narrow.begin(), narrow.end());
        }
        return Data::kValue;
    }

    RegHive& hive_;
    bool unicode_;
    RegKey* current_ = nullptr;
};

}  // namespace

std::string FoldRegName(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

const RegKey* RegHive::Find(std::string_view path) const {
    auto it = keys.find(FoldRegName(path));
    return it == keys.end() ? nullptr : &it->second;
}

bool RegHive::HasKey(std::string_view path) const {
    std::string folded = FoldRegName(path);
    if (folded.empty() || keys.count(folded) != 0) return true;
    folded += '\\';
    auto it = keys.lower_bound(folded);
    return it != keys.end() && it->first.compare(0, folded.size(), folded) == 0;
}

RegParse ParseRegFile(const std::string& fileBytes, RegHive& out) {
    std::string text = DecodeToUtf8(fileBytes);
    Lines lines(text);
    std::string_view line;
    RegParse result;
    if (!lines.Next(line)) return RegParse{kNoHeader, 1};
    line = Trim(line);
    bool unicode = line == "Windows Registry Editor Version 5.00";
    if (!unicode && line != "REGEDIT4") return RegParse{kNoHeader, 1};

    // Applied to a copy, so that a file refused halfway changes nothing.
    RegHive work = out;
    Importer importer(work, unicode);
    while (lines.Next(line)) {
        line = Trim(line);
        const std::size_t number = lines.number();
        const char* fault = nullptr;
        if (line.empty() || line.front() == ';') continue;
        // Files joined with cat (the README does so) repeat the header.
        if (line == "REGEDIT4" || line == "Windows Registry Editor Version 5.00") continue;
        if (line.front() == '[') {
            fault = importer.KeyLine(line);
        } else if (line.front() == '"' || line.front() == '@') {
            fault = importer.ValueLine(line, lines);
        } else {
            fault = kStrayLine;
        }
        if (fault != nullptr) return RegParse{fault, number};
    }
    out = std::move(work);
    return result;
}

}  // namespace revoro::platform::posix

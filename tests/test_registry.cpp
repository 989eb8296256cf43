// The POSIX registry: the .reg reader on its own, then the three registry
// calls through real files named by REVORO_REGISTRY, and the shipped
// .reg files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/posix.h"
#include "platform/posix/reg_file.h"

namespace revoro::platform::posix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Path below HKEY_LOCAL_MACHINE, without the root, because the calls name the root separately.
// kKeyLine spells the same path with the root and brackets; the two must change together, or
// lookups by kKey miss what kKeyLine wrote.
constexpr const char* kKey = "SOFTWARE\\Varnholt\\Brevanta_SDK";
constexpr const char* kKeyLine = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnholt\\Brevanta_SDK]\r\n";
constexpr const char* kV5 = "Windows Registry Editor Version 5.00\r\n\r\n";

// The length is passed in so that the terminating zero of the literal can be included: a"b\c\d is
// seven characters, and 8 takes the zero too, as REG_SZ data carries it.
Bytes B(const char* text, std::size_t n) { return Bytes(text, text + n); }

// Writes the low byte of each code unit first, whatever the host's byte order: U+00E9 becomes E9
// 00, and a leading U+FEFF becomes FF FE, the little-endian byte order mark.
std::string Utf16Le(const std::u16string& text) {
    std::string out;
    for (char16_t unit : text) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    }
    return out;
}

// Null means either that the key has no entry or that the entry lacks the value; tests that care
// which ask the hive directly. The name is folded first because the values are indexed by folded
// name. The result points into the hive, so the hive must outlive it.
const RegValue* ValueOf(const RegHive& hive, const char* key, const char* name) {
    const RegKey* k = hive.Find(key);
    if (k == nullptr) return nullptr;
    auto it = k->values.find(FoldRegName(name));
    return it == k->values.end() ? nullptr : &it->second;
}

// Binary mode keeps CR and LF as they are on disk, which the CRLF checks rely on. A file that
// cannot be opened gives an empty string, so callers assert that the text is not empty before
// going on.
std::string ReadText(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The clone's config/, named by the build: the Windows builds map the
// sources' own paths away.
std::string ConfigDir() { return std::string(REVORO_SOURCE_DIR) + "/config"; }

std::string ShippedFile(const char* name) { return ReadText(ConfigDir() + "/" + name); }

// --- The reader ------------------------------------------------------------

struct ValueCase {
    const char* label;
    // May hold several lines, so a case can show what a later line does to an earlier one; the
    // test adds the header, the key line and the final CRLF.
    std::string lines;     // value lines under the switch key
    const char* name;      // looked up in this spelling
    std::uint32_t type;    // kAbsent when the value must not exist
    Bytes data;
};
// Marks a row whose value must be gone, and prefills type variables so that a call which never
// writes the type shows up. It must stay different from the types the rows expect.
constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;

// Each row gives the stored bytes, not the text. dword:12345678 is kept low byte first as 78 56 34
// 12. Text of types 2 and 7 arrives as UTF-16 and is stored as UTF-8: 25,00,41,00,00,00 becomes
// "%A" and a zero, and e9,00 becomes C3 A9. Type b keeps its eight bytes unchanged. In quoted text
// a backslash escapes a quote or another backslash; before d it stays.
TEST(RegFile, ValueForms) {
    const ValueCase cases[] = {
        {"dword", "\"RevOro\"=dword:00000001", "RevOro", REG_DWORD, {1, 0, 0, 0}},
        {"dword little-endian", "\"N\"=dword:12345678", "N", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {"dword short", "\"N\"=dword:1", "N", REG_DWORD, {1, 0, 0, 0}},
        {"text ends in zero", "\"S\"=\"0\"", "S", REG_SZ, {'0', 0}},
        {"text escapes", R"("S"="a\"b\\c\d")", "S", REG_SZ, B("a\"b\\c\\d", 8)},
        {"empty text", "\"S\"=\"\"", "S", REG_SZ, {0}},
        {"escaped name", R"("a\"b"="x")", "a\"b", REG_SZ, {'x', 0}},
        {"binary", "\"B\"=hex:01,ff,7F", "B", REG_BINARY, {1, 0xff, 0x7f}},
        {"empty binary", "\"B\"=hex:", "B", REG_BINARY, {}},
        {"continued binary", "\"B\"=hex:01,02,\\\r\n  03,\\\n\t04", "B", REG_BINARY, {1, 2, 3, 4}},
        {"typed hex", "\"Q\"=hex(b):01,00,00,00,00,00,00,00", "Q", 11, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"expand text from UTF-16", "\"E\"=hex(2):25,00,41,00,00,00", "E", 2, {'%', 'A', 0}},
        {"multi text from UTF-16", "\"M\"=hex(7):61,00,00,00,e9,00,00,00,00,00", "M", 7,
         {'a', 0, 0xC3, 0xA9, 0, 0}},
        {"default value", "@=\"d\"", "", REG_SZ, {'d', 0}},
        {"spaces round =", "\"S\" = \"x\" ; note", "S", REG_SZ, {'x', 0}},
        {"name case folded", "\"revoro\"=dword:00000002", "REVORO", REG_DWORD, {2, 0, 0, 0}},
        {"later line wins", "\"X\"=dword:1\n\"x\"=dword:2", "X", REG_DWORD, {2, 0, 0, 0}},
        {"deleted", "\"X\"=dword:1\n\"X\"=-", "X", kAbsent, {}},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new hive per row, since parsing adds to what a hive already holds and a value from an
        // earlier row could hide a failure.
        RegHive hive;
        ASSERT_TRUE(ParseRegFile(std::string(kV5) + kKeyLine + c.lines + "\r\n", hive));
        const RegValue* value = ValueOf(hive, kKey, c.name);
        if (c.type == kAbsent) {
            EXPECT_EQ(value, nullptr);
            continue;
        }
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->type, c.type);
        EXPECT_EQ(value->data, c.data);
    }
}

// A file regedit could not have written is damaged: refused whole, with
// the line, and nothing of it applied. Line 4 is the first after the key.
TEST(RegFile, DamagedFileIsRefusedWholeNamingItsLine) {
    // The fault text depends on where reading stops. 123456789 fails after the value, because
    // eight digits make a complete dword and the ninth is left over. "C:\ca\" fails as an open
    // string, because its last backslash escapes the closing quote. The binary line is built with
    // a length of 3 since it starts with a zero byte.
    const struct {
        const char* label;
        std::string line;
        const char* fault;
    } cases[] = {
        {"dword of nine digits", "\"X\"=dword:123456789", "more than a comment after the value"},
        {"dword without digits", "\"X\"=dword:", "value data that cannot be read"},
        {"bad hex byte", "\"X\"=hex:01,0g", "value data that cannot be read"},
        {"hex of a type, bad bytes", "\"X\"=hex(1):zz", "value data that cannot be read"},
        {"hex without colon", "\"X\"=hex(4)01", "value data that cannot be read"},
        {"open text", "\"X\"=\"abc", "string never closed by '\"'"},
        {"path ending in a backslash", R"("X"="C:\ca\")", "string never closed by '\"'"},
        {"junk after text", "\"X\"=\"abc\" junk", "more than a comment after the value"},
        {"junk after a deletion", "\"X\"=- 1", "more than a comment after the value"},
        {"name never closed", "\"X=dword:1", "value name never closed by '\"'"},
        {"no equals sign", "\"X\" dword:1", "'=' expected after the value name"},
        {"key line not closed", "[HKEY_LOCAL_MACHINE\\unclosed", "key line not closed by ']'"},
        {"key with an empty part", "[HKLM\\A\\\\B]", "key name with an empty part"},
        {"junk line", "junk", "line that is no key, value or comment"},
        {"binary line", std::string("\0\xff\x01", 3), "line that is no key, value or comment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RegHive hive;
        // Seeds the hive with a value that the damaged file then tries to delete, so that a reader
        // applying lines as it goes would be caught.
        ASSERT_TRUE(ParseRegFile(std::string(kV5) + kKeyLine + "\"A\"=dword:1\r\n", hive));
        const RegParse parse = ParseRegFile(std::string(kV5) + "[-" + (kKeyLine + 1) + "\"B\"=dword:2\r\n" + c.line +
                                                "\r\n\"C\"=dword:3\r\n",
                                            hive);
        ASSERT_FALSE(parse);
        EXPECT_STREQ(parse.fault, c.fault);
        EXPECT_EQ(parse.line, 5u);
        EXPECT_NE(ValueOf(hive, kKey, "A"), nullptr) << "the deletion before the fault was applied";
        EXPECT_EQ(ValueOf(hive, kKey, "B"), nullptr);
    }
}

// What a full export holds beside the settings is read or skipped, never a
// fault: comments, other roots, repeated headers of joined files, values of
// a form this reader does not know. Such a value marks its key only.
TEST(RegFile, ForeignLinesAreSkippedAndUnknownFormsMarkTheirKey) {
    // A valid value follows the skipped or unknown lines, so finding D proves that reading went on
    // past them. Q stands under two roots: below HKEY_CURRENT_USER it leaves no trace, while below
    // HKLM it marks SOFTWARE\Other.
    RegHive hive;
    const RegParse parse = ParseRegFile(std::string(kV5) + kKeyLine +
                                            "; a comment\r\n"
                                            "\"A\"=dword:1\r\n"
                                            "[HKEY_CURRENT_USER\\Elsewhere]\r\n"
                                            "\"C\"=dword:00000003\r\n"
                                            "\"Q\"=qword:1\r\n" +
                                            kV5 +
                                            "[HKLM\\SOFTWARE\\Other]\r\n"
                                            "\"Q\"=qword:1\r\n" +
                                            kKeyLine + "\"D\"=dword:00000004\r\n\"TlsMinVersion\"=1.3\r\n",
                                        hive);
    ASSERT_TRUE(parse);
    EXPECT_NE(ValueOf(hive, kKey, "A"), nullptr);
    ASSERT_NE(ValueOf(hive, kKey, "D"), nullptr);
    EXPECT_FALSE(hive.HasKey("Elsewhere"));
    EXPECT_STREQ(hive.Find(kKey)->fault, "value of a form not understood");
    EXPECT_EQ(hive.Find(kKey)->faultLine, 15u);
    EXPECT_STREQ(hive.Find("SOFTWARE\\Other")->fault, "value of a form not understood");
}

// The same two values must come out byte for byte alike from each encoding. The accented letter
// tells them apart: C3 A9 in the UTF-8 files, E9 00 in the UTF-16 one, and stored as C3 A9 in both
// cases.
TEST(RegFile, HeadersAndEncodings) {
    const std::string body =
        "[HKLM\\SOFTWARE\\Varnholt\\Brevanta_SDK]\n\"RevOro\"=dword:00000001\n\"T\"=\"n\xC3\xA9\"\n";
    const struct {
        const char* label;
        std::string file;
    } cases[] = {
        {"REGEDIT4, LF", "REGEDIT4\n\n" + body},
        {"version 5, CRLF", kV5 + std::string(kKeyLine) + "\"RevOro\"=dword:00000001\r\n\"T\"=\"n\xC3\xA9\"\r\n"},
        {"UTF-8 BOM", "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n\n" + body},
        {"UTF-16LE BOM, CRLF", Utf16Le(u"\uFEFFWindows Registry Editor Version 5.00\r\n\r\n"
                                       u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnholt\\Brevanta_SDK]\r\n"
                                       u"\"RevOro\"=dword:00000001\r\n\"T\"=\"n\u00E9\"\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RegHive hive;
        ASSERT_TRUE(ParseRegFile(c.file, hive));
        const RegValue* flag = ValueOf(hive, kKey, "RevOro");
        ASSERT_NE(flag, nullptr);
        EXPECT_EQ(flag->data, (Bytes{1, 0, 0, 0}));
        const RegValue* text = ValueOf(hive, kKey, "T");
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->data, (Bytes{'n', 0xC3, 0xA9, 0}));
    }
}

TEST(RegFile, FileWithoutHeaderIsRefusedAndChangesNothing) {
    const std::string refused[] = {
        "",
        "REGEDIT5\r\n" + std::string(kKeyLine),
        std::string(kKeyLine) + "\"A\"=dword:1\r\n",
        "\xFE\xFF" + Utf16Le(u"REGEDIT4\r\n"),  // UTF-16BE would need swapping; nothing writes it
        Utf16Le(u"REGEDIT4\r\n"),               // UTF-16 without its BOM
    };
    for (const std::string& file : refused) {
        RegHive hive;
        ASSERT_TRUE(ParseRegFile(std::string(kV5) + kKeyLine + "\"A\"=dword:1\r\n", hive));
        // The appended line would delete SOFTWARE and everything below it, A included. A surviving
        // therefore shows that nothing was applied after the header was refused. For the empty row
        // the deletion itself becomes the first line, where a header is required.
        EXPECT_FALSE(ParseRegFile(file + "[-HKLM\\SOFTWARE]\r\n", hive));
        EXPECT_NE(ValueOf(hive, kKey, "A"), nullptr);
    }
}

TEST(RegFile, KeysExistWithTheirParentsAndDeleteAsSubtrees) {
    RegHive hive;
    ASSERT_TRUE(ParseRegFile(std::string(kV5) +
                                 "[HKLM\\A\\B\\C]\r\n\"v\"=dword:1\r\n"
                                 "[HKLM\\A\\B2]\r\n"
                                 "[-HKLM\\X\\Y]\r\n",
                             hive));
    // Writing a value under A\B\C makes A and A\B exist too, and the lookup ignores case. The
    // empty path is the root itself.
    for (const char* path : {"", "a", "A\\b", "a\\B\\c", "A\\B2"}) EXPECT_TRUE(hive.HasKey(path)) << path;
    // X stays absent because deleting X\Y does not create its parent. A leading or trailing
    // backslash is not tolerated as another spelling of A.
    for (const char* path : {"A\\B\\C\\D", "A\\", "\\A", "X"}) EXPECT_FALSE(hive.HasKey(path)) << path;
    EXPECT_EQ(hive.Find("A"), nullptr);  // exists, but has no values of its own

    // Parsed into the same hive, so it acts on the keys from above. A\B2 must survive although its
    // text begins with A\B: a subtree ends at a path separator, not at a matching prefix.
    ASSERT_TRUE(ParseRegFile("REGEDIT4\n[-HKEY_LOCAL_MACHINE\\a\\b]\n", hive));
    EXPECT_FALSE(hive.HasKey("A\\B\\C"));
    EXPECT_FALSE(hive.HasKey("A\\B"));
    EXPECT_TRUE(hive.HasKey("A\\B2"));
    ASSERT_TRUE(ParseRegFile("REGEDIT4\n[-HKEY_LOCAL_MACHINE\\a\\b2]\n", hive));
    EXPECT_TRUE(hive.HasKey("A"));  // deleting the last child leaves the parent, as regedit does
}

// Each shipped file must do what its name says whatever the prior state.
TEST(RegFile, ShippedSwitchFilesDecideAloneAndUseCrlf) {
    const struct {
        const char* file;
        std::uint8_t revoro;
    } cases[] = {{"trace-on.reg", 1}, {"trace-off.reg", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string text = ShippedFile(c.file);
        ASSERT_FALSE(text.empty());
        // regedit wants CRLF; an eol conversion on checkout would break that.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') {
                ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
            }
        }
        // Both views: a 32-bit DLL on 64-bit Windows reads the WOW6432Node one.
        for (const char* key : {kKey, "SOFTWARE\\WOW6432Node\\Varnholt\\Brevanta_SDK"}) {
            SCOPED_TRACE(key);
            const std::string keyLine = std::string("[HKEY_LOCAL_MACHINE\\") + key + "]\r\n";
            // The first two priors set All and RevOro against each other in both directions, and
            // the last leaves the key empty. A shipped file that set RevOro but forgot to delete
            // All would pass with the empty prior and fail with the others.
            for (const char* prior : {"\"All\"=dword:00000001\r\n\"RevOro\"=dword:00000000\r\n",
                                      "\"All\"=dword:00000000\r\n\"RevOro\"=dword:00000001\r\n", ""}) {
                RegHive hive;
                ASSERT_TRUE(ParseRegFile(std::string(kV5) + keyLine + prior, hive));
                // The second parse into the same hive stands for importing the file over existing
                // settings; the order matters, as later lines win.
                ASSERT_TRUE(ParseRegFile(text, hive));
                EXPECT_EQ(ValueOf(hive, key, "All"), nullptr);
                const RegValue* flag = ValueOf(hive, key, "RevOro");
                ASSERT_NE(flag, nullptr);
                EXPECT_EQ(flag->type, REG_DWORD);
                EXPECT_EQ(flag->data, (Bytes{c.revoro, 0, 0, 0}));
            }
        }
    }
}

// Every file in config/ is imported by regedit on Windows: CRLF only, and
// the same values in both views (a file that forgets the WOW6432Node key
// leaves the 32-bit driver on 64-bit Windows as it was). Each row says what
// the file leaves in the key, over a key that held every setting before.
TEST(RegFile, ShippedFilesLeaveBothViewsAlike) {
    // The 64-bit view comes first. Both views receive the same prior settings, so a difference
    // after the import can come only from the shipped file.
    constexpr const char* kViews[] = {kKey, "SOFTWARE\\WOW6432Node\\Varnholt\\Brevanta_SDK"};
    const std::string prior = "\"All\"=dword:00000001\r\n\"RevOro\"=dword:00000001\r\n\"TraceDetail\"=dword:00000001\r\n"
                              "\"TlsPins\"=\"ab\"\r\n\"TlsCAFile\"=\"ca.pem\"\r\n\"TlsMinVersion\"=\"1.2\"\r\n"
                              "\"Other\"=dword:00000007\r\n";
    const auto dword = [](std::uint8_t v) { return Bytes{v, 0, 0, 0}; };
    // One more than the length, so that the terminating zero is copied: "ab" gives three bytes, as
    // the reader stores REG_SZ data.
    const auto text = [](const char* t) { return Bytes(t, t + std::string(t).size() + 1); };
    struct Left {
        const char* name;
        std::uint32_t type;  // kAbsent: removed
        Bytes data;
    };
    const struct {
        const char* file;
        // Lists settings the file must set or remove, and some it must leave alone: trace-off.reg
        // does not name TraceDetail, so the prior 1 is expected to remain.
        std::vector<Left> left;
    } cases[] = {
        {"trace-on.reg", {{"All", kAbsent, {}}, {"RevOro", REG_DWORD, dword(1)}, {"TraceDetail", REG_DWORD, dword(1)}}},
        {"trace-off.reg", {{"All", kAbsent, {}}, {"RevOro", REG_DWORD, dword(0)}, {"TraceDetail", REG_DWORD, dword(1)}}},
        {"trace-detail-on.reg", {{"RevOro", REG_DWORD, dword(1)}, {"TraceDetail", REG_DWORD, dword(1)}}},
        {"trace-detail-off.reg", {{"RevOro", REG_DWORD, dword(1)}, {"TraceDetail", REG_DWORD, dword(0)}}},
        {"tls-pin.reg",
         {{"TlsPins", REG_SZ, text("PASTE-THE-KEY-SHA256-HERE")}, {"TlsCAFile", REG_SZ, text("ca.pem")}}},
        {"tls-trust-off.reg",
         {{"TlsPins", kAbsent, {}}, {"TlsCAFile", kAbsent, {}}, {"TlsMinVersion", kAbsent, {}},
          {"RevOro", REG_DWORD, dword(1)}}},
    };
    std::vector<std::string> shipped;
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(ConfigDir()))) {
        if (entry.path().extension() == ".reg") shipped.push_back(entry.path().filename().string());
    }
    std::vector<std::string> listed;
    for (const auto& c : cases) listed.push_back(c.file);
    // Directory order is unspecified, so both lists are sorted before they are compared. A new
    // .reg file in config/ therefore fails here until it gets a row above.
    std::sort(shipped.begin(), shipped.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(shipped, listed) << "a file in config/ without a row here, or a row without its file";

    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = ShippedFile(c.file);
        ASSERT_FALSE(file.empty());
        for (std::size_t i = 0; i < file.size(); ++i) {
            if (file[i] == '\n') {
                ASSERT_TRUE(i > 0 && file[i - 1] == '\r') << "bare LF at " << i;
            }
        }
        RegHive hive;
        std::string before = kV5;
        for (const char* view : kViews) before += std::string("[HKEY_LOCAL_MACHINE\\") + view + "]\r\n" + prior + "\r\n";
        ASSERT_TRUE(ParseRegFile(before, hive));
        ASSERT_TRUE(ParseRegFile(file, hive));
        // Parent keys that exist only because of a key below them have no entry of their own, so
        // two views mean two entries.
        EXPECT_EQ(hive.keys.size(), 2u) << "the file touches a key outside the two views";
        const RegKey* first = hive.Find(kViews[0]);
        const RegKey* second = hive.Find(kViews[1]);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // Equal sizes make the one-way loop below enough: if each value of the first view is found
        // in the second and the counts agree, the second cannot hold an extra one.
        ASSERT_EQ(first->values.size(), second->values.size());
        for (const auto& [folded, value] : first->values) {
            SCOPED_TRACE(value.name);
            const auto other = second->values.find(folded);
            ASSERT_NE(other, second->values.end()) << "only in the 64-bit view";
            EXPECT_EQ(other->second.type, value.type);
            EXPECT_EQ(other->second.data, value.data);
        }
        EXPECT_EQ(ValueOf(hive, kKey, "Other")->data, dword(7)) << "a value the file does not name was changed";
        // Looking in the first view is enough here, because the loop above has already shown the
        // second to be the same.
        for (const Left& l : c.left) {
            SCOPED_TRACE(l.name);
            const RegValue* v = ValueOf(hive, kKey, l.name);
            if (l.type == kAbsent) {
                EXPECT_EQ(v, nullptr);
                continue;
            }
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->type, l.type);
            EXPECT_EQ(v->data, l.data);
        }
    }
}

// --- The registry calls over a real file -----------------------------------

// On Windows these calls are Win32's own, over the real registry (which the
// trace and TLS trust suites switch): the .reg-file stand-in is POSIX's, so
// its cases are not built there.
#ifndef _WIN32

class Registry : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer. The
    // file itself is not created; a test that wants one calls WriteSwitch. The old variable is
    // copied before setenv, which may invalidate the pointer from getenv, and hadSaved_ tells a
    // variable set to nothing from one that was not set.
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "revoro-reg-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        file_ = dir_ + "/registry.reg";
        if (const char* old = std::getenv("REVORO_REGISTRY")) saved_ = old, hadSaved_ = true;
        setenv("REVORO_REGISTRY", file_.c_str(), 1);
    }
    // Both files go before the directory, since rmdir fails on one that is not empty. The ".new"
    // file is there only if a rename did not happen; removing a file that is absent does no harm.
    void TearDown() override {
        if (hadSaved_) {
            setenv("REVORO_REGISTRY", saved_.c_str(), 1);
        } else {
            unsetenv("REVORO_REGISTRY");
        }
        std::remove(file_.c_str());
        std::remove((file_ + ".new").c_str());
        rmdir(dir_.c_str());
    }
    // The switch key with the given value lines; replaced whole, as an editor saving the file would.
    void WriteSwitch(const std::string& lines) {
        // The inner block closes the stream, and so flushes it, before the rename. Both names lie
        // in one directory, which lets rename swap the file atomically: a reader opens the old
        // text or the new, never a gap or a half-written file.
        std::string next = file_ + ".new";
        {
            std::ofstream out(next, std::ios::binary | std::ios::trunc);
            out << kV5 << kKeyLine << lines;
        }
        ASSERT_EQ(std::rename(next.c_str(), file_.c_str()), 0);
    }
    // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value; a
    // failed open is recorded and the test continues. The caller closes the returned key.
    static HKEY Open(const char* path = kKey) {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key), ERROR_SUCCESS) << path;
        return key;
    }
    // A 4-byte read, as the trace switch does it.
    static long ReadNumber(HKEY key, const char* name, std::uint32_t& number, std::uint32_t& size) {
        // The size goes in as the room available and comes back as the value's length, so it is
        // reset on each call and whatever the caller had in it is ignored. The number is not
        // cleared: a value shorter than four bytes leaves the remaining bytes as the caller set
        // them.
        size = sizeof number;
        return RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<std::uint8_t*>(&number), &size);
    }

    std::string dir_, file_, saved_;
    bool hadSaved_ = false;
};

TEST_F(Registry, KeyCannotBeOpenedWithoutFileOrKey) {
    const struct {
        const char* label;
        const char* file;
        const char* path;
    } cases[] = {
        {"no such key", "\"A\"=dword:1\r\n", "SOFTWARE\\Varnholt\\Other"},
        {"empty component", "", "SOFTWARE\\\\Varnholt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WriteSwitch(c.file);
        // Starts as a non-null pointer, so that the null check below proves the failing open
        // cleared it.
        HKEY key = reinterpret_cast<HKEY>(&key);
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, c.path, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(key, nullptr);
    }
    HKEY key = nullptr;
    WriteSwitch("");
    // The address of a local is a handle no open ever returned. The file is valid and SOFTWARE
    // exists in it, so the root handle is the one thing left to refuse.
    int notAKey = 0;
    EXPECT_EQ(RegOpenKeyExA(&notAKey, "SOFTWARE", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
}

// Only the default file's absence means "no key"; a file the variable
// names must be there, and a damaged one is no empty registry. Each
// failure says which file and why.
TEST_F(Registry, OnlyAMissingDefaultFileMeansNoKey) {
    HKEY key = nullptr;
    std::remove(file_.c_str());
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key), ERROR_CANTREAD);
    EXPECT_STREQ(RegFailureText(ERROR_CANTREAD),
                 ("settings file \"" + file_ + "\" named by REVORO_REGISTRY does not exist").c_str());
    // The text is kept with the code it explains; asking about another code gives an empty string,
    // not the last message.
    EXPECT_STREQ(RegFailureText(ERROR_ACCESS_DENIED), "") << "the reason belongs to its own code";

    std::ofstream(file_, std::ios::binary | std::ios::trunc) << "not a registry file\r\n" << kKeyLine;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key), ERROR_REGISTRY_CORRUPT);
    EXPECT_STREQ(RegFailureText(ERROR_REGISTRY_CORRUPT),
                 ("settings file \"" + file_ + "\" is damaged, line 1: first line is not a registry file's header").c_str());

    // The rest needs the default file to be absent, which the test cannot arrange on a machine
    // that has one. The checks above have already run by then. TearDown sets or clears the
    // variable again afterwards.
    if (access("/etc/revoro/registry.reg", F_OK) == 0) GTEST_SKIP() << "this machine has a settings file";
    unsetenv("REVORO_REGISTRY");
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(RegFailureText(ERROR_FILE_NOT_FOUND), "");
    EXPECT_EQ(key, nullptr);
}

TEST_F(Registry, FourByteReadsOfEachForm) {
    // "0" is stored as the bytes 30 00, so a zeroed word reads 48 with size 2. hex:07 fills one
    // byte, and the word equals 7 only because the other three were zero beforehand.
    WriteSwitch("\"On\"=dword:00000001\r\n\"Off\"=dword:00000000\r\n\"Zero\"=\"0\"\r\n\"Short\"=hex:07\r\n");
    HKEY key = Open();
    const struct {
        const char* name;
        std::uint32_t number;  // as read into a zeroed word
        std::uint32_t size;
        std::uint32_t type;
    } cases[] = {
        {"On", 1, 4, REG_DWORD},
        {"off", 0, 4, REG_DWORD},
        {"Zero", '0', 2, REG_SZ},  // the character, not the number: switches on
        {"Short", 7, 1, REG_BINARY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t number = 0, size = 4, type = kAbsent;
        EXPECT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, reinterpret_cast<std::uint8_t*>(&number), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(type, c.type);
    }
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(Registry, ValueTooLargeOrMissingLeavesTheBufferAlone) {
    WriteSwitch("\"All\"=\"abcd\"\r\n");
    HKEY key = Open();
    // The pattern would show even a partial copy. "abcd" with its zero needs 5 bytes and the word
    // offers 4, so the call reports 5 and writes no data.
    std::uint32_t number = 0xA5A5A5A5u, size = 0, type = kAbsent;
    EXPECT_EQ(ReadNumber(key, "All", number, size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(number, 0xA5A5A5A5u);

    size = 0;
    // Without a buffer the call is a size query: it succeeds even though the size passed in is 0,
    // and gives the length and type.
    EXPECT_EQ(RegQueryValueExA(key, "ALL", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(type, REG_SZ);

    EXPECT_EQ(ReadNumber(key, "RevOro", number, size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(number, 0xA5A5A5A5u);
    EXPECT_EQ(ReadNumber(key, nullptr, number, size), ERROR_FILE_NOT_FOUND);  // no default value
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(Registry, EveryOpenReadsTheFileAnewAndKeepsItsSnapshot) {
    WriteSwitch("\"RevOro\"=dword:00000000\r\n");
    HKEY before = Open();
    WriteSwitch("\"RevOro\"=dword:00000001\r\n");
    // Opened in another spelling, which must reach the same key. Removing the file next shows that
    // both handles read from memory, each with the contents at its own open: 0 for the first, 1
    // for the second.
    HKEY after = Open("software\\VARNHOLT\\brevanta_sdk");
    std::remove(file_.c_str());

    std::uint32_t number = 0, size = 0;
    ASSERT_EQ(ReadNumber(before, "RevOro", number, size), ERROR_SUCCESS);
    EXPECT_EQ(number, 0u);
    ASSERT_EQ(ReadNumber(after, "revoro", number, size), ERROR_SUCCESS);
    EXPECT_EQ(number, 1u);
    HKEY gone = nullptr;
    // A new open does go back to the file, and since the variable still names it, its absence is
    // an error and not a missing key.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &gone), ERROR_CANTREAD);
    EXPECT_EQ(RegCloseKey(before), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(after), ERROR_SUCCESS);
}

TEST_F(Registry, HandlesOpenRelativelyAndAreRefusedOnceClosed) {
    WriteSwitch("\"RevOro\"=dword:00000001\r\n");
    HKEY parent = Open("SOFTWARE\\Varnholt");  // exists because a key below it does
    HKEY child = nullptr;
    ASSERT_EQ(RegOpenKeyExA(parent, "Brevanta_SDK", 0, KEY_READ, &child), ERROR_SUCCESS);
    std::uint32_t number = 0, size = 0;
    // The value belongs to the child, so a read through the parent must not find it.
    EXPECT_EQ(ReadNumber(parent, "RevOro", number, size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadNumber(child, "RevOro", number, size), ERROR_SUCCESS);
    EXPECT_EQ(number, 1u);

    EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);
    // A closed handle must be recognised as such in all three calls: closing again, reading a
    // value, and opening a key relative to it.
    EXPECT_EQ(RegCloseKey(child), ERROR_INVALID_HANDLE);
    EXPECT_EQ(ReadNumber(child, "RevOro", number, size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(parent), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExA(parent, "Brevanta_SDK", 0, KEY_READ, &child), ERROR_INVALID_HANDLE);
}

// Several threads open, read and close while the file is replaced under them.
TEST_F(Registry, ConcurrentOpensSeeOneWholeFileOrTheOther) {
    WriteSwitch("\"RevOro\"=dword:00000000\r\n");
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&failures] {
            for (int i = 0; i < 200; ++i) {
                HKEY key = nullptr;
                std::uint32_t number = 0, size = 0;
                // The tests run in order and stop at the first failure, so a key is read only
                // after a successful open. A missing or torn file would make the open or the read
                // fail; number > 1 catches a value that neither version holds.
                if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS ||
                    ReadNumber(key, "RevOro", number, size) != ERROR_SUCCESS || number > 1 ||
                    RegCloseKey(key) != ERROR_SUCCESS) {
                    ++failures;
                }
            }
        });
    }
    // Even rounds write 1 and odd rounds 0, so the contents change with every replacement after
    // the first. The readers are joined before the counter is checked, as they hold a reference to
    // it.
    for (int i = 0; i < 100; ++i) WriteSwitch(i % 2 ? "\"RevOro\"=dword:0\r\n" : "\"RevOro\"=dword:1\r\n");
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(failures.load(), 0);
}

#endif  // !_WIN32

}  // namespace
}  // namespace revoro::platform::posix

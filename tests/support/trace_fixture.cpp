// The per-test directory, registry file and trace reader.
#include "trace_fixture.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>

#include <atomic>

#include "platform/posix/reg_file.h"
#else
#include <stdlib.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "RevOro.h"

namespace revoro::test {

#if defined(_WIN32)
namespace {

// Gives each test its own working directory, a registry text that switches tracing on or off, and
// readers for the log that the library writes there. SetUp enters the directory and then writes
// the registry; TearDown switches tracing off, lets the library take that up, returns to the old
// directory and only then deletes. TraceLines builds on TraceFile and masks elapsed times so that
// lines compare equal between runs. The current directory and the registry setting belong to the
// whole process, so tests on this fixture cannot overlap within it.
constexpr const char* kVendorKey = "SOFTWARE\\Varnholt";

// What a .reg import of `text` leaves under the vendor's key, and nothing
// else: the key is made anew from the file's keys beneath it. The library
// reads the real registry here, which every process shares, so the Windows
// run takes one test at a time. (A private key put in HKEY_LOCAL_MACHINE's
// place would hide the machine's cryptographic providers from OpenSSL.)
void ImportVendorKeys(const std::string& text) {
    // Runs before the text is parsed, so values of an earlier test are gone even when the new text
    // does not parse.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kVendorKey);
    platform::posix::RegHive hive;
    if (!platform::posix::ParseRegFile(text, hive)) return;
    const std::string vendor = platform::posix::FoldRegName(kVendorKey);
    for (const auto& [folded, key] : hive.keys) {
        if (folded.compare(0, vendor.size(), vendor) != 0) continue;
        HKEY made = nullptr;
        // Creates missing parent keys as well, so the order of the keys in the hive does not
        // matter.
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made,
                            nullptr) != ERROR_SUCCESS) {
            ADD_FAILURE() << "cannot create " << key.path;
            continue;
        }
        for (const auto& [name, value] : key.values) {
            RegSetValueExA(made, value.name.c_str(), 0, value.type, value.data.data(),
                           static_cast<DWORD>(value.data.size()));
        }
        RegCloseKey(made);
    }
}

std::string MakeTestDirectory() {
    static std::atomic<unsigned> serial{0};
    for (;;) {
        const auto dir = std::filesystem::temp_directory_path() /
                         ("revoro-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial));
        std::error_code error;
        // False without an error means the name is taken, so the loop tries the next serial, such
        // as 4120-2 after 4120-1. A real error gives the empty string that SetUp asserts on.
        if (std::filesystem::create_directory(dir, error)) return dir.generic_string();
        if (error) return std::string();
    }
}

}  // namespace
#endif

void WriteRegistry(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
#if defined(_WIN32)
    ImportVendorKeys(text);
#endif
}

std::string RegistryWithTraceKey(const std::vector<std::string>& valueLines) {
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnholt\\Brevanta_SDK]\r\n";
    for (const auto& line : valueLines) text += line + "\r\n";
    return text;
}

void TraceTest::SetUp() {
#if defined(_WIN32)
    dir_ = MakeTestDirectory();
    ASSERT_FALSE(dir_.empty());
#else
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/revoro-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    dir_ = made;
#endif
    oldCwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(dir_);
    registry_ = dir_ + "/registry.reg";
#if !defined(_WIN32)
    setenv("REVORO_REGISTRY", registry_.c_str(), 1);
#endif
    SetTracing(true);
}

void TraceTest::TearDown() {
    // Leaves tracing off for whatever the process does next.
    SetTracing(false);
    // Tracing is read at ND_Init, so this pair makes the new setting take effect while the
    // registry file still exists.
    ND_Uninit(ND_Init());
    std::filesystem::current_path(oldCwd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void TraceTest::SetTracing(bool on) {
    WriteRegistry(registry_, RegistryWithTraceKey({on ? "\"RevOro\"=dword:00000001" : "\"RevOro\"=dword:00000000"}));
}

std::string TraceTest::TraceFile() const {
    // Binary mode keeps each CRLF, which TraceLines checks. A missing file reads as "".
    std::ifstream in(dir_ + "/TwainDriverLibrary.log", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

bool TraceTest::TraceExists() const { return std::filesystem::exists(dir_ + "/TwainDriverLibrary.log"); }

void TraceTest::ClearTrace() const {
    std::error_code ignored;
    std::filesystem::remove(dir_ + "/TwainDriverLibrary.log", ignored);
}

std::vector<std::string> TraceTest::TraceLines() const {
    static const std::regex kStamp(R"(^\[Brevanta SDK\] \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> lines;
    const std::string text = TraceFile();
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "trace line without CRLF: " << text.substr(at);
            break;
        }
        std::string line = text.substr(at, end - at);
        at = end + 2;
        std::smatch stamp;
        if (!std::regex_search(line, stamp, kStamp)) {
            ADD_FAILURE() << "trace line without prefix and time: " << line;
            continue;
        }
        // The pattern is anchored at the start, so the match's length is exactly the prefix to cut
        // off.
        lines.push_back(MaskElapsed(line.substr(static_cast<std::size_t>(stamp.length(0)))));
    }
    return lines;
}

std::string MaskElapsed(const std::string& line) {
    static const std::regex kElapsed(R"( after \d+ ms)");
    return std::regex_replace(line, kElapsed, " after N ms");
}

long ElapsedOf(const std::string& line) {
    static const std::regex kElapsed(R"( after (\d+) ms)");
    std::smatch m;
    return std::regex_search(line, m, kElapsed) ? std::stol(m[1].str()) : -1;
}

}  // namespace revoro::test

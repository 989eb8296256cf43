// The per-test directory, registry file and trace reader.
#include "trace_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "RevOro.h"

namespace revoro::test {

void WriteRegistry(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string RegistryWithTraceKey(const std::vector<std::string>& valueLines) {
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnholt\\Brevanta_SDK]\r\n";
    for (const auto& line : valueLines) text += line + "\r\n";
    return text;
}

void TraceTest::SetUp() {
    char pattern[] = "/tmp/revoro-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    dir_ = made;
    oldCwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(dir_);
    registry_ = dir_ + "/registry.reg";
    setenv("REVORO_REGISTRY", registry_.c_str(), 1);
    SetTracing(true);
}

void TraceTest::TearDown() {
    // Leaves tracing off for whatever the process does next.
    SetTracing(false);
    ND_Uninit(ND_Init());
    std::filesystem::current_path(oldCwd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void TraceTest::SetTracing(bool on) {
    WriteRegistry(registry_, RegistryWithTraceKey({on ? "\"RevOro\"=dword:00000001" : "\"RevOro\"=dword:00000000"}));
}

std::string TraceTest::TraceFile() const {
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
        lines.push_back(line.substr(static_cast<std::size_t>(stamp.length(0))));
    }
    return lines;
}

}  // namespace revoro::test

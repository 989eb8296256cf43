// What most suites share: each test runs in a directory of its own (the
// trace file lies in the current directory), with a registry file that
// switches tracing on or off, and reads the trace back line by line with
// the time stamp checked by pattern and cut off.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace revoro::test {

// Writes `text` as the registry file the POSIX layer reads (REVORO_REGISTRY).
void WriteRegistry(const std::string& path, const std::string& text);
// A .reg text with the trace key holding the given value lines, such as
// "\"RevOro\"=dword:00000001".
std::string RegistryWithTraceKey(const std::vector<std::string>& valueLines);

// A cause line's milliseconds vary from run to run: TraceLines() gives
// "after <ms> ms" as "after N ms", and ElapsedOf reads the number of a raw
// line (-1 when it has none).
std::string MaskElapsed(const std::string& line);
long ElapsedOf(const std::string& line);

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Rewrites the registry file; takes effect at the next ND_Init.
    void SetTracing(bool on);
    // The trace lines, each without "[Brevanta SDK] <date> <time> " and its
    // CRLF, the milliseconds of a cause line masked; a line without that
    // layout fails the test.
    std::vector<std::string> TraceLines() const;
    // Raw bytes of the trace file ("" when it does not exist).
    std::string TraceFile() const;
    void ClearTrace() const;
    bool TraceExists() const;

    std::string dir_;
    std::string registry_;
    std::string oldCwd_;
};

}  // namespace revoro::test

// Reads a log file line by line in large blocks, so that memory stays the
// same whatever the file's size: CRLF or LF ends, a last line without its
// end (a log copied while being written) marked as cut, and a line longer
// than any trace line cut to kMaxLine and marked too long.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace revoro::trace {

class LineReader {
public:
    static constexpr std::size_t kMaxLine = 64 * 1024;

    // Reads from an open stream (not closed here).
    explicit LineReader(std::FILE* in, std::size_t blockSize = 1 << 20);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its end; false at the end of the input. The
    // view stays valid until the next call.
    bool Next(std::string_view& line);

    std::uint64_t lineNumber() const { return lineNumber_; }  // of the line Next returned
    bool cut() const { return cut_; }          // that line had no line end: the input ends inside it
    bool tooLong() const { return tooLong_; }  // that line was longer than kMaxLine
    bool failed() const { return failed_; }    // a read error ended the input early
    std::uint64_t bytesRead() const { return bytes_; }

private:
    bool Refill();

    std::FILE* in_;
    std::vector<char> block_;
    std::size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
    std::string carry_;  // a line that runs over the end of a block
    std::uint64_t lineNumber_ = 0;
    std::uint64_t bytes_ = 0;
    bool cut_ = false, tooLong_ = false, failed_ = false;
};

}  // namespace revoro::trace

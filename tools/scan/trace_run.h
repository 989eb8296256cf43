// revoro-scan's own trace (--trace [FILE]): where it goes, checked before
// the scan as the output file is, and what it says once the scan is over.
#pragma once

#include <string>

namespace revoro::scan {

class TraceRun {
public:
    // The file the trace goes to ("" for the library's own name in the
    // current directory), opened for appending once so that a path that
    // cannot be written fails before the scan; false with the reason.
    bool Prepare(const std::string& file, std::string& error);
    const std::string& path() const { return path_; }  // absolute

    // Lines for the user after the scan: where the trace is and which of
    // its connections is this run's; after a failure also how the trace
    // says the connection ended, and the failing step it quotes.
    std::string Account(bool failed) const;

private:
    std::string path_;
};

}  // namespace revoro::scan

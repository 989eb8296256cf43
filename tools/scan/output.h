// Where the image goes: a file written block by block as the blocks arrive,
// in a fresh private file beside FILE until the scan ends (then FILE, or
// FILE.part after a failure), or standard output for "-" (never a
// terminal), or a device or pipe (such as /dev/null) written straight.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace revoro::scan {

class Output {
public:
    Output() = default;
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Makes the file the image goes to (or takes standard output for "-");
    // false with the reason in error(). Refuses what would fail or hang
    // only later: a directory, a directory it cannot write in, a FIFO
    // with no reader, a terminal.
    bool Open(const std::string& path);
    bool Write(const unsigned char* bytes, std::size_t n);
    // Flushes, closes and renames the file to its name.
    bool Finish();
    // After a failed scan: closes and keeps the part file. Says where the
    // bytes are ("" for standard output or when nothing was written).
    std::string Keep();

    bool toStdout() const { return stdout_; }
    const std::string& path() const { return path_; }
    std::string partPath() const { return path_ + ".part"; }
    std::uint64_t written() const { return written_; }
    const std::string& error() const { return error_; }

private:
    bool OpenDirect(const std::string& path, bool fifo);

    std::FILE* file_ = nullptr;
    std::string temp_;  // the file written until the scan ends
    bool stdout_ = false;
    bool direct_ = false;  // a device or pipe, written without a part file
    std::string path_;
    std::uint64_t written_ = 0;
    std::string error_;
};

// The absolute form of a path, for messages; the path itself when unknown.
std::string AbsolutePath(const std::string& path);

}  // namespace revoro::scan

// Where the image goes: a file written block by block as the blocks arrive,
// under FILE.part until the scan succeeds, or standard output for "-", or
// a device or pipe (such as /dev/null) written straight.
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

    // Opens path + ".part" (or standard output for "-"); false with the
    // system's reason in error().
    bool Open(const std::string& path);
    bool Write(const unsigned char* bytes, std::size_t n);
    // Flushes, closes and renames the part file to its name.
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
    std::FILE* file_ = nullptr;
    bool stdout_ = false;
    bool direct_ = false;  // a device or pipe, written without a part file
    std::string path_;
    std::uint64_t written_ = 0;
    std::string error_;
};

// The absolute form of a path, for messages; the path itself when unknown.
std::string AbsolutePath(const std::string& path);

}  // namespace revoro::scan

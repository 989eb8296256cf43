// What the fuzz targets share: a private directory that holds the registry
// files switching tracing and the trace file, a clock and a check that
// aborts with a reason.
//
// The process's current directory stays where it is, because libFuzzer
// reads its inputs and writes its artifacts relative to it; instead the
// trace file's name is resolved into the private directory by the fopen
// entry of the platform table.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RevOro.h"
#include "log/logwriter.h"
#include "platform/platform.h"

namespace revoro::fuzz {

namespace p = revoro::platform;

#define FUZZ_CHECK(cond, what)                                                              \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s (%s)\n", __FILE__, __LINE__, \
                         #cond, what);                                                      \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

class Env {
public:
    // Never destroyed: the exit handler that removes the files runs after
    // the destructors of statics made before it.
    static Env& Get() {
        static Env* env = new Env;
        return *env;
    }

    // Takes effect at the next ND_Init, as the registry switch does.
    void UseTracing(bool on) {
        if (on == tracing_ && !ownFile_) return;
        tracing_ = on;
        ownFile_ = false;
        setenv("REVORO_REGISTRY", (on ? onFile_ : offFile_).c_str(), 1);
    }
    // A registry file the target wrote itself (with the switch `tracing`
    // in it), in force from the next ND_Init until UseTracing is called.
    void UseRegistryFile(const std::string& path, bool tracing) {
        tracing_ = tracing;
        ownFile_ = true;
        setenv("REVORO_REGISTRY", path.c_str(), 1);
    }
    // The name of a file of the target's own in the private directory,
    // removed with it.
    std::string PrivateFile(const std::string& name) {
        ownFiles_.push_back(dir_ + "/" + name);
        return ownFiles_.back();
    }
    const std::string& dir() const { return dir_; }
    // ND_Init with the switch as set; the record is freed again at once.
    void ApplyTracing() { ND_Uninit(ND_Init()); }

    const std::string& tracePath() const { return tracePath_; }
    void ClearTrace() const { unlink(tracePath_.c_str()); }
    std::string TraceFile() const {
        std::ifstream in(tracePath_, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    Env() {
        // libFuzzer may end the process without running atexit handlers;
        // scripts/fuzz.sh points TMPDIR at a directory it clears itself.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/revoro-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern.data());
        FUZZ_CHECK(made != nullptr, "cannot make the private directory");
        dir_ = made;
        tracePath_ = dir_ + "/" + kLogFileName;
        onFile_ = dir_ + "/tracing-on.reg";
        offFile_ = dir_ + "/tracing-off.reg";
        WriteSwitch(onFile_, 1);
        WriteSwitch(offFile_, 0);
        setenv("REVORO_REGISTRY", offFile_.c_str(), 1);
        p::table().fopen = RedirectedFopen;
        std::atexit([] { Get().RemoveAll(); });
    }

    static void WriteSwitch(const std::string& path, int value) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnholt\\Brevanta_SDK]\r\n"
               "\"RevOro\"=dword:0000000"
            << value << "\r\n";
    }

    static std::FILE* RedirectedFopen(const char* name, const char* mode) {
        if (std::strcmp(name, kLogFileName) == 0) return p::defaults().fopen(Get().tracePath_.c_str(), mode);
        return p::defaults().fopen(name, mode);
    }

    void RemoveAll() const {
        for (const std::string& file : ownFiles_) unlink(file.c_str());
        unlink(tracePath_.c_str());
        unlink(onFile_.c_str());
        unlink(offFile_.c_str());
        rmdir(dir_.c_str());
    }

    std::string dir_;
    std::string tracePath_;
    std::string onFile_;
    std::string offFile_;
    std::vector<std::string> ownFiles_;
    bool tracing_ = false;
    bool ownFile_ = false;
};

// xorshift32: the targets derive their choices from seeds in the input, so
// a crash replays exactly.
class Choices {
public:
    explicit Choices(std::uint32_t seed) : state_(seed * 2654435761u + 0x9E3779B9u) {
        if (state_ == 0) state_ = 1;
    }
    std::uint32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    // 0 .. n-1
    std::uint32_t Below(std::uint32_t n) { return n == 0 ? 0 : Next() % n; }

private:
    std::uint32_t state_;
};

}  // namespace revoro::fuzz

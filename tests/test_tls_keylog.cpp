// The TLS key log an administrator may ask for (TlsKeyLogFile): the secrets
// it appends are the session's own, as the device logs them too; a file that
// cannot be written safely gets none, while the open goes on and the trace
// says why; without the value nothing is logged or made.
#include <gtest/gtest.h>

// First: on Windows its socket headers must come before the seam's names.
#include "support/connection_fixture.h"

#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "RevOro.h"
#include "devsim/device.h"
#include "support/trace_fixture.h"

namespace revoro::test {
namespace {

using Lines = std::vector<std::string>;

std::string RegString(const std::string& name, const std::string& value) {
    return "\"" + name + "\"=\"" + value + "\"";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

Lines SortedLines(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string OnLine(const std::string& path) {
    return OpenLine("", "########## TLS KEY LOG ON: the secrets of this connection go to \"" + path +
                            "\" (TlsKeyLogFile); whoever reads that file can decrypt it. Delete the file when done "
                            "##########");
}
std::string OffLine(const std::string& path, const std::string& why) {
    return OpenLine("", "TLS key log off: no secret written to \"" + path + "\" (TlsKeyLogFile), " + why);
}

class KeyLogTest : public TraceTest {
protected:
    void TearDown() override {
        for (REVOROSTRUCT* h : handles_) {
            ND_Close(h);
            ND_Uninit(h);
        }
        ::unsetenv("SSLKEYLOGFILE");
        TraceTest::TearDown();
    }
    void Configure(Lines values) {
        values.insert(values.begin(), "\"RevOro\"=dword:00000001");
        WriteRegistry(registry_, RegistryWithTraceKey(values));
    }
    // A TLS open (or a plain one) to a device of the given TLS ceiling.
    HRESULT OpenTo(const devsim::Device& device, int useSsl = 1) {
        REVOROSTRUCT* h = ND_Init();
        if (h == nullptr) throw std::runtime_error("ND_Init");
        handles_.push_back(h);
        h->nUseSSL = useSsl;
        h->dwTimeout = 10000;
        DWORD status = 0xDEADBEEF;
        return ND_Open(h, device.endpoint().c_str(), &status);
    }
    static std::unique_ptr<devsim::Device> StartDevice(devsim::Transport transport, int maxVersion = 0) {
        devsim::Options o;
        o.transport = transport;
        o.tlsIdentity.maxVersion = maxVersion;
        o.stepTimeoutMs = 5000;
        return std::make_unique<devsim::Device>(o);
    }
    Lines KeyLogLines() const {
        Lines found;
        for (const std::string& line : TraceLines()) {
            if (line.find("TLS KEY LOG") != std::string::npos || line.find("TLS key log") != std::string::npos)
                found.push_back(line);
        }
        return found;
    }

    std::vector<REVOROSTRUCT*> handles_;
};

// The library's lines are the device's: the same secrets of the same
// sessions, in the same format, one line each, appended session by session.
struct SessionCase {
    const char* name;
    int maxVersion;
    const char* label;  // a line every session of that protocol has
};
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class KeyLogSessions : public KeyLogTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(KeyLogSessions, AppendsTheSecretsTheDeviceHoldsToo) {
    const SessionCase& c = GetParam();
    const std::string mine = dir_ + "/keys.log";
    const std::string device = dir_ + "/device-keys.log";
    ::setenv("SSLKEYLOGFILE", device.c_str(), 1);  // the simulated device logs its side
    Configure({RegString("TlsKeyLogFile", mine)});
    auto dev = StartDevice(devsim::Transport::kTls, c.maxVersion);
    ASSERT_EQ(OpenTo(*dev), S_OK);
    ASSERT_EQ(OpenTo(*dev), S_OK);
    // The device logs the client's last secret once it has read the client's
    // Finished: by the time it sees the close it has.
    for (REVOROSTRUCT* h : handles_) {
        ND_Close(h);
        ND_Uninit(h);
    }
    handles_.clear();
    ASSERT_TRUE(dev->WaitClosed(10000, 2));

    struct stat st {};
    ASSERT_EQ(::stat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const Lines logged = SortedLines(ReadFile(mine));
    EXPECT_EQ(logged, SortedLines(ReadFile(device)));
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [&](const std::string& l) { return l.rfind(std::string(c.label) + " ", 0) == 0; }),
              2);
    EXPECT_EQ(KeyLogLines(), (Lines{OnLine(mine), OnLine(mine)}));
}

const SessionCase kSessionCases[] = {
    {"Tls13", 0, "CLIENT_TRAFFIC_SECRET_0"},
    {"Tls12", TLS1_2_VERSION, "CLIENT_RANDOM"},
};
INSTANTIATE_TEST_SUITE_P(Rows, KeyLogSessions, ::testing::ValuesIn(kSessionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What lies under the name, or what the value holds: no secret is written
// anywhere, the open succeeds, and the trace says why, at every open.
struct RefusalCase {
    const char* name;
    // Prepares the directory; returns the value to set.
    std::string (*prepare)(const std::string& dir);
    // The trace's line, given the value.
    std::string (*line)(const std::string& value);
    bool needsRoot;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class KeyLogRefusals : public KeyLogTest, public ::testing::WithParamInterface<RefusalCase> {};

const std::string kOldText = "# kept as it was\n";

TEST_P(KeyLogRefusals, WritesNoSecretAndTheOpenGoesOn) {
    const RefusalCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
    const std::string value = c.prepare(dir_);
    Configure({value.rfind("dword:", 0) == 0 ? "\"TlsKeyLogFile\"=" + value : RegString("TlsKeyLogFile", value)});
    auto dev = StartDevice(devsim::Transport::kTls);
    ASSERT_EQ(OpenTo(*dev), S_OK);
    EXPECT_EQ(KeyLogLines(), Lines{c.line(value)});
    // Nothing changed: the planted file, the link's target, the directory.
    for (const char* name : {"/keys.log", "/target"}) {
        const std::string path = dir_ + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(ReadFile(path), kOldText) << name;
        }
    }
    EXPECT_NE(::access((dir_ + "/keys.log.new").c_str(), F_OK), 0);
}

const RefusalCase kRefusalCases[] = {
    {"SymbolicLink",
     [](const std::string& dir) {
         WriteFile(dir + "/target", kOldText, 0600);
         EXPECT_EQ(::symlink((dir + "/target").c_str(), (dir + "/keys.log").c_str()), 0);
         return dir + "/keys.log";
     },
     [](const std::string& v) { return OffLine(v, "it is a symbolic link"); }, false},
    {"OthersMayRead",
     [](const std::string& dir) {
         WriteFile(dir + "/keys.log", kOldText, 0644);
         return dir + "/keys.log";
     },
     [](const std::string& v) { return OffLine(v, "other accounts may read it"); }, false},
    {"SecondHardLink",
     [](const std::string& dir) {
         WriteFile(dir + "/target", kOldText, 0600);
         EXPECT_EQ(::link((dir + "/target").c_str(), (dir + "/keys.log").c_str()), 0);
         return dir + "/keys.log";
     },
     [](const std::string& v) { return OffLine(v, "it has a second hard link"); }, false},
    {"OtherOwner",
     [](const std::string& dir) {
         WriteFile(dir + "/keys.log", kOldText, 0600);
         EXPECT_EQ(::chown((dir + "/keys.log").c_str(), 65534, 65534), 0);
         return dir + "/keys.log";
     },
     [](const std::string& v) { return OffLine(v, "another account owns it"); }, true},
    {"Directory",
     [](const std::string& dir) {
         EXPECT_EQ(::mkdir((dir + "/keys.log").c_str(), 0700), 0);
         return dir + "/keys.log";
     },
     [](const std::string& v) { return OffLine(v, "it is not a plain file"); }, false},
    {"NoSuchDirectory", [](const std::string& dir) { return dir + "/missing/keys.log"; },
     [](const std::string& v) { return OffLine(v, "it cannot be opened (error 2)"); }, false},
    // A relative name would follow the host's current directory.
    {"RelativeName", [](const std::string&) { return std::string("keys.log.new"); },
     [](const std::string& v) {
         return OpenLine("", "TLS key log off: TlsKeyLogFile unusable, an absolute file name expected: \"" + v + "\"");
     },
     false},
    {"NotAString", [](const std::string&) { return std::string("dword:00000001"); },
     [](const std::string&) {
         return OpenLine("", "TLS key log off: TlsKeyLogFile unusable, a string value expected (registry type 4)");
     },
     false},
};
INSTANTIATE_TEST_SUITE_P(Rows, KeyLogRefusals, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Off unless asked for; and a plain open makes no TLS context to log.
TEST_F(KeyLogTest, NothingWithoutTheValueNorOnAPlainOpen) {
    const std::string path = dir_ + "/keys.log";
    Configure({});
    auto tls = StartDevice(devsim::Transport::kTls);
    ASSERT_EQ(OpenTo(*tls), S_OK);
    Configure({RegString("TlsKeyLogFile", path)});
    auto plain = StartDevice(devsim::Transport::kPlain);
    ASSERT_EQ(OpenTo(*plain, 0), S_OK);
    EXPECT_EQ(KeyLogLines(), Lines{});
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace revoro::test

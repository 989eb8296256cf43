// The files the library opens by name, with something else planted under
// the name: a FIFO without a reader or with one that never reads, a link to
// another file, a directory, a device. Traced calls still return in time,
// nothing reaches the other file, a new log is not world-readable, and no
// child the host starts inherits the descriptor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "RevOro.h"
#include "log/logwriter.h"
#include "platform/platform.h"
#include "support/session_fixture.h"
#include "transfer/packet.h"

#if !defined(_WIN32)
#include "platform/posix/posix.h"
#endif

namespace revoro::test {
namespace {

namespace p = revoro::platform;
using devsim::PacketBytes;
using devsim::Script;

constexpr const char* kLogName = "TwainDriverLibrary.log";
constexpr auto kBound = std::chrono::seconds(20);  // far beyond any wait the calls make

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs `call` on a thread of its own and waits at most kBound for it. When
// it is still stuck then, `release` runs until it comes back (opening the
// FIFO's other end, say), so a failing test still ends.
bool ReturnsInTime(const std::function<void()>& call, const std::function<void()>& release) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        call();
        done = true;
    });
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool inTime = done;
    while (!done) {
        release();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    worker.join();
    return inTime;
}

// Enough trace to fill any pipe many times over.
int WriteManyLines() {
    const std::string payload(900, 'p');
    int written = 0;
    for (int i = 0; i < 300; ++i) written += m_Log.WriteLog(kModuleName, "ND_Read()", "recv()", "%s", payload.c_str());
    return written;
}

const std::string kOtherText = "the other file\n";

#if !defined(_WIN32)

// --- POSIX: the trace log ---------------------------------------------------

constexpr uid_t kAnotherUser = 65534;

// A world-writable file in the log's place that another user owns; false
// when this process may not give a file away.
bool PlantForeignFile(const std::string& path) {
    WriteAll(path, kOtherText);
    return chmod(path.c_str(), 0666) == 0 && chown(path.c_str(), kAnotherUser, kAnotherUser) == 0;
}

struct Hazard {
    const char* name;
    // Plants it at `log`; returns a descriptor to hold meanwhile, or -1;
    // -2 when it cannot be planted, -3 when this user may not plant it.
    std::function<int(const std::string& log, const std::string& other, const std::string& dir)> plant;
    mode_t type;  // what lstat must still find at `log` afterwards
};

void PrintTo(const Hazard& h, std::ostream* os) { *os << h.name; }

const Hazard kHazards[] = {
    {"FifoWithoutReader", [](auto& log, auto&, auto&) { return mkfifo(log.c_str(), 0600) == 0 ? -1 : -2; }, S_IFIFO},
    {"FifoNeverRead",
     [](auto& log, auto&, auto&) { return mkfifo(log.c_str(), 0600) == 0 ? open(log.c_str(), O_RDONLY | O_NONBLOCK) : -2; },
     S_IFIFO},
    {"SymlinkToAnotherFile", [](auto& log, auto& other, auto&) { return symlink(other.c_str(), log.c_str()) == 0 ? -1 : -2; },
     S_IFLNK},
    {"DanglingSymlink",
     [](auto& log, auto&, auto& dir) { return symlink((dir + "/missing").c_str(), log.c_str()) == 0 ? -1 : -2; }, S_IFLNK},
    {"HardLinkToAnotherFile", [](auto& log, auto& other, auto&) { return link(other.c_str(), log.c_str()) == 0 ? -1 : -2; },
     S_IFREG},
    {"Directory", [](auto& log, auto&, auto&) { return mkdir(log.c_str(), 0700) == 0 ? -1 : -2; }, S_IFDIR},
    // Left open to all, so anyone could append; its owner could read the dumps.
    {"FileOfAnotherUser", [](auto& log, auto&, auto&) { return PlantForeignFile(log) ? -1 : -3; }, S_IFREG},
};

class LogHazardTest : public SessionTest, public ::testing::WithParamInterface<Hazard> {};

// The log is "not available": no line is written anywhere, and an ND_Read
// after far more trace than a pipe holds still completes.
TEST_P(LogHazardTest, TracedCallsReturnInTimeAndWriteNowhere) {
    const Bytes body = Pattern(64);
    Script script;
    script.Expect(devsim::ReadRequestPacket(2, 0x8000)).Send(Concat(PacketBytes(2, kHeaderSize + 64, 5), body));
    Connect(ScriptDevice(script));
    h_->dwTimeout = 3000;

    const std::string log = dir_ + "/" + kLogName;
    const std::string other = dir_ + "/other.txt";
    WriteAll(other, kOtherText);
    const int held = GetParam().plant(log, other, dir_);
    if (held == -3) GTEST_SKIP() << "only root can give a file to another user";
    ASSERT_NE(held, -2) << "cannot plant " << GetParam().name;

    int written = -1;
    HRESULT hr = E_FAIL;
    std::vector<std::uint8_t> buffer(0x100000);
    DWORD count = 0x8000;
    int drain = -1;  // kept open until the call is back, so that no write of it meets a closed pipe
    const bool inTime = ReturnsInTime(
        [&] {
            written = WriteManyLines();
            hr = ND_Read(h_, buffer.data(), &count, nullptr, 0);
        },
        [&] {  // the old behaviour: the writer waits for a reader, then for room
            if (drain < 0) drain = open(log.c_str(), O_RDONLY | O_NONBLOCK);
            char sink[65536];
            while (drain >= 0 && read(drain, sink, sizeof sink) > 0) {
            }
        });
    if (drain >= 0) close(drain);
    EXPECT_TRUE(inTime);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), body);

    struct stat st {};
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, GetParam().type);
    EXPECT_EQ(ReadAll(other), kOtherText);
    if (GetParam().type == S_IFREG && st.st_nlink == 1) {
        EXPECT_EQ(ReadAll(log), kOtherText);
    }
    EXPECT_NE(access((dir_ + "/missing").c_str(), F_OK), 0);
    if (held >= 0) {
        char byte;
        EXPECT_LT(read(held, &byte, 1), 1) << "the FIFO's reader was sent trace";
        close(held);
    }
}

INSTANTIATE_TEST_SUITE_P(Planted, LogHazardTest, ::testing::ValuesIn(kHazards),
                         [](const auto& info) { return std::string(info.param.name); });

class LogFileTest : public TraceTest {
protected:
    void SetUp() override {
        TraceTest::SetUp();
        ND_Uninit(ND_Init());
    }
};

TEST_F(LogFileTest, NewLogIsNotWorldReadableWhateverTheUmask) {
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    for (const Case c : {Case{0000, 0640}, Case{0022, 0640}, Case{0077, 0600}}) {
        SCOPED_TRACE("umask " + std::to_string(c.umask));
        ClearTrace();
        const mode_t saved = umask(c.umask);
        const int written = m_Log.WriteLog(kModuleName, "ND_Open()", nullptr, "x");
        umask(saved);
        EXPECT_EQ(written, 1);
        struct stat st {};
        ASSERT_EQ(stat((dir_ + "/" + kLogName).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    // An existing log keeps the mode it was given.
    ASSERT_EQ(chmod((dir_ + "/" + kLogName).c_str(), 0644), 0);
    EXPECT_EQ(m_Log.WriteLog(kModuleName, "ND_Open()", nullptr, "y"), 1);
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/" + kLogName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The log stays open between lines: a plant made after a line is refused
// at the next, as if every line opened the name, and once the plant is
// gone the log is written again.
TEST_F(LogFileTest, PlantAfterALineIsRefusedAtTheNext) {
    const std::string log = dir_ + "/" + kLogName;
    const std::string other = dir_ + "/other.txt";
    const std::string kept = dir_ + "/kept.log";
    struct Case {
        const char* label;
        std::function<bool()> plant;  // false: cannot be planted by this user
    };
    const Case cases[] = {
        {"a symbolic link to another file",
         [&] { return rename(log.c_str(), kept.c_str()) == 0 && symlink(other.c_str(), log.c_str()) == 0; }},
        {"a second name of the log", [&] { return link(log.c_str(), kept.c_str()) == 0; }},
        {"a FIFO", [&] { return rename(log.c_str(), kept.c_str()) == 0 && mkfifo(log.c_str(), 0600) == 0; }},
        {"the log given to another user",
         [&] { return chmod(log.c_str(), 0666) == 0 && chown(log.c_str(), kAnotherUser, kAnotherUser) == 0; }},
    };
    REVOROSTRUCT* held = ND_Init();  // keeps the log open between lines
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        unlink(log.c_str());
        unlink(kept.c_str());
        WriteAll(other, kOtherText);
        ASSERT_EQ(m_Log.WriteLog(kModuleName, "ND_Open()", nullptr, "first"), 1);
        const std::string before = ReadAll(log);
        if (!c.plant()) {
            std::printf("skipped: %s (needs root)\n", c.label);
            continue;
        }
        EXPECT_TRUE(ReturnsInTime([&] { EXPECT_EQ(WriteManyLines(), 0); }, [] {}));
        EXPECT_EQ(ReadAll(other), kOtherText);
        // The log as it was before the plant gained no line.
        if (access(kept.c_str(), F_OK) == 0) {
            EXPECT_EQ(ReadAll(kept), before);
        }
        struct stat st {};
        if (lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(ReadAll(log), before);
        }
        ASSERT_EQ(unlink(log.c_str()), 0);
        EXPECT_EQ(m_Log.WriteLog(kModuleName, "ND_Open()", nullptr, "again"), 1);
        EXPECT_EQ(TraceLines(), std::vector<std::string>{"(RevOro.dll) ND_Open()  again"});
    }
    ND_Uninit(held);
}

// --- POSIX: no descriptor for a child ---------------------------------------------

// The child side: a copy of this test program, started with the number of a
// descriptor the parent held, says whether it is open in the new program.
constexpr const char* kProbeVariable = "REVORO_PROBE_FD";
constexpr int kProbeClosed = 0;
constexpr int kProbeOpen = 3;
[[maybe_unused]] const bool g_probe = [] {
    if (const char* fd = std::getenv(kProbeVariable)) _exit(fcntl(std::atoi(fd), F_GETFD) == -1 ? kProbeClosed : kProbeOpen);
    return false;
}();

// What a host does with its own children: fork, then exec a program.
int ProbeInChild(int fd) {
    const std::string setting = std::string(kProbeVariable) + "=" + std::to_string(fd);
    char* const argv[] = {const_cast<char*>("probe"), nullptr};
    char* const envp[] = {const_cast<char*>(setting.c_str()), nullptr};
    const pid_t child = fork();
    if (child == 0) {
        execve("/proc/self/exe", argv, envp);
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int g_childSaw = -1;
int g_fdInUse = -1;
int ProbingPuts(const char* text, std::FILE* file) {
    g_fdInUse = fileno(file);
    g_childSaw = ProbeInChild(g_fdInUse);
    return p::defaults().fputs(text, file);
}

TEST_F(LogFileTest, ChildStartedWhileAFileIsOpenDoesNotInheritIt) {
    {
        // The child starts while the log is open for a line.
        p::ScopedOverride probing(&p::Table::fputs, &ProbingPuts);
        EXPECT_EQ(m_Log.WriteLog(kModuleName, "ND_Open()", nullptr, "x"), 1);
    }
    ASSERT_GE(g_fdInUse, 0);
    EXPECT_EQ(g_childSaw, kProbeClosed);

    // The registry file is opened the same way.
    const int fd = p::posix::OpenRegularFile(registry_.c_str(), O_RDONLY, true);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ProbeInChild(fd), kProbeClosed);
    // The probe itself can see an inherited descriptor.
    const int inherited = dup(fd);
    EXPECT_EQ(ProbeInChild(inherited), kProbeOpen);
    close(inherited);
    close(fd);
}

// --- POSIX: the registry file -----------------------------------------------------

struct RegistryHazard {
    const char* name;
    // Plants it at `path`, with a good registry file at `good`; returns a
    // descriptor to hold meanwhile, or -1.
    std::function<int(const std::string& path, const std::string& good)> plant;
    bool tracing;  // a registry file that switches tracing on, if it is read
};

class RegistryFileTest : public TraceTest, public ::testing::WithParamInterface<RegistryHazard> {
protected:
    void TearDown() override {
        if (held_ >= 0) close(held_);
        // The fixture writes a registry file of its own in the same place.
        std::remove(registry_.c_str());
        rmdir(registry_.c_str());
        TraceTest::TearDown();
    }
    int held_ = -1;
};

void PrintTo(const RegistryHazard& h, std::ostream* os) { *os << h.name; }

TEST_P(RegistryFileTest, InitReturnsInTimeAndReadsOnlyARegularFile) {
    const std::string good = dir_ + "/good.reg";
    WriteRegistry(good, RegistryWithTraceKey({"\"RevOro\"=dword:00000001"}));
    ASSERT_EQ(std::remove(registry_.c_str()), 0);
    held_ = GetParam().plant(registry_, good);
    ASSERT_NE(held_, -2);

    int written = -1;
    const bool inTime = ReturnsInTime(
        [&] {
            ND_Uninit(ND_Init());
            written = m_Log.WriteLog(kModuleName, "ND_Open()", nullptr, "x");
        },
        [&] {  // the old behaviour: a reader stuck on the FIFO until it ends
            if (held_ >= 0) close(held_);
            held_ = -1;
            const int writer = open(registry_.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) close(writer);
        });
    EXPECT_TRUE(inTime);
    EXPECT_EQ(written, GetParam().tracing ? 1 : 0);
}

const RegistryHazard kRegistryHazards[] = {
    {"FifoWithoutWriter", [](auto& path, auto&) { return mkfifo(path.c_str(), 0600) == 0 ? -1 : -2; }, false},
    {"FifoNeverWritten",
     [](auto& path, auto&) {
         if (mkfifo(path.c_str(), 0600) != 0) return -2;
         const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);  // lets the writer open
         const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
         close(reader);
         return writer;
     },
     false},
    {"Directory", [](auto& path, auto&) { return mkdir(path.c_str(), 0700) == 0 ? -1 : -2; }, false},
    // Read-only, and an administrator may link it into place: followed.
    {"SymlinkToARegistryFile", [](auto& path, auto& good) { return symlink(good.c_str(), path.c_str()) == 0 ? -1 : -2; },
     true},
};

INSTANTIATE_TEST_SUITE_P(Planted, RegistryFileTest, ::testing::ValuesIn(kRegistryHazards),
                         [](const auto& info) { return std::string(info.param.name); });

#else  // _WIN32

// --- Windows: the trace log ---------------------------------------------------

class LogFileTest : public TraceTest {
protected:
    void SetUp() override {
        TraceTest::SetUp();
        ND_Uninit(ND_Init());
    }
    void TearDown() override {
        m_Log.Create(kLogName, "a", "RevOro");
        TraceTest::TearDown();
    }
    // Points the writer at `name` with tracing on.
    static void LogTo(const std::string& name) { m_Log.Create(name.c_str(), "a", "RevOro"); }
};

TEST_F(LogFileTest, OnlyAPlainFileOnDiskIsWritten) {
    const std::string other = dir_ + "/other.txt";
    WriteAll(other, kOtherText);
    const std::string pipeName = "\\\\.\\pipe\\revoro-test-" + std::to_string(GetCurrentProcessId());
    // A pipe whose server never reads: a writer would stop once its buffer is full.
    HANDLE pipe = CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                   nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    const std::string linked = dir_ + "/" + kLogName;
    ASSERT_TRUE(CreateHardLinkA(linked.c_str(), other.c_str(), nullptr));

    struct Case {
        const char* label;
        std::string name;
    };
    const Case cases[] = {
        {"a device", "NUL"},
        {"a pipe never read", pipeName},
        {"a second hard link of another file", linked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LogTo(c.name);
        int written = -1;
        EXPECT_TRUE(ReturnsInTime([&] { written = WriteManyLines(); }, [] {}));
        EXPECT_EQ(written, 0);
    }
    CloseHandle(pipe);
    EXPECT_EQ(ReadAll(other), kOtherText);

    // A plain file is still written, and appended to.
    DeleteFileA(linked.c_str());
    LogTo(kLogName);
    EXPECT_EQ(m_Log.WriteLog(kModuleName, "ND_Open()", nullptr, "a"), 1);
    EXPECT_EQ(m_Log.WriteLog(kModuleName, "ND_Open()", nullptr, "b"), 1);
    EXPECT_EQ(TraceLines(), (std::vector<std::string>{"(RevOro.dll) ND_Open()  a", "(RevOro.dll) ND_Open()  b"}));
}

TEST_F(LogFileTest, SymbolicLinkInThePlaceOfTheLogIsNotFollowed) {
    const std::string other = dir_ + "/other.txt";
    WriteAll(other, kOtherText);
    const std::string log = dir_ + "/" + kLogName;
    // Wine reports success and makes nothing; Windows needs a right for it.
    if (!CreateSymbolicLinkA(log.c_str(), other.c_str(), 0) || GetFileAttributesA(log.c_str()) == INVALID_FILE_ATTRIBUTES ||
        !(GetFileAttributesA(log.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "no symbolic link can be made here";
    EXPECT_EQ(m_Log.WriteLog(kModuleName, "ND_Open()", nullptr, "x"), 0);
    EXPECT_EQ(ReadAll(other), kOtherText);
}

#endif

}  // namespace
}  // namespace revoro::test

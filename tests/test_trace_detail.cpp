// The detailed trace: switched by TraceDetail beside the trace switch, it
// adds milliseconds, the process and thread and the handle's number to
// every line, and a result line to every export call. Without it every
// line stays as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RevOro.h"
#include "connection/handle_state.h"
#include "log/export_call.h"
#include "log/logwriter.h"
#include "platform/platform.h"
#include "platform/posix/reg_file.h"
#include "support/session_fixture.h"
#include "transfer/packet.h"

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>
#endif

namespace revoro::test {
namespace {

namespace p = revoro::platform;
using devsim::PacketBytes;
using devsim::Script;
using p::ScopedOverride;
using p::Table;

// Both strings are registry file values as the tests pass them to Switch(). Whether detail appears
// depends on the pair, since TraceDetail on its own writes nothing.
const std::string kRegistryHeader = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string kOn = "\"RevOro\"=dword:00000001";
const std::string kDetailOn = "\"TraceDetail\"=dword:00000001";

// One line of a detailed trace, taken apart.
struct DetailLine {
    unsigned long pid = 0;
    unsigned long tid = 0;
    std::string handle;  // the number, or "-"
    std::string rest;    // "(RevOro.dll) ..." with any elapsed time as "*"
};

// Every line of the file in the detailed layout; a line without it fails.
std::vector<DetailLine> DetailLines(const std::string& file) {
    // Anchored at both ends, so a line with anything extra or missing fails. The groups are
    // process, thread, handle number or "-", and everything after the bracket. Static, so the
    // pattern is built once and not on every call.
    static const std::regex kLine(
        R"(^\[Brevanta SDK\] \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[(\d+):(\d+) #(\d+|-)\] (.*)$)");
    // Real durations differ from run to run. Replacing them with "*" lets whole lines be compared,
    // and the anchor limits this to an elapsed time that ends the line.
    static const std::regex kElapsed(R"(elapsed=\d+ ms$)");
    std::vector<DetailLine> lines;
    std::size_t at = 0;
    while (at < file.size()) {
        // Lines are cut at CRLF only. A last piece without it is reported and ends the walk,
        // because there is no next start to go to.
        const std::size_t end = file.find("\r\n", at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "line without CRLF: " << file.substr(at);
            break;
        }
        const std::string text = file.substr(at, end - at);
        // Moved on before the match, so that the continue below goes to the next line instead of
        // reading the same one forever.
        at = end + 2;
        std::smatch m;
        if (!std::regex_match(text, m, kLine)) {
            ADD_FAILURE() << "not a detailed line: " << text;
            continue;
        }
        // The match results point into text, which therefore has to be a named string that
        // outlives them.
        lines.push_back({std::stoul(m[1]), std::stoul(m[2]), m[3], std::regex_replace(m[4].str(), kElapsed,
                                                                                       "elapsed=* ms")});
    }
    return lines;
}

// Keeps the order of the trace, so the results can be compared by index with the calls that made
// them. The two spaces before RESULT are part of the layout.
std::vector<DetailLine> ResultLines(const std::vector<DetailLine>& lines) {
    std::vector<DetailLine> out;
    for (const auto& line : lines) {
        if (line.rest.find("  RESULT ") != std::string::npos) out.push_back(line);
    }
    return out;
}

// Builds what DetailLine::rest holds for a result line: Result("ND_Read()", "S_OK count=20") gives
// "(RevOro.dll) ND_Read()  RESULT S_OK count=20 elapsed=* ms".
std::string Result(const std::string& function, const std::string& result) {
    return "(RevOro.dll) " + function + "  RESULT " + result + " elapsed=* ms";
}

// The replacements below are plain functions that capture nothing, so the time to hand out and the
// count of tick reads live at namespace level.
p::SYSTEMTIME g_now;
void FixedLocalTime(p::SYSTEMTIME* out) { *out = g_now; }
std::uint32_t FixedProcess() { return 4711; }
std::uint32_t FixedThread() { return 4712; }
std::atomic<int> g_tickReads{0};
// The value stands still, which makes every elapsed time 0 ms. What matters is the counter, which
// shows whether the clock was read at all.
std::uint32_t CountedTicks() {
    ++g_tickReads;
    return 1000;
}

class DetailTest : public SessionTest {
protected:
    // Writes the switches, then runs one ND_Init() and ND_Uninit() so that the log takes them up.
    // With detail on, those two calls leave result lines of their own, so the trace is cleared
    // last and a test starts from an empty file.
    void Switch(const std::vector<std::string>& values) {
        WriteRegistry(registry_, RegistryWithTraceKey(values));
        ND_Uninit(ND_Init());
        ClearTrace();
    }
    std::string Number(const REVOROSTRUCT* h) const { return std::to_string(HandleNumber(h)); }
};

// --- The line ---------------------------------------------------------------

TEST_F(DetailTest, SwitchedByTraceDetailBesideTheTraceSwitch) {
    ScopedOverride clock(&Table::GetLocalTime, &FixedLocalTime);
    ScopedOverride process(&Table::GetCurrentProcessId, &FixedProcess);
    ScopedOverride thread(&Table::GetCurrentThreadId, &FixedThread);
    ScopedOverride ticks(&Table::GetTickCount, &CountedTicks);
    const std::string plain = "[Brevanta SDK] 2024-05-17 09:03:27 (RevOro.dll) ND_Open() connect() error code=10061\r\n";
    // The first line comes from WriteLog() and is the plain line with the extra fields put in. The
    // second exists only with detail on and comes from ND_ErrorString(). Neither belongs to a
    // connection, hence "#-".
    const std::string detailed =
        "[Brevanta SDK] 2024-05-17 09:03:27.045 [4711:4712 #-] (RevOro.dll) ND_Open() connect() error code=10061\r\n"
        "[Brevanta SDK] 2024-05-17 09:03:27.045 [4711:4712 #-] (RevOro.dll) ND_ErrorString()  RESULT TRUE "
        "elapsed=0 ms\r\n";
    struct Case {
        const char* label;
        std::vector<std::string> values;
        // The whole trace file expected, not just a part of it, so a surplus line fails too.
        std::string file;
    };
    const Case cases[] = {
        {"absent", {kOn}, plain},
        {"0", {kOn, "\"TraceDetail\"=dword:00000000"}, plain},
        {"on while tracing is off", {"\"RevOro\"=dword:00000000", kDetailOn}, ""},
        {"on", {kOn, kDetailOn}, detailed},
        {"on beside All", {"\"All\"=dword:00000001", kDetailOn}, detailed},
        {"any non-zero bytes", {kOn, "\"TraceDetail\"=hex:00,02"}, detailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The fields run year, month, day of week, day: the first 5 is May, the second is Friday,
        // and 17 is the day. The last field, 45, must come out padded as ".045".
        g_now = p::SYSTEMTIME{2024, 5, 5, 17, 9, 3, 27, 45};
        Switch(c.values);
        // Reset after Switch(), whose own export calls read the ticks as well when detail is on.
        g_tickReads = 0;
        m_Log.WriteLog(kModuleName, "ND_Open()", "connect()", "error code=%d", 10061);
        EXPECT_STREQ(ND_ErrorString(90001), "QVRSIF_ERROR_CONNECTTIMEOUT");
        // Compared as raw text, not through DetailLines(), because the plain cases do not have the
        // detailed layout.
        EXPECT_EQ(TraceFile(), c.file);
        // Off, an export call neither reads the clock nor writes anything.
        EXPECT_EQ(g_tickReads.load(), c.file == detailed ? 2 : 0);
    }

    // Milliseconds always in three digits.
    for (auto [ms, text] : {std::pair<std::uint16_t, const char*>{0, ".000"}, {7, ".007"}, {999, ".999"}}) {
        // Builds on what the last case left behind: detail is still on and g_now still holds the
        // date. Only the milliseconds change.
        g_now.wMilliseconds = ms;
        ClearTrace();
        // With no text for the middle field, two spaces stand between the function and the
        // message.
        m_Log.WriteLog(kModuleName, "ND_Open()", nullptr, "x");
        EXPECT_EQ(TraceFile(), std::string("[Brevanta SDK] 2024-05-17 09:03:27") + text +
                                   " [4711:4712 #-] (RevOro.dll) ND_Open()  x\r\n");
    }
}

TEST_F(DetailTest, IdsAreTheProcessAndTheCallingThread) {
    Switch({kOn, kDetailOn});
    m_Log.WriteLog(kModuleName, "ND_Open()", nullptr, "main");
    // Joined before the file is read, so the main thread's line is the first and the other
    // thread's the second.
    std::thread other([] { m_Log.WriteLog(kModuleName, "ND_Open()", nullptr, "other"); });
    other.join();
    const std::vector<DetailLine> lines = DetailLines(TraceFile());
    ASSERT_EQ(lines.size(), 2u);
#if defined(_WIN32)
    // No override is active here, so the ids in the trace are held against those the system itself
    // reports.
    EXPECT_EQ(lines[0].pid, GetCurrentProcessId());
    EXPECT_EQ(lines[0].tid, GetCurrentThreadId());
#else
    EXPECT_EQ(lines[0].pid, static_cast<unsigned long>(getpid()));
    EXPECT_EQ(lines[0].tid, static_cast<unsigned long>(gettid()));
#endif
    EXPECT_EQ(lines[1].pid, lines[0].pid);
    EXPECT_NE(lines[1].tid, lines[0].tid);
}

// The result line measures from the call's start, across a wrapping counter.
TEST_F(DetailTest, ElapsedTimeIsTheCallsOwn) {
    Switch({kOn, kDetailOn});
    {
        // The counter starts 6 below its wrap and steps by 1234, so the second reading is 1228.
        // Only a 32-bit unsigned difference, 1228 - 0xFFFFFFFA, gives 1234 again.
        ScopedSteppingTicks ticks(0xFFFFFFFAu, 1234);
        ExportCall call("ND_Close()");
        call.Result(S_OK);
    }
    const std::vector<DetailLine> lines = DetailLines(TraceFile());
    ASSERT_EQ(lines.size(), 1u);
    // Looks at the raw file, since DetailLines() has already replaced the number with "*".
    EXPECT_NE(TraceFile().find(" RESULT S_OK elapsed=1234 ms\r\n"), std::string::npos) << TraceFile();
}

// --- The shipped switches -----------------------------------------------------

#if !defined(_WIN32)
// (The cross-built suites run where the sources' paths do not lead.)
std::string ShippedFile(const char* name) {
    // Takes the directory above the last "/tests/" in this source's path and goes to config/ from
    // there: "/a/tests/x.cpp" leads to "/a/config/". A file that cannot be opened yields an empty
    // string, which the caller checks for.
    const std::string here = __FILE__;
    std::ifstream in(here.substr(0, here.rfind("/tests/")) + "/config/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Both registry views in each file; on Linux, where the registry is one
// file, trace-on.reg and a detail file are put one after the other.
TEST_F(DetailTest, ShippedFilesSwitchTheDetailInBothViews) {
    for (auto [name, value] : {std::pair<const char*, std::uint8_t>{"trace-detail-on.reg", 1}, {"trace-detail-off.reg", 0}}) {
        SCOPED_TRACE(name);
        const std::string text = ShippedFile(name);
        ASSERT_FALSE(text.empty());
        p::posix::RegHive hive;
        ASSERT_TRUE(p::posix::ParseRegFile(text, hive));
        for (const char* key : {"SOFTWARE\\Varnholt\\Brevanta_SDK", "SOFTWARE\\WOW6432Node\\Varnholt\\Brevanta_SDK"}) {
            const p::posix::RegKey* found = hive.Find(key);
            ASSERT_NE(found, nullptr) << key;
            // Exactly one value per key: a detail file must not touch the trace switch or anything
            // else.
            ASSERT_EQ(found->values.size(), 1u) << key;
            const p::posix::RegValue& detail = found->values.begin()->second;
            EXPECT_EQ(detail.name, "TraceDetail");
            EXPECT_EQ(detail.type, p::REG_DWORD);
            // A DWORD is stored with its lowest byte first, so 1 is the bytes 1, 0, 0, 0.
            EXPECT_EQ(detail.data, (Bytes{value, 0, 0, 0}));
        }
        // The detail file holds TraceDetail alone, so the trace switch has to come from
        // trace-on.reg. Tracing must be on in both rounds, with only the detail following the
        // file.
        WriteRegistry(registry_, ShippedFile("trace-on.reg") + text);
        ND_Uninit(ND_Init());
        EXPECT_TRUE(m_Log.Enabled());
        EXPECT_EQ(m_Log.Detailed(), value == 1);
    }
}
#endif

// --- A result line for every export -------------------------------------------

TEST_F(DetailTest, EveryExportEndsWithItsResultLine) {
    const Bytes body = Pattern(20);
    // The device's side of the calls below, in order: it takes the command, answers the first read
    // with NOTYET, the second with 20 bytes, and the third with 8 bytes that are fetched as header
    // and data separately. Changing the calls means changing this script too.
    Script script;
    script.Expect(Concat(PacketBytes(2, kHeaderSize + 3, 1), Bytes{'c', 'm', 'd'}))
        .Expect(devsim::ReadRequestPacket(2, 0x8000))
        .Send(PacketBytes(2, kHeaderSize, NOTYET))
        .Expect(devsim::ReadRequestPacket(2, 0x8000))
        .Send(Concat(PacketBytes(2, kHeaderSize + 20, 5), body))
        .Expect(devsim::ReadRequestPacket(2, 0x8000))
        .Send(Concat(PacketBytes(2, kHeaderSize + 8, 5), Pattern(8)));
    Switch({kOn, kDetailOn});
    Connect(ScriptDevice(script));
    // Kept as text, because the handle is released further down while its number is still needed
    // for the comparison.
    const std::string n = Number(h_);

    // Filled in step with the calls, one entry for each. It begins at ND_Write(), so setting up
    // the connection must leave no result line in the trace.
    std::vector<std::string> expected;
    EXPECT_EQ(ND_Write(h_, "cmd", 3, nullptr), S_OK);
    expected.push_back(Result("ND_Write()", "S_OK"));
    Bytes buffer(0x100000);
    DWORD count = 0x8000;
    EXPECT_EQ(ND_Read(h_, buffer.data(), &count, nullptr, 0), S_FALSE);
    expected.push_back(Result("ND_Read()", "S_FALSE count=" + std::to_string(count)));
    // The count goes in as the room offered and comes back as the bytes read, so it is set anew
    // before the next read.
    count = 0x8000;
    EXPECT_EQ(ND_Read(h_, buffer.data(), &count, nullptr, 0), S_OK);
    expected.push_back(Result("ND_Read()", "S_OK count=20"));
    DWORD size = 0;
    EXPECT_EQ(ND_Read_ReceiveHeader(h_, 0x8000, &size, 0), S_OK);
    expected.push_back(Result("ND_Read_ReceiveHeader()", "S_OK count=8"));
    DWORD room = 0;
    DWORD total = 0;
    DWORD left = size;
    // Asks for 5 of the 8 bytes the header announced. The result line gives the size of this
    // block, not of the whole packet.
    EXPECT_EQ(ND_Read_ReceiveDataBlock(h_, buffer.data(), 5, &room, &total, &left), S_OK);
    expected.push_back(Result("ND_Read_ReceiveDataBlock()", "S_OK count=5"));

    // The loopback address keeps the lookup independent of the network. The name found may differ
    // between machines, so only success is checked.
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char host[256] = {};
    EXPECT_EQ(ND_GetHostName(reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback, host, sizeof host, 0), 1);
    expected.push_back(Result("ND_GetHostName()", "TRUE"));
    EXPECT_EQ(ND_GetHostName(nullptr, 0, host, sizeof host, 0), 0);
    expected.push_back(Result("ND_GetHostName()", "FALSE"));

    EXPECT_EQ(ND_Close(h_), S_OK);
    expected.push_back(Result("ND_Close()", "S_OK"));
    // A value no call would leave by chance: "dwError=0" shows that ND_Open() set the status even
    // when it failed.
    DWORD status = 0xDEADBEEF;
    EXPECT_EQ(ND_Open(h_, "no port", &status), E_FAIL);
    expected.push_back(Result("ND_Open()", "E_FAIL dwError=0"));
    // The same handle is opened again after ND_Close(). It keeps its number until ND_Uninit(), so
    // these lines still expect n.
    EXPECT_EQ(ND_Open(h_, device_->endpoint().c_str(), &status), S_OK);
    expected.push_back(Result("ND_Open()", "S_OK dwError=0"));
    EXPECT_EQ(ND_Close(h_), S_OK);
    expected.push_back(Result("ND_Close()", "S_OK"));
    ND_Uninit(h_);
    h_ = nullptr;
    expected.push_back(Result("ND_Uninit()", "S_OK"));

    REVOROSTRUCT* next = ND_Init();
    ASSERT_NE(next, nullptr);
    const std::string m = Number(next);
    expected.push_back(Result("ND_Init()", "handle"));
    ND_Uninit(next);
    expected.push_back(Result("ND_Uninit()", "S_OK"));
    {
        // Makes the allocation fail, so that ND_Init() has no handle to return. The block ends the
        // override before the later calls.
        ScopedOverride exhausted(&Table::GlobalAlloc, +[](unsigned, std::size_t) -> void* { return nullptr; });
        EXPECT_EQ(ND_Init(), nullptr);
    }
    expected.push_back(Result("ND_Init()", "NULL"));
    EXPECT_EQ(ND_ErrorString(12345), nullptr);
    expected.push_back(Result("ND_ErrorString()", "NULL"));
    EXPECT_EQ(ND_Read(nullptr, buffer.data(), &count, nullptr, 0), E_FAIL);
    expected.push_back(Result("ND_Read()", "E_FAIL count=" + std::to_string(count)));

    const std::vector<DetailLine> lines = DetailLines(TraceFile());
    std::vector<std::string> results;
    for (const auto& line : ResultLines(lines)) results.push_back(line.rest);
    // Compares the full lists, so a missing, doubled or misplaced result line fails, not only a
    // wrong text.
    EXPECT_EQ(results, expected);

    // Each line carries the handle of the call that wrote it; ND_Init's
    // result line the number it gave out, calls without a handle "-".
    const std::string none = "-";
    // In call order: five on the first handle, two host name lookups, five more on the first
    // handle up to its ND_Uninit(), two on the second handle, then the failed ND_Init(),
    // ND_ErrorString() and the read with a null handle. A call added above needs its entry here
    // too.
    const std::vector<std::string> handles = {n, n, n, n, n, none, none, n, n, n, n, n, m, m, none, none, none};
    // Fatal, because the loop below indexes both lists by the same position.
    ASSERT_EQ(ResultLines(lines).size(), handles.size());
    for (std::size_t i = 0; i < handles.size(); ++i) EXPECT_EQ(ResultLines(lines)[i].handle, handles[i]) << results[i];
    // The lines that are not results must carry the number as well. The exceptions are those
    // written for a host name lookup or a null handle.
    for (const auto& line : lines) {
        if (line.rest.find("  RESULT ") != std::string::npos) continue;
        const bool handleless = line.rest.find("ND_GetHostName()") != std::string::npos ||
                                line.rest.find("ERROR pStruct is null") != std::string::npos;
        EXPECT_EQ(line.handle, handleless ? none : n) << line.rest;
    }
    // The first handle was already released when the second was made, so this also shows that a
    // number is not handed out again.
    EXPECT_NE(std::stoul(m), std::stoul(n));
}

// Two scans at once: every line tells its connection by the handle's number.
TEST_F(DetailTest, ConcurrentConnectionsAreToldApartByTheirNumbers) {
    Switch({kOn, kDetailOn});
    devsim::Options options;
    options.image = devsim::ImageOptions{};
    options.image->data = devsim::MakeTestPage(64, 64);
    options.image->notYetBeforeBlock = 1;
    options.stepTimeoutMs = 10000;
    devsim::Device devices[2] = {devsim::Device(options), devsim::Device(options)};

    // Each thread writes to its own Scan only, and the main thread reads them after both joins, so
    // no lock is needed.
    struct Scan {
        devsim::Device* device = nullptr;
        unsigned number = 0;
        unsigned long tid = 0;
        int reads = 0;
        bool ok = false;
    };
    Scan scans[2];
    scans[0].device = &devices[0];
    scans[1].device = &devices[1];
    auto run = [](Scan& scan) {
        REVOROSTRUCT* h = ND_Init();
        if (h == nullptr) return;
        scan.number = HandleNumber(h);
        // Read through the platform table, as the log does, so the two ids can be compared.
        scan.tid = p::table().GetCurrentThreadId();
        DWORD status = 0;
        if (ND_Open(h, scan.device->endpoint().c_str(), &status) == S_OK) {
            Bytes buffer(0x100000);
            // The end flag is tested before each read, so the read that sets it is still counted.
            // The limit of 1000 keeps a scan that never ends from hanging the test.
            for (; scan.reads < 1000 && !h->bEndOfImage; ++scan.reads) {
                DWORD count = 512;
                // S_FALSE, the answer while data is not yet there, is no reason to stop. It counts
                // as a read because it writes a result line too.
                if (ND_Read(h, buffer.data(), &count, nullptr, 0) == E_FAIL) break;
            }
            scan.ok = h->bEndOfImage != 0;
        }
        ND_Close(h);
        ND_Uninit(h);
    };
    std::thread first(run, std::ref(scans[0]));
    std::thread second(run, std::ref(scans[1]));
    first.join();
    second.join();
    // A scan that broke off would make the counts below meaningless, so the test stops here.
    ASSERT_TRUE(scans[0].ok && scans[1].ok);
    ASSERT_NE(scans[0].number, scans[1].number);

    std::map<unsigned long, std::set<std::string>> numbersOfThread;
    std::map<std::string, int> readResults;
    // DetailLines() also fails on any line the two threads might have written into each other.
    for (const auto& line : DetailLines(TraceFile())) {
        numbersOfThread[line.tid].insert(line.handle);
        if (line.rest.find("ND_Read()  RESULT ") != std::string::npos) ++readResults[line.handle];
    }
    for (const Scan& scan : scans) {
        SCOPED_TRACE("handle " + std::to_string(scan.number));
        // A set of exactly one number: no line of the thread, from ND_Init() to ND_Uninit(), may
        // show "-" or the other connection's number.
        EXPECT_EQ(numbersOfThread[scan.tid], std::set<std::string>{std::to_string(scan.number)});
        // As many ND_Read() results under this number as the thread made reads, so none was lost
        // or credited to the other handle.
        EXPECT_EQ(readResults[std::to_string(scan.number)], scan.reads);
    }
}

}  // namespace
}  // namespace revoro::test

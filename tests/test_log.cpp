// The trace log writer: the registry switch, the layout of a line byte for
// byte, the file kept while its name denotes it, its failures, many
// threads at once, the time text and the hex renderer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "RevOro.h"
#include "log/logwriter.h"
#include "log/utility.h"
#include "platform/platform.h"
#include "support/trace_fixture.h"

namespace revoro {
namespace {

namespace p = platform;
using p::ScopedOverride;
using p::Table;

// The clock every line of this file is stamped with, unless a test moves it.
p::SYSTEMTIME g_now;
// Has to be a plain function because the platform table holds a function pointer; a test moves the
// clock by writing to g_now, which is read afresh on each call.
void FixedLocalTime(p::SYSTEMTIME* out) { *out = g_now; }

// Atomic because ConcurrentWritersAndInit drives the two counting functions from several threads
// at once.
std::atomic<int> g_opens{0};
std::atomic<int> g_failedOpens{0};
std::atomic<int> g_closes{0};
// Forwards to p::defaults() and not to the live table: while the override is in place the table's
// fopen is this very function, and calling it there would recurse without end. A failed open
// counts in g_opens as well, so g_opens is the number of attempts, and after a failure it runs
// ahead of g_closes by g_failedOpens.
std::FILE* CountingOpen(const char* name, const char* mode) {
    std::FILE* file = p::defaults().fopen(name, mode);
    ++g_opens;
    if (file == nullptr) ++g_failedOpens;
    return file;
}
int CountingClose(std::FILE* file) {
    ++g_closes;
    return p::defaults().fclose(file);
}

// 35 characters long, trailing space included. It is the text of the time SetUp puts into g_now,
// so the two must be changed together; the length tests derive their limits from its size.
const std::string kStamp = "[Brevanta SDK] 2024-05-17 09:03:27 ";

// One open of a fresh handle, closed and freed again.
HRESULT OpenOnce(const std::string& endpoint) {
    // Filled by ND_Open but not looked at; callers judge the open by its HRESULT and by the trace.
    DWORD error = 0;
    REVOROSTRUCT* r = ND_Init();
    if (r == nullptr) return S_FALSE;  // no result ND_Open gives
    const HRESULT hr = ND_Open(r, endpoint.c_str(), &error);
    // Runs after a failed open too, and before ND_Uninit gives the handle up. The result was
    // stored first, so nothing done here can change what the caller sees.
    ND_Close(r);
    ND_Uninit(r);
    return hr;
}

// Each test starts with tracing on, a fixed time and zeroed counters, so it can compare the whole
// trace file byte for byte and state exact numbers of opens and closes.
class LogTest : public test::TraceTest {
protected:
    void SetUp() override {
        TraceTest::SetUp();
        // The third field is the day of the week and the fourth the day of the month, so this is
        // Friday the 17th. The 456 ms never show in a stamp, which ends at the seconds.
        g_now = p::SYSTEMTIME{2024, 5, 5, 17, 9, 3, 27, 456};
        g_opens = 0;
        g_failedOpens = 0;
        g_closes = 0;
        // The counters were zeroed before this call, and tests such as
        // EachLineOpensAndClosesTheFile still expect exactly one open after their first line, so
        // creating and freeing a handle must not write to the trace.
        ND_Uninit(ND_Init());  // reads the switch the fixture turned on
    }

    // Every test writes with the fixed clock and counts opens and closes.
    ScopedOverride<void (*)(p::SYSTEMTIME*)> clock_{&Table::GetLocalTime, &FixedLocalTime};
    // As a member this override is in place before SetUp runs and is undone only when the fixture
    // object is destroyed, so no test has to restore the table, even when an ASSERT ends it early.
    ScopedOverride<std::FILE* (*)(const char*, const char*)> open_{&Table::fopen, &CountingOpen};
    ScopedOverride<int (*)(std::FILE*)> close_{&Table::fclose, &CountingClose};
};

// --- Layout --------------------------------------------------------------

struct LayoutCase {
    const char* label;
    // Deferred as a function so that the call happens inside the loop, after ClearTrace, and not
    // while the table of cases is being built.
    std::function<int()> write;
    std::string line;  // after the stamp, without the line end
};

// A line is module in parentheses, function, call label and message, joined by single spaces. A
// missing label leaves its separator behind, a missing module also loses its parentheses, and a
// missing message is replaced by one space. With everything missing that makes three separators
// plus one space, the four spaces expected below.
TEST_F(LogTest, LineLayout) {
    const LayoutCase cases[] = {
        {"worked example",
         [] { return m_Log.WriteLog("RevOro.dll", "ND_Open()", "connect()", "error code=%d", 10061); },
         "(RevOro.dll) ND_Open() connect() error code=10061"},
        {"null call label doubles the space",
         [] { return m_Log.WriteLog("RevOro.dll", "ND_Open()", nullptr, "Timeout"); },
         "(RevOro.dll) ND_Open()  Timeout"},
        {"null message ends in two spaces",
         [] { return m_Log.WriteLog("RevOro.dll", "ND_Open()", "SSL_new()", nullptr); },
         "(RevOro.dll) ND_Open() SSL_new()  "},
        {"empty message as null",
         [] { return m_Log.WriteLog("RevOro.dll", "ND_Open()", "SSL_new()", std::string().c_str()); },
         "(RevOro.dll) ND_Open() SSL_new()  "},
        {"null module", [] { return m_Log.WriteLog(nullptr, "ND_Open()", "connect()", "x=%d", 1); },
         " ND_Open() connect() x=1"},
        {"empty module and empty function",
         [] { return m_Log.WriteLog("", "", "connect()", "x=%x", 255); }, "  connect() x=ff"},
        {"everything missing", [] { return m_Log.WriteLog(nullptr, nullptr, nullptr, nullptr); }, "    "},
        {"a value with percent signs is copied verbatim",
         [] { return m_Log.WriteLog("RevOro.dll", "ND_Open()", nullptr, "IpAddress=%s PortNo=%d", "a%s%n%%b", 80); },
         "(RevOro.dll) ND_Open()  IpAddress=a%s%n%%b PortNo=80"},
        {"labels are never read as a format",
         [] { return m_Log.WriteLog("Rev%sOro.dll", "ND_%n()", "send%d()", "n=%d", 3); },
         "(Rev%sOro.dll) ND_%n() send%d() n=3"},
        {"a doubled percent in the message is one",
         [] { return m_Log.WriteLog("RevOro.dll", "ND_Read()", "recv()", "100%% of %u", 7u); },
         "(RevOro.dll) ND_Read() recv() 100% of 7"},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.label);
        ClearTrace();
        EXPECT_EQ(c.write(), 1);
        // Compares the whole file, so an additional line or a bare LF would fail as well as a
        // wrong text.
        EXPECT_EQ(TraceFile(), kStamp + c.line + "\r\n");
    }
}

// The line holds at most 1023 characters; whatever pushes it past that is
// cut, never written beyond the buffer, and the line end still follows.
TEST_F(LogTest, OverlongLinesAreCutTo1023Characters) {
    const std::string head = kStamp + "(RevOro.dll) ND_Open()  v=";
    // The head takes 35 characters of stamp and 26 of labels and "v=", 61 in all, which leaves 962
    // for the value. The CR LF is not part of the 1023.
    const std::size_t fits = 1023 - head.size();
    struct Case {
        const char* label;
        std::function<int()> write;
        std::string line;  // raw, line end included
    };
    const std::string exact(fits, 'x');
    const std::string over(fits + 1, 'y');
    const std::string huge(5000, 'z');
    // The cut may fall in any part of the line. With the long label only 36 characters precede it,
    // so 987 of its 5000 survive, and the closing parenthesis, the function and the message are
    // all lost. The lambdas capture the strings above by reference, so these must outlive the
    // loop.
    const Case cases[] = {
        {"exactly 1023", [&] { return m_Log.WriteLog("RevOro.dll", "ND_Open()", nullptr, "v=%s", exact.c_str()); },
         head + exact + "\r\n"},
        {"one more", [&] { return m_Log.WriteLog("RevOro.dll", "ND_Open()", nullptr, "v=%s", over.c_str()); },
         head + over.substr(0, fits) + "\r\n"},
        {"a long value", [&] { return m_Log.WriteLog("RevOro.dll", "ND_Open()", nullptr, "v=%s", huge.c_str()); },
         head + huge.substr(0, fits) + "\r\n"},
        {"a long format", [&] { return m_Log.WriteLog("RevOro.dll", "ND_Open()", nullptr, ("v=" + huge).c_str()); },
         head + huge.substr(0, fits) + "\r\n"},
        {"a long label", [&] { return m_Log.WriteLog(huge.c_str(), "ND_Open()", nullptr, "v=%d", 1); },
         (kStamp + "(" + huge).substr(0, 1023) + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ClearTrace();
        // A cut line still reports 1: the return value says that a line was handed over, not that
        // it is complete.
        EXPECT_EQ(c.write(), 1);
        EXPECT_EQ(TraceFile(), c.line);
    }
}

TEST_F(LogTest, OverlongHostInAnEndpointIsCut) {
    // The endpoint goes into the trace as the driver gave it.
    const std::string endpoint = std::string(5000, 'h') + ":80";
    // The open has to fail, but the trace line must be there all the same; the checks below look
    // at the first line only, whatever follows it.
    EXPECT_EQ(OpenOnce(endpoint), E_FAIL);
    const std::string file = TraceFile();
    const std::size_t first = file.find("\r\n");
    ASSERT_NE(first, std::string::npos);
    const std::string line = file.substr(0, first);
    EXPECT_EQ(line.size(), 1023u);
    // rfind with position 0 can match only at the start, so this is a test for the prefix that
    // does not search the rest of the line.
    EXPECT_EQ(line.rfind(kStamp + "(RevOro.dll) ND_Open() ", 0), 0u) << line.substr(0, 80);
    // The line must end inside the host, which shows that the cut took the tail of the endpoint
    // and that nothing was written after it.
    EXPECT_EQ(line.substr(line.size() - 100), std::string(100, 'h'));
}

// A caller's text holding control characters stays inside its own line:
// each control character is written as an escape, everything else as it is.
TEST_F(LogTest, ControlCharactersAreEscapedSoNoTextForgesALine) {
    // Carries the same stamp and layout as a genuine line, so if a raw CR LF came through, the
    // reader of the trace could not tell the two apart.
    const std::string forged = "[Brevanta SDK] 2024-05-17 09:03:27 (RevOro.dll) ND_Open()  forged";
    struct Case {
        const char* label;
        std::string value;
        std::string shown;
    };
    // CR and LF get their short escapes, the other control characters a backslash, x and two hex
    // digits, so a tab becomes \x09 and not \t. A backslash in the text is not doubled, so the
    // escaping cannot be reversed with certainty: the shown text \n may have been a line feed or
    // two typed characters.
    const Case cases[] = {
        {"CR LF and a made-up line", "x\r\n" + forged, "x\\r\\n" + forged},
        {"lone LF, lone CR", "a\nb\rc", "a\\nb\\rc"},
        {"other control characters", std::string("\x01\t\x1b[2J\x1f\x7f", 8), "\\x01\\x09\\x1b[2J\\x1f\\x7f"},
        {"bytes above 0x7f and a backslash stay", "h\xc3\xa9\\x", "h\xc3\xa9\\x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ClearTrace();
        // The control characters come in through an argument here; the two calls after the loop
        // have them in the format itself, so the escaping must cover the finished message and not
        // just one source of it.
        EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Open()", nullptr, "v=%s", c.value.c_str()), 1);
        EXPECT_EQ(TraceFile(), kStamp + "(RevOro.dll) ND_Open()  v=" + c.shown + "\r\n");
    }

    // Near the end of a line an escape goes in whole or not at all.
    const std::string head = kStamp + "(RevOro.dll) ND_Open()  v=";
    // 960 characters, which leaves room for exactly two. The line feed becomes two characters and
    // fills the line to 1023; \x01 would need four, so it is dropped whole and the line ends at
    // 1021 characters instead of showing a broken escape.
    const std::string fill(1023 - head.size() - 2, 'f');
    ClearTrace();
    EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Open()", nullptr, "v=%s\n", fill.c_str()), 1);
    EXPECT_EQ(TraceFile(), head + fill + "\\n\r\n");
    ClearTrace();
    EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Open()", nullptr, "v=%s\x01", fill.c_str()), 1);
    EXPECT_EQ(TraceFile(), head + fill + "\r\n");

    // Through the export that traces the driver's endpoint: every line it
    // writes stays one line, and the made-up one is nowhere a line of its own.
    ClearTrace();
    // The made-up line brings its own colons, so the endpoint is refused for its form before any
    // name could be looked up, and the test does not depend on the network.
    const std::string endpoint = "no.such.host.invalid\r\n" + forged + ":80";
    EXPECT_EQ(OpenOnce(endpoint), E_FAIL);
    // The stamp's colons make it no host:port; the line quoting it is one line.
    EXPECT_EQ(TraceLines(), std::vector<std::string>{"(RevOro.dll) ND_Open()  WINAPI Open Invalid endpoint, "
                                                     "host:port expected: no.such.host.invalid\\r\\n" +
                                                     forged + ":80"});
}

TEST_F(LogTest, FiveDigitYearLengthensTheStamp) {
    // 10000 is the first year with five digits and 65535 the largest the 16-bit field can hold.
    for (std::uint16_t year : {std::uint16_t{10000}, std::uint16_t{65535}}) {
        ClearTrace();
        // Changes the shared clock without putting it back; the next test's SetUp sets it again.
        g_now.wYear = year;
        EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Open()", "connect()", "error code=%d", 10061), 1);
        EXPECT_EQ(TraceFile(), "[Brevanta SDK] " + std::to_string(year) +
                                   "-05-17 09:03:27 (RevOro.dll) ND_Open() connect() error code=10061\r\n");
    }
}

TEST(LogTime, DateTimeText) {
    struct Case {
        int year, month, day, hour, minute, sec;
        const char* text;
    };
    // The year is padded to four digits and the other fields to two, and larger values widen the
    // text instead of being cut. With INT_MIN in all six places it takes six times 11 characters
    // and five separators, 71 in all, far above the usual 19.
    const Case cases[] = {
        {2024, 5, 17, 9, 3, 27, "2024-05-17 09:03:27"},
        {7, 1, 2, 3, 4, 5, "0007-01-02 03:04:05"},
        {10000, 12, 31, 23, 59, 59, "10000-12-31 23:59:59"},
        // No clock gives these; the text must still hold them whole.
        {INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN,
         "-2147483648--2147483648--2147483648 -2147483648:-2147483648:-2147483648"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(CUtility::MakeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.sec).c_str()),
                  c.text);
    }
}

TEST(LogTime, LocalTimeKeepsTenthsOfASecond) {
    // Static because the clock lambda below is turned into a plain function pointer by the unary
    // plus; that works only without captures, and a static can be used without capturing it.
    static std::uint16_t millis;
    ScopedOverride clock(&Table::GetLocalTime, +[](p::SYSTEMTIME* out) {
        *out = p::SYSTEMTIME{2024, 5, 5, 17, 9, 3, 27, millis};
    });
    // 99 and 999 sit just below a step and show that the milliseconds are divided by 100 and
    // truncated; rounding would give 1 and an impossible 10.
    for (auto [ms, tenths] : {std::pair<int, int>{0, 0}, {99, 0}, {100, 1}, {999, 9}}) {
        millis = static_cast<std::uint16_t>(ms);
        // Zeroed so that a field getLocalTime forgets to fill shows up as 0 and not as leftover
        // stack contents that might happen to match.
        LocalTime lt{};
        EXPECT_EQ(CUtility::getLocalTime(lt), 0);
        EXPECT_EQ(lt.wYear, 2024);
        EXPECT_EQ(lt.wMonth, 5);
        EXPECT_EQ(lt.wDay, 17);
        EXPECT_EQ(lt.wHour, 9);
        EXPECT_EQ(lt.wMinute, 3);
        EXPECT_EQ(lt.wSecond, 27);
        EXPECT_EQ(lt.wTenths, tenths) << ms << " ms";
    }
}

// --- The registry switch -------------------------------------------------

struct SwitchCase {
    const char* label;
    std::vector<std::string> values;  // lines under the key
    bool on;
};

TEST_F(LogTest, RegistrySwitch) {
    // "All" decides whenever its data fits into the four bytes of a number; if it is absent or too
    // long, "RevOro" decides. Text counts with its terminating zero: "abc" takes four bytes and
    // fits, "abcd" takes five and is passed over. Bytes that are not supplied count as 0, and any
    // nonzero number means on, which is why 0x100 is on although its lowest byte is 0.
    const SwitchCase cases[] = {
        {"RevOro on", {R"("RevOro"=dword:00000001)"}, true},
        {"RevOro off", {R"("RevOro"=dword:00000000)"}, false},
        {"neither value", {}, false},
        {"All off overrides RevOro on", {R"("All"=dword:00000000)", R"("RevOro"=dword:00000001)"}, false},
        {"All on overrides RevOro off", {R"("All"=dword:00000001)", R"("RevOro"=dword:00000000)"}, true},
        {"All on alone", {R"("All"=dword:00000001)"}, true},
        {"any bit of the number counts", {R"("All"=dword:00000100)"}, true},
        {"text of 4 characters is too long, RevOro on", {R"("All"="abcd")", R"("RevOro"=dword:00000001)"}, true},
        {"text of 4 characters is too long, RevOro off", {R"("All"="abcd")", R"("RevOro"=dword:00000000)"}, false},
        {"text of 3 characters fits", {R"("All"="abc")", R"("RevOro"=dword:00000000)"}, true},
        {"text 0 is a character, not the number", {R"("All"="0")", R"("RevOro"=dword:00000000)"}, true},
        {"empty text is the number 0", {R"("All"="")", R"("RevOro"=dword:00000001)"}, false},
        {"one byte 01", {R"("All"=hex:01)", R"("RevOro"=dword:00000000)"}, true},
        {"one byte 00: the rest of the number is 0 too", {R"("All"=hex:00)", R"("RevOro"=dword:00000001)"}, false},
        {"no bytes at all is 0", {R"("All"=hex:)", R"("RevOro"=dword:00000001)"}, false},
        {"five bytes is too long", {R"("All"=hex:00,00,00,00,00)", R"("RevOro"=dword:00000001)"}, true},
        {"RevOro as one byte", {R"("RevOro"=hex:01)"}, true},
        {"another module's value", {R"("Other"=dword:00000001)"}, false},
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.label);
        test::WriteRegistry(registry_, test::RegistryWithTraceKey(c.values));
        // The switch is read only here, so the registry must be written before it. The counter is
        // zeroed afterwards, so that it covers nothing but the WriteLog below.
        ND_Uninit(ND_Init());
        ClearTrace();
        g_opens = 0;
        EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Write()", "send()", "n=%d", 1), c.on ? 1 : 0);
        EXPECT_EQ(TraceExists(), c.on);
        // Off costs no attempt to open the file.
        EXPECT_EQ(g_opens.load(), c.on ? 1 : 0);
    }
}

TEST_F(LogTest, RegistryWithoutTheKeyOrFileIsOff) {
    // The value is present and set to 1, but under another key, so only a lookup that ignores the
    // key would find it.
    const std::string noKey = "Windows Registry Editor Version 5.00\r\n\r\n"
                              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnholt]\r\n\"RevOro\"=dword:00000001\r\n";
    for (bool fileExists : {true, false}) {
        SCOPED_TRACE(fileExists ? "key absent" : "no registry file");
        if (fileExists) {
            test::WriteRegistry(registry_, noKey);
        } else {
            std::remove(registry_.c_str());
        }
        ND_Uninit(ND_Init());
        // Repeated, so that an off switch is shown to stay off from call to call and not merely to
        // swallow the first line.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Open()", nullptr, "x"), 0);
        EXPECT_FALSE(TraceExists());
    }
}

TEST_F(LogTest, SwitchChangesOnlyAtTheNextInit) {
    // Kept alive across the later ND_Init calls to show that the switch belongs to the
    // process-wide m_Log and not to a handle.
    REVOROSTRUCT* older = ND_Init();
    ASSERT_NE(older, nullptr);
    // Changes the registry only. The next line is still written because m_Log goes on with what
    // the last ND_Init read.
    SetTracing(false);
    EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Write()", nullptr, "a"), 1);
    REVOROSTRUCT* newer = ND_Init();  // for every handle, the older one too
    EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Write()", nullptr, "b"), 0);
    SetTracing(true);
    // The same rule in the other direction: the registry says on again, yet the line is lost until
    // the ND_Init that follows.
    EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Write()", nullptr, "c"), 0);
    ND_Uninit(ND_Init());
    EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Write()", nullptr, "d"), 1);
    EXPECT_EQ(TraceLines(), (std::vector<std::string>{"(RevOro.dll) ND_Write()  a", "(RevOro.dll) ND_Write()  d"}));
    ND_Uninit(newer);
    ND_Uninit(older);
}

// --- The file around each line --------------------------------------------

// The file stays open between lines, and is complete on disk after each.
TEST_F(LogTest, LinesShareOneOpenAndAreOnDiskAtOnce) {
    REVOROSTRUCT* held = ND_Init();  // the file stays open while a handle lives
    EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Write()", nullptr, "first"), 1);
    EXPECT_EQ(TraceFile(), kStamp + "(RevOro.dll) ND_Write()  first\r\n");
    EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Write()", nullptr, "second"), 1);
    EXPECT_EQ(TraceLines(),
              (std::vector<std::string>{"(RevOro.dll) ND_Write()  first", "(RevOro.dll) ND_Write()  second"}));
    if (!p::kTraceFileStaysOpen) {
        // Where an open file cannot be moved, each line opens and closes it.
        EXPECT_EQ(g_opens.load(), 2);
        EXPECT_EQ(g_closes.load(), 2);
        ND_Uninit(held);
        return;
    }
    EXPECT_EQ(g_opens.load(), 1);
    EXPECT_EQ(g_closes.load(), 0);
    // A new ND_Init may change the name or the switch: it lets the file go,
    // and so does the last ND_Uninit.
    REVOROSTRUCT* r = ND_Init();
    EXPECT_EQ(m_Log.m_pFile, nullptr);
    EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Write()", nullptr, "third"), 1);
    EXPECT_NE(m_Log.m_pFile, nullptr);
    ND_Uninit(r);
    EXPECT_NE(m_Log.m_pFile, nullptr);  // `held` still lives
    ND_Uninit(held);
    EXPECT_EQ(m_Log.m_pFile, nullptr);
    EXPECT_EQ(g_opens.load(), g_closes.load());
    // With no handle alive a line leaves nothing open.
    EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Write()", nullptr, "fourth"), 1);
    EXPECT_EQ(m_Log.m_pFile, nullptr);
}

// Whatever happens to the name between two lines, the second goes to the
// file the name denotes then, as if every line opened it.
TEST_F(LogTest, EachLineGoesToTheFileTheNameDenotesThen) {
    const std::string log = dir_ + "/TwainDriverLibrary.log";
    const std::string moved = dir_ + "/moved.log";
    const std::string first = kStamp + "(RevOro.dll) ND_Write()  first\r\n";
    const std::string second = kStamp + "(RevOro.dll) ND_Write()  second\r\n";
    struct Case {
        const char* label;
        std::function<void()> between;
        std::string log;    // the log's bytes afterwards
        std::string moved;  // what `moved` holds afterwards, "" for no file
    };
    const Case cases[] = {
        {"deleted", [&] { ASSERT_EQ(unlink(log.c_str()), 0); }, second, ""},
        {"renamed", [&] { ASSERT_EQ(rename(log.c_str(), moved.c_str()), 0); }, second, first},
        {"replaced by a new file",
         [&] {
             ASSERT_EQ(rename(log.c_str(), moved.c_str()), 0);
             std::ofstream(log, std::ios::binary) << "new\r\n";
         },
         "new\r\n" + second, first},
    };
    REVOROSTRUCT* held = ND_Init();  // keeps the file open between lines
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        unlink(moved.c_str());
        ClearTrace();
        EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Write()", nullptr, "first"), 1);
        c.between();
        EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Write()", nullptr, "second"), 1);
        EXPECT_EQ(TraceFile(), c.log);
        std::ifstream in(moved, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.moved);
    }
    ND_Uninit(held);
}

TEST_F(LogTest, FileFollowsTheCurrentDirectory) {
    const std::string other = dir_ + "/elsewhere";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    // Open here first, with a handle alive, so the next line must notice the move.
    REVOROSTRUCT* held = ND_Init();
    EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Write()", nullptr, "here"), 1);
    ASSERT_EQ(chdir(other.c_str()), 0);
    EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Write()", nullptr, "moved"), 1);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    ND_Uninit(held);
    EXPECT_EQ(TraceLines(), std::vector<std::string>{"(RevOro.dll) ND_Write()  here"});
    std::ifstream in(other + "/TwainDriverLibrary.log", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kStamp + "(RevOro.dll) ND_Write()  moved\r\n");
}

TEST_F(LogTest, UnopenableFileLosesTheLineAndTheNextCallRetries) {
    // A directory in the file's place: no permission trick that root ignores.
    const std::string path = dir_ + "/TwainDriverLibrary.log";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Write()", nullptr, "lost"), 0);
    EXPECT_EQ(m_Log.m_pFile, nullptr);
    EXPECT_EQ(g_failedOpens.load(), 1);
    // An open that failed leaves nothing to close; calling fclose on the null result would be an
    // error of its own.
    EXPECT_EQ(g_closes.load(), 0);
    ASSERT_EQ(rmdir(path.c_str()), 0);
    // One failure must not switch the log off. The lost line is not made up for: only the new one
    // appears in the file.
    EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Write()", nullptr, "kept"), 1);
    EXPECT_EQ(TraceLines(), std::vector<std::string>{"(RevOro.dll) ND_Write()  kept"});
}

// A line is built on the stack: an exhausted allocator does not cost it,
// nor the size and dump of a transfer.
TEST_F(LogTest, ExhaustedAllocatorStillWritesTheLine) {
    const unsigned char bytes[] = {0x00, 0x7f, 0xab, 0x10};
    {
        ScopedOverride exhausted(&Table::malloc, +[](std::size_t) -> void* { return nullptr; });
        EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Write()", "send()", "n=%d", 1), 1);
        EXPECT_EQ(m_Log.WriteTransfer("ND_Read()", "recv()", "SCANPACKETBODY", "RECEIVE", 4, bytes), 1);
    }
    EXPECT_EQ(TraceLines(), (std::vector<std::string>{"(RevOro.dll) ND_Write() send() n=1",
                                                      "(RevOro.dll) ND_Read() recv() SCANPACKETBODY RECEIVE SIZE=0x4 byte(s)",
                                                      "(RevOro.dll) ND_Read() recv() SCANPACKETBODY RECEIVE MESSAGE: 007fab10"}));
}

// Size and dump go out in one write; the dump shows at most 127 bytes.
TEST_F(LogTest, TransferLinesAreOneWrite) {
    std::vector<unsigned char> bytes(200);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    static std::vector<std::string> g_writes;
    g_writes.clear();
    {
        ScopedOverride recording(&Table::fputs, +[](const char* text, std::FILE* file) {
            g_writes.emplace_back(text);
            return p::defaults().fputs(text, file);
        });
        EXPECT_EQ(m_Log.WriteTransfer("ND_Read()", "recv()", "SCANPACKETBODY", "RECEIVE", 200, bytes.data()), 1);
    }
    ASSERT_EQ(g_writes.size(), 1u);
    std::string hex;
    for (int i = 0; i < 127; ++i) hex += (i < 16 ? "0" : "") + [&] {
        char t[3];
        std::snprintf(t, sizeof t, "%x", i);
        return std::string(t);
    }();
    EXPECT_EQ(TraceLines(), (std::vector<std::string>{"(RevOro.dll) ND_Read() recv() SCANPACKETBODY RECEIVE SIZE=0xc8 byte(s)",
                                                      "(RevOro.dll) ND_Read() recv() SCANPACKETBODY RECEIVE MESSAGE: " + hex}));
}

// The write's failure goes unnoticed: the line counts as handed over, and
// the next line is written as usual.
TEST_F(LogTest, FailedWriteOfALineGoesUnnoticed) {
    {
        ScopedOverride failing(&Table::fputs, +[](const char*, std::FILE*) { return EOF; });
        EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Write()", "send()", "n=%d", 1), 1);
        EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Write()", "send()", "n=%d", 2), 1);
    }
    EXPECT_EQ(TraceFile(), "");
    EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Write()", "send()", "n=%d", 3), 1);
    EXPECT_EQ(TraceLines(), std::vector<std::string>{"(RevOro.dll) ND_Write() send() n=3"});
}

TEST_F(LogTest, CreateCutsTheNameAndTheMode) {
    const std::string longName(300, 'n');
    // The name keeps 255 characters and the mode 7, both with a terminator behind them, or the
    // std::string built from each member would run on into whatever follows.
    m_Log.Create(longName.c_str(), "a+bcdefghij", "RevOro");
    EXPECT_EQ(std::string(m_Log.m_szFileName), longName.substr(0, 255));
    EXPECT_EQ(std::string(m_Log.m_szOption), "a+bcdef");
    // Also replaces the overlong name and the odd mode in m_Log, which is one object for the whole
    // process.
    m_Log.Create(kLogFileName, "a", "");  // no value name: off without asking
    EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Write()", nullptr, "x"), 0);
    // Neither Create nor a write that is switched off may touch the file.
    EXPECT_EQ(g_opens.load(), 0);
}

// Eight writers and a thread that keeps calling ND_Init: every line
// arrives whole, once, in its writer's order, none mixed with another.
TEST_F(LogTest, ConcurrentWritersAndInit) {
    constexpr int kWriters = 8;
    constexpr int kLines = 250;
    std::atomic<int> written{0};
    std::atomic<bool> done{false};
    std::thread creator([&] {
        while (!done.load()) ND_Uninit(ND_Init());
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w, &written] {
            const std::string payload(300, static_cast<char>('A' + w));
            for (int i = 0; i < kLines; ++i) {
                written += m_Log.WriteLog("RevOro.dll", "ND_Write()", "send()", "writer=%d line=%03d %s", w, i,
                                          payload.c_str());
            }
        });
    }
    for (auto& t : writers) t.join();
    done = true;
    creator.join();
    EXPECT_EQ(written.load(), kWriters * kLines);
    // Each ND_Init lets the file go; none is lost or closed twice.
    EXPECT_EQ(g_opens.load(), g_closes.load() + (m_Log.m_pFile != nullptr ? 1 : 0));

    static const std::regex kLine(R"(\(RevOro\.dll\) ND_Write\(\) send\(\) writer=(\d) line=(\d{3}) ([A-Z]{300}))");
    int next[kWriters] = {};
    const std::vector<std::string> lines = TraceLines();
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kLines));
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kLine)) << line.substr(0, 120);
        const int w = std::stoi(m[1]);
        ASSERT_EQ(m[3].str(), std::string(300, static_cast<char>('A' + w))) << line.substr(0, 120);
        EXPECT_EQ(std::stoi(m[2]), next[w]) << "writer " << w;
        next[w] = std::stoi(m[2]) + 1;
    }
}

// --- Hex rendering -------------------------------------------------------

TEST(LogHex, RendersLowerCaseDigitsAndClearsTheCapacity) {
    const unsigned char bytes[] = {0x00, 0x7f, 0xab, 0x10};
    char buffer[32];
    std::memset(buffer, 'Z', sizeof buffer);
    // The length goes in as the capacity of the buffer and comes back as the number of digits,
    // without the terminator.
    int length = sizeof buffer;
    EXPECT_EQ(CLogwriter::ToStringMessage(bytes, 4, buffer, &length), 1);
    EXPECT_STREQ(buffer, "007fab10");
    EXPECT_EQ(length, 8);
    // Index 8 holds the terminator, which the string comparison above already covered. The 23
    // bytes behind it must be zero too: the whole capacity is cleared, not just the part in use.
    EXPECT_EQ(std::string(buffer + 9, sizeof buffer - 9), std::string(sizeof buffer - 9, '\0'));

    // A capacity of exactly 2 * size + 1 is enough.
    char tight[9];
    length = sizeof tight;
    EXPECT_EQ(CLogwriter::ToStringMessage(bytes, 4, tight, &length), 1);
    // Compares 9 characters, so the terminator in the last place is checked along with the digits.
    EXPECT_EQ(std::string(tight, sizeof tight), std::string("007fab10", 9));
}

TEST(LogHex, EveryByteValue) {
    unsigned char bytes[256];
    std::string expected;
    for (int i = 0; i < 256; ++i) {
        bytes[i] = static_cast<unsigned char>(i);
        char two[3];
        // An independent rendering to compare with. The values from 0x80 up are the telling ones,
        // since a byte treated as signed would come out with extra leading f digits.
        std::snprintf(two, sizeof two, "%02x", i);
        expected += two;
    }
    // Two digits for each of the 256 bytes and one place for the terminator, again without a byte
    // to spare.
    std::vector<char> buffer(513, 'Z');
    int length = static_cast<int>(buffer.size());
    EXPECT_EQ(CLogwriter::ToStringMessage(bytes, 256, buffer.data(), &length), 1);
    EXPECT_EQ(length, 512);
    EXPECT_EQ(std::string(buffer.data()), expected);
}

TEST(LogHex, NothingToRenderLeavesBufferAndLengthAlone) {
    const unsigned char bytes[] = {1, 2, 3};
    struct Case {
        const char* label;
        const unsigned char* data;
        int size;
        bool buffer;
    };
    // The count must be refused before any size is computed from it, since doubling INT_MIN
    // overflows an int.
    const Case cases[] = {
        {"count 0", bytes, 0, true},
        {"negative count", bytes, -1, true},
        {"most negative count", bytes, INT_MIN, true},
        {"null source", nullptr, 3, true},
        {"null buffer", bytes, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Has no terminator, so the comparison below gives the size explicitly.
        char buffer[8] = {'Z', 'Z', 'Z', 'Z', 'Z', 'Z', 'Z', 'Z'};
        int length = sizeof buffer;
        EXPECT_EQ(CLogwriter::ToStringMessage(c.data, c.size, c.buffer ? buffer : nullptr, &length), 0);
        EXPECT_EQ(std::string(buffer, sizeof buffer), "ZZZZZZZZ");
        EXPECT_EQ(length, 8);
    }
}

// A capacity short of 2 * size + 1 gets the bytes that fit whole and
// nothing past it; no capacity at all gets nothing.
TEST(LogHex, SmallCapacityIsNeverOverrun) {
    const unsigned char bytes[] = {0x00, 0x7f, 0xab, 0x10};
    struct Case {
        int capacity;
        int result;
        const char* text;  // null: buffer untouched
    };
    // One place is kept for the terminator and a byte is written only with both digits: capacity 8
    // gives (8 - 1) / 2 = 3 bytes, capacity 5 gives 2, capacities 2 and 1 give none and leave an
    // empty string. A shortened text still returns 1, so a caller notices the cut only by the
    // length.
    const Case cases[] = {
        {8, 1, "007fab"}, {5, 1, "007f"}, {2, 1, ""}, {1, 1, ""}, {0, 0, nullptr}, {-5, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity));
        char buffer[16];
        std::memset(buffer, 'Z', sizeof buffer);
        int length = c.capacity;
        EXPECT_EQ(CLogwriter::ToStringMessage(bytes, 4, buffer, &length), c.result);
        // A negative capacity counts as 0 here, so that the whole buffer is then checked for being
        // untouched.
        const std::size_t used = c.capacity > 0 ? static_cast<std::size_t>(c.capacity) : 0;
        if (c.text != nullptr) {
            EXPECT_STREQ(buffer, c.text);
            EXPECT_EQ(length, static_cast<int>(std::strlen(c.text)));
        } else {
            EXPECT_EQ(length, c.capacity);
        }
        EXPECT_EQ(std::string(buffer + used, sizeof buffer - used), std::string(sizeof buffer - used, 'Z'));
    }
}

TEST(LogHex, NullLengthStillRenders) {
    const unsigned char bytes[] = {0xde, 0xad};
    // Exactly 2 * 2 + 1 bytes. Without a length the function cannot learn the capacity, so the
    // caller has to provide room for the full text.
    char buffer[5] = {'Z', 'Z', 'Z', 'Z', 'Z'};
    EXPECT_EQ(CLogwriter::ToStringMessage(bytes, 2, buffer, nullptr), 1);
    EXPECT_STREQ(buffer, "dead");
}

}  // namespace
}  // namespace revoro

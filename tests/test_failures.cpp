// Failures no other suite makes happen: a release of a record whose free
// throws, allocation with no mutex at all, an open whose share of the
// socket library cannot be noted, sends that fail in each send phase
// (closed, refused with an error, or never taking a byte), a NOTYET header
// that announces more than itself, reverse lookups with bad arguments, and
// a trace line whose write fails. Each checks the result, the out-values,
// what stays in the record and the trace line.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "RevOro.h"
#include "connection/connection.h"
#include "log/logwriter.h"
#include "platform/platform.h"
#include "support/session_fixture.h"
#include "support/failing_heap.h"
#include "support/trace_fixture.h"
#include "transfer/packet.h"

namespace revoro::test {
namespace {

namespace p = revoro::platform;
using devsim::PacketBytes;
using devsim::Script;
using devsim::Transport;

// --- The record's memory -----------------------------------------------------

std::atomic<int> g_waits{0};
std::atomic<int> g_releases{0};
std::atomic<int> g_allocs{0};
std::atomic<int> g_frees{0};

std::uint32_t CountedWait(p::HANDLE h, std::uint32_t ms) {
    ++g_waits;
    return p::defaults().WaitForSingleObject(h, ms);
}
int CountedRelease(p::HANDLE h) {
    ++g_releases;
    return p::defaults().ReleaseMutex(h);
}
void* CountedAlloc(unsigned flags, std::size_t bytes) {
    ++g_allocs;
    return p::defaults().GlobalAlloc(flags, bytes);
}
void* CountedFree(void* block) {
    ++g_frees;
    return p::defaults().GlobalFree(block);
}
// The block is gone, but the free reports it by throwing.
void* FreeThenThrow(void* block) {
    ++g_frees;
    p::defaults().GlobalFree(block);
    throw std::runtime_error("free failed");
}

// Whether another thread can take the mutex now, i.e. nobody kept it.
bool FreeForOthers(p::HANDLE mutex) {
    return std::async(std::launch::async, [mutex] {
               const bool got = p::table().WaitForSingleObject(mutex, 0) == p::WAIT_OBJECT_0;
               if (got) p::table().ReleaseMutex(mutex);
               return got;
           })
        .get();
}

class RecordFailure : public ::testing::Test {
protected:
    void SetUp() override { g_waits = g_releases = g_allocs = g_frees = 0; }
    p::ScopedOverride<std::uint32_t (*)(p::HANDLE, std::uint32_t)> wait_{&p::Table::WaitForSingleObject, &CountedWait};
    p::ScopedOverride<int (*)(p::HANDLE)> release_{&p::Table::ReleaseMutex, &CountedRelease};
    p::ScopedOverride<void* (*)(unsigned, std::size_t)> alloc_{&p::Table::GlobalAlloc, &CountedAlloc};
};

TEST_F(RecordFailure, FreeThatThrowsIsSwallowedAndTheMutexStillReleased) {
    ASSERT_NE(m_mtx, nullptr);
    REVOROSTRUCT* r = ND_Init();
    ASSERT_NE(r, nullptr);
    g_waits = g_releases = 0;
    p::ScopedOverride throwing(&p::Table::GlobalFree, &FreeThenThrow);

    bool escaped = false;
    try {
        ND_Uninit(r);
    } catch (...) {
        escaped = true;
    }
    EXPECT_FALSE(escaped) << "the free's exception left ND_Uninit";
    EXPECT_EQ(g_frees.load(), 1);
    EXPECT_EQ(g_waits.load(), 1);
    EXPECT_EQ(g_releases.load(), 1);
    EXPECT_TRUE(FreeForOthers(m_mtx));
}

// A mutex that could not be made while the library loaded leaves m_mtx
// null; records are then made and freed without any mutex call.
TEST_F(RecordFailure, NoMutexAllocationGoesUnguarded) {
    struct Restore {
        p::HANDLE saved = m_mtx;
        ~Restore() { m_mtx = saved; }
    } restore;
    m_mtx = nullptr;
    p::ScopedOverride counting(&p::Table::GlobalFree, &CountedFree);

    REVOROSTRUCT* r = ND_Init();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->dwTimeout, 15000u);
    EXPECT_EQ(r->sock, p::INVALID_SOCKET);
    EXPECT_EQ(r->nVersion, 2);
    ND_Uninit(r);
    ND_Uninit(nullptr);
    EXPECT_EQ(g_allocs.load(), 1);
    EXPECT_EQ(g_frees.load(), 1);
    EXPECT_EQ(g_waits.load(), 0);
    EXPECT_EQ(g_releases.load(), 0);
}

// --- An open that cannot note its share of the socket library ------------------

std::atomic<int> g_cleanups{0};
int CountedCleanup() {
    ++g_cleanups;
    return p::defaults().WSACleanup();
}

class OpenOutOfMemory : public TraceTest {};

// The share is noted in the record's own block, so an exhausted heap cannot
// lose it: the close gives back exactly the one share the open took.
TEST_F(OpenOutOfMemory, ShareIsNotedWithoutTheHeap) {
    REVOROSTRUCT* r = ND_Init();
    ASSERT_NE(r, nullptr);
    g_cleanups = 0;
    p::ScopedOverride cleanup(&p::Table::WSACleanup, &CountedCleanup);
    DWORD status = kSentinel;
    {
        FailingHeap noHeap;
        ND_Open(r, "127.0.0.1:1", &status);  // refused or not: the share is taken either way
    }
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(ND_Close(r), S_OK);
    EXPECT_EQ(g_cleanups.load(), 1);
    EXPECT_EQ(ND_Close(r), S_OK);
    EXPECT_EQ(g_cleanups.load(), 1) << "ND_Close gave back a share the open never kept";
    ND_Uninit(r);
}

// --- Send phases that fail -----------------------------------------------------

enum class SendPhase { kWriteHeader, kWriteBody, kReadRequest, kSplitRequest };
// kClosed: the call returns 0. kError: -1 with a connection reset.
// kStuck: -1 with would-block, for ever, so the deadline ends it.
enum class SendFault { kClosed, kError, kStuck };

std::string PhaseName(SendPhase phase) {
    switch (phase) {
        case SendPhase::kWriteHeader: return "WriteHeader";
        case SendPhase::kWriteBody: return "WriteBody";
        case SendPhase::kReadRequest: return "ReadRequest";
        case SendPhase::kSplitRequest: return "SplitRequest";
    }
    return "?";
}
std::string FaultName(SendFault fault) {
    switch (fault) {
        case SendFault::kClosed: return "Closed";
        case SendFault::kError: return "Error";
        case SendFault::kStuck: return "Stuck";
    }
    return "?";
}

void PrintTo(SendPhase phase, std::ostream* os) { *os << PhaseName(phase); }
void PrintTo(SendFault fault, std::ostream* os) { *os << FaultName(fault); }

std::atomic<int> g_sendCalls{0};
std::atomic<int> g_failFrom{1};
std::atomic<SendFault> g_sendFault{SendFault::kError};

int FaultySend(p::SOCKET s, const char* buf, int len, int flags) {
    if (++g_sendCalls < g_failFrom.load()) return p::defaults().send(s, buf, len, flags);
    switch (g_sendFault.load()) {
        case SendFault::kClosed: p::defaults().WSASetLastError(0); return 0;
        case SendFault::kError: p::defaults().WSASetLastError(p::WSAECONNRESET); return p::SOCKET_ERROR;
        case SendFault::kStuck: p::defaults().WSASetLastError(p::WSAEWOULDBLOCK); return p::SOCKET_ERROR;
    }
    return p::SOCKET_ERROR;
}

// From the `from`th send on (1 = the first), every send meets `fault`.
class ScopedSendFault {
public:
    ScopedSendFault(int from, SendFault fault) : override_(&p::Table::send, &FaultySend) {
        g_sendCalls = 0;
        g_failFrom = from;
        g_sendFault = fault;
    }

private:
    p::ScopedOverride<int (*)(p::SOCKET, const char*, int, int)> override_;
};

// The function label and the two failure texts of each phase.
struct PhaseTexts {
    const char* function;
    const char* closed;
    const char* error;
    const char* what;
    std::uint32_t count;
};
PhaseTexts TextsOf(SendPhase phase) {
    switch (phase) {
        case SendPhase::kWriteHeader:
            return {"ND_Write()", "SCANPACKETHEADER SEND ERROR return code=0, socket error=0",
                    "SCANPACKETHEADER SEND ERROR error code=10054", "SCANPACKETHEADER SEND", 12};
        case SendPhase::kWriteBody:
            return {"ND_Write()", "SCANPACKETBODY SEND ERROR return code=0, socket error=0",
                    "SCANPACKETBODY SEND ERROR error code=10054", "SCANPACKETBODY SEND", 5};
        case SendPhase::kReadRequest:
            return {"ND_Read()", "READSCLPACKET SEND ERROR return code=0", "READSCLPACKET SEND ERROR error code=10054",
                    "READSCLPACKET SEND", 16};
        case SendPhase::kSplitRequest:
            return {"ND_Read_SendHeader()", "READSCLPACKET SEND ERROR return code=0",
                    "READSCLPACKET SEND ERROR error code=10054", "READSCLPACKET SEND", 16};
    }
    return {};
}

using SendParam = std::tuple<SendPhase, SendFault, Transport>;

class SendFailureTest : public SessionTest, public ::testing::WithParamInterface<SendParam> {};

TEST_P(SendFailureTest, FailsWithThePhasesLineAndLeavesTheRecord) {
    const auto [phase, fault, transport] = GetParam();
    Connect(ScriptDevice(Script(), transport));
    h_->dwTimeout = 200;  // how long a stuck send is tried
    // Left over from an earlier block: a failed send must not touch them.
    h_->bEndOfImage = 1;
    h_->dwEndInfo = kSentinel;
    const Bytes body = Pattern(5, 0x40);
    const Bytes header = PacketBytes(2, 17, 1);
    Bytes buffer(64, 0xEE);
    DWORD count = kAsk;
    DWORD size = kSentinel;

    HRESULT result = S_OK;
    {
        ScopedSendFault failing(phase == SendPhase::kWriteBody ? 2 : 1, fault);
        switch (phase) {
            case SendPhase::kWriteHeader:
            case SendPhase::kWriteBody: result = ND_Write(h_, body.data(), 5, nullptr); break;
            case SendPhase::kReadRequest: result = ND_Read(h_, buffer.data(), &count, nullptr, 0); break;
            case SendPhase::kSplitRequest: result = ND_Read_ReceiveHeader(h_, kAsk, &size, 0); break;
        }
    }

    EXPECT_EQ(result, E_FAIL);
    std::vector<std::string> expected;
    if (phase == SendPhase::kWriteBody) expected = RecordLines("ND_Write()", "send()", "SCANPACKETHEADER SEND", header);
    const PhaseTexts texts = TextsOf(phase);
    if (fault == SendFault::kStuck) {
        expected.push_back(TimeoutLine(texts.function, "send()", texts.what, 0, texts.count));
    } else {
        expected.push_back(TraceLine(texts.function, "send()", fault == SendFault::kClosed ? texts.closed : texts.error));
    }
    EXPECT_EQ(TraceLines(), expected);
    EXPECT_EQ(h_->bEndOfImage, 1);
    EXPECT_EQ(h_->dwEndInfo, kSentinel);
    EXPECT_EQ(count, kAsk);
    EXPECT_EQ(size, kSentinel);
    EXPECT_EQ(buffer, Bytes(64, 0xEE));
    // A failed header means no body; a failed body leaves the header alone
    // on the wire. A failed request asks for nothing.
    EXPECT_EQ(DeviceReceived(), phase == SendPhase::kWriteBody ? header : Bytes{});
}

INSTANTIATE_TEST_SUITE_P(
    Phases, SendFailureTest,
    ::testing::Combine(::testing::Values(SendPhase::kWriteHeader, SendPhase::kWriteBody, SendPhase::kReadRequest,
                                         SendPhase::kSplitRequest),
                       ::testing::Values(SendFault::kClosed, SendFault::kError, SendFault::kStuck),
                       ::testing::Values(Transport::kPlain, Transport::kTls)),
    [](const ::testing::TestParamInfo<SendParam>& info) {
        return PhaseName(std::get<0>(info.param)) + FaultName(std::get<1>(info.param)) +
               TransportName(std::get<2>(info.param));
    });

// --- A NOTYET that announces more than its header ------------------------------

using NotYetParam = std::tuple<Reader, Transport>;

class NotYetLengthTest : public SessionTest, public ::testing::WithParamInterface<NotYetParam> {};

// The 8 bytes the NOTYET announces are not read: here they and 4 more are
// the next header, which the following call (listening only) takes whole.
TEST_P(NotYetLengthTest, AnnouncedBytesStayOnTheConnection) {
    const auto [reader, transport] = GetParam();
    const Bytes next = PacketBytes(2, 12, 5);
    Connect(ScriptDevice(Script()
                             .Expect(devsim::ReadRequestPacket(2, kAsk))
                             .Send(Concat(PacketBytes(2, 20, NOTYET), next)),
                         transport));
    h_->bEndOfImage = 1;
    const std::string function = reader == Reader::kWhole ? "ND_Read()" : "ND_Read_ReceiveHeader()";
    Bytes buffer(64, 0xEE);
    DWORD value = kAsk;  // the count of ND_Read, the announced size of the split call

    auto call = [&](int notYet) {
        if (reader == Reader::kWhole) {
            value = kAsk;
            return ND_Read(h_, buffer.data(), &value, nullptr, notYet);
        }
        value = kSentinel;
        return ND_Read_ReceiveHeader(h_, kAsk, &value, notYet);
    };

    EXPECT_EQ(call(0), S_FALSE);
    EXPECT_EQ(value, reader == Reader::kWhole ? kAsk : 8u);
    EXPECT_EQ(h_->bEndOfImage, 0);
    EXPECT_EQ(TraceLines().back(), TraceLine(function, "recv()", "WINAPI Read, NOTYET is received"));
    ClearTrace();

    EXPECT_EQ(call(1), S_OK);
    EXPECT_EQ(value, 0u);
    const auto lines = TraceLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], RecordLines(function, "recv()", "SCANPACKETHEADER RECEIVE", next)[1]);
    EXPECT_EQ(buffer, Bytes(64, 0xEE));
}

INSTANTIATE_TEST_SUITE_P(Readers, NotYetLengthTest,
                         ::testing::Combine(::testing::Values(Reader::kWhole, Reader::kSplit),
                                            ::testing::Values(Transport::kPlain, Transport::kTls)),
                         [](const ::testing::TestParamInfo<NotYetParam>& info) {
                             return std::string(std::get<0>(info.param) == Reader::kWhole ? "Read" : "SplitPair") +
                                    TransportName(std::get<1>(info.param));
                         });

// --- Reverse lookups with bad arguments ----------------------------------------

struct LookupCase {
    const char* name;
    bool nullAddress;
    int salen;
    unsigned short family;
    bool nullHost;  // no buffer at all: refused rather than skipped
    const char* message;
};
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class HostNameFailure : public SessionTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(HostNameFailure, FailsWithTheSocketErrorAndLeavesTheBuffer) {
    const LookupCase& c = GetParam();
    Connect(ScriptDevice(Script()));  // an open handle holds the socket library
    REVOROSOCKADDR address{};
    address.sin_family = c.family;
    address.sin_addr = 0x0100007Fu;  // 127.0.0.1 in network order on this little-endian host
    const auto* sa = c.nullAddress ? nullptr : reinterpret_cast<const struct sockaddr*>(&address);
    char host[64];
    std::memset(host, 'Q', sizeof host);

    EXPECT_EQ(ND_GetHostName(sa, c.salen, c.nullHost ? nullptr : host, sizeof host, 0), 0);
    EXPECT_EQ(TraceLines(), std::vector<std::string>{TraceLine("ND_GetHostName()", "getnameinfo()", c.message)});
    EXPECT_EQ(std::string(host, sizeof host), std::string(sizeof host, 'Q'));
}

INSTANTIATE_TEST_SUITE_P(Arguments, HostNameFailure,
                         ::testing::Values(LookupCase{"NullAddress", true, 16, 2, false, "error=10014"},
                                           LookupCase{"ZeroLength", false, 0, 2, false, "error=10014"},
                                           LookupCase{"UnknownFamily", false, 16, 99, false, "error=10047"},
                                           LookupCase{"NullHostBuffer", false, 16, 2, true, "error=10014"}),
                         [](const ::testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

// --- Null arguments to open and close -------------------------------------------

class NullConnectionArguments : public TraceTest {};

TEST_F(NullConnectionArguments, FailWithALineInsteadOfCrashing) {
    REVOROSTRUCT* record = ND_Init();
    ASSERT_NE(record, nullptr);
    // The status is written wherever there is one to write.
    DWORD status = 7;
    EXPECT_EQ(ND_Open(nullptr, "127.0.0.1:1", &status), E_FAIL);
    EXPECT_EQ(status, 0u);
    status = 7;
    EXPECT_EQ(ND_Open(record, nullptr, &status), E_FAIL);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(ND_Open(record, "127.0.0.1:1", nullptr), E_FAIL);
    EXPECT_EQ(record->sock, p::INVALID_SOCKET);  // nothing was started
    EXPECT_EQ(ND_Close(nullptr), S_OK);
    EXPECT_EQ(TraceLines(), (std::vector<std::string>{TraceLine("ND_Open()", "", "ERROR pStruct is null"),
                                                       TraceLine("ND_Open()", "", "ERROR pszIpAddress is null"),
                                                       TraceLine("ND_Open()", "", "ERROR dwError is null"),
                                                       TraceLine("ND_Close()", "", "ERROR pStruct is null")}));
    ND_Uninit(record);
}

}  // namespace
}  // namespace revoro::test


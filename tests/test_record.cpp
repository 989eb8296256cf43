// The handle record and the library's lifecycle: ND_Init's defaults and
// layout, ND_Uninit, the guarded allocation behind both, and DllMain.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <thread>
#include <vector>

#include "RevOro.h"
#include "connection/connection.h"
#include "connection/handle_state.h"
#include "log/logwriter.h"
#include "log/utility.h"
#include "platform/platform.h"
#include "support/failing_heap.h"
#include "support/trace_fixture.h"


namespace revoro {
namespace {

namespace p = platform;
using p::ScopedOverride;
using p::Table;

constexpr auto kBound = std::chrono::seconds(10);

// --- The fresh record ----------------------------------------------------

// Hands out blocks full of garbage, so that a byte the library forgets to
// set shows.
void* DirtyAlloc(unsigned, std::size_t bytes) {
    void* block = std::malloc(bytes);
    if (block != nullptr) std::memset(block, 0xA5, bytes);
    return block;
}

TEST(Record, FreshRecordHoldsTheDefaults) {
    ScopedOverride dirty(&Table::GlobalAlloc, &DirtyAlloc);
    REVOROSTRUCT* r = ND_Init();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nUseSSL, 0);
    EXPECT_EQ(r->bEndOfImage, 0);
    EXPECT_EQ(r->dwEndInfo, 0u);
    EXPECT_EQ(r->pSSL, nullptr);
    EXPECT_EQ(r->pCTX, nullptr);
    EXPECT_EQ(r->dwReserved, 0u);
    EXPECT_EQ(r->dwTimeout, 15000u);
    EXPECT_EQ(r->nPortNo, 0);
#ifdef _WIN64
    EXPECT_EQ(sizeof r->wsaData, 408u);  // 64-bit Winsock's WSADATA
#else
    EXPECT_EQ(sizeof r->wsaData, 400u);
#endif
    EXPECT_EQ(std::vector<unsigned char>(r->wsaData, r->wsaData + sizeof r->wsaData),
              std::vector<unsigned char>(sizeof r->wsaData, 0));
    const auto* addr = reinterpret_cast<const unsigned char*>(&r->sockAddr);
    EXPECT_EQ(std::vector<unsigned char>(addr, addr + sizeof r->sockAddr), std::vector<unsigned char>(16, 0));
    EXPECT_EQ(r->sock, static_cast<REVORO_SOCKET>(~static_cast<REVORO_SOCKET>(0)));
    EXPECT_EQ(r->nVersion, 2);

    // Byte for byte, padding included: the driver shares the whole block.
    REVOROSTRUCT expected;
    std::memset(&expected, 0, sizeof expected);
    expected.dwTimeout = 15000;
    expected.sock = static_cast<REVORO_SOCKET>(~static_cast<REVORO_SOCKET>(0));
    expected.nVersion = 2;
    EXPECT_EQ(std::memcmp(r, &expected, sizeof expected), 0);
    ND_Uninit(r);
}

TEST(Record, TwoRecordsAreIndependent) {
    REVOROSTRUCT* a = ND_Init();
    REVOROSTRUCT* b = ND_Init();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    a->dwTimeout = 250;
    a->nUseSSL = 1;
    a->nVersion = 7;
    EXPECT_EQ(b->dwTimeout, 15000u);
    EXPECT_EQ(b->nUseSSL, 0);
    EXPECT_EQ(b->nVersion, 2);
    // Freeing one leaves the other whole.
    ND_Uninit(a);
    EXPECT_EQ(b->dwTimeout, 15000u);
    EXPECT_EQ(b->nVersion, 2);
    ND_Uninit(b);
}

// The driver is built against the 32-bit layout; on a 64-bit build the
// pointer and socket fields widen, but the order must stay and no field
// may overlap the next. The x86_64 Windows layout is checked where the DLL
// is built; the x86_64 Linux one here, since drivers linked against
// libRevOro.so.1 depend on it as much as on the exported names.
TEST(Record, LayoutKeepsTheFieldOrder) {
    struct Field {
        const char* name;
        std::size_t offset;
        std::size_t width;
        std::size_t offset32;
        std::size_t offsetLinux64;
    };
    const Field fields[] = {
        {"nUseSSL", offsetof(REVOROSTRUCT, nUseSSL), sizeof(int), 0, 0},
        {"bEndOfImage", offsetof(REVOROSTRUCT, bEndOfImage), sizeof(int), 4, 4},
        {"dwEndInfo", offsetof(REVOROSTRUCT, dwEndInfo), sizeof(DWORD), 8, 8},
        {"pSSL", offsetof(REVOROSTRUCT, pSSL), sizeof(void*), 12, 16},
        {"pCTX", offsetof(REVOROSTRUCT, pCTX), sizeof(void*), 16, 24},
        {"dwReserved", offsetof(REVOROSTRUCT, dwReserved), sizeof(DWORD), 20, 32},
        {"dwTimeout", offsetof(REVOROSTRUCT, dwTimeout), sizeof(DWORD), 24, 36},
        {"nPortNo", offsetof(REVOROSTRUCT, nPortNo), sizeof(int), 28, 40},
        {"wsaData", offsetof(REVOROSTRUCT, wsaData), REVORO_WSADATA_SIZE, 32, 44},
        {"sockAddr", offsetof(REVOROSTRUCT, sockAddr), sizeof(REVOROSOCKADDR), 432, 444},
        {"sock", offsetof(REVOROSTRUCT, sock), sizeof(REVORO_SOCKET), 448, 464},
        {"nVersion", offsetof(REVOROSTRUCT, nVersion), sizeof(int), 452, 472},
    };
    EXPECT_EQ(sizeof(DWORD), 4u);
    EXPECT_EQ(sizeof(REVOROSOCKADDR), 16u);
    EXPECT_EQ(offsetof(REVOROSOCKADDR, sin_family), 0u);
    EXPECT_EQ(offsetof(REVOROSOCKADDR, sin_port), 2u);
    EXPECT_EQ(offsetof(REVOROSOCKADDR, sin_addr), 4u);
    EXPECT_EQ(offsetof(REVOROSOCKADDR, sin_zero), 8u);
    std::size_t end = 0;
    for (const Field& f : fields) {
        SCOPED_TRACE(f.name);
        EXPECT_GE(f.offset, end) << "overlaps or precedes the field before it";
        end = f.offset + f.width;
        if (sizeof(void*) == 4 && sizeof(REVORO_SOCKET) == 4) {
            EXPECT_EQ(f.offset, f.offset32);
        }
    }
    EXPECT_LE(end, sizeof(REVOROSTRUCT));
    if (sizeof(void*) == 4 && sizeof(REVORO_SOCKET) == 4) {
        EXPECT_EQ(sizeof(REVOROSTRUCT), 456u);
    }
#if defined(__linux__) && defined(__x86_64__)
    for (const Field& f : fields) EXPECT_EQ(f.offset, f.offsetLinux64) << f.name;
    EXPECT_EQ(sizeof(REVOROSTRUCT), 480u);
#endif
}

// Each record gets the next number, from threads at once too; a freed
// record's number is not given again, and no handle is number 0.
TEST(Record, HandleNumbersCountUpAndNeverRepeat) {
    EXPECT_EQ(HandleNumber(nullptr), 0u);
    REVOROSTRUCT* first = ND_Init();
    ASSERT_NE(first, nullptr);
    const unsigned n = HandleNumber(first);
    EXPECT_GT(n, 0u);
    ND_Uninit(first);
    REVOROSTRUCT* second = ND_Init();  // may well get the same address
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(HandleNumber(second), n + 1);
    ND_Uninit(second);

    constexpr int kThreads = 8;
    std::vector<std::future<unsigned>> numbers;
    std::vector<REVOROSTRUCT*> records(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        numbers.push_back(std::async(std::launch::async, [&records, i] {
            records[i] = ND_Init();
            return HandleNumber(records[i]);
        }));
    }
    std::vector<unsigned> seen;
    for (auto& f : numbers) seen.push_back(f.get());
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(seen[i], n + 2 + i);
    for (REVOROSTRUCT* r : records) ND_Uninit(r);
}

// --- Allocation and release ----------------------------------------------

std::uint32_t TryFromOtherThread(p::HANDLE mutex) {
    // Taken and given back on the same thread, so the probe leaves no trace.
    return std::async(std::launch::async, [mutex] {
               const std::uint32_t got = p::table().WaitForSingleObject(mutex, 0);
               if (got == p::WAIT_OBJECT_0) p::table().ReleaseMutex(mutex);
               return got;
           })
        .get();
}

class RecordTrace : public test::TraceTest {};

TEST_F(RecordTrace, AllocationFailureGivesNullAndLeavesTheLogAlone) {
    REVOROSTRUCT* first = ND_Init();  // tracing on
    ASSERT_NE(first, nullptr);
    SetTracing(false);
    {
        ScopedOverride exhausted(&Table::GlobalAlloc, +[](unsigned, std::size_t) -> void* { return nullptr; });
        EXPECT_EQ(ND_Init(), nullptr);
    }
    // Create did not run: the switch read before is still in force.
    EXPECT_EQ(m_Log.WriteLog("RevOro.dll", "ND_Init()", nullptr, "still on"), 1);
    EXPECT_EQ(TraceLines(), std::vector<std::string>{"(RevOro.dll) ND_Init()  still on"});
    // The failed allocation gave the mutex back.
    ASSERT_NE(m_mtx, nullptr);
    EXPECT_EQ(TryFromOtherThread(m_mtx), p::WAIT_OBJECT_0);
    ND_Uninit(first);
}

TEST(Record, UninitFreesTheRecordThroughTheAllocatorAndNullFreesNothing) {
    static std::vector<void*> freed;
    freed.clear();
    ScopedOverride counting(&Table::GlobalFree, +[](void* block) -> void* {
        freed.push_back(block);
        return p::defaults().GlobalFree(block);
    });
    ND_Uninit(nullptr);
    EXPECT_TRUE(freed.empty());
    REVOROSTRUCT* r = ND_Init();
    ASSERT_NE(r, nullptr);
    ND_Uninit(r);
    EXPECT_EQ(freed, std::vector<void*>{r});
    ASSERT_NE(m_mtx, nullptr);
    EXPECT_EQ(TryFromOtherThread(m_mtx), p::WAIT_OBJECT_0);
}

TEST(Record, LockMemAllocZeroFillsWhatTheAllocatorGives) {
    ScopedOverride dirty(&Table::GlobalAlloc, &DirtyAlloc);
    for (p::HANDLE mutex : {m_mtx, static_cast<p::HANDLE>(nullptr)}) {
        auto* block = static_cast<unsigned char*>(CUtility::LockMemAlloc(1000, mutex));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(std::vector<unsigned char>(block, block + 1000), std::vector<unsigned char>(1000, 0));
        CUtility::ReleaseMemAlloc(mutex, block);
    }
}

// Another thread (standing in for another process) holds "REVOroMutex":
// allocation only ever tries it, so neither call may wait, and neither may
// release a mutex it does not own.
TEST(Record, MutexHeldElsewhereBlocksNeitherInitNorUninit) {
    const p::HANDLE named = p::table().CreateMutexA(nullptr, 0, "REVOroMutex");
    ASSERT_NE(named, nullptr);
#if !defined(_WIN32)
    // One object per name within the process, so this is the guard itself.
    // (Windows hands out a second handle to the same object.)
    ASSERT_EQ(named, m_mtx);
#endif

    std::promise<std::uint32_t> taken;
    std::promise<void> letGo;
    std::shared_future<void> letGoSignal = letGo.get_future().share();
    std::thread holder([&] {
        const std::uint32_t got = p::table().WaitForSingleObject(named, 0);
        taken.set_value(got);
        letGoSignal.wait_for(kBound);
        if (got == p::WAIT_OBJECT_0) p::table().ReleaseMutex(named);
    });
    auto takenResult = taken.get_future();
    ASSERT_EQ(takenResult.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(takenResult.get(), p::WAIT_OBJECT_0);

    // Runs elsewhere so that a call that does block cannot hang the test:
    // after the bound the holder lets go and the call completes.
    auto calls = std::async(std::launch::async, [] {
        REVOROSTRUCT* r = ND_Init();
        const bool made = r != nullptr && r->dwTimeout == 15000u;
        ND_Uninit(r);
        ND_Uninit(nullptr);
        return made;
    });
    const bool finished = calls.wait_for(kBound) == std::future_status::ready;
    // Still the holder's: nobody released it behind its back.
    const std::uint32_t probe = TryFromOtherThread(named);
    letGo.set_value();
    holder.join();
    ASSERT_TRUE(finished) << "ND_Init or ND_Uninit waited for the mutex";
    EXPECT_TRUE(calls.get());
    EXPECT_EQ(probe, p::WAIT_TIMEOUT);
    EXPECT_EQ(TryFromOtherThread(named), p::WAIT_OBJECT_0);
}

// Handles are made and freed on many threads at once; each gets a record
// of its own, and every try of the guard that succeeded is given back.
TEST(Record, ConcurrentInitAndUninit) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < kRounds; ++i) {
                REVOROSTRUCT* r = ND_Init();
                if (r == nullptr || r->dwTimeout != 15000u || r->nVersion != 2) {
                    ++bad;
                    continue;
                }
                r->dwTimeout = static_cast<DWORD>(t);  // another thread's record would show it
                std::this_thread::yield();
                if (r->dwTimeout != static_cast<DWORD>(t)) ++bad;
                ND_Uninit(r);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(bad.load(), 0);
    ASSERT_NE(m_mtx, nullptr);
    EXPECT_EQ(TryFromOtherThread(m_mtx), p::WAIT_OBJECT_0);
}

// With the C++ heap gone, freeing a record must still work: releasing
// never needs memory. (Each test runs in a process of its own, so this is
// the first ND_Uninit there.)
TEST(Record, UninitNeedsNoHeap) {
    REVOROSTRUCT* r = ND_Init();
    ASSERT_NE(r, nullptr);
    bool threw = false;
    try {
        test::FailingHeap noHeap;
        ND_Uninit(r);
    } catch (...) {
        threw = true;
    }
    EXPECT_FALSE(threw) << "an exception left ND_Uninit";
}

TEST(Record, DllMainReturnsTrueForEveryReason) {
    // DLL_PROCESS_DETACH, DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH
    for (DWORD reason : {0u, 1u, 2u, 3u}) {
        EXPECT_EQ(DllMain(nullptr, reason, nullptr), 1) << "reason " << reason;
    }
}

}  // namespace
}  // namespace revoro

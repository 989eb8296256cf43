// Allocation torture: a whole scan (ND_Init, ND_Open, ND_Write, ND_Read to
// the end of the image, the split pair for one block, ND_Close, ND_Uninit;
// tracing on) runs again and again against the simulated device, and in run
// N the Nth allocation the library makes fails (or every one from the Nth
// on), until a run makes fewer than N. Allocations are the record
// (GlobalAlloc), the trace's texts (malloc) and the TLS objects and cipher
// list (the OpenSSL entries of the seam), and, while an export runs on the
// test's thread, the C++ heap (operator new), which the library reaches
// without the seam.
//
// Memory running out must change nothing but what it has to: ND_Init may
// give null and ND_Open may fail; every other export keeps its result, the
// image arrives whole, every trace line written is whole, and nothing is
// left behind (no block, no descriptor, no TLS object, no share of the
// socket library's start-up).
#include <gtest/gtest.h>

// First: on Windows its socket headers must come before the seam's names.
#include "support/connection_fixture.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "RevOro.h"
#include "devsim/device.h"
#include "platform/platform.h"
#include "support/trace_fixture.h"

namespace revoro::test {
namespace {

namespace p = revoro::platform;
using Bytes = std::vector<std::uint8_t>;

enum class Mode { kOnce, kFromThenOn };

// Which allocations the failures hit, so a result can be checked against them.
enum Kind : unsigned { kRecord = 1, kText = 2, kTls = 4, kHeap = 8 };

// The failing allocator. The table's entries are plain functions, so its
// state is the process's; one torture at a time.
class Torture {
public:
    static void Arm(long failAt, Mode mode) {
        failAt_ = failAt;
        fromThenOn_ = mode == Mode::kFromThenOn;
        requests_ = 0;
        failedKinds_ = 0;
        strayFrees_ = 0;
    }
    static void Disarm() { failAt_ = 0; }
    static long requests() { return requests_; }
    static unsigned failedKinds() { return failedKinds_; }
    static long strayFrees() { return strayFrees_; }
    static std::size_t live() {
        Internal internal;
        std::lock_guard<std::mutex> lock(mu_);
        return live_.size();
    }

    // Runs one export with the C++ heap counted too. An exception that
    // leaves an export would end a host that calls it from C.
    template <typename F>
    static auto InLibrary(const char* name, F call) {
        struct Scope {
            Scope() { t_inLibrary = true; }
            ~Scope() { t_inLibrary = false; }
        };
        try {
            Scope scope;
            return call();
        } catch (...) {
            ADD_FAILURE() << "an exception left " << name;
            throw;
        }
    }

    static void* GlobalAlloc(unsigned flags, std::size_t bytes) {
        return Fails(kRecord) ? nullptr : Track(p::defaults().GlobalAlloc(flags, bytes));
    }
    static void* GlobalFree(void* block) {
        Untrack(block);
        return p::defaults().GlobalFree(block);
    }
    static void* malloc(std::size_t bytes) { return Fails(kText) ? nullptr : Track(p::defaults().malloc(bytes)); }
    static void free(void* block) {
        Untrack(block);
        p::defaults().free(block);
    }
    static ssl_ctx_st* SSL_CTX_new(const ssl_method_st* method) {
        return Fails(kTls) ? nullptr : p::defaults().SSL_CTX_new(method);
    }
    static int SSL_CTX_set_cipher_list(ssl_ctx_st* ctx, const char* list) {
        return Fails(kTls) ? 0 : p::defaults().SSL_CTX_set_cipher_list(ctx, list);
    }
    static ssl_st* SSL_new(ssl_ctx_st* ctx) { return Fails(kTls) ? nullptr : p::defaults().SSL_new(ctx); }

    // operator new, while an export runs on this thread.
    static bool HeapFails() { return t_inLibrary && t_internal == 0 && Fails(kHeap); }

private:
    // The torture's own bookkeeping allocates; none of that is counted.
    struct Internal {
        Internal() { ++t_internal; }
        ~Internal() { --t_internal; }
    };

    static bool Fails(Kind kind) {
        const long n = ++requests_;
        const long at = failAt_;
        const bool fail = at > 0 && (n == at || (fromThenOn_ && n > at));
        if (fail) failedKinds_ |= kind;
        return fail;
    }
    static void* Track(void* block) {
        if (block == nullptr) return block;
        Internal internal;
        std::lock_guard<std::mutex> lock(mu_);
        live_.insert(block);
        return block;
    }
    static void Untrack(void* block) {
        if (block == nullptr) return;
        Internal internal;
        std::lock_guard<std::mutex> lock(mu_);
        if (live_.erase(block) == 0) ++strayFrees_;
    }

    static inline std::atomic<long> failAt_{0};
    static inline std::atomic<bool> fromThenOn_{false};
    static inline std::atomic<long> requests_{0};
    static inline std::atomic<unsigned> failedKinds_{0};
    static inline std::atomic<long> strayFrees_{0};
    static inline std::mutex mu_;
    static inline std::set<void*> live_;
    static inline thread_local bool t_inLibrary = false;
    static inline thread_local int t_internal = 0;
};

// Start-ups of the socket library taken and given back, and connections
// begun (each one the device accepts, even when the library has gone).
struct Counters {
    static inline std::atomic<int> taken{0};
    static inline std::atomic<int> givenBack{0};
    static inline std::atomic<int> connects{0};
    static int Startup(std::uint16_t version, void* data) {
        const int rc = p::defaults().WSAStartup(version, data);
        if (rc == 0) ++taken;
        return rc;
    }
    static int Cleanup() {
        ++givenBack;
        return p::defaults().WSACleanup();
    }
    static int Connect(p::SOCKET s, const REVOROSOCKADDR* addr, int addrLen) {
        ++connects;
        return p::defaults().connect(s, addr, addrLen);
    }
};

struct Param {
    devsim::Transport transport;
    Mode mode;
};
std::string Name(const Param& param) {
    return std::string(param.transport == devsim::Transport::kTls ? "Tls" : "Plain") +
           (param.mode == Mode::kOnce ? "Once" : "FromThenOn");
}
void PrintTo(const Param& param, std::ostream* out) { *out << Name(param); }

class TortureTest : public TraceTest, public ::testing::WithParamInterface<Param> {
protected:
    static constexpr DWORD kBlock = 1024;
    static constexpr std::uint32_t kEndWord = 0x01020304;

    void SetUp() override {
        TraceTest::SetUp();
        image_.resize(2600);
        for (std::size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
        devsim::Options options;
        options.transport = GetParam().transport;
        devsim::ImageOptions image;
        image.data = image_;
        image.endWord = kEndWord;
        image.notYetBeforeBlock = 1;
        options.image = image;
        options.stepTimeoutMs = 2000;
        device_ = std::make_unique<devsim::Device>(options);
    }
    void TearDown() override {
        device_.reset();
        TraceTest::TearDown();
    }

    bool Tls() const { return GetParam().transport == devsim::Transport::kTls; }

    // ND_Read until the end of the image, asking again after each NOTYET.
    void ReadImage(REVOROSTRUCT* rec) {
        Bytes got;
        std::vector<std::uint8_t> buffer(0x100000);
        for (int call = 0; call < 64 && rec->bEndOfImage == 0; ++call) {
            DWORD count = kBlock;
            const HRESULT r =
                Torture::InLibrary("ND_Read", [&] { return ND_Read(rec, buffer.data(), &count, nullptr, 0); });
            ASSERT_TRUE(r == S_OK || r == S_FALSE) << "ND_Read gave " << r;
            if (r == S_OK && rec->bEndOfImage == 0) got.insert(got.end(), buffer.begin(), buffer.begin() + count);
        }
        ASSERT_EQ(rec->bEndOfImage, 1) << "no end of image";
        EXPECT_EQ(rec->dwEndInfo, kEndWord);
        EXPECT_EQ(got, image_);
    }

    // One block with the split pair: the device starts the image again.
    void SplitBlock(REVOROSTRUCT* rec) {
        DWORD announced = 0;
        HRESULT r = S_FALSE;
        for (int call = 0; call < 8 && r == S_FALSE; ++call) {
            r = Torture::InLibrary("ND_Read_ReceiveHeader",
                                   [&] { return ND_Read_ReceiveHeader(rec, kBlock, &announced, 0); });
        }
        ASSERT_EQ(r, S_OK);
        ASSERT_EQ(announced, kBlock);
        Bytes buffer(kBlock);
        DWORD left = 0, total = 0, dataLeft = announced;
        const HRESULT r2 = Torture::InLibrary("ND_Read_ReceiveDataBlock", [&] {
            return ND_Read_ReceiveDataBlock(rec, buffer.data(), kBlock, &left, &total, &dataLeft);
        });
        ASSERT_EQ(r2, S_OK);
        EXPECT_EQ(dataLeft, 0u);
        EXPECT_EQ(left, 0u);
        EXPECT_EQ(Bytes(image_.begin(), image_.begin() + kBlock), buffer);
    }

    // One scan, with the torture armed as it stands.
    void Scan(long run) {
        SCOPED_TRACE("allocation " + std::to_string(run) + " fails");
        REVOROSTRUCT* rec = Torture::InLibrary("ND_Init", [] { return ND_Init(); });
        if (rec == nullptr) {
            EXPECT_TRUE(Torture::failedKinds() & kRecord) << "ND_Init gave null with the record's memory there";
            return;
        }
        rec->nUseSSL = Tls() ? 1 : 0;
        rec->dwTimeout = 5000;
        DWORD status = 0xDEADBEEF;
        const std::string endpoint = device_->endpoint();
        const HRESULT open = Torture::InLibrary("ND_Open", [&] { return ND_Open(rec, endpoint.c_str(), &status); });
        EXPECT_EQ(status, 0u);
        if (open == S_OK) {
            static const std::uint8_t kCommand[] = {'S', 'C', 'A', 'N', 0, 1, 2};
            const HRESULT written =
                Torture::InLibrary("ND_Write", [&] { return ND_Write(rec, kCommand, sizeof kCommand, nullptr); });
            EXPECT_EQ(written, S_OK);
            ReadImage(rec);
            SplitBlock(rec);
        } else {
            EXPECT_EQ(open, E_FAIL);
            EXPECT_TRUE(Torture::failedKinds() & (kTls | kHeap)) << "ND_Open failed with its memory there";
            EXPECT_EQ(rec->pSSL, nullptr);
            EXPECT_EQ(rec->pCTX, nullptr);
        }
        EXPECT_EQ(Torture::InLibrary("ND_Close", [&] { return ND_Close(rec); }), S_OK);
        EXPECT_EQ(rec->pSSL, nullptr);
        EXPECT_EQ(rec->pCTX, nullptr);
        EXPECT_EQ(rec->sock, 0u);
        Torture::InLibrary("ND_Uninit", [&] { ND_Uninit(rec); });
        EXPECT_EQ(Counters::taken.load(), Counters::givenBack.load()) << "a share of the socket library left";
    }

    Bytes image_;
    std::unique_ptr<devsim::Device> device_;
};

TEST_P(TortureTest, EveryAllocationFailsInTurn) {
    p::ScopedOverride globalAlloc(&p::Table::GlobalAlloc, &Torture::GlobalAlloc);
    p::ScopedOverride globalFree(&p::Table::GlobalFree, &Torture::GlobalFree);
    p::ScopedOverride malloc(&p::Table::malloc, &Torture::malloc);
    p::ScopedOverride free(&p::Table::free, &Torture::free);
    p::ScopedOverride ctxNew(&p::Table::SSL_CTX_new, &Torture::SSL_CTX_new);
    p::ScopedOverride ciphers(&p::Table::SSL_CTX_set_cipher_list, &Torture::SSL_CTX_set_cipher_list);
    p::ScopedOverride sslNew(&p::Table::SSL_new, &Torture::SSL_new);
    p::ScopedOverride startup(&p::Table::WSAStartup, &Counters::Startup);
    p::ScopedOverride cleanup(&p::Table::WSACleanup, &Counters::Cleanup);
    p::ScopedOverride connect(&p::Table::connect, &Counters::Connect);
    Counters::connects = 0;

    const int descriptors = OpenDescriptors();
    long run = 1;
    for (; run < 5000; ++run) {
        Torture::Arm(run, GetParam().mode);
        Scan(run);
        Torture::Disarm();
        if (HasFatalFailure()) return;
        // The device closes its side once it has seen the close.
        EXPECT_TRUE(device_->WaitClosed(5000, Counters::connects));
        EXPECT_EQ(Torture::live(), 0u) << "blocks left after allocation " << run << " failed";
        EXPECT_EQ(Torture::strayFrees(), 0) << "frees of blocks never handed out";
        EXPECT_EQ(OpenDescriptors(), descriptors) << "descriptors left after allocation " << run << " failed";
        // Whatever the trace holds is whole lines (TraceLines checks each).
        TraceLines();
        ClearTrace();
        if (HasFailure()) return;
        if (Torture::requests() < run) break;  // this run had nothing left to fail
    }
    EXPECT_LT(run, 5000) << "the scan never ran without a failure";
    // Trace lines allocate nothing; the record and (over TLS) OpenSSL's
    // objects are what there is to fail.
    EXPECT_GT(run, 1) << "the scan made no allocation to fail";
    RecordProperty("runs", static_cast<int>(run));
}

INSTANTIATE_TEST_SUITE_P(Scan, TortureTest,
                         ::testing::Values(Param{devsim::Transport::kPlain, Mode::kOnce},
                                           Param{devsim::Transport::kPlain, Mode::kFromThenOn},
                                           Param{devsim::Transport::kTls, Mode::kOnce},
                                           Param{devsim::Transport::kTls, Mode::kFromThenOn}),
                         [](const ::testing::TestParamInfo<Param>& info) { return Name(info.param); });

// Faults the torture found, each at the allocation that showed it.
class OutOfMemory : public TraceTest {};

#if !defined(_WIN32)
// Reading the registry file ran out of memory with the file still open, and
// the stream and its descriptor were lost for good.
TEST_F(OutOfMemory, RegistryReadClosesItsFile) {
    const int descriptors = OpenDescriptors();
    for (long run = 1; run < 200; ++run) {
        Torture::Arm(run, Mode::kOnce);
        p::HKEY key = nullptr;
        const long rc = Torture::InLibrary("RegOpenKeyExA", [&] {
            return p::table().RegOpenKeyExA(p::HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnholt\\Brevanta_SDK", 0, p::KEY_READ,
                                            &key);
        });
        Torture::Disarm();
        ASSERT_TRUE(rc == p::ERROR_SUCCESS || rc == p::ERROR_OUTOFMEMORY) << rc;
        if (rc == p::ERROR_SUCCESS) p::table().RegCloseKey(key);
        ASSERT_EQ(OpenDescriptors(), descriptors) << "allocation " << run << " failed";
        if (Torture::requests() < run) return;
    }
    FAIL() << "the key never opened";
}
#endif

// The handle's share of the socket library is noted in the record's own
// block: with no heap at all the open still keeps it for ND_Close, which
// gives it back.
TEST_F(OutOfMemory, OpenWithoutHeapStillGivesItsShareBackAtClose) {
    p::ScopedOverride startup(&p::Table::WSAStartup, &Counters::Startup);
    p::ScopedOverride cleanup(&p::Table::WSACleanup, &Counters::Cleanup);
    REVOROSTRUCT* rec = ND_Init();
    ASSERT_NE(rec, nullptr);
    const int taken = Counters::taken;
    const int givenBack = Counters::givenBack;
    DWORD status = 0xDEADBEEF;
    // Every heap allocation of the open fails; the endpoint needs no device.
    Torture::Arm(1, Mode::kFromThenOn);
    const HRESULT r = Torture::InLibrary("ND_Open", [&] { return ND_Open(rec, "127.0.0.1:9", &status); });
    Torture::Disarm();
    EXPECT_EQ(r, E_FAIL);  // nothing listens there
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(Torture::InLibrary("ND_Close", [&] { return ND_Close(rec); }), S_OK);
    EXPECT_EQ(Counters::taken - taken, Counters::givenBack - givenBack);
    Torture::InLibrary("ND_Uninit", [&] { ND_Uninit(rec); });
}

}  // namespace
}  // namespace revoro::test

// The C++ heap of the whole test program, failing only where the torture
// says (inside an export, on the test's thread). Every form that allocates
// plainly is replaced, so each delete meets the new it belongs to.
void* operator new(std::size_t bytes) {
    if (revoro::test::Torture::HeapFails()) throw std::bad_alloc();
    if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    if (revoro::test::Torture::HeapFails()) return nullptr;
    return std::malloc(bytes == 0 ? 1 : bytes);
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept { return operator new(bytes, tag); }
// Out of line, so the compiler does not take the free for a mismatch.
[[gnu::noinline]] static void ReleaseBlock(void* block) noexcept { std::free(block); }
void operator delete(void* block) noexcept { ReleaseBlock(block); }
void operator delete[](void* block) noexcept { ReleaseBlock(block); }
void operator delete(void* block, std::size_t) noexcept { ReleaseBlock(block); }
void operator delete[](void* block, std::size_t) noexcept { ReleaseBlock(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { ReleaseBlock(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { ReleaseBlock(block); }

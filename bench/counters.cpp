// Counting wrappers around the platform seam and OpenSSL's allocator.
#include "counters.h"

#include <malloc.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace bench {
namespace {

namespace p = revoro::platform;

// Relaxed atomics: the library runs on the benchmark's main thread, but
// nothing stops a future case from driving it from another.
struct Counters {
    // Totals run for the life of the process and are not reset, so a user takes two readings and
    // subtracts them.
    std::atomic<std::uint64_t> mallocs{0}, frees{0}, fopens{0}, localTimes{0}, sends{0}, recvs{0}, selects{0},
        modes{0}, timeouts{0}, sleeps{0};
};
Counters g_seam;

// The live count spans all threads, since a block may be freed on another thread than the one that
// made it. The allocation count below is per thread, which keeps the device's share of OpenSSL out
// of the client's figures.
std::atomic<std::int64_t> g_sslLive{0};
thread_local std::uint64_t t_sslAllocs = 0;

void Add(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

// The wrappers forward to defaults() and not to table(): the table's entry points back here while
// counting is on, and the call would recurse. Only successful allocations count, so that mallocs
// minus frees gives the live blocks.
void* CountMalloc(std::size_t n) {
    void* block = p::defaults().malloc(n);
    if (block != nullptr) Add(g_seam.mallocs);
    return block;
}
// Freeing null is not counted, because no allocation stands against it.
void CountFree(void* block) {
    if (block != nullptr) Add(g_seam.frees);
    p::defaults().free(block);
}
// Shares its counter with malloc, as GlobalFree does with free, so one difference covers both
// kinds of block.
void* CountGlobalAlloc(unsigned flags, std::size_t n) {
    void* block = p::defaults().GlobalAlloc(flags, n);
    if (block != nullptr) Add(g_seam.mallocs);
    return block;
}
void* CountGlobalFree(void* block) {
    if (block != nullptr) Add(g_seam.frees);
    return p::defaults().GlobalFree(block);
}
std::FILE* CountFopen(const char* name, const char* mode) {
    Add(g_seam.fopens);
    return p::defaults().fopen(name, mode);
}
void CountLocalTime(p::SYSTEMTIME* out) {
    Add(g_seam.localTimes);
    p::defaults().GetLocalTime(out);
}
int CountSend(p::SOCKET s, const char* buf, int len, int flags) {
    Add(g_seam.sends);
    return p::defaults().send(s, buf, len, flags);
}
int CountRecv(p::SOCKET s, char* buf, int len, int flags) {
    Add(g_seam.recvs);
    return p::defaults().recv(s, buf, len, flags);
}
int CountSelect(p::SOCKET s, unsigned interest, const p::Timeval* wait, unsigned* ready) {
    Add(g_seam.selects);
    return p::defaults().select(s, interest, wait, ready);
}
int CountIoctl(p::SOCKET s, long cmd, unsigned long* arg) {
    Add(g_seam.modes);
    return p::defaults().ioctlsocket(s, cmd, arg);
}
int CountTimeout(p::SOCKET s, unsigned direction, std::uint32_t ms) {
    Add(g_seam.timeouts);
    return p::defaults().SetSocketTimeout(s, direction, ms);
}
void CountSleep(std::uint32_t ms) {
    Add(g_seam.sleeps);
    p::defaults().Sleep(ms);
}

void* SslMalloc(std::size_t n, const char*, int) {
    void* block = std::malloc(n);
    if (block != nullptr) {
        g_sslLive.fetch_add(1, std::memory_order_relaxed);
        ++t_sslAllocs;
    }
    return block;
}
void SslFree(void* block, const char*, int) {
    if (block == nullptr) return;
    g_sslLive.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}
// Follows realloc's two special cases: a null block is a plain allocation and size zero is a free,
// each with its own counting. An ordinary resize counts as an allocation but leaves the live count
// alone, since one block takes the place of another.
void* SslRealloc(void* block, std::size_t n, const char* file, int line) {
    if (block == nullptr) return SslMalloc(n, file, line);
    if (n == 0) {
        SslFree(block, file, line);
        return nullptr;
    }
    ++t_sslAllocs;
    return std::realloc(block, n);
}

}  // namespace

// The fields are unsigned, so the earlier reading belongs on the right.
SeamCounts SeamCounts::operator-(const SeamCounts& o) const {
    SeamCounts d;
    d.mallocs = mallocs - o.mallocs;
    d.frees = frees - o.frees;
    d.fopens = fopens - o.fopens;
    d.localTimes = localTimes - o.localTimes;
    d.sends = sends - o.sends;
    d.recvs = recvs - o.recvs;
    d.selects = selects - o.selects;
    d.modes = modes - o.modes;
    d.timeouts = timeouts - o.timeouts;
    d.sleeps = sleeps - o.sleeps;
    d.sslAllocs = sslAllocs - o.sslAllocs;
    return d;
}

bool InstallOpenSslCounters() { return CRYPTO_set_mem_functions(SslMalloc, SslRealloc, SslFree) == 1; }

std::uint64_t ThreadOpenSslAllocs() { return t_sslAllocs; }

std::int64_t OpenSslLiveBlocks() { return g_sslLive.load(std::memory_order_relaxed); }

struct SeamCounting::Saved {
    p::Table table;
};

// The whole table is copied before the first entry is replaced, and the destructor puts that copy
// back. Overrides made on top of this object must therefore end before it does, and two such
// objects must end in reverse order.
SeamCounting::SeamCounting() : saved_(new Saved{p::table()}) {
    p::Table& t = p::table();
    t.malloc = CountMalloc;
    t.free = CountFree;
    t.GlobalAlloc = CountGlobalAlloc;
    t.GlobalFree = CountGlobalFree;
    t.fopen = CountFopen;
    t.GetLocalTime = CountLocalTime;
    t.send = CountSend;
    t.recv = CountRecv;
    t.select = CountSelect;
    t.ioctlsocket = CountIoctl;
    t.SetSocketTimeout = CountTimeout;
    t.Sleep = CountSleep;
}

SeamCounting::~SeamCounting() { p::table() = saved_->table; }

// Each counter is loaded on its own; the result is one consistent picture only while no other
// thread is using the seam.
SeamCounts SeamCounting::Now() const {
    SeamCounts c;
    c.mallocs = g_seam.mallocs.load(std::memory_order_relaxed);
    c.frees = g_seam.frees.load(std::memory_order_relaxed);
    c.fopens = g_seam.fopens.load(std::memory_order_relaxed);
    c.localTimes = g_seam.localTimes.load(std::memory_order_relaxed);
    c.sends = g_seam.sends.load(std::memory_order_relaxed);
    c.recvs = g_seam.recvs.load(std::memory_order_relaxed);
    c.selects = g_seam.selects.load(std::memory_order_relaxed);
    c.modes = g_seam.modes.load(std::memory_order_relaxed);
    c.timeouts = g_seam.timeouts.load(std::memory_order_relaxed);
    c.sleeps = g_seam.sleeps.load(std::memory_order_relaxed);
    c.sslAllocs = t_sslAllocs;
    return c;
}

// The second field of statm is the resident size in pages: with 4096-byte pages, 1000 pages give
// 4000 KiB. Returns -1 when the file cannot be opened or parsed.
long ResidentKiB() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    long size = 0;
    long resident = 0;
    const int got = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    return got == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// glibc reports blocks it got straight from mmap apart from those in its arenas, so the two are
// added before the division.
long HeapInUseKiB() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

}  // namespace bench

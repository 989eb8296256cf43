// What the benchmark counts besides time: calls the library makes through
// its platform seam (allocations, trace file opens, time stamps, socket
// calls), OpenSSL's allocations, and the process's resident memory.
#pragma once

#include <cstdint>
#include <memory>

namespace bench {

struct SeamCounts {
    std::uint64_t mallocs = 0;  // malloc and GlobalAlloc
    std::uint64_t frees = 0;    // free and GlobalFree of a block
    std::uint64_t fopens = 0;
    std::uint64_t localTimes = 0;  // one per trace line: the time stamp
    std::uint64_t sends = 0;
    std::uint64_t recvs = 0;
    std::uint64_t selects = 0;
    std::uint64_t modes = 0;     // ioctlsocket: the socket's mode switched
    std::uint64_t timeouts = 0;  // SetSocketTimeout
    std::uint64_t sleeps = 0;
    std::uint64_t sslAllocs = 0;  // OpenSSL allocations made on the counting thread

    SeamCounts operator-(const SeamCounts& o) const;
};

// Routes OpenSSL's allocations through counters. Must run before OpenSSL
// allocates anything; false when it was too late.
bool InstallOpenSslCounters();
// OpenSSL allocations made so far on the calling thread.
std::uint64_t ThreadOpenSslAllocs();
// OpenSSL blocks allocated and not yet freed, all threads.
std::int64_t OpenSslLiveBlocks();

// While alive, the seam's entries count their calls (the library's calls
// only: nothing else uses the seam).
class SeamCounting {
public:
    SeamCounting();
    ~SeamCounting();
    SeamCounting(const SeamCounting&) = delete;
    SeamCounting& operator=(const SeamCounting&) = delete;

    // Totals so far, with the OpenSSL allocations of the calling thread.
    SeamCounts Now() const;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// Resident set size of the process, KiB.
long ResidentKiB();
// Bytes the C allocator has handed out and not had back (all arenas, mmap
// blocks included), KiB: unlike the resident size, free space kept by the
// allocator does not count.
long HeapInUseKiB();

}  // namespace bench

// The replaced operator new and delete behind FailingHeap. Every plain form
// is replaced, so each delete meets the new it belongs to.
#include "failing_heap.h"

#include <cstdlib>
#include <new>

namespace {
// Each thread has its own flag, so other threads go on allocating while one is made to fail.
thread_local bool t_heapFails = false;
}

namespace revoro::test {
// A flag, not a depth: when an inner FailingHeap ends, allocation works again for an outer one
// too.
FailingHeap::FailingHeap() { t_heapFails = true; }
FailingHeap::~FailingHeap() { t_heapFails = false; }
}  // namespace revoro::test

void* operator new(std::size_t bytes) {
    if (t_heapFails) throw std::bad_alloc();
    // malloc(0) may return null, which would look like exhaustion, so an empty request takes one
    // byte.
    if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
// This form cannot throw and reports failure as null.
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    return t_heapFails ? nullptr : std::malloc(bytes == 0 ? 1 : bytes);
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept { return operator new(bytes, tag); }
// Deletes ignore the flag, so memory can be released while allocation fails.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

// A C++ heap that fails on request. The library reaches the heap without the
// platform seam (containers, OpenSSL's C++-free paths aside), so the tests of
// out-of-memory paths replace operator new for the whole test program and
// make it fail on the calling thread only, while a FailingHeap lives.
#pragma once

namespace revoro::test {

class FailingHeap {
public:
    FailingHeap();
    ~FailingHeap();
    FailingHeap(const FailingHeap&) = delete;
    FailingHeap& operator=(const FailingHeap&) = delete;
};

}  // namespace revoro::test

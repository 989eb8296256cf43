// A plain lock for the library's own state, ready at compile time so that
// module-wide objects can hold one without a start-up order.
//
// On Windows it is an SRW lock, which needs no kernel object and no clean-up:
// a host that loads and unloads the DLL for every session keeps nothing of
// it, and the DLL needs no pthread emulation. Elsewhere it is std::mutex.
// It meets the standard lock requirements, so std::lock_guard takes it.
#pragma once

#if !defined(_WIN32)
#include <mutex>
#endif

namespace revoro::platform {

class Lock {
public:
    constexpr Lock() noexcept = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

#if defined(_WIN32)
    void lock() noexcept;
    void unlock() noexcept;
    bool try_lock() noexcept;

private:
    void* srw_ = nullptr;  // an SRWLOCK: one pointer, all zero when free
#else
    void lock() noexcept { mutex_.lock(); }
    void unlock() noexcept { mutex_.unlock(); }
    bool try_lock() noexcept { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
#endif
};

}  // namespace revoro::platform

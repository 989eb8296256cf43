// Named mutexes and the clocks of the POSIX stand-in.
//
// A named mutex is owned by a thread and may be taken again by its owner,
// as on Windows; a release by any other thread fails. Mutexes of the same
// name within the process are one object. (Across processes the name is
// not shared: the library only ever tries the mutex, so nothing depends on
// that.)
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <condition_variable>

#include "platform/posix/posix.h"

namespace revoro::platform::posix {
namespace {

struct NamedMutex {
    std::mutex guard;
    std::condition_variable freed;
    std::thread::id owner;
    unsigned depth = 0;
};

std::mutex& RegistryLock() {
    static std::mutex lock;
    return lock;
}

// Named objects live for the process, like the library's own handle.
std::map<std::string, std::unique_ptr<NamedMutex>>& Names() {
    static auto* names = new std::map<std::string, std::unique_ptr<NamedMutex>>();
    return *names;
}

}  // namespace

HANDLE CreateMutexA(void* /*security*/, int initialOwner, const char* name) {
    NamedMutex* m = nullptr;
    if (name != nullptr && *name != '\0') {
        std::lock_guard<std::mutex> lock(RegistryLock());
        auto& slot = Names()[name];
        if (!slot) slot = std::make_unique<NamedMutex>();
        m = slot.get();
    } else {
        m = new NamedMutex();
    }
    if (initialOwner) WaitForSingleObject(m, INFINITE);
    return m;
}

std::uint32_t WaitForSingleObject(HANDLE handle, std::uint32_t milliseconds) {
    if (handle == nullptr) return WAIT_FAILED;
    auto* m = static_cast<NamedMutex*>(handle);
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m->guard);
    auto available = [&] { return m->depth == 0 || m->owner == self; };
    if (!available()) {
        if (milliseconds == 0) return WAIT_TIMEOUT;
        if (milliseconds == INFINITE) {
            m->freed.wait(lock, available);
        } else if (!m->freed.wait_for(lock, std::chrono::milliseconds(milliseconds), available)) {
            return WAIT_TIMEOUT;
        }
    }
    m->owner = self;
    ++m->depth;
    return WAIT_OBJECT_0;
}

int ReleaseMutex(HANDLE handle) {
    if (handle == nullptr) return 0;
    auto* m = static_cast<NamedMutex*>(handle);
    std::lock_guard<std::mutex> lock(m->guard);
    if (m->depth == 0 || m->owner != std::this_thread::get_id()) return 0;
    if (--m->depth == 0) {
        m->owner = std::thread::id();
        m->freed.notify_one();
    }
    return 1;
}

void GetLocalTime(SYSTEMTIME* out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm parts{};
    localtime_r(&now.tv_sec, &parts);
    out->wYear = static_cast<std::uint16_t>(parts.tm_year + 1900);
    out->wMonth = static_cast<std::uint16_t>(parts.tm_mon + 1);
    out->wDayOfWeek = static_cast<std::uint16_t>(parts.tm_wday);
    out->wDay = static_cast<std::uint16_t>(parts.tm_mday);
    out->wHour = static_cast<std::uint16_t>(parts.tm_hour);
    out->wMinute = static_cast<std::uint16_t>(parts.tm_min);
    out->wSecond = static_cast<std::uint16_t>(parts.tm_sec);
    out->wMilliseconds = static_cast<std::uint16_t>(now.tv_nsec / 1000000);
}

std::uint32_t GetTickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

void Sleep(std::uint32_t milliseconds) {
    timespec wait{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

}  // namespace revoro::platform::posix

// The caller's process and thread ids, as ps and top show them.
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/posix/posix.h"

namespace revoro::platform::posix {

std::uint32_t GetCurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

// The kernel's id of the thread (ps -L, top -H), not the pthread handle.
std::uint32_t GetCurrentThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

}  // namespace revoro::platform::posix

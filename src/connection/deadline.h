// The one deadline rule of the library: a wait that starts at a tick has run
// out once more than dwTimeout milliseconds have gone by. The arithmetic is
// unsigned 32-bit, so a tick counter that wraps changes nothing, and the
// timeout is read afresh at every test, as the driver owns it.
#pragma once

#include <cstdint>

#include "RevOro.h"
#include "platform/platform.h"

namespace revoro {

class Deadline {
public:
    explicit Deadline(const DWORD& timeout) : timeout_(&timeout), start_(platform::table().GetTickCount()) {}

    void Restart() { start_ = platform::table().GetTickCount(); }
    // Milliseconds since the start, read now.
    std::uint32_t Elapsed() const { return platform::table().GetTickCount() - start_; }
    bool PassedAfter(std::uint32_t elapsed) const { return elapsed > *timeout_; }
    // For a wait the platform bounds itself by the same rule.
    std::uint32_t StartTick() const { return start_; }
    std::uint32_t Timeout() const { return *timeout_; }
    // How long a wait may last before the deadline has passed (0 once it
    // has): one past the timeout, so the test after the wait fails.
    platform::Timeval Left() const {
        const std::uint32_t elapsed = Elapsed();
        const std::uint64_t ms = elapsed > *timeout_ ? 0 : static_cast<std::uint64_t>(*timeout_ - elapsed) + 1;
        return platform::Timeval{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
    }

    // The same in milliseconds for a socket's time-out, which cannot be 0
    // ("forever"): at least 1, at most 2^32 - 1.
    std::uint32_t LeftMilliseconds() const {
        const std::uint32_t elapsed = Elapsed();
        if (elapsed > *timeout_) return 1;
        const std::uint64_t ms = static_cast<std::uint64_t>(*timeout_ - elapsed) + 1;
        return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);
    }

private:
    const DWORD* timeout_;
    std::uint32_t start_;
};

}  // namespace revoro

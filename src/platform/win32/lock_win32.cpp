// platform::Lock on Windows: an SRW lock kept in the object's one pointer.
#include "platform/lock.h"
#include "platform/win32/win32.h"

static_assert(sizeof(SRWLOCK) == sizeof(void*), "an SRWLOCK is one pointer");

namespace revoro::platform {

void Lock::lock() noexcept { ::AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_)); }
void Lock::unlock() noexcept { ::ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_)); }
bool Lock::try_lock() noexcept { return ::TryAcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_)) != 0; }

}  // namespace revoro::platform

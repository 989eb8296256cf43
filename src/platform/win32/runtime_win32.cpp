// What the static C++ run-time would otherwise leave behind at every unload
// of the DLL. A TWAIN source manager loads and unloads the driver, and with
// it this DLL, for each session, so whatever one load keeps adds up for the
// life of the host process.
//
// - The run-time's own locks (the unwinder's table of registered frames,
//   emulated thread-local storage, the exception allocator, function-local
//   statics) are, in the win32 thread model of GCC before 13, semaphores
//   that are made on first use and never closed: one or more handles per
//   load. Here they are SRW locks, which need no kernel object at all, kept
//   in the same words of the run-time's lock records. Defining the run-time
//   entry points here keeps libgcc's own versions out of the link.
// - libgcc's unwinder and its emulated thread-local storage do not use those
//   entry points: they call CreateSemaphoreW themselves, for one lock each,
//   made at start-up (the unwinder registers the module's frames then) and
//   never closed. Their import slot is defined here, so that they reach a
//   CreateSemaphoreW that notes the handle; the handles are closed when the
//   DLL unloads. No other code of the module makes semaphores.
// - The exception allocator's emergency reserve is allocated at start-up
//   and only given back on request; it is requested when the DLL unloads.
// - OpenSSL, linked in, is started without its exit-list clean-up (which
//   would run after the DLL is gone, and crash the host at exit); its state
//   is freed here when the DLL unloads.
#include <bits/c++config.h>
#include <bits/gthr.h>

#include <openssl/crypto.h>

#include <cerrno>

#include "platform/win32/win32.h"

#if defined(__MINGW32__) && defined(__GTHREAD_MUTEX_INIT_DEFAULT) && __GNUC__ < 13
#define REVORO_RUNTIME_LOCKS 1
#endif

#if defined(REVORO_RUNTIME_LOCKS)
namespace {

// The lock records' `sema` word holds the SRW lock; all zero is unlocked,
// which is also how the run-time's static initialisers leave it.
static_assert(sizeof(SRWLOCK) == sizeof(void*), "an SRWLOCK fits the record's handle word");
PSRWLOCK Srw(void** word) { return reinterpret_cast<PSRWLOCK>(word); }

}  // namespace

extern "C" {

int __gthr_win32_once(__gthread_once_t* once, void (*func)(void)) {
    if (once == nullptr || func == nullptr) return EINVAL;
    if (__atomic_load_n(&once->done, __ATOMIC_ACQUIRE)) return 0;
    // `started` begins at -1: the first caller runs `func`, the others wait.
    if (::InterlockedIncrement(&once->started) == 0) {
        func();
        __atomic_store_n(&once->done, 1, __ATOMIC_RELEASE);
    } else {
        while (!__atomic_load_n(&once->done, __ATOMIC_ACQUIRE)) ::Sleep(0);
    }
    return 0;
}

// Thread-local keys as the run-time has always made them: a TLS slot, with
// the destructor run by the C run-time when a thread ends.
int __gthr_win32_key_create(__gthread_key_t* key, void (*dtor)(void*)) {
    const DWORD index = ::TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES) return static_cast<int>(::GetLastError());
    *key = index;
    return __mingwthr_key_dtor(index, dtor);
}

int __gthr_win32_key_delete(__gthread_key_t key) {
    return ::TlsFree(key) ? 0 : static_cast<int>(::GetLastError());
}

void* __gthr_win32_getspecific(__gthread_key_t key) {
    // Callers read the thread's last error after this; TlsGetValue resets it.
    const DWORD saved = ::GetLastError();
    void* value = ::TlsGetValue(key);
    ::SetLastError(saved);
    return value;
}

int __gthr_win32_setspecific(__gthread_key_t key, const void* value) {
    return ::TlsSetValue(key, const_cast<void*>(value)) ? 0 : static_cast<int>(::GetLastError());
}

void __gthr_win32_mutex_init_function(__gthread_mutex_t* mutex) {
    mutex->counter = -1;
    mutex->sema = nullptr;
}

void __gthr_win32_mutex_destroy(__gthread_mutex_t* /*mutex*/) {}

int __gthr_win32_mutex_lock(__gthread_mutex_t* mutex) {
    ::AcquireSRWLockExclusive(Srw(&mutex->sema));
    return 0;
}

int __gthr_win32_mutex_trylock(__gthread_mutex_t* mutex) {
    return ::TryAcquireSRWLockExclusive(Srw(&mutex->sema)) ? 0 : 1;
}

int __gthr_win32_mutex_unlock(__gthread_mutex_t* mutex) {
    ::ReleaseSRWLockExclusive(Srw(&mutex->sema));
    return 0;
}

// Recursive: the owner's thread id beside the lock. Only the owner itself
// can find its own id there, so reading it unlocked is safe.
void __gthr_win32_recursive_mutex_init_function(__gthread_recursive_mutex_t* mutex) {
    mutex->counter = -1;
    mutex->depth = 0;
    mutex->owner = 0;
    mutex->sema = nullptr;
}

int __gthr_win32_recursive_mutex_destroy(__gthread_recursive_mutex_t* /*mutex*/) { return 0; }

int __gthr_win32_recursive_mutex_lock(__gthread_recursive_mutex_t* mutex) {
    const unsigned long me = ::GetCurrentThreadId();
    if (__atomic_load_n(&mutex->owner, __ATOMIC_RELAXED) != me) {
        ::AcquireSRWLockExclusive(Srw(&mutex->sema));
        __atomic_store_n(&mutex->owner, me, __ATOMIC_RELAXED);
    }
    ++mutex->depth;
    return 0;
}

int __gthr_win32_recursive_mutex_trylock(__gthread_recursive_mutex_t* mutex) {
    const unsigned long me = ::GetCurrentThreadId();
    if (__atomic_load_n(&mutex->owner, __ATOMIC_RELAXED) != me) {
        if (!::TryAcquireSRWLockExclusive(Srw(&mutex->sema))) return 1;
        __atomic_store_n(&mutex->owner, me, __ATOMIC_RELAXED);
    }
    ++mutex->depth;
    return 0;
}

int __gthr_win32_recursive_mutex_unlock(__gthread_recursive_mutex_t* mutex) {
    if (--mutex->depth == 0) {
        __atomic_store_n(&mutex->owner, 0UL, __ATOMIC_RELAXED);
        ::ReleaseSRWLockExclusive(Srw(&mutex->sema));
    }
    return 0;
}

}  // extern "C"
#endif  // REVORO_RUNTIME_LOCKS

namespace __gnu_cxx {
void __freeres();  // libstdc++: frees the exception allocator's reserve
}

namespace {

#if defined(REVORO_RUNTIME_LOCKS)
using CreateSemaphoreWFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LONG, LONG, LPCWSTR);

// The semaphores of libgcc's locks: two at most (the unwinder's, emulated
// TLS'). More are still made, just not closed.
HANDLE g_semaphores[8];

HANDLE WINAPI NotedCreateSemaphoreW(LPSECURITY_ATTRIBUTES security, LONG initial, LONG maximum, LPCWSTR name) {
    // Looked up rather than imported: the import slot is this function's.
    const auto real = reinterpret_cast<CreateSemaphoreWFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "CreateSemaphoreW")));
    HANDLE handle = real != nullptr ? real(security, initial, maximum, name) : nullptr;
    if (handle == nullptr) return handle;
    for (HANDLE& slot : g_semaphores) {
        HANDLE empty = nullptr;
        if (__atomic_compare_exchange_n(&slot, &empty, handle, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) break;
    }
    return handle;
}
#endif

// Destroyed with the module's other statics when the DLL unloads (or the
// process ends), after every object that could still throw. The locks whose
// semaphores close here are only ever taken uncontended from then on (the
// unwinder forgets the module's frames last), which never touches them.
struct UnloadRelease {
    ~UnloadRelease() {
        OPENSSL_cleanup();
        __gnu_cxx::__freeres();
#if defined(REVORO_RUNTIME_LOCKS)
        for (HANDLE& slot : g_semaphores) {
            if (HANDLE handle = __atomic_exchange_n(&slot, nullptr, __ATOMIC_ACQ_REL)) ::CloseHandle(handle);
        }
#endif
    }
};
__attribute__((init_priority(101))) UnloadRelease releaseAtUnload;

}  // namespace

#if defined(REVORO_RUNTIME_LOCKS)
#if defined(__i386__)
extern "C" CreateSemaphoreWFn revoro_imp_CreateSemaphoreW __asm__("__imp__CreateSemaphoreW@16");
#else
extern "C" CreateSemaphoreWFn revoro_imp_CreateSemaphoreW __asm__("__imp_CreateSemaphoreW");
#endif
CreateSemaphoreWFn revoro_imp_CreateSemaphoreW = NotedCreateSemaphoreW;
#endif

/*
 * dll_check.exe: checks of RevOro.dll as a driver's host process sees it,
 * loading the DLL by name as a TWAIN source manager does.
 *
 *   dll_check trace on|off [DLL]
 *       One handle whose open is refused (the trace then has lines), and
 *       whether "TwainDriverLibrary.log" in the current directory grew.
 *       Exit 0 when tracing is as expected.
 *   dll_check cycles N [DLL] [ENDPOINT]
 *       N times: load, ND_Init, ND_Open (to ENDPOINT, or a refused port),
 *       ND_Close, ND_Uninit, unload; ENDPOINT "tls:HOST:PORT" opens with
 *       TLS, "none" only loads and unloads. Prints the process's handle count and
 *       committed memory before and after; exit 0 when both stay flat.
 *
 * Plain C on purpose: the program itself brings no C++ run-time whose own
 * start-up would be counted.
 */
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "RevOro.h"

typedef REVOROSTRUCT*(REVORO_CALL* init_fn)(void);
typedef void(REVORO_CALL* uninit_fn)(REVOROSTRUCT*);
typedef HRESULT(REVORO_CALL* open_fn)(REVOROSTRUCT*, const char*, DWORD*);
typedef HRESULT(REVORO_CALL* close_fn)(REVOROSTRUCT*);

typedef struct Exports {
    HMODULE dll;
    init_fn init;
    uninit_fn uninit;
    open_fn open;
    close_fn close;
} Exports;

/* Port 1 on loopback: nothing listens there, so the connect is refused at
 * once and the open writes its error line. */
static const char* const kRefused = "127.0.0.1:1";
static const char* const kLogName = "TwainDriverLibrary.log";

static int Load(const char* path, Exports* out) {
    out->dll = LoadLibraryA(path);
    if (out->dll == NULL) {
        fprintf(stderr, "dll_check: LoadLibrary(%s) failed, error %lu\n", path, GetLastError());
        return 0;
    }
    out->init = (init_fn)(void (*)(void))GetProcAddress(out->dll, "ND_Init");
    out->uninit = (uninit_fn)(void (*)(void))GetProcAddress(out->dll, "ND_Uninit");
    out->open = (open_fn)(void (*)(void))GetProcAddress(out->dll, "ND_Open");
    out->close = (close_fn)(void (*)(void))GetProcAddress(out->dll, "ND_Close");
    if (!out->init || !out->uninit || !out->open || !out->close) {
        fprintf(stderr, "dll_check: %s lacks an ND_ export\n", path);
        FreeLibrary(out->dll);
        return 0;
    }
    return 1;
}

/* One driver session: its result does not matter, only that it ran.
 * "tls:HOST:PORT" opens with TLS. */
static void Session(const Exports* e, const char* endpoint, DWORD timeout) {
    REVOROSTRUCT* h = e->init();
    DWORD status = 0;
    if (h == NULL) return;
    h->dwTimeout = timeout;
    if (strncmp(endpoint, "tls:", 4) == 0) {
        h->nUseSSL = 1;
        endpoint += 4;
    }
    e->open(h, endpoint, &status);
    e->close(h);
    e->uninit(h);
}

static long long FileSize(const char* name) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(name, GetFileExInfoStandard, &data)) return 0;
    return ((long long)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

static int Trace(int expectOn, const char* path) {
    Exports e;
    long long before, after;
    if (!Load(path, &e)) return 2;
    before = FileSize(kLogName);
    Session(&e, kRefused, 2000);
    after = FileSize(kLogName);
    FreeLibrary(e.dll);
    printf("dll_check: %d-bit process, %s: tracing %s (%s grew by %lld bytes)\n", (int)(sizeof(void*) * 8), path,
           after > before ? "on" : "off", kLogName, after - before);
    return (after > before) == expectOn ? 0 : 1;
}

typedef struct Usage {
    DWORD handles;
    SIZE_T committed; /* private and mapped (not image) bytes committed */
} Usage;

/* Counted by probing the handle values rather than GetProcessHandleCount
 * and GetProcessMemoryInfo, which Wine leaves at 0: every valid handle
 * answers GetHandleInformation, and every committed page is in a region
 * that VirtualQuery reports. */
static Usage Measure(void) {
    Usage u = {0, 0};
    SYSTEM_INFO si;
    const char* at;
    ULONG_PTR value;
    for (value = 4; value < 0x10000; value += 4) {
        DWORD flags;
        if (GetHandleInformation((HANDLE)value, &flags)) ++u.handles;
    }
    GetSystemInfo(&si);
    at = (const char*)si.lpMinimumApplicationAddress;
    while (at < (const char*)si.lpMaximumApplicationAddress) {
        MEMORY_BASIC_INFORMATION mbi;
        if (VirtualQuery(at, &mbi, sizeof mbi) == 0) break;
        if (mbi.State == MEM_COMMIT && mbi.Type != MEM_IMAGE) u.committed += mbi.RegionSize;
        at = (const char*)mbi.BaseAddress + mbi.RegionSize;
    }
    return u;
}

static int Cycle(const char* path, const char* endpoint) {
    Exports e;
    if (!Load(path, &e)) return 0;
    if (strcmp(endpoint, "none") != 0) Session(&e, endpoint, 2000);
    return FreeLibrary(e.dll) != 0;
}

static int Cycles(int n, const char* path, const char* endpoint) {
    /* What the first loads bring into the process for good (the system
     * DLLs that RevOro.dll imports, the loader's own tables) is not the
     * DLL's: a few cycles first, then the measured ones. */
    const int warmup = 5;
    /* Committed memory moves in whole pages with the heap's own growth;
     * anything above this over the run is a leak of at least ~160 bytes
     * a cycle. */
    const SIZE_T slack = 16 * 1024;
    Usage before, after;
    long long grown;
    int i;
    for (i = 0; i < warmup; ++i) {
        if (!Cycle(path, endpoint)) return 2;
    }
    before = Measure();
    for (i = 0; i < n; ++i) {
        if (!Cycle(path, endpoint)) return 2;
    }
    after = Measure();
    grown = (long long)after.committed - (long long)before.committed;
    printf("dll_check: %d load/unload cycles of %s (session: %s), %d-bit process\n", n, path, endpoint,
           (int)(sizeof(void*) * 8));
    printf("dll_check:   handles    before %lu  after %lu  (%+ld)\n", (unsigned long)before.handles,
           (unsigned long)after.handles, (long)after.handles - (long)before.handles);
    printf("dll_check:   committed  before %lu KiB  after %lu KiB  (%+lld bytes, %+.1f bytes a cycle)\n",
           (unsigned long)(before.committed / 1024), (unsigned long)(after.committed / 1024), grown,
           (double)grown / n);
    return after.handles <= before.handles && grown <= (long long)slack ? 0 : 1;
}

int main(int argc, char** argv) {
    const char* dll = "RevOro.dll";
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc >= 3 && strcmp(argv[1], "trace") == 0) {
        if (argc >= 4) dll = argv[3];
        return Trace(strcmp(argv[2], "on") == 0, dll);
    }
    if (argc >= 3 && strcmp(argv[1], "cycles") == 0) {
        const int n = atoi(argv[2]);
        if (argc >= 4) dll = argv[3];
        if (n > 0) return Cycles(n, dll, argc >= 5 ? argv[4] : kRefused);
    }
    fprintf(stderr, "usage: dll_check trace on|off [DLL]\n       dll_check cycles N [DLL] [ENDPOINT]\n");
    return 2;
}

/*
 * host.c - a small scanner-driver host for RevOro.dll: what a driver does,
 * step by step, with each call's result and time printed.
 *
 *   host [options] HOST:PORT
 *
 * It loads RevOro.dll by its full path (beside host.exe unless --dll says
 * otherwise), fills the record (nUseSSL, dwTimeout), opens the device, writes
 * one command, reads one image to its end with ND_Read, then a second one
 * with the split pair ND_Read_ReceiveHeader + ND_Read_ReceiveDataBlock, and
 * closes. Exit code 0 when both images arrived whole, 1 when a call failed,
 * 2 for a bad command line or a DLL that cannot be loaded.
 *
 * Options:
 *   --tls           open with TLS (nUseSSL = 1)
 *   --timeout MS    dwTimeout (default: the library's, 15000)
 *   --block BYTES   bytes asked for per block (default 32768, at most 1 MiB)
 *   --dll PATH      the RevOro.dll to load (default: the one beside host.exe)
 *   --split         read the first image with the split pair, the second
 *                   with ND_Read
 *   --quiet         one line per image instead of one per block
 *
 * Build with Visual Studio (a "Developer Command Prompt", x86 or x64):
 *   cl /nologo /W4 /I. example\host.c /Fe:host.exe
 * or, linking RevOro.lib instead of loading the DLL at run time:
 *   cl /nologo /W4 /I. /DHOST_LINK_IMPORT_LIB example\host.c RevOro.lib /link /SAFESEH
 *   (/SAFESEH applies to 32-bit builds only; leave it out for x64)
 * Build with MinGW-w64 (i686-w64-mingw32-gcc for 32-bit):
 *   x86_64-w64-mingw32-gcc -O2 -Wall -I. example/host.c -o host.exe
 *   x86_64-w64-mingw32-gcc -O2 -Wall -I. -DHOST_LINK_IMPORT_LIB example/host.c RevOro.lib -o host.exe
 *
 * Try it offline: start "revoro-devsim.exe" (it prints "listening on
 * 127.0.0.1:PORT (plain)"), then run "host.exe 127.0.0.1:PORT".
 */
/* sprintf and wcscpy are used within their buffers' bounds here; the
 * Visual Studio run-time would otherwise ask for its _s variants. */
#define _CRT_SECURE_NO_WARNINGS
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "RevOro.h"

/* The exports, loaded by name from the DLL or taken from the import
 * library: the rest of the program calls them through this table alike. */
typedef struct Api {
    PFN_ND_Init Init;
    PFN_ND_Uninit Uninit;
    PFN_ND_Open Open;
    PFN_ND_Close Close;
    PFN_ND_Write Write;
    PFN_ND_Read Read;
    PFN_ND_Read_ReceiveHeader ReceiveHeader;
    PFN_ND_Read_ReceiveDataBlock ReceiveDataBlock;
    PFN_ND_ErrorString ErrorString;
    PFN_ND_GetHostName GetHostName;
} Api;

/* ND_Read writes a block at the length the device announces, up to 1 MiB,
 * whatever was asked for: its buffer is always that large. */
#define READ_BUFFER_SIZE 0x100000
static unsigned char g_buffer[READ_BUFFER_SIZE];

/* The driver's own command; the device logs it and answers nothing. */
static const unsigned char kCommand[] = {0x01, 0x00, 0x00, 0x00};

static int g_quiet = 0;

static const char* ResultName(HRESULT hr) {
    static char other[16];
    if (hr == S_OK) return "S_OK";
    if (hr == S_FALSE) return "S_FALSE";
    if (hr == E_FAIL) return "E_FAIL";
    sprintf(other, "0x%08lx", (unsigned long)hr);
    return other;
}

/* Milliseconds since start, for the times printed. */
static DWORD Since(DWORD start) { return GetTickCount() - start; }

#ifdef HOST_LINK_IMPORT_LIB
/* Linked with RevOro.lib: Windows loads RevOro.dll with the program, from
 * the program's folder first. */
static int LoadApi(const char* dllPath, Api* api) {
    if (dllPath != NULL) {
        fprintf(stderr, "host: built with RevOro.lib, so --dll has no effect\n");
        return 0;
    }
    api->Init = ND_Init;
    api->Uninit = ND_Uninit;
    api->Open = ND_Open;
    api->Close = ND_Close;
    api->Write = ND_Write;
    api->Read = ND_Read;
    api->ReceiveHeader = ND_Read_ReceiveHeader;
    api->ReceiveDataBlock = ND_Read_ReceiveDataBlock;
    api->ErrorString = ND_ErrorString;
    api->GetHostName = ND_GetHostName;
    printf("host: RevOro.dll linked through RevOro.lib\n");
    return 1;
}
#else
/* Loaded at run time by full path, never by bare name: a bare name would be
 * searched for in the current directory and on PATH, where anyone may have
 * put a RevOro.dll. */
static int LoadApi(const char* dllPath, Api* api) {
    wchar_t path[MAX_PATH + 16];
    HMODULE dll;
    if (dllPath != NULL) {
        wchar_t given[MAX_PATH];
        if (MultiByteToWideChar(CP_ACP, 0, dllPath, -1, given, MAX_PATH) == 0 ||
            GetFullPathNameW(given, MAX_PATH, path, NULL) == 0) {
            fprintf(stderr, "host: cannot make a full path of %s\n", dllPath);
            return 0;
        }
    } else {
        DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
        wchar_t* slash;
        if (n == 0 || n >= MAX_PATH) {
            fprintf(stderr, "host: cannot find the program's own folder\n");
            return 0;
        }
        slash = wcsrchr(path, L'\\');
        wcscpy(slash != NULL ? slash + 1 : path, L"RevOro.dll");
    }
    /* LOAD_WITH_ALTERED_SEARCH_PATH: whatever the DLL itself needs is looked
     * for beside it, not beside the host program. */
    dll = LoadLibraryExW(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (dll == NULL) {
        fprintf(stderr, "host: LoadLibrary(%ls) failed, error %lu\n", path, (unsigned long)GetLastError());
        return 0;
    }
#define HOST_EXPORT(field, name)                                         \
    api->field = (PFN_##name)(void (*)(void))GetProcAddress(dll, #name); \
    if (api->field == NULL) {                                            \
        fprintf(stderr, "host: %ls has no export %s\n", path, #name);    \
        FreeLibrary(dll);                                                \
        return 0;                                                        \
    }
    HOST_EXPORT(Init, ND_Init)
    HOST_EXPORT(Uninit, ND_Uninit)
    HOST_EXPORT(Open, ND_Open)
    HOST_EXPORT(Close, ND_Close)
    HOST_EXPORT(Write, ND_Write)
    HOST_EXPORT(Read, ND_Read)
    HOST_EXPORT(ReceiveHeader, ND_Read_ReceiveHeader)
    HOST_EXPORT(ReceiveDataBlock, ND_Read_ReceiveDataBlock)
    HOST_EXPORT(ErrorString, ND_ErrorString)
    HOST_EXPORT(GetHostName, ND_GetHostName)
#undef HOST_EXPORT
    printf("host: loaded %ls\n", path);
    return 1;
}
#endif

/* A NOTYET means "nothing yet, ask again": a driver waits a little before
 * it asks, and gives up once the device has said it for dwTimeout. */
#define NOTYET_PAUSE_MS 20

/* One image with ND_Read: blocks until the end-of-image block. */
static int ReadImage(const Api* api, REVOROSTRUCT* h, DWORD block, DWORD* bytes) {
    DWORD start = GetTickCount(), notYetSince = 0, blocks = 0, notYets = 0;
    int waiting = 0;
    *bytes = 0;
    for (;;) {
        DWORD n = block, t = GetTickCount();
        HRESULT hr = api->Read(h, g_buffer, &n, NULL, 0);
        if (hr == S_FALSE) {
            notYets++;
            if (!waiting) notYetSince = t;
            waiting = 1;
            if (!g_quiet) printf("ND_Read              S_FALSE  NOTYET                  %5lu ms\n", (unsigned long)Since(t));
            if (Since(notYetSince) >= h->dwTimeout) {
                printf("host: the device answered NOTYET for %lu ms, longer than dwTimeout\n",
                       (unsigned long)Since(notYetSince));
                return 0;
            }
            Sleep(NOTYET_PAUSE_MS);
            continue;
        }
        waiting = 0;
        if (hr != S_OK) {
            printf("ND_Read              %-8s count=%-8lu            %5lu ms\n", ResultName(hr), (unsigned long)n,
                   (unsigned long)Since(t));
            printf("host: ND_Read failed after %lu block(s), %lu byte(s); with tracing on, the trace log says why\n",
                   (unsigned long)blocks, (unsigned long)*bytes);
            return 0;
        }
        if (h->bEndOfImage) {
            printf("ND_Read              S_OK     end of image, dwEndInfo=0x%08lx %5lu ms\n",
                   (unsigned long)h->dwEndInfo, (unsigned long)Since(t));
            printf("host: ND_Read image: %lu block(s), %lu byte(s), %lu NOTYET(s), %lu ms\n", (unsigned long)blocks,
                   (unsigned long)*bytes, (unsigned long)notYets, (unsigned long)Since(start));
            return 1;
        }
        blocks++;
        *bytes += n;
        if (!g_quiet) printf("ND_Read              S_OK     count=%-8lu            %5lu ms\n", (unsigned long)n,
                             (unsigned long)Since(t));
    }
}

/* One image with the split pair: the header call says how large the body
 * is, the data calls take it into a buffer no larger than what was asked. */
static int ReadImageSplit(const Api* api, REVOROSTRUCT* h, DWORD block, DWORD* bytes) {
    DWORD start = GetTickCount(), notYetSince = 0, blocks = 0, notYets = 0;
    int waiting = 0;
    *bytes = 0;
    for (;;) {
        DWORD size = 0, left, total = 0, room = 0, t = GetTickCount();
        HRESULT hr = api->ReceiveHeader(h, block, &size, 0);
        if (hr == S_FALSE) {
            notYets++;
            if (!waiting) notYetSince = t;
            waiting = 1;
            if (!g_quiet) printf("ND_Read_ReceiveHeader S_FALSE NOTYET                  %5lu ms\n", (unsigned long)Since(t));
            if (Since(notYetSince) >= h->dwTimeout) {
                printf("host: the device answered NOTYET for %lu ms, longer than dwTimeout\n",
                       (unsigned long)Since(notYetSince));
                return 0;
            }
            Sleep(NOTYET_PAUSE_MS);
            continue;
        }
        waiting = 0;
        if (hr != S_OK) {
            printf("ND_Read_ReceiveHeader %-8s                        %5lu ms\n", ResultName(hr), (unsigned long)Since(t));
            printf("host: the header call failed after %lu block(s), %lu byte(s); with tracing on, the trace log says why\n",
                   (unsigned long)blocks, (unsigned long)*bytes);
            return 0;
        }
        /* A device may announce more than was asked for (a length below 12
         * even announces nearly 4 GiB): never read that into the buffer. */
        if (size > block) {
            printf("ND_Read_ReceiveHeader S_OK    size=%lu, more than the %lu asked for\n", (unsigned long)size,
                   (unsigned long)block);
            return 0;
        }
        if (!g_quiet) printf("ND_Read_ReceiveHeader S_OK    size=%-8lu            %5lu ms\n", (unsigned long)size,
                             (unsigned long)Since(t));
        left = size;
        while (left > 0) {
            DWORD before = total;
            t = GetTickCount();
            hr = api->ReceiveDataBlock(h, g_buffer + total, block - total, &room, &total, &left);
            if (hr != S_OK) {
                printf("ND_Read_ReceiveDataBlock %-8s total=%-8lu left=%-8lu %5lu ms\n", ResultName(hr),
                       (unsigned long)total, (unsigned long)left, (unsigned long)Since(t));
                printf("host: a data call failed; with tracing on, the trace log says why\n");
                return 0;
            }
            /* A data call that ran out of time returns S_OK with what it got:
             * one that got nothing means the device has stalled. */
            if (total == before) {
                printf("ND_Read_ReceiveDataBlock S_OK  no byte within dwTimeout, %lu left  %5lu ms\n",
                       (unsigned long)left, (unsigned long)Since(t));
                printf("host: the device stalled mid-block after %lu block(s), %lu byte(s)\n", (unsigned long)blocks,
                       (unsigned long)(*bytes + total));
                return 0;
            }
        }
        if (h->bEndOfImage) {
            DWORD endWord = 0;
            /* The end word is the first four body bytes. */
            if (total >= 4) memcpy(&endWord, g_buffer, 4);
            printf("ND_Read_ReceiveDataBlock S_OK  end of image, end word=0x%08lx %5lu ms\n",
                   (unsigned long)endWord, (unsigned long)Since(t));
            printf("host: split pair image: %lu block(s), %lu byte(s), %lu NOTYET(s), %lu ms\n",
                   (unsigned long)blocks, (unsigned long)*bytes, (unsigned long)notYets, (unsigned long)Since(start));
            return 1;
        }
        blocks++;
        *bytes += total;
        if (!g_quiet) printf("ND_Read_ReceiveDataBlock S_OK  total=%-8lu            %5lu ms\n", (unsigned long)total,
                             (unsigned long)Since(t));
    }
}

static int Usage(void) {
    fprintf(stderr,
            "usage: host [--tls] [--timeout MS] [--block BYTES] [--dll PATH] [--split] [--quiet]\n"
            "            HOST:PORT\n"
            "Loads RevOro.dll, opens the device, writes a command, reads one image with\n"
            "ND_Read and one with the split pair, and closes, printing every result.\n");
    return 2;
}

static int Number(const char* text, unsigned long max, DWORD* out) {
    char* end = NULL;
    unsigned long v = strtoul(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || v > max) return 0;
    *out = (DWORD)v;
    return 1;
}

int main(int argc, char** argv) {
    const char *endpoint = NULL, *dllPath = NULL;
    DWORD timeout = 0, block = 0x8000, status = 0, bytes = 0, splitBytes = 0, t;
    int tls = 0, haveTimeout = 0, splitFirst = 0, ok = 0, i;
    REVOROSTRUCT* h;
    HRESULT hr;
    Api api;

    for (i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--tls") == 0) {
            tls = 1;
        } else if (strcmp(argv[i], "--quiet") == 0) {
            g_quiet = 1;
        } else if (strcmp(argv[i], "--split") == 0) {
            splitFirst = 1;
        } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            if (!Number(argv[++i], 0xFFFFFFFFul, &timeout)) return Usage();
            haveTimeout = 1;
        } else if (strcmp(argv[i], "--block") == 0 && i + 1 < argc) {
            if (!Number(argv[++i], READ_BUFFER_SIZE, &block) || block == 0) return Usage();
        } else if (strcmp(argv[i], "--dll") == 0 && i + 1 < argc) {
            dllPath = argv[++i];
        } else if (argv[i][0] != '-' && endpoint == NULL) {
            endpoint = argv[i];
        } else {
            return Usage();
        }
    }
    if (endpoint == NULL) return Usage();
    if (!LoadApi(dllPath, &api)) return 2;

    t = GetTickCount();
    h = api.Init();
    if (h == NULL) {
        printf("ND_Init              NULL (out of memory)\n");
        return 1;
    }
    /* The driver's options go straight into the record. */
    h->nUseSSL = tls;
    if (haveTimeout) h->dwTimeout = timeout;
    printf("ND_Init              handle, record %u bytes, dwTimeout=%lu, nVersion=%d %5lu ms\n",
           (unsigned)sizeof(REVOROSTRUCT), (unsigned long)h->dwTimeout, h->nVersion, (unsigned long)Since(t));

    t = GetTickCount();
    hr = api.Open(h, endpoint, &status);
    printf("ND_Open              %-8s dwError=%lu %s %s     %5lu ms\n", ResultName(hr), (unsigned long)status, endpoint,
           tls ? "TLS" : "plain", (unsigned long)Since(t));
    if (hr != S_OK) {
        /* 90001: no connection within the timeout; 0: refused, unreachable,
         * a TLS handshake that failed or ran out of time, or the device not
         * trusted. With tracing on, the trace log says which. */
        const char* name = status != 0 ? api.ErrorString((int)status) : NULL;
        printf("host: open failed: %s\n", name != NULL ? name : "status 0 (with tracing on, the trace log says why)");
    } else {
        char name[256];
        t = GetTickCount();
        if (api.GetHostName((const struct sockaddr*)&h->sockAddr, (int)sizeof h->sockAddr, name, sizeof name, 0))
            printf("ND_GetHostName       TRUE     %s %5lu ms\n", name, (unsigned long)Since(t));
        else
            printf("ND_GetHostName       FALSE    %5lu ms\n", (unsigned long)Since(t));

        t = GetTickCount();
        hr = api.Write(h, kCommand, (DWORD)sizeof kCommand, NULL);
        printf("ND_Write             %-8s %u byte(s)                  %5lu ms\n", ResultName(hr), (unsigned)sizeof kCommand,
               (unsigned long)Since(t));
        if (hr == S_OK && (splitFirst ? ReadImageSplit(&api, h, block, &splitBytes) && ReadImage(&api, h, block, &bytes)
                                      : ReadImage(&api, h, block, &bytes) && ReadImageSplit(&api, h, block, &splitBytes))) {
            /* The device serves the same image again: both ways must have
             * taken every byte of it. */
            ok = bytes == splitBytes;
            if (!ok)
                printf("host: ND_Read took %lu byte(s), the split pair %lu\n", (unsigned long)bytes,
                       (unsigned long)splitBytes);
        }
    }

    /* Once for every ND_Open, successful or not. */
    t = GetTickCount();
    hr = api.Close(h);
    printf("ND_Close             %-8s                         %5lu ms\n", ResultName(hr), (unsigned long)Since(t));
    api.Uninit(h);
    printf("host: %s\n", ok ? "both images arrived whole" : "FAILED");
    return ok ? 0 : 1;
}

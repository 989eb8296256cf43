/*
 * dll_suite.exe: every export of RevOro.dll driven as a driver drives it,
 * through the import library, against simulated devices that run as real
 * processes on the loopback (the Linux revoro-devsim under Wine). It tests
 * the very DLL beside it, so that the file that ships is the file tested.
 *
 *   dll_suite NAME=HOST:PORT ...
 *
 * Each argument names one device by the behaviour it was started with (see
 * scripts/windows/test.sh, which starts them):
 *   good     a 200x100 test page, plain      tls      the same over TLS
 *   notyet   --notyet 1                      stall    --stall-after 1
 *   trickle  --piece 20 with a piece delay that outlasts the run
 *   closehdr --close-mid-header 0            closebody --close-mid-body 0
 *   reset    --close-mid-body 0 --abrupt     version  --wrong-version 0
 *   oversize --oversize 0
 * A case whose device is not named is reported as skipped, never as passed.
 *
 * Tracing is switched on and off through the registry, as an administrator
 * would (HKLM\SOFTWARE\Varnholt\Brevanta_SDK, the view of this process's
 * bitness), and the cases read TwainDriverLibrary.log in the current
 * directory back. The TLS trust settings go through the same key. Both are
 * removed again at the end. Exit 0 when every case that ran passed.
 *
 * Plain C: the DLL's C++ run-time, heap and locks stay its own.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "RevOro.h"

#define TIMEOUT_MS 1000
#define PAGE_HEADER "P5\n200 100\n255\n"
#define PAGE_BYTES (sizeof PAGE_HEADER - 1 + 200 * 100)
#define MAX_BODY 0x100000

static const char* const kKey = "SOFTWARE\\Varnholt\\Brevanta_SDK";
static const char* const kLog = "TwainDriverLibrary.log";

static int g_argc;
static char** g_argv;
static int g_failed, g_passed, g_skipped;
static int g_caseFailed;
static unsigned char g_buffer[MAX_BODY];
static char g_pin[128];

static void Fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    printf("    FAIL: ");
    vprintf(fmt, ap);
    printf("\n");
    va_end(ap);
    g_caseFailed = 1;
}
#define CHECK(cond, ...)                 \
    do {                                 \
        if (!(cond)) Fail(__VA_ARGS__);  \
    } while (0)

static const char* Device(const char* name) {
    size_t n = strlen(name);
    int i;
    for (i = 1; i < g_argc; ++i) {
        if (strncmp(g_argv[i], name, n) == 0 && g_argv[i][n] == '=') return g_argv[i] + n + 1;
    }
    return NULL;
}

/* Registry: the trace switch and the trust settings. */
static int SetDword(const char* name, DWORD value) {
    HKEY key;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, NULL, 0, KEY_SET_VALUE, NULL, &key, NULL);
    if (rc != ERROR_SUCCESS) return 0;
    rc = RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE*)&value, sizeof value);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}
static int SetString(const char* name, const char* value) {
    HKEY key;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, NULL, 0, KEY_SET_VALUE, NULL, &key, NULL);
    if (rc != ERROR_SUCCESS) return 0;
    rc = RegSetValueExA(key, name, 0, REG_SZ, (const BYTE*)value, (DWORD)strlen(value) + 1);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}
static void DeleteValue(const char* name) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    RegDeleteValueA(key, name);
    RegCloseKey(key);
}
static void Tracing(int on) {
    DeleteValue("All"); /* it would override RevOro */
    if (!SetDword("RevOro", on ? 1 : 0)) Fail("cannot write HKLM\\%s", kKey);
}

/* The trace: what a case appended to the log. */
static long long LogSize(void) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(kLog, GetFileExInfoStandard, &data)) return 0;
    return ((long long)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}
static char* LogSince(long long mark) {
    FILE* f = fopen(kLog, "rb");
    long long size = LogSize();
    char* text;
    size_t got = 0;
    if (size < mark) mark = 0;
    text = (char*)malloc((size_t)(size - mark) + 1);
    if (text == NULL) return NULL;
    if (f != NULL) {
        fseek(f, (long)mark, SEEK_SET);
        got = fread(text, 1, (size_t)(size - mark), f);
        fclose(f);
    }
    text[got] = '\0';
    return text;
}
static void ExpectTrace(long long mark, const char* const* needles) {
    char* text = LogSince(mark);
    for (; *needles != NULL; ++needles) {
        if (text == NULL || strstr(text, *needles) == NULL) Fail("no trace line with \"%s\"", *needles);
    }
    free(text);
}

static REVOROSTRUCT* Connect(const char* device, int tls, HRESULT expect) {
    REVOROSTRUCT* h = ND_Init();
    DWORD error = 12345;
    HRESULT r;
    if (h == NULL) {
        Fail("ND_Init gave NULL");
        return NULL;
    }
    CHECK(h->dwTimeout == 15000 && h->nVersion == 2 && h->nUseSSL == 0, "ND_Init defaults %lu %d %d",
          (unsigned long)h->dwTimeout, h->nVersion, h->nUseSSL);
    h->dwTimeout = TIMEOUT_MS;
    h->nUseSSL = tls;
    r = ND_Open(h, device, &error);
    CHECK(r == expect, "ND_Open(%s%s) = 0x%lx, want 0x%lx", tls ? "tls " : "", device, (unsigned long)r,
          (unsigned long)expect);
    CHECK(r != S_OK || error == 0, "ND_Open: error %lu", (unsigned long)error);
    return h;
}
static void Disconnect(REVOROSTRUCT* h) {
    if (h == NULL) return;
    CHECK(ND_Close(h) == S_OK, "ND_Close failed");
    ND_Uninit(h);
}

/* The command a driver sends before it reads. */
static void Command(REVOROSTRUCT* h) {
    static const char scan[] = "SCAN";
    HRESULT r = ND_Write(h, scan, sizeof scan - 1, NULL);
    CHECK(r == S_OK, "ND_Write = 0x%lx", (unsigned long)r);
}

static void ExpectPage(const unsigned char* page, size_t size, const char* how) {
    CHECK(size == PAGE_BYTES, "%s: %lu image bytes, want %lu", how, (unsigned long)size, (unsigned long)PAGE_BYTES);
    CHECK(size >= sizeof PAGE_HEADER - 1 && memcmp(page, PAGE_HEADER, sizeof PAGE_HEADER - 1) == 0,
          "%s: the image does not start with the test page's header", how);
}

/* A whole image with ND_Read, asking for blocks of `ask` bytes. */
static size_t ReadImage(REVOROSTRUCT* h, unsigned char* page, size_t room, DWORD ask) {
    size_t size = 0;
    int calls;
    for (calls = 0; calls < 4096; ++calls) {
        DWORD count = ask;
        HRESULT r = ND_Read(h, g_buffer, &count, NULL, 0);
        if (r == S_FALSE) continue;
        if (r != S_OK) {
            Fail("ND_Read = 0x%lx after %lu bytes", (unsigned long)r, (unsigned long)size);
            return size;
        }
        if (h->bEndOfImage) {
            CHECK(count == 4 && h->dwEndInfo == 1, "end block: %lu bytes, dwEndInfo %lu", (unsigned long)count,
                  (unsigned long)h->dwEndInfo);
            return size;
        }
        CHECK(count <= ask, "a block of %lu bytes for %lu asked", (unsigned long)count, (unsigned long)ask);
        if (size + count > room) {
            Fail("more image than a page");
            return size;
        }
        memcpy(page + size, g_buffer, count);
        size += count;
    }
    Fail("no end of image after 4096 blocks");
    return size;
}

/* A whole image with the split pair: the header first, then the body into
 * `room`-byte pieces of the buffer, as a driver that sizes its memory by
 * the header does. */
static size_t ReadImageSplit(REVOROSTRUCT* h, unsigned char* page, size_t pageRoom, DWORD ask, DWORD room) {
    size_t size = 0;
    int blocks;
    for (blocks = 0; blocks < 4096; ++blocks) {
        DWORD announced = 0, left, total = 0, bufferLeft;
        HRESULT r = ND_Read_ReceiveHeader(h, ask, &announced, 0);
        int calls;
        if (r == S_FALSE) continue;
        if (r != S_OK) {
            Fail("ND_Read_ReceiveHeader = 0x%lx after %lu bytes", (unsigned long)r, (unsigned long)size);
            return size;
        }
        if (size + announced > pageRoom) {
            Fail("a header announces %lu bytes past the page", (unsigned long)announced);
            return size;
        }
        left = announced;
        for (calls = 0; left > 0 && calls < 1024; ++calls) {
            const DWORD before = total;
            r = ND_Read_ReceiveDataBlock(h, page + size + total, room, &bufferLeft, &total, &left);
            if (r != S_OK) {
                Fail("ND_Read_ReceiveDataBlock = 0x%lx", (unsigned long)r);
                return size;
            }
            CHECK(total - before <= room && bufferLeft == room - (total - before),
                  "a data call took %lu bytes into %lu, left %lu", (unsigned long)(total - before),
                  (unsigned long)room, (unsigned long)bufferLeft);
            if (total == before) {
                Fail("a data call made no progress, %lu bytes still due", (unsigned long)left);
                return size;
            }
        }
        if (h->bEndOfImage) {
            CHECK(total == 4 && h->dwEndInfo == 1, "end block: %lu bytes, dwEndInfo %lu", (unsigned long)total,
                  (unsigned long)h->dwEndInfo);
            return size;
        }
        size += total;
    }
    Fail("no end of image after 4096 blocks");
    return size;
}

static unsigned char g_page[2 * PAGE_BYTES];

static void GoodTransfer(const char* device, int tls) {
    const char* const lines[] = {"WINAPI Read Some Data Not NOTYET packet", "WINAPI Read, ENDOFIMAGEDATA is received",
                                 "SCANPACKETBODY RECEIVE SIZE=", NULL};
    const char* const tlsLines[] = {"SSL_connect()", "key-sha256=", NULL};
    long long mark = LogSize();
    REVOROSTRUCT* h = Connect(device, tls, S_OK);
    if (h == NULL || g_caseFailed) {
        Disconnect(h);
        return;
    }
    CHECK(tls == 0 || (h->pSSL != NULL && h->pCTX != NULL), "TLS open left no TLS objects in the record");
    Command(h);
    ExpectPage(g_page, ReadImage(h, g_page, sizeof g_page, 0x1000), "ND_Read");
    /* The device starts the image again: the split pair takes the next. */
    ExpectPage(g_page, ReadImageSplit(h, g_page, sizeof g_page, 0x1000, 777), "split pair");
    Disconnect(h);
    ExpectTrace(mark, lines);
    if (tls) {
        char* text = LogSince(mark);
        const char* at = text ? strstr(text, "key-sha256=") : NULL;
        ExpectTrace(mark, tlsLines);
        if (at != NULL) {
            size_t n = strcspn(at + 11, " \r\n");
            if (n < sizeof g_pin) {
                memcpy(g_pin, at + 11, n);
                g_pin[n] = '\0';
            }
        }
        free(text);
    }
}
static void CaseGoodPlain(void) { GoodTransfer(Device("good"), 0); }
static void CaseGoodTls(void) { GoodTransfer(Device("tls"), 1); }

/* Tracing off: nothing is written, though the same calls ran. */
static void CaseTraceOff(void) {
    long long mark;
    REVOROSTRUCT* h;
    Tracing(0);
    mark = LogSize();
    h = Connect(Device("good"), 0, S_OK);
    Command(h);
    ExpectPage(g_page, ReadImage(h, g_page, sizeof g_page, 0x8000), "ND_Read");
    Disconnect(h);
    CHECK(LogSize() == mark, "the log grew by %lld bytes with tracing off", LogSize() - mark);
    Tracing(1);
}

static void CaseNotYet(void) {
    const char* const lines[] = {"WINAPI Read, NOTYET is received", NULL};
    long long mark = LogSize();
    REVOROSTRUCT* h = Connect(Device("notyet"), 0, S_OK);
    DWORD count = 0x1000, announced = 99;
    HRESULT r;
    Command(h);
    h->dwEndInfo = 7;
    r = ND_Read(h, g_buffer, &count, NULL, 0);
    CHECK(r == S_FALSE && count == 0x1000 && h->bEndOfImage == 0 && h->dwEndInfo == 0,
          "NOTYET: ND_Read = 0x%lx, count %lu, end %d/%lu", (unsigned long)r, (unsigned long)count, h->bEndOfImage,
          (unsigned long)h->dwEndInfo);
    count = 0x1000;
    r = ND_Read(h, g_buffer, &count, NULL, 0);
    CHECK(r == S_OK && count == 0x1000, "after NOTYET: ND_Read = 0x%lx, count %lu", (unsigned long)r,
          (unsigned long)count);
    r = ND_Read_ReceiveHeader(h, 0x1000, &announced, 0);
    CHECK(r == S_FALSE && h->bEndOfImage == 0, "NOTYET: ND_Read_ReceiveHeader = 0x%lx", (unsigned long)r);
    Disconnect(h);
    ExpectTrace(mark, lines);
}

/* A device that stops answering: the header phase ends at its deadline. */
static void CaseStallInHeader(void) {
    const char* const lines[] = {"TIMEOUT", "SCANPACKETHEADER", NULL};
    long long mark = LogSize();
    REVOROSTRUCT* h = Connect(Device("stall"), 0, S_OK);
    DWORD count = 0x1000, announced = 0;
    HRESULT r;
    DWORD start;
    Command(h);
    r = ND_Read(h, g_buffer, &count, NULL, 0);
    CHECK(r == S_OK, "first block: 0x%lx", (unsigned long)r);
    start = GetTickCount();
    count = 0x1000;
    r = ND_Read(h, g_buffer, &count, NULL, 0);
    printf("    stalled ND_Read ended after %lu ms (dwTimeout %d)\n", (unsigned long)(GetTickCount() - start),
           TIMEOUT_MS);
    CHECK(r == E_FAIL && count == 0x1000, "stall: ND_Read = 0x%lx, count %lu", (unsigned long)r,
          (unsigned long)count);
    r = ND_Read_ReceiveHeader(h, 0x1000, &announced, 0);
    CHECK(r == E_FAIL, "stall: ND_Read_ReceiveHeader = 0x%lx", (unsigned long)r);
    Disconnect(h);
    ExpectTrace(mark, lines);
}

/* A body that stops after its first bytes: ND_Read fails at the body's
 * deadline with what arrived counted; the split pair's data call returns
 * S_OK with the rest still due, and the next makes no progress. Each on a
 * connection of its own. */
static void CaseStallInBody(void) {
    const char* const lines[] = {"TIMEOUT", "SCANPACKETBODY", NULL};
    long long mark = LogSize();
    REVOROSTRUCT* h = Connect(Device("trickle"), 0, S_OK);
    DWORD count = 0x1000;
    HRESULT r;
    DWORD start = GetTickCount();
    r = ND_Read(h, g_buffer, &count, NULL, 0);
    printf("    stalled ND_Read ended after %lu ms\n", (unsigned long)(GetTickCount() - start));
    CHECK(r == E_FAIL && count == 8 && memcmp(g_buffer, PAGE_HEADER, 8) == 0,
          "trickle: ND_Read = 0x%lx, count %lu (want the 8 bytes that came)", (unsigned long)r, (unsigned long)count);
    Disconnect(h);
    ExpectTrace(mark, lines);

    mark = LogSize();
    h = Connect(Device("trickle"), 0, S_OK);
    {
        const char* const stallLines[] = {"ND_Read_ReceiveDataBlock() recv() STALL", NULL};
        DWORD announced = 0, left, total = 0, bufferLeft = 0;
        r = ND_Read_ReceiveHeader(h, 0x1000, &announced, 0);
        CHECK(r == S_OK && announced == 0x1000, "trickle: header 0x%lx, %lu announced", (unsigned long)r,
              (unsigned long)announced);
        left = announced;
        start = GetTickCount();
        r = ND_Read_ReceiveDataBlock(h, g_buffer, 0x1000, &bufferLeft, &total, &left);
        printf("    stalled data call ended after %lu ms\n", (unsigned long)(GetTickCount() - start));
        CHECK(r == S_OK && total == 8 && left == announced - 8 && bufferLeft == 0x1000 - 8,
              "trickle: data call 0x%lx, total %lu, left %lu, buffer left %lu", (unsigned long)r,
              (unsigned long)total, (unsigned long)left, (unsigned long)bufferLeft);
        r = ND_Read_ReceiveDataBlock(h, g_buffer + 8, bufferLeft, &bufferLeft, &total, &left);
        CHECK(r == S_OK && total == 8 && left == announced - 8, "trickle: second data call 0x%lx, total %lu",
              (unsigned long)r, (unsigned long)total);
        Disconnect(h);
        ExpectTrace(mark, stallLines);
    }
}

/* The device closes or resets in the middle of a block, or sends one the
 * driver must refuse: E_FAIL, with what the cause leaves behind. */
typedef struct FailingRow {
    const char* device;
    int split;             /* 0: ND_Read; 1: the split pair */
    DWORD count;           /* ND_Read's count afterwards (the split pair: bytes taken) */
    const char* traceLine; /* NULL: the failure writes no line of its own */
} FailingRow;

static void FailingBlock(const FailingRow* row) {
    const char* const lines[] = {row->traceLine, NULL};
    long long mark = LogSize();
    REVOROSTRUCT* h = Connect(Device(row->device), 0, S_OK);
    HRESULT r;
    Command(h);
    if (!row->split) {
        DWORD count = 0x1000;
        r = ND_Read(h, g_buffer, &count, NULL, 0);
        CHECK(r == E_FAIL && count == row->count, "%s: ND_Read = 0x%lx, count %lu (want E_FAIL, %lu)", row->device,
              (unsigned long)r, (unsigned long)count, (unsigned long)row->count);
    } else {
        DWORD announced = 0, left, total = 0, bufferLeft = 0;
        r = ND_Read_ReceiveHeader(h, 0x1000, &announced, 0);
        if (r == S_OK) {
            left = announced;
            r = ND_Read_ReceiveDataBlock(h, g_buffer, 0x1000, &bufferLeft, &total, &left);
        }
        CHECK(r == E_FAIL && total == row->count, "%s: split pair 0x%lx, %lu bytes (want E_FAIL, %lu)", row->device,
              (unsigned long)r, (unsigned long)total, (unsigned long)row->count);
    }
    Disconnect(h);
    if (row->traceLine != NULL) ExpectTrace(mark, lines);
}
static void CaseFailingBlocks(void) {
    static const FailingRow rows[] = {
        {"closehdr", 0, 0x1000, "SCANPACKETHEADER RECEIVE"},
        {"closebody", 0, 0x800, "SCANPACKETBODY RECEIVE ERROR return code=0"},
        {"closebody", 1, 0x800, "ND_Read_ReceiveDataBlock()"},
        /* Windows reports the reset as error 10054; Wine, on Linux's
         * socket, as a close (return code=0): either line says why. */
        {"reset", 0, 0x800, "SCANPACKETBODY RECEIVE ERROR "},
        {"version", 0, 0x1000, NULL},
        {"version", 1, 0, NULL},
        {"oversize", 0, 0x1000, NULL},
    };
    size_t i;
    for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        if (Device(rows[i].device) != NULL) FailingBlock(&rows[i]);
    }
}

/* Nothing listens on port 1: refused at once, and the trace says so. */
static void CaseRefused(void) {
    const char* const lines[] = {"connect() error code=10061", NULL};
    long long mark = LogSize();
    REVOROSTRUCT* h = Connect("127.0.0.1:1", 0, E_FAIL);
    Disconnect(h);
    ExpectTrace(mark, lines);
}

/* The trust settings from the registry: the device's own key pinned opens,
 * a foreign one is refused with its reason. */
static void CaseTlsPins(void) {
    static const char foreign[] = "0000000000000000000000000000000000000000000000000000000000000000";
    const char* const refused[] = {"refused, the device key is not in TlsPins", NULL};
    long long mark;
    REVOROSTRUCT* h;
    if (g_pin[0] == '\0') {
        Fail("no key-sha256 from the TLS transfer to pin");
        return;
    }
    CHECK(SetString("TlsPins", g_pin), "cannot write TlsPins");
    h = Connect(Device("tls"), 1, S_OK);
    Disconnect(h);
    CHECK(SetString("TlsPins", foreign), "cannot write TlsPins");
    mark = LogSize();
    h = Connect(Device("tls"), 1, E_FAIL);
    Disconnect(h);
    ExpectTrace(mark, refused);
    DeleteValue("TlsPins");
}

static void CaseUtilities(void) {
    const char* text = ND_ErrorString(90001);
    struct sockaddr_in sa;
    char host[256];
    REVOROSTRUCT* h;
    CHECK(text != NULL && text[0] != '\0', "ND_ErrorString(90001) has no name");
    CHECK(ND_ErrorString(10061) == NULL, "ND_ErrorString(10061) is not NULL");
    /* The reverse lookup needs the socket library that an open handle has
     * started. */
    h = Connect(Device("good"), 0, S_OK);
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK(ND_GetHostName((const struct sockaddr*)&sa, sizeof sa, host, sizeof host, NI_NUMERICHOST) == 1 &&
              strcmp(host, "127.0.0.1") == 0,
          "ND_GetHostName(127.0.0.1, NI_NUMERICHOST) gave \"%s\"", host);
    CHECK(ND_GetHostName((const struct sockaddr*)&sa, sizeof sa, host, sizeof host, 0) == 1 && host[0] != '\0',
          "ND_GetHostName(127.0.0.1) failed");
    Disconnect(h);
}

typedef struct Case {
    const char* name;
    const char* needs; /* the device the case cannot do without */
    void (*run)(void);
} Case;

int main(int argc, char** argv) {
    static const Case cases[] = {
        {"good transfer, plain: ND_Read and the split pair", "good", CaseGoodPlain},
        {"good transfer, TLS: ND_Read and the split pair", "tls", CaseGoodTls},
        {"tracing off through the registry", "good", CaseTraceOff},
        {"NOTYET", "notyet", CaseNotYet},
        {"stall before a header", "stall", CaseStallInHeader},
        {"stall in a body, ND_Read and the split pair", "trickle", CaseStallInBody},
        {"close, reset, wrong version, oversize", "closebody", CaseFailingBlocks},
        {"refused port", NULL, CaseRefused},
        {"TLS pins from the registry", "tls", CaseTlsPins},
        {"ND_ErrorString, ND_GetHostName", "good", CaseUtilities},
    };
    size_t i;
    g_argc = argc;
    g_argv = argv;
    setvbuf(stdout, NULL, _IONBF, 0);
    printf("dll_suite: %d-bit process\n", (int)(sizeof(void*) * 8));
    DeleteValue("TlsPins");
    DeleteValue("TlsCAFile");
    DeleteValue("TlsMinVersion");
    Tracing(1);
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const DWORD start = GetTickCount();
        if (cases[i].needs != NULL && Device(cases[i].needs) == NULL) {
            printf("skip %s (no %s device)\n", cases[i].name, cases[i].needs);
            ++g_skipped;
            continue;
        }
        g_caseFailed = 0;
        cases[i].run();
        printf("%s %s (%lu ms)\n", g_caseFailed ? "FAIL" : "ok  ", cases[i].name,
               (unsigned long)(GetTickCount() - start));
        if (g_caseFailed) ++g_failed;
        else ++g_passed;
    }
    Tracing(0);
    DeleteValue("TlsPins");
    printf("dll_suite: %d passed, %d failed, %d skipped\n", g_passed, g_failed, g_skipped);
    return g_failed == 0 && g_skipped == 0 ? 0 : 1;
}

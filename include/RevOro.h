/*
 * RevOro.h - the interface between a scanner driver and RevOro.
 *
 * The driver gets a handle from ND_Init, writes its options (nUseSSL,
 * dwTimeout, nVersion) straight into the record, opens a connection with
 * ND_Open, moves packets with ND_Write / ND_Read (or the split pair
 * ND_Read_ReceiveHeader + ND_Read_ReceiveDataBlock), reads bEndOfImage and
 * dwEndInfo back out of the record, and ends with ND_Close and ND_Uninit.
 *
 * Valid C and C++. On Windows it includes <windows.h>; a driver that uses
 * Winsock 2 includes <winsock2.h> before this header (or defines
 * WIN32_LEAN_AND_MEAN), or <windows.h> brings in the old <winsock.h>, whose
 * declarations clash with <winsock2.h>'s. Elsewhere it needs no system header.
 *
 * Outside Windows the header defines DWORD (unsigned 32-bit) and HRESULT
 * (signed 32-bit) itself. A host that already has its own defines
 * REVORO_HOST_TYPES before including it; its DWORD must then be 32 bits
 * wide, which the header checks (an unsigned long, 64 bits on 64-bit Linux,
 * would change the record and every count the exports take). S_OK, S_FALSE
 * and E_FAIL are defined only where the host has not defined them.
 */
#ifndef REVORO_H
#define REVORO_H

/* The library's version: REVORO_VERSION is MAJOR * 10000 + MINOR * 100 +
 * PATCH, for #if tests. The build takes its version from these lines. */
#define REVORO_VERSION_MAJOR 1
#define REVORO_VERSION_MINOR 0
#define REVORO_VERSION_PATCH 0
#define REVORO_VERSION_TEXT "1.0.0"
#define REVORO_VERSION (REVORO_VERSION_MAJOR * 10000 + REVORO_VERSION_MINOR * 100 + REVORO_VERSION_PATCH)

#if defined(_WIN32)
#include <windows.h>
#elif !defined(REVORO_HOST_TYPES)
typedef unsigned int DWORD; /* unsigned 32-bit */
typedef int HRESULT;        /* signed 32-bit */
#else
typedef char REVORO_HOST_DWORD_MUST_BE_32_BITS[sizeof(DWORD) == 4 ? 1 : -1];
typedef char REVORO_HOST_HRESULT_MUST_BE_32_BITS[sizeof(HRESULT) == 4 ? 1 : -1];
#endif

#ifndef S_OK
#define S_OK ((HRESULT)0)
#endif
#ifndef S_FALSE
#define S_FALSE ((HRESULT)1)
#endif
#ifndef E_FAIL
#define E_FAIL ((HRESULT)0x80004005L)
#endif

/* The calling convention of every export. cdecl keeps the exported names
 * plain on 32-bit Windows; a driver built against this header picks it up. */
#ifndef REVORO_CALL
#if defined(_WIN32)
#define REVORO_CALL __cdecl
#else
#define REVORO_CALL
#endif
#endif

#ifndef REVORO_API
#if defined(_WIN32)
#define REVORO_API
#else
#define REVORO_API __attribute__((visibility("default")))
#endif
#endif

/* Socket handle as the platform has it: 32 bits on 32-bit builds. */
#if defined(_WIN64)
typedef unsigned __int64 REVORO_SOCKET;
#elif defined(_WIN32)
typedef unsigned int REVORO_SOCKET;
#else
typedef unsigned long REVORO_SOCKET;
#endif

/* Size of the socket library's start-up record (WSADATA). */
#if defined(_WIN64)
#define REVORO_WSADATA_SIZE 408
#else
#define REVORO_WSADATA_SIZE 400
#endif

/* IPv4 socket address, laid out as the platform's sockaddr_in. */
typedef struct REVOROSOCKADDR {
    unsigned short sin_family; /* 2 = AF_INET */
    unsigned short sin_port;   /* network byte order */
    unsigned int sin_addr;     /* network byte order */
    unsigned char sin_zero[8];
} REVOROSOCKADDR;

/* The record behind every handle. Its layout is shared with the driver:
 * 456 bytes on 32-bit builds, fields in this order. */
typedef struct REVOROSTRUCT {
    int nUseSSL;           /* 1 = TLS, 0 = plain TCP; set by the driver */
    int bEndOfImage;       /* 1 after an end-of-image header */
    DWORD dwEndInfo;       /* end information of the end-of-image block */
    void* pSSL;            /* TLS connection object while open */
    void* pCTX;            /* TLS context object while open */
    DWORD dwReserved;      /* unused, stays 0 */
    DWORD dwTimeout;       /* milliseconds, 15000 after ND_Init */
    int nPortNo;           /* port taken from the endpoint text */
    unsigned char wsaData[REVORO_WSADATA_SIZE];
    REVOROSOCKADDR sockAddr;
    REVORO_SOCKET sock;    /* all ones: never created; 0: closed */
    int nVersion;          /* protocol version, 2 after ND_Init */
} REVOROSTRUCT;

struct sockaddr;

/* Accepted by ND_Write and ND_Read and never used. */
#if defined(_WIN32)
#define REVORO_OVERLAPPED LPOVERLAPPED
#else
#define REVORO_OVERLAPPED void*
#endif

/* Results: S_OK, S_FALSE (only for a device's NOTYET) or E_FAIL; the cause
 * of a failure goes to the trace log. Every wait is bounded by dwTimeout. One
 * handle is used by one thread at a time. */

#ifdef __cplusplus
extern "C" {
#endif

/* A new handle with the defaults (TCP, dwTimeout 15000, nVersion 2), or NULL
 * when memory is exhausted. Reads the trace switch again. */
REVORO_API REVOROSTRUCT* REVORO_CALL ND_Init(void);

/* Frees the record and nothing else: ND_Close first, or the socket, the TLS
 * objects and the socket library's start-up share stay allocated for the
 * life of the process. Afterwards the handle is invalid: passing it to any
 * export, ND_Uninit included, is undefined behaviour that the library cannot
 * detect. NULL is accepted and frees nothing. */
REVORO_API void REVORO_CALL ND_Uninit(REVOROSTRUCT* pStruct);

/* Connects to "host:port" (dotted IPv4 or a host name), with a TLS handshake
 * when nUseSSL is 1. *dwError is 90001 when the device did not answer in
 * time, else 0. Connect and handshake together keep to dwTimeout; a host
 * name is looked up first by the platform's resolver, which may hold the
 * call for seconds beyond it (pass a dotted address to avoid that).
 * Call ND_Close once for every ND_Open, successful or not. Calling ND_Open
 * again without ND_Close in between overwrites the record's socket and TLS
 * objects without closing them: the first connection is lost, not closed. */
REVORO_API HRESULT REVORO_CALL ND_Open(REVOROSTRUCT* pStruct, const char* pszIpAddress, DWORD* dwError);

/* Closes the TLS session and the socket and gives back the start-up share. */
REVORO_API HRESULT REVORO_CALL ND_Close(REVOROSTRUCT* pStruct);

/* Sends one WRITEPACKET: a 12-byte header, then the nNumberOfBytes bytes. */
REVORO_API HRESULT REVORO_CALL ND_Write(REVOROSTRUCT* pStruct, const void* lpBuffer, DWORD nNumberOfBytes,
                                        REVORO_OVERLAPPED lpOverlapped);

/* Asks for a block of up to *lpdwNumberOfBytes bytes and receives it into
 * lpBuffer; on S_OK *lpdwNumberOfBytes is the body's size. S_FALSE: the
 * device answered NOTYET, ask again later. m_fNotYet 1 sends no request and
 * only receives (a further answer to a request already sent).
 *
 * WARNING: the body goes into lpBuffer at the length the device's header
 * announces, whatever was asked for, up to 0x100000 bytes. A device can
 * therefore make ND_Read write up to 1 MiB (0x100000 bytes) into lpBuffer:
 * give it a buffer of 1 MiB, or use ND_Read_ReceiveHeader with
 * ND_Read_ReceiveDataBlock, which never write past the capacity given. */
REVORO_API HRESULT REVORO_CALL ND_Read(REVOROSTRUCT* pStruct, void* lpBuffer, DWORD* lpdwNumberOfBytes,
                                       REVORO_OVERLAPPED lpOverlapped, int m_fNotYet);

/* The split read, first half: asks for a block and receives its header.
 * On S_OK *lpdwRcvSize is the body's size, still to be taken with
 * ND_Read_ReceiveDataBlock; S_FALSE: NOTYET. Check the size against your
 * buffer before reading the body. */
REVORO_API HRESULT REVORO_CALL ND_Read_ReceiveHeader(REVOROSTRUCT* pStruct, DWORD dwRequestSize, DWORD* lpdwRcvSize,
                                                     int m_fNotYet);

/* The split read, second half: receives at most dwBufferSize body bytes
 * into lpBuffer, within dwTimeout, and returns S_OK with what it got. The
 * caller sets *lpdwDataLeft to the size from the header call and carries it
 * from call to call; each call counts it down, adds what it got to
 * *lpdwRcvDataSize and leaves the capacity it did not fill in
 * *lpdwBufferLeft. Never writes past dwBufferSize; E_FAIL when the
 * connection fails or dwBufferSize is 0 while bytes are still due. */
REVORO_API HRESULT REVORO_CALL ND_Read_ReceiveDataBlock(REVOROSTRUCT* pStruct, void* lpBuffer, DWORD dwBufferSize,
                                                        DWORD* lpdwBufferLeft, DWORD* lpdwRcvDataSize,
                                                        DWORD* lpdwDataLeft);

/* The name of a device error code (90001, for one), or NULL for a code the
 * table does not know (10061, for one): test the result before printing it. */
REVORO_API const char* REVORO_CALL ND_ErrorString(int error);

/* Reverse lookup of a socket address into host (hostlen bytes), with the
 * platform's getnameinfo flags; 1 on success, 0 on failure. Takes no
 * handle, but on Windows needs the socket library that an open handle has
 * started. The resolver may hold the call for seconds, beyond any
 * dwTimeout. */
REVORO_API int REVORO_CALL ND_GetHostName(const struct sockaddr* sa, int salen, char* host, DWORD hostlen,
                                          int flags);

/* The exports as pointer types, for a driver that loads the library at run
 * time (GetProcAddress, dlsym). */
typedef REVOROSTRUCT*(REVORO_CALL* PFN_ND_Init)(void);
typedef void(REVORO_CALL* PFN_ND_Uninit)(REVOROSTRUCT* pStruct);
typedef HRESULT(REVORO_CALL* PFN_ND_Open)(REVOROSTRUCT* pStruct, const char* pszIpAddress, DWORD* dwError);
typedef HRESULT(REVORO_CALL* PFN_ND_Close)(REVOROSTRUCT* pStruct);
typedef HRESULT(REVORO_CALL* PFN_ND_Write)(REVOROSTRUCT* pStruct, const void* lpBuffer, DWORD nNumberOfBytes,
                                           REVORO_OVERLAPPED lpOverlapped);
typedef HRESULT(REVORO_CALL* PFN_ND_Read)(REVOROSTRUCT* pStruct, void* lpBuffer, DWORD* lpdwNumberOfBytes,
                                          REVORO_OVERLAPPED lpOverlapped, int m_fNotYet);
typedef HRESULT(REVORO_CALL* PFN_ND_Read_ReceiveHeader)(REVOROSTRUCT* pStruct, DWORD dwRequestSize,
                                                        DWORD* lpdwRcvSize, int m_fNotYet);
typedef HRESULT(REVORO_CALL* PFN_ND_Read_ReceiveDataBlock)(REVOROSTRUCT* pStruct, void* lpBuffer,
                                                           DWORD dwBufferSize, DWORD* lpdwBufferLeft,
                                                           DWORD* lpdwRcvDataSize, DWORD* lpdwDataLeft);
typedef const char*(REVORO_CALL* PFN_ND_ErrorString)(int error);
typedef int(REVORO_CALL* PFN_ND_GetHostName)(const struct sockaddr* sa, int salen, char* host, DWORD hostlen,
                                             int flags);

#ifdef __cplusplus
}
#endif

#endif /* REVORO_H */

/*
 * RevOro.h - the interface between a scanner driver and RevOro.
 *
 * The driver gets a handle from ND_Init, writes its options (nUseSSL,
 * dwTimeout, nVersion) straight into the record, opens a connection with
 * ND_Open, moves packets with ND_Write / ND_Read (or the split pair
 * ND_Read_ReceiveHeader + ND_Read_ReceiveDataBlock), reads bEndOfImage and
 * dwEndInfo back out of the record, and ends with ND_Close and ND_Uninit.
 *
 * Valid C and C++. On Windows it includes <windows.h>; elsewhere it needs no
 * system header at all.
 */
#ifndef REVORO_H
#define REVORO_H

#if defined(_WIN32)
#include <windows.h>
#else
typedef unsigned int DWORD; /* unsigned 32-bit */
typedef int HRESULT;        /* signed 32-bit */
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

#ifdef __cplusplus
extern "C" {
#endif

REVORO_API REVOROSTRUCT* REVORO_CALL ND_Init(void);
REVORO_API void REVORO_CALL ND_Uninit(REVOROSTRUCT* pStruct);
REVORO_API HRESULT REVORO_CALL ND_Open(REVOROSTRUCT* pStruct, const char* pszIpAddress, DWORD* dwError);
REVORO_API HRESULT REVORO_CALL ND_Close(REVOROSTRUCT* pStruct);
REVORO_API HRESULT REVORO_CALL ND_Write(REVOROSTRUCT* pStruct, const void* lpBuffer, DWORD nNumberOfBytes,
                                        REVORO_OVERLAPPED lpOverlapped);
REVORO_API HRESULT REVORO_CALL ND_Read(REVOROSTRUCT* pStruct, void* lpBuffer, DWORD* lpdwNumberOfBytes,
                                       REVORO_OVERLAPPED lpOverlapped, int m_fNotYet);
REVORO_API HRESULT REVORO_CALL ND_Read_ReceiveHeader(REVOROSTRUCT* pStruct, DWORD dwRequestSize, DWORD* lpdwRcvSize,
                                                     int m_fNotYet);
REVORO_API HRESULT REVORO_CALL ND_Read_ReceiveDataBlock(REVOROSTRUCT* pStruct, void* lpBuffer, DWORD dwBufferSize,
                                                        DWORD* lpdwBufferLeft, DWORD* lpdwRcvDataSize,
                                                        DWORD* lpdwDataLeft);
REVORO_API const char* REVORO_CALL ND_ErrorString(int error);
REVORO_API int REVORO_CALL ND_GetHostName(const struct sockaddr* sa, int salen, char* host, DWORD hostlen,
                                          int flags);

#ifdef __cplusplus
}
#endif

#endif /* REVORO_H */

// The Win32 side of the platform table: declarations shared by the files
// of win32/. Winsock's own headers come first, so that platform.h can drop
// the macros whose names its constants take.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/platform.h"

namespace revoro::platform::win32 {

// files_win32.cpp: the trace log, a plain file on disk only, not inherited.
std::FILE* fopen(const char* name, const char* mode);
// The trust settings' CA file: a drive-letter path on a local disk only.
int ReadTrustFile(const char* path, std::size_t maxBytes, std::uint32_t startTick, std::uint32_t timeoutMs,
                  char** data, std::size_t* size, char* why, std::size_t whyCapacity);
// secrets_file_win32.cpp: the TLS key log, with an ACL for the creating
// account alone.
std::FILE* OpenSecretsFile(const char* name, SecretsRefusal* refusal, int* error);

// sockets_win32.cpp: Winsock with the table's signatures.
int WSAStartup(std::uint16_t version, void* wsaData);
SOCKET socket(int af, int type, int protocol);
int ioctlsocket(SOCKET s, long cmd, unsigned long* arg);
int connect(SOCKET s, const REVOROSOCKADDR* addr, int addrLen);
int select(SOCKET s, unsigned interest, const Timeval* wait, unsigned* ready);
int SocketError(SOCKET s);
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int SetSocketTimeout(SOCKET s, unsigned direction, std::uint32_t milliseconds);
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
std::uint32_t inet_addr(const char* text);
int gethostbyname(const char* name, unsigned char addr[4]);
std::uint16_t htons(std::uint16_t value);
int getnameinfo(const struct sockaddr* sa, int salen, char* host, DWORD hostlen, char* serv, DWORD servlen,
                int flags);

}  // namespace revoro::platform::win32

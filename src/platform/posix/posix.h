// The POSIX stand-in for the Windows calls of the platform table. Each file
// of posix/ implements one group; platform_posix.cpp puts them in the table.
#pragma once

#include "platform/platform.h"

namespace revoro::platform::posix {

// Error translation: errno to the Winsock number, in one place.
int WinsockErrorFromErrno(int err);
int LastError();
void SetLastError(int error);

// registry.cpp: HKEY_LOCAL_MACHINE read from a .reg file, the path in
// REVORO_REGISTRY or /etc/revoro/registry.reg, read afresh at every open.
long RegOpenKeyExA(HKEY root, const char* subKey, std::uint32_t options, std::uint32_t access, HKEY* out);
long RegQueryValueExA(HKEY key, const char* name, std::uint32_t* reserved, std::uint32_t* type, std::uint8_t* data,
                      std::uint32_t* dataSize);
long RegCloseKey(HKEY key);
const char* RegFailureText(long rc);

// sync.cpp: named mutexes and time.
HANDLE CreateMutexA(void* security, int initialOwner, const char* name);
std::uint32_t WaitForSingleObject(HANDLE handle, std::uint32_t milliseconds);
int ReleaseMutex(HANDLE handle);
void GetLocalTime(SYSTEMTIME* out);
std::uint32_t GetTickCount();
void Sleep(std::uint32_t milliseconds);

// process.cpp: the caller's process and thread ids.
std::uint32_t GetCurrentProcessId();
std::uint32_t GetCurrentThreadId();

// files.cpp: the files opened by name. A descriptor of a regular file
// only, opened without blocking and close-on-exec, a new file with mode
// 0640; unless followLink, not through a symbolic link or a second hard
// link. -1 with errno set otherwise.
int OpenRegularFile(const char* name, int flags, bool followLink);
// fopen on such a descriptor, never through a link, and only of a file the
// process's user owns: the trace log.
std::FILE* fopen(const char* name, const char* mode);
// The identity of an open file, and whether a name still denotes it as
// fopen would take it.
int IdentifyFile(std::FILE* file, FileIdentity* out);
int NameIsFile(const char* name, const FileIdentity* identity);
int ReadTrustFile(const char* path, std::size_t maxBytes, std::uint32_t startTick, std::uint32_t timeoutMs,
                  char** data, std::size_t* size, char* why, std::size_t whyCapacity);
// secrets_file.cpp: the TLS key log, the account's own private file.
std::FILE* OpenSecretsFile(const char* name, SecretsRefusal* refusal, int* error);

// sockets.cpp: BSD sockets behind Winsock's names and numbers.
int WSAStartup(std::uint16_t version, void* wsaData);
int WSACleanup();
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
std::uint16_t(htons)(std::uint16_t value);  // parenthesised: libc may define a macro
int getnameinfo(const struct sockaddr* sa, int salen, char* host, DWORD hostlen, char* serv, DWORD servlen,
                int flags);

}  // namespace revoro::platform::posix

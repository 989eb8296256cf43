// The TLS key log: a file that lets whoever reads it decrypt the sessions,
// so it must be this account's alone. A new file gets an ACL that grants
// the calling account alone, and no inherited entries; the last component
// is never followed as a link or junction; an existing file is appended to
// only when it is a plain file on disk with one name, owned by this account
// (or by the group an elevated account's files get as owner).
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>

#include "platform/win32/win32.h"

namespace revoro::platform::win32 {
namespace {

// The token's user and default owner, copied into the caller's buffers.
bool TokenSids(PSID user, DWORD userSize, PSID owner, DWORD ownerSize) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    unsigned char buffer[512];
    DWORD size = 0;
    bool ok = ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
              ::CopySid(userSize, user, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    ok = ok && ::GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &size) &&
         ::CopySid(ownerSize, owner, reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner);
    ::CloseHandle(token);
    return ok;
}

bool OwnedBy(HANDLE file, PSID user, PSID owner) {
    PSID fileOwner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &fileOwner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS)
        return false;
    const bool mine = fileOwner != nullptr && (::EqualSid(fileOwner, user) || ::EqualSid(fileOwner, owner));
    ::LocalFree(descriptor);
    return mine;
}

}  // namespace

std::FILE* OpenSecretsFile(const char* name, SecretsRefusal* refusal, int* error) {
    *refusal = SecretsRefusal::kCannotOpen;
    *error = 0;
    if (name == nullptr) {
        *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    unsigned char userSid[SECURITY_MAX_SID_SIZE];
    unsigned char ownerSid[SECURITY_MAX_SID_SIZE];
    if (!TokenSids(userSid, sizeof userSid, ownerSid, sizeof ownerSid)) {
        *error = static_cast<int>(::GetLastError());
        return nullptr;
    }
    // Full control for this account, nobody else, nothing inherited.
    unsigned char aclBuffer[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
    auto* acl = reinterpret_cast<PACL>(aclBuffer);
    SECURITY_DESCRIPTOR descriptor{};
    if (!::InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, userSid) ||
        !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        *error = static_cast<int>(::GetLastError());
        return nullptr;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};  // not inherited by children
    HANDLE file = ::CreateFileA(name, FILE_APPEND_DATA | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = static_cast<int>(::GetLastError());
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        *refusal = SecretsRefusal::kNotPlainFile;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        *refusal = SecretsRefusal::kLink;
    } else if (info.nNumberOfLinks > 1) {
        *refusal = SecretsRefusal::kSeveralNames;
    } else if (!OwnedBy(file, userSid, ownerSid)) {
        *refusal = SecretsRefusal::kOtherOwner;
    } else {
        *refusal = SecretsRefusal::kNone;
    }
    if (*refusal != SecretsRefusal::kNone) {
        ::CloseHandle(file);
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_WRONLY | _O_BINARY);
    std::FILE* stream = fd >= 0 ? ::_fdopen(fd, "ab") : nullptr;
    if (stream == nullptr) {
        *refusal = SecretsRefusal::kCannotOpen;
        *error = errno;
        if (fd >= 0) ::_close(fd);
        else ::CloseHandle(file);
        return nullptr;
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

}  // namespace revoro::platform::win32

// Keys and certificates made at test time with the OpenSSL API and written
// as PEM files, for devices that must present a given key, a CA-signed
// certificate or a certificate naming some host. Nothing of it is kept in
// the repository.
#pragma once

#include <string>

namespace revoro::test {

struct PemFiles {
    std::string keyFile;
    std::string certFile;
};

// An EC P-256 key in `dir`/`name`.key.
std::string MakeKeyFile(const std::string& dir, const std::string& name);
// A CA: key and self-signed CA certificate, `dir`/`name`.{key,pem}.
PemFiles MakeCa(const std::string& dir, const std::string& name);
// A device certificate `dir`/`name`.pem for the key in keyFile, signed by
// `ca`, with the subject alternative names `altNames` (such as
// "DNS:localhost" or "IP:127.0.0.1", comma-separated).
PemFiles MakeDeviceCertificate(const std::string& dir, const std::string& name, const std::string& keyFile,
                               const PemFiles& ca, const std::string& altNames);

}  // namespace revoro::test

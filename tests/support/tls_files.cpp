// PEM keys and certificates for the trust tests. A failure throws, which
// ends the test that asked as a failure.
#include "support/tls_files.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace revoro::test {
namespace {

// Builds throwaway P-256 keys and X.509 certificates with OpenSSL and writes them as PEM files.
// MakeKeyFile makes a key, MakeCa uses one to sign its own CA certificate, and
// MakeDeviceCertificate reads the CA's two files back to sign a certificate for a key that already
// has a file. Keys pass between these steps as paths, so the CA and the device's key file must
// exist before a device certificate can be made. Failed steps reach Check, which throws with the
// step's name or path.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("test certificates: " + what);
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
    std::FILE* f = std::fopen(path.c_str(), mode);
    Check(f != nullptr, "cannot open " + path);
    return f;
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
    std::FILE* f = OpenFile(path, "wb");
    // The null cipher and passphrase arguments leave the key unencrypted, so ReadKey can load it
    // without a prompt. The result is held until after fclose because Check may throw.
    const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    Check(ok, "cannot write " + path);
}

void WriteCert(const std::string& path, X509* cert) {
    std::FILE* f = OpenFile(path, "wb");
    const bool ok = PEM_write_X509(f, cert) == 1;
    std::fclose(f);
    Check(ok, "cannot write " + path);
}

Key ReadKey(const std::string& path) {
    std::FILE* f = OpenFile(path, "rb");
    Key key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    Check(key != nullptr, "no key in " + path);
    return key;
}

Cert ReadCert(const std::string& path) {
    std::FILE* f = OpenFile(path, "rb");
    Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    Check(cert != nullptr, "no certificate in " + path);
    return cert;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Some values are computed from these two certificates: "hash" digests the subject's public
    // key and "keyid" copies the issuer's key identifier. The key must therefore be set before
    // this call, and the issuer must already carry its identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    Check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension " + value);
    // X509_add_ext stored a copy, so this object still belongs to this function.
    X509_EXTENSION_free(ext);
}

Cert NewCertificate(EVP_PKEY* key, const std::string& commonName, long serial) {
    Cert cert(X509_new());
    Check(cert != nullptr, "X509_new");
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The version field counts from zero, so 2 means X.509 v3, which extensions require. Validity
    // starts an hour ago and ends 172800 seconds, two days, from now.
    Check(X509_set_version(cert.get(), 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600) != nullptr &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1 &&
              X509_set_pubkey(cert.get(), key) == 1,
          "certificate fields");
    return cert;
}

}  // namespace

std::string MakeKeyFile(const std::string& dir, const std::string& name) {
    Key key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "EVP_EC_gen");
    const std::string path = dir + "/" + name + ".key";
    WriteKey(path, key.get());
    return path;
}

PemFiles MakeCa(const std::string& dir, const std::string& name) {
    PemFiles ca{MakeKeyFile(dir, name), dir + "/" + name + ".pem"};
    Key key = ReadKey(ca.keyFile);
    Cert cert = NewCertificate(key.get(), name, 1);
    Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1, "issuer");
    AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    // The signature covers the extensions too, so signing comes after them. X509_sign returns the
    // signature's size, hence the test for more than 0.
    Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing " + name);
    WriteCert(ca.certFile, cert.get());
    return ca;
}

PemFiles MakeDeviceCertificate(const std::string& dir, const std::string& name, const std::string& keyFile,
                               const PemFiles& ca, const std::string& altNames) {
    // Shared by all calls in the process, so no two device certificates get the same serial: the
    // first gets 101, the next 102. A CA's own certificate has 1.
    static long serial = 100;
    Key key = ReadKey(keyFile);
    Key caKey = ReadKey(ca.keyFile);
    Cert caCert = ReadCert(ca.certFile);
    Cert cert = NewCertificate(key.get(), name, ++serial);
    Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get())) == 1, "issuer");
    AddExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid");
    AddExtension(cert.get(), caCert.get(), NID_subject_alt_name, altNames);
    Check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "signing " + name);
    PemFiles device{keyFile, dir + "/" + name + ".pem"};
    WriteCert(device.certFile, cert.get());
    return device;
}

}  // namespace revoro::test

// The TLS library's configuration file is never read: a driver is loaded
// into processes whose environment and current drive it does not control,
// and a configuration file can make the TLS library load code.
//
// Its own executable, since the TLS library reads its configuration once
// per process, at the first call that asks for it: nothing else may touch
// the TLS library before the open below.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "RevOro.h"
#include "devsim/device.h"
#include "support/session_fixture.h"

namespace revoro::test {
namespace {

// A file the TLS library would notice if it read it: only the null
// provider is active, so not one algorithm can be fetched.
constexpr const char* kPlantedConfig =
    "openssl_conf = planted\n"
    "[planted]\n"
    "providers = planted_providers\n"
    "[planted_providers]\n"
    "null = planted_null\n"
    "[planted_null]\n"
    "activate = 1\n";

void SetEnvironment(const char* name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

class TlsConfig : public SessionTest {};

TEST_F(TlsConfig, OpenIgnoresAConfigurationFileNamedByTheEnvironment) {
    const std::string path = dir_ + "/planted.cnf";
    std::ofstream(path) << kPlantedConfig;
    SetEnvironment("OPENSSL_CONF", path);

    // A device that never answers the handshake: the open gets as far as
    // the TLS context and then runs out of time.
    devsim::Options options;
    options.stepTimeoutMs = 5000;
    device_ = std::make_unique<devsim::Device>(std::move(options));
    h_ = ND_Init();
    ASSERT_NE(h_, nullptr);
    h_->nUseSSL = 1;
    h_->dwTimeout = 300;
    DWORD status = 0xDEADBEEF;
    EXPECT_EQ(ND_Open(h_, device_->endpoint().c_str(), &status), E_FAIL);

    const auto lines = TraceLines();
    EXPECT_FALSE(LinesWith(lines, "SSL_CTX_new()").empty()) << "the TLS context was not made";
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EXPECT_NE(sha256, nullptr) << "the planted configuration was loaded";
    EVP_MD_free(sha256);
}

}  // namespace
}  // namespace revoro::test

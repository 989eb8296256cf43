// The default handshake against devices of every age: `openssl s_server`
// speaking only TLS 1.3, 1.2, 1.1 or 1.0, and TLS 1.0 with an RSA-1024 key
// and a SHA-1 certificate. With no trust settings each must open, at its
// own protocol and the strongest suite it shares with us.
//
// The servers come from tests/tls_profiles.sh: named in REVORO_TLS_PROFILES
// ("profile=port:key-sha256;..."), as the Windows run starts them outside
// Wine, or else started here for the one profile a test needs.
#include <gtest/gtest.h>

// First: on Windows its socket headers must come before the seam's names.
#include "support/connection_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "RevOro.h"
#include "support/trace_fixture.h"

namespace revoro::test {
namespace {

using Lines = std::vector<std::string>;

struct Server {
    int port = 0;
    std::string keySha256;
};

// "name=port:sha256;..." as the Windows test run passes it.
std::map<std::string, Server> ServersFromEnvironment() {
    std::map<std::string, Server> servers;
    const char* text = std::getenv("REVORO_TLS_PROFILES");
    std::stringstream list(text != nullptr ? text : "");
    std::string entry;
    while (std::getline(list, entry, ';')) {
        const auto equals = entry.find('=');
        const auto colon = entry.find(':', equals);
        if (equals == std::string::npos || colon == std::string::npos) continue;
        servers[entry.substr(0, equals)] =
            Server{std::atoi(entry.substr(equals + 1, colon - equals - 1).c_str()), entry.substr(colon + 1)};
    }
    return servers;
}

struct Profile {
    const char* name;
    const char* protocol;
    const char* cipher;
};
void PrintTo(const Profile& p, std::ostream* os) { *os << p.name; }

const Profile kProfiles[] = {
    {"tls1_3", "TLSv1.3", "TLS_AES_256_GCM_SHA384"},
    {"tls1_2", "TLSv1.2", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"tls1_1", "TLSv1.1", "ECDHE-RSA-AES256-SHA"},
    {"tls1", "TLSv1", "ECDHE-RSA-AES256-SHA"},
    {"tls1_rsa1024_sha1", "TLSv1", "ECDHE-RSA-AES256-SHA"},
};

class ProfileTest : public TraceTest, public ::testing::WithParamInterface<Profile> {
protected:
    void SetUp() override {
        TraceTest::SetUp();
        const auto listed = ServersFromEnvironment();
        const auto found = listed.find(GetParam().name);
        if (found != listed.end()) {
            server_ = found->second;
            return;
        }
#if defined(_WIN32)
        FAIL() << "REVORO_TLS_PROFILES names no server for " << GetParam().name
               << " (scripts/windows/test.sh starts them)";
#else
        started_ = dir_ + "/servers";
        const std::string command = std::string("'") + REVORO_SOURCE_DIR + "/tests/tls_profiles.sh' start '" +
                                    started_ + "' " + GetParam().name;
        std::FILE* out = popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        char name[64] = "", key[80] = "";
        const int fields = std::fscanf(out, "%63s %d %79s", name, &server_.port, key);
        pclose(out);
        ASSERT_EQ(fields, 3) << "tls_profiles.sh started no server; see " << started_;
        server_.keySha256 = key;
#endif
    }
    void TearDown() override {
#if !defined(_WIN32)
        if (!started_.empty()) {
            const std::string command =
                std::string("'") + REVORO_SOURCE_DIR + "/tests/tls_profiles.sh' stop '" + started_ + "'";
            EXPECT_EQ(std::system(command.c_str()), 0);
        }
#endif
        TraceTest::TearDown();
    }

    Server server_;
    std::string started_;
};

TEST_P(ProfileTest, DefaultHandshakeOpensAtTheDevicesProtocol) {
    const Profile& profile = GetParam();
    REVOROSTRUCT* h = ND_Init();
    ASSERT_NE(h, nullptr);
    h->nUseSSL = 1;
    h->dwTimeout = 10000;
    DWORD status = 0xDEADBEEF;
    const HRESULT result = ND_Open(h, ("127.0.0.1:" + std::to_string(server_.port)).c_str(), &status);
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(TraceLines(), (Lines{EndpointLine("127.0.0.1", server_.port), kBannerLine, ConnectLine(10035),
                                   OpenLine("SSL_CTX_new()", ""), OpenLine("SSL_new()", ""),
                                   OpenLine("SSL_connect()", ""),
                                   TlsAcceptedLine(server_.keySha256, profile.protocol, profile.cipher)}));
    ND_Close(h);
    ND_Uninit(h);
}

INSTANTIATE_TEST_SUITE_P(Devices, ProfileTest, ::testing::ValuesIn(kProfiles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace revoro::test

// Devices of every TLS age and kind, opened through the plain exports as a
// driver opens them: real `openssl s_server` and `gnutls-serv` processes,
// one protocol profile or certificate each, and the simulated device for
// what neither can do at a chosen point of a body (a renegotiation, a close
// without close_notify). One table: each row states the status, the
// trace's TLS line, and for a failing row the line that says why.
//
// The servers come from tests/tls_profiles.sh: named in REVORO_TLS_PROFILES
// ("profile=port:key-sha256:ca-file;..."), as the Windows run starts them
// outside Wine, or else started here for the one profile a row needs.
#include <gtest/gtest.h>

// First: on Windows its socket headers must come before the seam's names.
#include "support/connection_fixture.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "RevOro.h"
#include "connection/tls_profile.h"
#include "connection/tls_trust.h"
#include "devsim/device.h"
#include "support/session_fixture.h"
#include "support/trace_fixture.h"

namespace revoro::test {
namespace {

using Lines = std::vector<std::string>;

struct Server {
    int port = 0;
    std::string keySha256;
    std::string caFile;  // "" for a self-signed certificate
};

// Where the Windows build finds a file of the Linux side: Wine's Z: drive.
std::string NativePath(const std::string& path) {
#if defined(_WIN32)
    return path.empty() || path[0] != '/' ? path : "Z:" + path;
#else
    return path;
#endif
}

// "name=port:sha256:ca-file;..." as the Windows test run passes it.
std::map<std::string, Server> ServersFromEnvironment() {
    std::map<std::string, Server> servers;
    const char* text = std::getenv("REVORO_TLS_PROFILES");
    std::stringstream list(text != nullptr ? text : "");
    std::string entry;
    while (std::getline(list, entry, ';')) {
        const auto equals = entry.find('=');
        const auto colon = entry.find(':', equals);
        const auto second = entry.find(':', colon + 1);
        if (equals == std::string::npos || colon == std::string::npos || second == std::string::npos) continue;
        const std::string ca = entry.substr(second + 1);
        servers[entry.substr(0, equals)] = Server{std::atoi(entry.substr(equals + 1, colon - equals - 1).c_str()),
                                                  entry.substr(colon + 1, second - colon - 1),
                                                  ca == "-" ? "" : NativePath(ca)};
    }
    return servers;
}

// What the administrator set for the row.
enum class Trust { kNone, kPinTheKey, kCaFile };
// What the device does after the handshake: a stock server serves nothing
// of the scan protocol; the simulated device fails a body.
enum class After { kNothing, kRenegotiateMidBody, kCloseMidBodyWithoutNotify };

struct Row {
    const char* name;  // the script's profile, or the simulated device's fault
    Trust trust;
    After after;
    // Opened, at this protocol and suite; "" protocol: the open fails.
    const char* protocol;
    const char* cipher;
    bool secureRenegotiation;
    const char* failure;  // the line that says why it failed ("" when it opens)
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

constexpr bool kSecure = true, kLegacy = false;
constexpr const char* kEcdheGcm = "ECDHE-RSA-AES256-GCM-SHA384";
constexpr const char* kEcdheCbc = "ECDHE-RSA-AES256-SHA";
constexpr const char* kEcdsaGcm = "ECDHE-ECDSA-AES256-GCM-SHA384";

const Row kRows[] = {
    // Protocol profiles.
    {"tls1_3", Trust::kNone, After::kNothing, "TLSv1.3", "TLS_AES_256_GCM_SHA384", kSecure, ""},
    {"tls1_2", Trust::kNone, After::kNothing, "TLSv1.2", kEcdheGcm, kSecure, ""},
    {"tls1_2_no_secure_renegotiation", Trust::kNone, After::kNothing, "TLSv1.2", kEcdheGcm, kLegacy, ""},
    {"tls1_1", Trust::kNone, After::kNothing, "TLSv1.1", kEcdheCbc, kSecure, ""},
    {"tls1", Trust::kNone, After::kNothing, "TLSv1", kEcdheCbc, kSecure, ""},
    {"tls1_no_secure_renegotiation", Trust::kNone, After::kNothing, "TLSv1", kEcdheCbc, kLegacy, ""},
    {"tls1_rsa_no_extensions", Trust::kNone, After::kNothing, "TLSv1", "AES128-SHA", kSecure, ""},
    {"tls1_2_no_ems_etm", Trust::kNone, After::kNothing, "TLSv1.2", kEcdheGcm, kSecure, ""},
    // Certificates.
    {"tls1_rsa1024_sha1", Trust::kNone, After::kNothing, "TLSv1", kEcdheCbc, kSecure, ""},
    {"tls1_rsa1024_sha1_no_secure_renegotiation", Trust::kNone, After::kNothing, "TLSv1", kEcdheCbc, kLegacy, ""},
    {"tls1_2_rsa1024_sha1", Trust::kNone, After::kNothing, "TLSv1.2", kEcdheGcm, kSecure, ""},
    {"tls1_2_ecdsa_p256", Trust::kNone, After::kNothing, "TLSv1.2", kEcdsaGcm, kSecure, ""},
    {"tls1_2_ecdsa_p384", Trust::kNone, After::kNothing, "TLSv1.2", kEcdsaGcm, kSecure, ""},
    {"tls1_2_chain", Trust::kCaFile, After::kNothing, "TLSv1.2", kEcdheGcm, kSecure, ""},
    {"tls1_2_expired", Trust::kPinTheKey, After::kNothing, "TLSv1.2", kEcdheGcm, kSecure, ""},
    {"tls1_2_expired", Trust::kCaFile, After::kNothing, "", "", kSecure,
     "refused, certificate not trusted by TlsCAFile (certificate has expired), key-sha256={key}"},
    // Only suite 3DES or RC4: the Windows DLL's TLS library carries 3DES;
    // RC4 would need its legacy provider, which is not loaded. The system's
    // library here has neither, and says so.
#if defined(_WIN32)
    {"tls1_3des", Trust::kNone, After::kNothing, "TLSv1", "DES-CBC3-SHA", kSecure, ""},
#else
    {"tls1_3des", Trust::kNone, After::kNothing, "", "", kLegacy,
     "ERROR TLS HANDSHAKE error=1 reason=sslv3 alert handshake failure"},
#endif
    {"tls1_rc4", Trust::kNone, After::kNothing, "", "", kLegacy,
     "ERROR TLS HANDSHAKE error=1 reason=sslv3 alert handshake failure"},
    // The simulated device, at TLS 1.2 (a renegotiation needs 1.2 or older).
    {"devsim_renegotiate_mid_body", Trust::kNone, After::kRenegotiateMidBody, "TLSv1.2", kEcdsaGcm, kSecure,
     "SCANPACKETBODY RECEIVE ERROR error code=10053"},
    {"devsim_close_mid_body_without_notify", Trust::kNone, After::kCloseMidBodyWithoutNotify, "TLSv1.2", kEcdsaGcm,
     kSecure, "SCANPACKETBODY RECEIVE ERROR return code=0"},
};

std::string Replace(std::string text, const std::string& what, const std::string& with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

std::string RegString(const std::string& name, const std::string& value) {
    std::string escaped;
    for (char c : value) {
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c;
    }
    return "\"" + name + "\"=\"" + escaped + "\"";
}

bool Simulated(const Row& r) { return r.after != After::kNothing; }

constexpr std::uint32_t kBlock = 0x1000;

class InteropTest : public TraceTest, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        TraceTest::SetUp();
        if (Simulated(GetParam())) return StartDevice();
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
        char name[80] = "", key[80] = "", ca[1024] = "";
        const int fields = std::fscanf(out, "%79s %d %79s %1023s", name, &server_.port, key, ca);
        pclose(out);
        ASSERT_EQ(fields, 4) << "tls_profiles.sh started no server; see " << started_;
        server_.keySha256 = key;
        server_.caFile = std::string(ca) == "-" ? "" : ca;
#endif
    }
    void TearDown() override {
        if (handle_ != nullptr) {
            ND_Close(handle_);
            ND_Uninit(handle_);
        }
        device_.reset();
#if !defined(_WIN32)
        if (!started_.empty()) {
            const std::string command =
                std::string("'") + REVORO_SOURCE_DIR + "/tests/tls_profiles.sh' stop '" + started_ + "'";
            EXPECT_EQ(std::system(command.c_str()), 0);
        }
#endif
        TraceTest::TearDown();
    }

    // The image device at TLS 1.2 whose first block fails half-way.
    void StartDevice() {
        devsim::Options o;
        o.transport = devsim::Transport::kTls;
        o.tlsIdentity.maxVersion = TLS1_2_VERSION;
        o.stepTimeoutMs = 5000;
        devsim::ImageOptions image;
        image.data = Pattern(4 * kBlock, 0x31);
        if (GetParam().after == After::kRenegotiateMidBody) {
            image.renegotiateMidBodyAt = 0;
        } else {
            image.closeMidBodyAt = 0;
            image.closeWithoutNotify = true;
        }
        o.image = image;
        device_ = std::make_unique<devsim::Device>(o);
        server_.port = device_->port();
        server_.keySha256 = device_->keySha256();
    }

    // Tracing on, with the row's trust settings; read at the next ND_Init.
    void Configure() {
        Lines values{"\"RevOro\"=dword:00000001"};
        if (GetParam().trust == Trust::kPinTheKey) values.push_back(RegString("TlsPins", server_.keySha256));
        if (GetParam().trust == Trust::kCaFile) values.push_back(RegString("TlsCAFile", server_.caFile));
        WriteRegistry(registry_, RegistryWithTraceKey(values));
    }

    std::string AcceptedLine() const {
        std::string line = TlsAcceptedLine(server_.keySha256, GetParam().protocol, GetParam().cipher);
        return GetParam().secureRenegotiation ? line : line + " secure-renegotiation=no";
    }

    Server server_;
    std::string started_;
    std::unique_ptr<devsim::Device> device_;
    REVOROSTRUCT* handle_ = nullptr;
};

TEST_P(InteropTest, OpensAsTheRowSaysAndTracesWhy) {
    const Row& row = GetParam();
    if (row.trust == Trust::kCaFile) {
        ASSERT_FALSE(server_.caFile.empty()) << "the profile has no CA";
    }
    Configure();
    handle_ = ND_Init();
    ASSERT_NE(handle_, nullptr);
    handle_->nUseSSL = 1;
    handle_->dwTimeout = 10000;
    DWORD status = 0xDEADBEEF;
    const HRESULT result = ND_Open(handle_, ("127.0.0.1:" + std::to_string(server_.port)).c_str(), &status);
    EXPECT_EQ(status, 0u);
    const Lines upToHandshake{EndpointLine("127.0.0.1", server_.port), kBannerLine, ConnectLine(10035),
                              OpenLine("SSL_CTX_new()", ""), OpenLine("SSL_new()", "")};
    const Lines lines = TraceLines();
    ASSERT_GE(lines.size(), upToHandshake.size()) << ::testing::PrintToString(lines);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + upToHandshake.size()), upToHandshake);
    if (row.protocol[0] == '\0') {
        EXPECT_EQ(result, E_FAIL);
        EXPECT_EQ(handle_->pSSL, nullptr);
        EXPECT_EQ(lines.back(), OpenLine("SSL_connect()", Replace(row.failure, "{key}", server_.keySha256)))
            << ::testing::PrintToString(lines);
        return;
    }
    ASSERT_EQ(result, S_OK) << ::testing::PrintToString(lines);
    EXPECT_EQ(Lines(lines.begin() + upToHandshake.size(), lines.end()),
              (Lines{OpenLine("SSL_connect()", ""), AcceptedLine()}));
    if (!Simulated(row)) return;

    // A block whose body stops half-way: the call fails, and the driver's
    // buffer holds the bytes that arrived and nothing past them.
    ClearTrace();
    Bytes buffer(kBlock, 0xEE);
    DWORD count = kBlock;
    EXPECT_EQ(ND_Read(handle_, buffer.data(), &count, nullptr, 0), E_FAIL);
    const Bytes expected = Pattern(kBlock / 2, 0x31);
    EXPECT_EQ(count, expected.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + kBlock / 2), expected);
    EXPECT_EQ(Bytes(buffer.begin() + kBlock / 2, buffer.end()), Bytes(kBlock / 2, 0xEE));
    // After the body's record lines: for a renegotiation, that it was
    // refused and that the device gave up on that; then the phase's line.
    Lines tail;
    if (row.after == After::kRenegotiateMidBody) {
        tail.push_back(TraceLine("ND_Read()", "SSL_read()",
                                 "refused, the device asked to renegotiate TLS, which this library never does"));
        tail.push_back(TraceLine("ND_Read()", "SSL_read()",
                                 "ERROR the device ended the TLS connection after its renegotiation was refused "
                                 "(sslv3 alert handshake failure)"));
    }
    tail.push_back(TraceLine("ND_Read()", "recv()", row.failure));
    const Lines read = TraceLines();
    ASSERT_GT(read.size(), tail.size());
    EXPECT_EQ(Lines(read.end() - static_cast<std::ptrdiff_t>(tail.size()), read.end()), tail)
        << ::testing::PrintToString(read);
    EXPECT_EQ(LinesWith(read, "renegotiat").size(), tail.size() - 1) << ::testing::PrintToString(read);
}

INSTANTIATE_TEST_SUITE_P(Devices, InteropTest, ::testing::ValuesIn(kRows), [](const auto& info) {
    std::string name = info.param.name;
    if (info.param.trust == Trust::kPinTheKey) name += "_pinned";
    if (info.param.trust == Trust::kCaFile) name += "_ca_checked";
    return name;
});

// The suites the profile offers before TLS 1.3's, in order: 3DES and then
// RC4 after every other suite (key bits would rank RC4 above 3DES), and
// neither once the floor is TLS 1.2. Only the Windows DLL's TLS library has
// them at all.
std::vector<std::string> OfferedSuites(int minVersion) {
    InitTlsLibrary();
    TlsSettings settings{};
    settings.minVersion = minVersion;
    const TlsTrust trust(settings);
    SSL_CTX* ctx = NewTlsClientContext(trust, nullptr);
    std::vector<std::string> names;
    if (ctx == nullptr) return names;
    STACK_OF(SSL_CIPHER)* suites = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(suites); ++i) {
        const std::string name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(suites, i));
        if (name.rfind("TLS_", 0) != 0) names.push_back(name);  // TLS 1.3's are named TLS_...
    }
    SSL_CTX_free(ctx);
    return names;
}

bool IsTripleDes(const std::string& name) {
    return name.find("DES-CBC3") != std::string::npos || name.find("3DES") != std::string::npos;
}
bool IsRc4(const std::string& name) { return name.find("RC4") != std::string::npos; }

TEST(ClientProfile, OffersTripleDesThenRc4AfterEveryOtherSuiteAndNeitherFromTls12On) {
    const std::vector<std::string> all = OfferedSuites(0);
    ASSERT_FALSE(all.empty());
    std::vector<int> ranks;  // 0 other, 1 3DES, 2 RC4, in the order offered
    for (const auto& name : all) ranks.push_back(IsRc4(name) ? 2 : IsTripleDes(name) ? 1 : 0);
    const auto firstWeak = std::find_if(ranks.begin(), ranks.end(), [](int r) { return r != 0; });
    EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end()))
        << "from the first 3DES or RC4 suite on: "
        << ::testing::PrintToString(std::vector<std::string>(all.begin() + (firstWeak - ranks.begin()), all.end()));
#if defined(_WIN32)
    EXPECT_GT(std::count(ranks.begin(), ranks.end(), 1), 0)
        << "the DLL's TLS library should carry 3DES: " << ::testing::PrintToString(all);
#endif
    for (const int floor : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        for (const auto& name : OfferedSuites(floor)) EXPECT_FALSE(IsTripleDes(name) || IsRc4(name)) << name;
    }
}

}  // namespace
}  // namespace revoro::test

// The trust settings (TlsPins, TlsCAFile, TlsMinVersion) against simulated
// devices that present chosen keys and certificates: which devices an open
// accepts, what a refusal leaves and traces, values that cannot be used, and
// when a change of the registry takes effect.
#include <gtest/gtest.h>

// First: on Windows its socket headers must come before the seam's names.
#include "support/connection_fixture.h"

#include <openssl/ssl.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "RevOro.h"
#include "connection/tls_trust.h"
#include "devsim/device.h"
#include "devsim/tls_identity.h"
#include "support/tls_files.h"
#include "support/trace_fixture.h"

namespace revoro::test {
namespace {

using Lines = std::vector<std::string>;

// Parentheses, not braces: std::string{64, '0'} would be a list of two characters. 64 digits is
// the length a fingerprint must have, so this passes as a well-formed pin wherever the tables need
// a filler.
const std::string kZeroPin(64, '0');

// A registry value line holding a string, escaped as regedit writes it.
std::string RegString(const std::string& name, const std::string& value) {
    // Only the backslash and the quote get a backslash in front: C:\ca.pem is written as
    // C:\\ca.pem, and a quote inside the value cannot end it early.
    std::string escaped;
    for (char c : value) {
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c;
    }
    return "\"" + name + "\"=\"" + escaped + "\"";
}

// The lambda takes unsigned char because toupper is undefined for a negative char.
// OneOfSeveralPins uses this to show that a pin matches in capitals too.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Loads the key into a server context, without a certificate file and with 0 for the version,
// reads the fingerprint the simulator computes for it and frees the context again. A key that
// cannot be loaded throws, so no test goes on with an empty fingerprint.
std::string KeySha256Of(const std::string& keyFile) {
    std::string error;
    SSL_CTX* ctx = devsim::AcquireServerContext(devsim::TlsIdentity{keyFile, "", 0}, error);
    if (ctx == nullptr) throw std::runtime_error(error);
    std::string fingerprint = devsim::KeySha256(ctx);
    SSL_CTX_free(ctx);
    return fingerprint;
}

// Two device keys, two CAs, and certificates for key A that name this host
// in different ways, made afresh for every test.
struct Identities {
    explicit Identities(const std::string& dir)
        : keyA(MakeKeyFile(dir, "device-a")),
          keyB(MakeKeyFile(dir, "device-b")),
          ca(MakeCa(dir, "trusted-ca")),
          otherCa(MakeCa(dir, "other-ca")),
          named(MakeDeviceCertificate(dir, "named", keyA, ca, "DNS:localhost")),
          addressed(MakeDeviceCertificate(dir, "addressed", keyA, ca, "IP:127.0.0.1")),
          elsewhere(MakeDeviceCertificate(dir, "elsewhere", keyA, ca, "DNS:scanner.example")),
          fpA(KeySha256Of(keyA)),
          fpB(KeySha256Of(keyB)) {}
    // Members are initialised in the order declared here, whatever the order of the initializer
    // list. The keys and CAs must stay above the certificates made from them, and the keys above
    // their fingerprints.
    std::string keyA, keyB;
    PemFiles ca, otherCa, named, addressed, elsewhere;
    std::string fpA, fpB;
};

// Each test goes through the same order: Configure writes the settings, NewHandle calls ND_Init,
// which reads them, and only then does Open use them. A Configure without a later NewHandle
// changes nothing for the next open.
class TrustTest : public TraceTest {
protected:
    void SetUp() override {
        TraceTest::SetUp();
        // Built here and not with the fixture, since the key files go into dir_, which the base
        // class owns. This is also why ids_ is a pointer.
        ids_ = std::make_unique<Identities>(dir_);
    }
    void TearDown() override {
        // Handles go before the base class clears up. A test may have closed its handle already,
        // so ND_Close here can be the second one for the same handle, or one for a handle whose
        // open failed.
        for (REVOROSTRUCT* h : handles_) {
            ND_Close(h);
            ND_Uninit(h);
        }
        TraceTest::TearDown();
    }

    // Tracing on, and these values beside the switch; read at the next ND_Init.
    void Configure(Lines values) {
        // The trace switch goes in with every set of values, because the tests compare
        // TraceLines(). The list is written as a whole: Configure({}) leaves the switch alone and
        // drops a pin set earlier.
        values.insert(values.begin(), "\"RevOro\"=dword:00000001");
        WriteRegistry(registry_, RegistryWithTraceKey(values));
    }
    // Throws where a test would assert, because ASSERT macros cannot be used in a function that
    // returns a value. The handle is listed for TearDown before it is returned, so callers may
    // ignore the result and use the call only for its ND_Init.
    REVOROSTRUCT* NewHandle(int useSsl = 1) {
        REVOROSTRUCT* h = ND_Init();
        if (h == nullptr) throw std::runtime_error("ND_Init");
        handles_.push_back(h);
        h->nUseSSL = useSsl;
        h->dwTimeout = 10000;
        return h;
    }
    HRESULT Open(REVOROSTRUCT* h, const std::string& endpoint) {
        // A value no open is expected to leave behind. When a test then finds 0, ND_Open has
        // written the status itself, on failure as well as on success.
        status_ = 0xDEADBEEF;
        return ND_Open(h, endpoint.c_str(), &status_);
    }
    // A default identity, as in StartDevice({}), names no key file and no certificate file; the
    // tests that use it do not look at the key.
    std::unique_ptr<devsim::Device> StartDevice(devsim::TlsIdentity identity) {
        devsim::Options o;
        o.transport = devsim::Transport::kTls;
        o.tlsIdentity = std::move(identity);
        o.stepTimeoutMs = 5000;
        return std::make_unique<devsim::Device>(o);
    }
    // Every line an open to `host` writes up to its TLS objects.
    static Lines LinesToTheHandshake(const std::string& host, int port) {
        // The handshake's own lines are left out because they differ by case: the `tail` functions
        // supply them, from the first SSL_connect() line on.
        return {EndpointLine(host, port), kBannerLine, ConnectLine(10035), OpenLine("SSL_CTX_new()", ""),
                OpenLine("SSL_new()", "")};
    }

    std::unique_ptr<Identities> ids_;
    std::vector<REVOROSTRUCT*> handles_;
    DWORD status_ = 0;
};

// --- Which devices an open accepts -----------------------------------------

enum class Presents { kSelfSignedA, kSelfSignedB, kNamed, kAddressed, kElsewhere, kNamedCappedAt12 };

// The table is built before any test runs, when no keys or certificates exist yet. The rows
// therefore hold plain functions, which the test calls with the identities it has just made; a
// lambda used here must not capture anything.
struct TrustCase {
    const char* name;
    Lines (*values)(const Identities&);
    Presents presents;
    const char* host;
    // The lines after "SSL_new()"; `key` is the presented key's fingerprint.
    Lines (*tail)(const Identities&, const std::string& key);
    // Decides three expectations at once: S_OK or E_FAIL, and whether pSSL and pCTX are still set
    // after the open.
    bool accepted;
    // Separate from `accepted` because pins and the CA are checked after the handshake. A device
    // refused by its key has still completed one handshake; only the row refused by protocol
    // version expects none.
    bool handshakeDone;
};
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

// The key named is the one the device presented, not the one pinned, so the expected line must be
// built from the case's `key`.
std::string PinRefusal(const std::string& key) {
    return OpenLine("SSL_connect()", "refused, the device key is not in TlsPins, key-sha256=" + key);
}
// `why` is OpenSSL's own text for the verification error, such as "hostname mismatch", so these
// rows depend on its exact wording.
std::string CaRefusal(const std::string& why, const std::string& key) {
    return OpenLine("SSL_connect()", "refused, certificate not trusted by TlsCAFile (" + why + "), key-sha256=" + key);
}
// Leaves protocol and cipher to the defaults of TlsAcceptedLine. A row whose device is capped
// below them has to spell out its own line.
Lines Accepted(const Identities&, const std::string& key) { return {OpenLine("SSL_connect()", ""), TlsAcceptedLine(key)}; }
Lines NoValues(const Identities&) { return {}; }
Lines PinA(const Identities& i) { return {RegString("TlsPins", i.fpA)}; }
Lines TrustedCa(const Identities& i) { return {RegString("TlsCAFile", i.ca.certFile)}; }

// Rows come in pairs that differ in one thing, so a failure points at one check. OneOfSeveralPins
// mixes comma, space and tab as separators, writes the matching pin in capitals and ends with a
// comma. PinAndCaBothRequired presents a certificate that the CA verifies, with key A while B is
// pinned: passing one check does not make up for the other.
const TrustCase kTrustCases[] = {
    {"NoSettingsAcceptsAnyKey", NoValues, Presents::kSelfSignedB, "localhost", Accepted, true, true},
    {"PinMatches", PinA, Presents::kSelfSignedA, "localhost", Accepted, true, true},
    // A device that re-issues its certificate with the same key stays trusted.
    {"PinOutlivesTheCertificate", PinA, Presents::kNamed, "localhost", Accepted, true, true},
    {"PinMismatch", PinA, Presents::kSelfSignedB, "localhost",
     [](const Identities&, const std::string& key) { return Lines{OpenLine("SSL_connect()", ""), PinRefusal(key)}; },
     false, true},
    {"OneOfSeveralPins",
     [](const Identities& i) { return Lines{RegString("TlsPins", i.fpB + ", " + kZeroPin + "\t " + Upper(i.fpA) + ",")}; },
     Presents::kSelfSignedA, "localhost", Accepted, true, true},
    {"CaVerifiesTheHostName", TrustedCa, Presents::kNamed, "localhost", Accepted, true, true},
    {"CaVerifiesTheAddress", TrustedCa, Presents::kAddressed, "127.0.0.1", Accepted, true, true},
    {"UnknownCa", [](const Identities& i) { return Lines{RegString("TlsCAFile", i.otherCa.certFile)}; },
     Presents::kNamed, "localhost",
     [](const Identities&, const std::string& key) {
         // The certificate is signed by trusted-ca while the setting names other-ca, so the search
         // for its issuer finds nothing.
         return Lines{OpenLine("SSL_connect()", ""), CaRefusal("unable to get local issuer certificate", key)};
     },
     false, true},
    {"SelfSignedUnderCa", TrustedCa, Presents::kSelfSignedA, "localhost",
     [](const Identities&, const std::string& key) {
         // Without a certificate file the device presents a self-signed one, which no CA in the
         // file has issued.
         return Lines{OpenLine("SSL_connect()", ""), CaRefusal("self-signed certificate", key)};
     },
     false, true},
    {"HostNameMismatch", TrustedCa, Presents::kElsewhere, "localhost",
     [](const Identities&, const std::string& key) {
         // The chain verifies here, as trusted-ca did sign the certificate. Only the name differs:
         // it holds scanner.example and the open asks for localhost.
         return Lines{OpenLine("SSL_connect()", ""), CaRefusal("hostname mismatch", key)};
     },
     false, true},
    // A name in the certificate does not stand for the address it resolves to.
    {"AddressNotInTheCertificate", TrustedCa, Presents::kNamed, "127.0.0.1",
     [](const Identities&, const std::string& key) {
         // The same certificate is accepted in CaVerifiesTheHostName. Only the host text given to
         // ND_Open differs, and an address is compared with the certificate's IP entries.
         return Lines{OpenLine("SSL_connect()", ""), CaRefusal("IP address mismatch", key)};
     },
     false, true},
    {"PinAndCaBothRequired",
     [](const Identities& i) { return Lines{RegString("TlsPins", i.fpB), RegString("TlsCAFile", i.ca.certFile)}; },
     Presents::kNamed, "localhost",
     [](const Identities&, const std::string& key) { return Lines{OpenLine("SSL_connect()", ""), PinRefusal(key)}; },
     false, true},
    {"MinimumTls12MetByTls12", [](const Identities&) { return Lines{RegString("TlsMinVersion", "1.2")}; },
     Presents::kNamedCappedAt12, "localhost",
     [](const Identities&, const std::string& key) {
         // The cap at TLS 1.2 decides both protocol and suite, so the defaults used by Accepted do
         // not hold. An ECDSA suite also means that the device key is an elliptic curve key.
         return Lines{OpenLine("SSL_connect()", ""),
                      TlsAcceptedLine(key, "TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384")};
     },
     true, true},
    {"MinimumTls13RefusesTls12", [](const Identities&) { return Lines{RegString("TlsMinVersion", "1.3")}; },
     Presents::kNamedCappedAt12, "localhost",
     [](const Identities&, const std::string&) {
         // The device ends the handshake with an alert, which OpenSSL reports as an error of its
         // own; the last line then ties it to the setting. The key is unused because no
         // certificate has been seen at that point, so there is no fingerprint to name.
         return Lines{OpenLine("SSL_connect()", "error=1"),
                      OpenLine("SSL_connect()", "ERROR TLS HANDSHAKE error=1 reason=tlsv1 alert protocol version"),
                      OpenLine("SSL_connect()", "refused, the device offers no protocol from TlsMinVersion 1.3 on")};
     },
     false, false},
};

class TrustTable : public TrustTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(TrustTable, AcceptsOrRefusesAfterTheHandshake) {
    const TrustCase& c = GetParam();
    const Identities& i = *ids_;
    devsim::TlsIdentity identity;
    // Five of the six identities use key A, so only kSelfSignedB replaces this.
    std::string presented = i.fpA;
    switch (c.presents) {
        case Presents::kSelfSignedA: identity = {i.keyA, "", 0}; break;
        case Presents::kSelfSignedB:
            identity = {i.keyB, "", 0};
            presented = i.fpB;
            break;
        case Presents::kNamed: identity = {i.keyA, i.named.certFile, 0}; break;
        case Presents::kAddressed: identity = {i.keyA, i.addressed.certFile, 0}; break;
        case Presents::kElsewhere: identity = {i.keyA, i.elsewhere.certFile, 0}; break;
        // The third field caps the protocol the device offers; the other cases leave it at 0.
        case Presents::kNamedCappedAt12: identity = {i.keyA, i.named.certFile, TLS1_2_VERSION}; break;
    }
    auto device = StartDevice(identity);
    // Checks the set-up before the library: with the wrong key on the device, a refusal would say
    // nothing about the settings.
    ASSERT_EQ(device->keySha256(), presented);
    // Must come before NewHandle, whose ND_Init reads these values.
    Configure(c.values(i));
    REVOROSTRUCT* h = NewHandle();

    const HRESULT result = Open(h, std::string(c.host) + ":" + std::to_string(device->port()));

    EXPECT_EQ(result, c.accepted ? S_OK : E_FAIL);
    // A refusal shows in the result alone; the status is 0 for accepted and refused devices alike.
    EXPECT_EQ(status_, 0u);
    Lines want = LinesToTheHandshake(c.host, device->port());
    for (const auto& line : c.tail(i, presented)) want.push_back(line);
    EXPECT_EQ(TraceLines(), want);
    // A refused device leaves the handle as a failed handshake does: no TLS
    // objects, the socket for ND_Close.
    EXPECT_EQ(h->pSSL != nullptr, c.accepted);
    EXPECT_EQ(h->pCTX != nullptr, c.accepted);
    EXPECT_NE(h->sock, p::INVALID_SOCKET);
    // Closed here, ahead of TearDown, so that the device sees the end of the connection. Its
    // handshake count is read only after that, when it can no longer change.
    ND_Close(h);
    ASSERT_TRUE(device->WaitClosed(5000));
    EXPECT_EQ(device->handshakesCompleted(), c.handshakeDone ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, TrustTable, ::testing::ValuesIn(kTrustCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Values that cannot be used --------------------------------------------

struct MalformedCase {
    const char* name;
    Lines (*values)(const Identities&);
    // The lines after the connect line.
    Lines (*tail)(const Identities&);
};
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

// The test's own directory, where the identities' files lie.
std::string DirOf(const Identities& i) { return i.keyA.substr(0, i.keyA.find_last_of("/\\")); }

std::string Unusable(const std::string& message) { return OpenLine("", "TLS setting " + message); }
std::string CaFileUnusable(const std::string& file, const std::string& what) {
    return Unusable("TlsCAFile unusable, \"" + file + "\" " + what);
}
const char* const kPinsExpected = "TlsPins unusable, SHA-256 key fingerprints (64 hex digits) expected: ";

const MalformedCase kMalformedCases[] = {
    {"PinNotHex", [](const Identities&) { return Lines{RegString("TlsPins", "sha256//not-a-pin")}; },
     [](const Identities&) { return Lines{Unusable(std::string(kPinsExpected) + "\"sha256//not-a-pin\"")}; }},
    {"PinOneDigitShort",
     [](const Identities& i) { return Lines{RegString("TlsPins", i.fpA + " " + i.fpB.substr(1))}; },
     [](const Identities& i) {
         return Lines{Unusable(std::string(kPinsExpected) + "\"" + i.fpA + " " + i.fpB.substr(1, 55) + "...\"")};
     }},
    {"PinsEmpty", [](const Identities&) { return Lines{RegString("TlsPins", " , ")}; },
     [](const Identities&) { return Lines{Unusable(std::string(kPinsExpected) + "\" , \"")}; }},
    {"PinsNotAString", [](const Identities&) { return Lines{"\"TlsPins\"=dword:00000001"}; },
     [](const Identities&) {
         return Lines{Unusable("TlsPins unusable, a string value expected (registry type 4)")};
     }},
    {"TooManyPins",
     [](const Identities&) {
         std::string pins;
         for (int n = 0; n < 33; ++n) pins += kZeroPin + " ";
         return Lines{RegString("TlsPins", pins)};
     },
     [](const Identities&) {
         std::string shown;
         for (int n = 0; n < 2; ++n) shown += kZeroPin + " ";
         return Lines{Unusable("TlsPins unusable, at most 32 fingerprints: \"" + shown.substr(0, 120) + "...\"")};
     }},
    {"MinVersionOld", [](const Identities&) { return Lines{RegString("TlsMinVersion", "1.1")}; },
     [](const Identities&) {
         return Lines{Unusable("TlsMinVersion unusable, \"1.2\" or \"1.3\" expected: \"1.1\"")};
     }},
    {"MinVersionSpelledOtherwise", [](const Identities&) { return Lines{RegString("TlsMinVersion", "TLSv1.3")}; },
     [](const Identities&) {
         return Lines{Unusable("TlsMinVersion unusable, \"1.2\" or \"1.3\" expected: \"TLSv1.3\"")};
     }},
    {"CaFileEmpty", [](const Identities&) { return Lines{RegString("TlsCAFile", "")}; },
     [](const Identities&) {
         return Lines{Unusable("TlsCAFile unusable, a file name of at most 1023 characters expected: \"\"")};
     }},
    // What the CA file turns out to be at the open; each is named in the
    // cause line, and none gets as far as a TLS object.
    {"CaFileMissing", [](const Identities& i) { return Lines{RegString("TlsCAFile", i.ca.certFile + ".missing")}; },
     [](const Identities& i) { return Lines{CaFileUnusable(i.ca.certFile + ".missing", "is missing")}; }},
    // A key where the certificates should be.
    {"CaFileWithoutCertificates", [](const Identities& i) { return Lines{RegString("TlsCAFile", i.ca.keyFile)}; },
     [](const Identities& i) { return Lines{CaFileUnusable(i.ca.keyFile, "holds no certificate")}; }},
    {"CaFileRelative", [](const Identities&) { return Lines{RegString("TlsCAFile", "trusted-ca.pem")}; },
     [](const Identities&) {
         return Lines{CaFileUnusable("trusted-ca.pem", "is not an absolute path to a local file")};
     }},
#if defined(_WIN32)
    // A share answers with what another host chose; a device or pipe path
    // may block the open.
    {"CaFileOnAShare", [](const Identities&) { return Lines{RegString("TlsCAFile", "\\\\127.0.0.1\\c$\\ca.pem")}; },
     [](const Identities&) {
         return Lines{CaFileUnusable("\\\\127.0.0.1\\c$\\ca.pem", "is not an absolute path to a local file")};
     }},
    {"CaFileIsAPipePath", [](const Identities&) { return Lines{RegString("TlsCAFile", "\\\\.\\pipe\\revoro-ca")}; },
     [](const Identities&) {
         return Lines{CaFileUnusable("\\\\.\\pipe\\revoro-ca", "is not an absolute path to a local file")};
     }},
    {"CaFileIsADirectory", [](const Identities& i) { return Lines{RegString("TlsCAFile", DirOf(i))}; },
     [](const Identities& i) { return Lines{CaFileUnusable(DirOf(i), "is a directory")}; }},
#endif
#if !defined(_WIN32)
    // Each would have blocked OpenSSL's loader, or handed it what the
    // planter chose; the library reads the file itself and refuses them.
    {"CaFileIsAFifo",
     [](const Identities& i) {
         const std::string fifo = DirOf(i) + "/ca-fifo";
         mkfifo(fifo.c_str(), 0600);
         return Lines{RegString("TlsCAFile", fifo)};
     },
     [](const Identities& i) { return Lines{CaFileUnusable(DirOf(i) + "/ca-fifo", "is not a regular file")}; }},
    {"CaFileIsADevice", [](const Identities&) { return Lines{RegString("TlsCAFile", "/dev/zero")}; },
     [](const Identities&) { return Lines{CaFileUnusable("/dev/zero", "is not a regular file")}; }},
    {"CaFileIsADirectory", [](const Identities& i) { return Lines{RegString("TlsCAFile", DirOf(i))}; },
     [](const Identities& i) { return Lines{CaFileUnusable(DirOf(i), "is a directory")}; }},
    {"CaFileEmptyFile",
     [](const Identities& i) {
         std::ofstream(DirOf(i) + "/empty.pem").flush();
         return Lines{RegString("TlsCAFile", DirOf(i) + "/empty.pem")};
     },
     [](const Identities& i) { return Lines{CaFileUnusable(DirOf(i) + "/empty.pem", "is empty")}; }},
    {"CaFileLinkLoop",
     [](const Identities& i) {
         symlink((DirOf(i) + "/loop.pem").c_str(), (DirOf(i) + "/loop.pem").c_str());
         return Lines{RegString("TlsCAFile", DirOf(i) + "/loop.pem")};
     },
     [](const Identities& i) {
         return Lines{CaFileUnusable(DirOf(i) + "/loop.pem", "is unreadable (Too many levels of symbolic links)")};
     }},
#endif
};

class MalformedTable : public TrustTest, public ::testing::WithParamInterface<MalformedCase> {};

// Never "trust anything": every TLS open fails, before a hello is sent.
TEST_P(MalformedTable, FailsEveryTlsOpenNamingTheValue) {
    const MalformedCase& c = GetParam();
    auto device = StartDevice({});
    Configure(c.values(*ids_));
    REVOROSTRUCT* h = NewHandle();
    // The second round uses the same handle without a new ND_Init: the bad value has to keep
    // failing, with the same trace, and not only the first time.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Each round compares the whole trace, so the lines of the round before must be gone.
        ClearTrace();
        ASSERT_EQ(Open(h, device->endpoint()), E_FAIL);
        EXPECT_EQ(status_, 0u);
        Lines want = {EndpointLine("127.0.0.1", device->port()), kBannerLine, ConnectLine(10035)};
        for (const auto& line : c.tail(*ids_)) want.push_back(line);
        EXPECT_EQ(TraceLines(), want);
        EXPECT_EQ(h->pSSL, nullptr);
        EXPECT_EQ(h->pCTX, nullptr);
        ND_Close(h);
    }
    // Both connections reached the device over TCP. Waiting for the two closes first makes the
    // count of 0 handshakes final.
    ASSERT_TRUE(device->WaitClosed(5000, 2));
    EXPECT_EQ(device->handshakesCompleted(), 0);
}

INSTANTIATE_TEST_SUITE_P(Values, MalformedTable, ::testing::ValuesIn(kMalformedCases),
                         [](const auto& info) { return std::string(info.param.name); });

#if !defined(_WIN32)
// --- A settings file that cannot be read fails closed ------------------------

// A file pins key A; the device presents key B. Every row damages the file
// or its place in its own way: had the library taken that for "no
// settings", the open would succeed. Instead each TLS open fails before a
// hello, with the file and the reason in the cause, and a later ND_Init
// that reads a whole file again puts settings back in force. The trace
// switch lives in the same file and is off while it cannot be read, so
// nothing is traced (no log file appears); revoro-scan shows the cause.
struct HostileFileCase {
    const char* name;
    // Damages the settings file at `reg` (in the test directory `dir`);
    // false when this process cannot make the case (not root).
    bool (*damage)(const std::string& reg, const std::string& dir, const std::string& good);
    // The cause after "TLS settings unreadable, ".
    std::string (*cause)(const std::string& reg, const std::string& dir);
};
void PrintTo(const HostileFileCase& c, std::ostream* os) { *os << c.name; }

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), 0644);
}
std::string Damaged(const std::string& reg, int line, const std::string& what) {
    return "settings file \"" + reg + "\" is damaged, line " + std::to_string(line) + ": " + what;
}
// The good file's lines: header, blank, key, switch, pin; a value added below is line 6.
bool AddLine(const std::string& reg, const std::string& good, const std::string& line) {
    WriteFile(reg, good + line + "\r\n");
    return true;
}

const HostileFileCase kHostileFiles[] = {
    {"BlankLineBeforeTheHeader",
     [](const std::string& reg, const std::string&, const std::string& good) { WriteFile(reg, "\r\n" + good); return true; },
     [](const std::string& reg, const std::string&) {
         return Damaged(reg, 1, "first line is not a registry file's header");
     }},
    {"StringNeverClosed",
     [](const std::string& reg, const std::string&, const std::string& good) {
         return AddLine(reg, good, R"("TlsCAFile"="/etc/ca\")");  // a path ending in a backslash
     },
     [](const std::string& reg, const std::string&) { return Damaged(reg, 6, "string never closed by '\"'"); }},
    {"JunkAfterAValue",
     [](const std::string& reg, const std::string&, const std::string& good) {
         return AddLine(reg, good, "\"TlsMinVersion\"=\"1.3\" 1.2");
     },
     [](const std::string& reg, const std::string&) { return Damaged(reg, 6, "more than a comment after the value"); }},
    {"HexBytesThatAreNot",
     [](const std::string& reg, const std::string&, const std::string& good) {
         return AddLine(reg, good, "\"TlsPins\"=hex(1):zz");
     },
     [](const std::string& reg, const std::string&) { return Damaged(reg, 6, "value data that cannot be read"); }},
    {"MinVersionUnquoted",
     [](const std::string& reg, const std::string&, const std::string& good) {
         return AddLine(reg, good, "\"TlsMinVersion\"=1.3");
     },
     [](const std::string& reg, const std::string&) { return Damaged(reg, 6, "value of a form not understood"); }},
    {"KeyLineNotClosed",
     [](const std::string& reg, const std::string&, const std::string& good) {
         return AddLine(reg, good, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other");
     },
     [](const std::string& reg, const std::string&) { return Damaged(reg, 6, "key line not closed by ']'"); }},
    {"LargerThanTheCap",
     [](const std::string& reg, const std::string&, const std::string& good) {
         return AddLine(reg, good, "; " + std::string(4u << 20, 'x'));
     },
     [](const std::string& reg, const std::string&) { return "settings file \"" + reg + "\" is larger than 4 MiB"; }},
    {"NamedFileMissing",
     [](const std::string& reg, const std::string&, const std::string&) { return unlink(reg.c_str()) == 0; },
     [](const std::string& reg, const std::string&) {
         return "settings file \"" + reg + "\" named by REVORO_REGISTRY does not exist";
     }},
    {"ADirectory",
     [](const std::string& reg, const std::string&, const std::string&) {
         return unlink(reg.c_str()) == 0 && mkdir(reg.c_str(), 0700) == 0;
     },
     [](const std::string& reg, const std::string&) { return "settings file \"" + reg + "\" is a directory"; }},
    {"AFifoWithoutWriter",
     [](const std::string& reg, const std::string&, const std::string&) {
         return unlink(reg.c_str()) == 0 && mkfifo(reg.c_str(), 0600) == 0;
     },
     [](const std::string& reg, const std::string&) { return "settings file \"" + reg + "\" is not a regular file"; }},
    {"ALinkLoop",
     [](const std::string& reg, const std::string&, const std::string&) {
         return unlink(reg.c_str()) == 0 && symlink(reg.c_str(), reg.c_str()) == 0;
     },
     [](const std::string& reg, const std::string&) {
         return "settings file \"" + reg + "\" cannot be opened (Too many levels of symbolic links)";
     }},
    {"WritableByOthers",
     [](const std::string& reg, const std::string&, const std::string&) { return chmod(reg.c_str(), 0666) == 0; },
     [](const std::string& reg, const std::string&) {
         return "settings file \"" + reg + "\" is writable by another user (mode 0666)";
     }},
    {"OwnedByAnotherUser",
     [](const std::string& reg, const std::string&, const std::string&) {
         return geteuid() == 0 && chown(reg.c_str(), 65534, 65534) == 0;
     },
     [](const std::string& reg, const std::string&) {
         return "settings file \"" + reg + "\" is owned by user 65534, not by root or this process's user";
     }},
    {"DirectoryWritableByOthers",
     [](const std::string&, const std::string& dir, const std::string&) { return chmod(dir.c_str(), 0777) == 0; },
     [](const std::string& reg, const std::string& dir) {
         return "settings file \"" + reg + "\" lies in directory \"" + dir + "\", writable by another user (mode 0777)";
     }},
    // The link's own directory is safe; the file it leads to is not.
    {"LinkIntoAWritableDirectory",
     [](const std::string& reg, const std::string& dir, const std::string& good) {
         const std::string open = dir + "/open";
         if (mkdir(open.c_str(), 0777) != 0 || chmod(open.c_str(), 0777) != 0) return false;
         WriteFile(open + "/planted.reg", good);
         return unlink(reg.c_str()) == 0 && symlink((open + "/planted.reg").c_str(), reg.c_str()) == 0;
     },
     [](const std::string& reg, const std::string& dir) {
         return "settings file \"" + reg + "\" lies in directory \"" + dir + "/open\", writable by another user (mode 0777)";
     }},
};

class HostileFileTable : public TrustTest, public ::testing::WithParamInterface<HostileFileCase> {};

TEST_P(HostileFileTable, EveryTlsOpenFailsUntilAWholeRead) {
    const HostileFileCase& c = GetParam();
    auto device = StartDevice({ids_->keyB, "", 0});
    const std::string good = RegistryWithTraceKey({"\"RevOro\"=dword:00000001", RegString("TlsPins", ids_->fpA)});
    WriteFile(registry_, good);
    REVOROSTRUCT* before = NewHandle();  // made while the settings were known
    ClearTrace();

    if (!c.damage(registry_, dir_, good)) GTEST_SKIP() << "this process cannot make the case";
    REVOROSTRUCT* h = NewHandle();
    EXPECT_STREQ(TlsTrust().settings().problem, ("TLS settings unreadable, " + c.cause(registry_, dir_)).c_str());
    for (REVOROSTRUCT* handle : {h, before}) {
        EXPECT_EQ(Open(handle, device->endpoint()), E_FAIL);
        EXPECT_EQ(status_, 0u);
        EXPECT_EQ(handle->pCTX, nullptr);
        ND_Close(handle);
    }
    ASSERT_TRUE(device->WaitClosed(5000, 2));
    EXPECT_EQ(device->handshakesCompleted(), 0);
    EXPECT_FALSE(TraceExists()) << "the switch cannot be read: tracing is off";

    // Mended: the next ND_Init reads it whole, and it holds for every handle.
    chmod(dir_.c_str(), 0700);
    std::remove(registry_.c_str());
    rmdir(registry_.c_str());
    WriteFile(registry_, RegistryWithTraceKey({"\"RevOro\"=dword:00000001", RegString("TlsPins", ids_->fpB)}));
    NewHandle();
    EXPECT_STREQ(TlsTrust().settings().problem, "");
    EXPECT_EQ(Open(before, device->endpoint()), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFileTable, ::testing::ValuesIn(kHostileFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// One ND_Init at the process's descriptor limit: the settings become
// unknown for every handle, not "none", and a plain open is not affected.
TEST_F(TrustTest, DescriptorLimitDuringInitLeavesSettingsUnknown) {
    auto device = StartDevice({ids_->keyB, "", 0});
    devsim::Options plainOptions;
    auto plain = std::make_unique<devsim::Device>(plainOptions);
    Configure({RegString("TlsPins", ids_->fpA)});
    REVOROSTRUCT* before = NewHandle();

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int next = dup(0);  // the lowest free descriptor: none may be opened from here
    ASSERT_GE(next, 0);
    close(next);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(next);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    REVOROSTRUCT* h = ND_Init();
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_NE(h, nullptr);
    handles_.push_back(h);

    EXPECT_STREQ(TlsTrust().settings().problem,
                 ("TLS settings unreadable, settings file \"" + registry_ + "\" cannot be opened (Too many open files)")
                     .c_str());
    h->nUseSSL = 1;
    EXPECT_EQ(Open(before, device->endpoint()), E_FAIL);
    ND_Close(before);
    EXPECT_EQ(Open(h, device->endpoint()), E_FAIL);
    ND_Close(h);
    ASSERT_TRUE(device->WaitClosed(5000, 2));
    EXPECT_EQ(device->handshakesCompleted(), 0);
    before->nUseSSL = 0;
    EXPECT_EQ(Open(before, plain->endpoint()), S_OK);
}
#endif

// --- Scope and timing of the settings --------------------------------------

TEST_F(TrustTest, MalformedSettingsLeavePlainOpensAlone) {
    // The transport is left at its default, which makes this a plain device; the handle is created
    // with nUseSSL 0 to match.
    devsim::Options o;
    auto device = std::make_unique<devsim::Device>(o);
    Configure({RegString("TlsPins", "nonsense")});
    REVOROSTRUCT* h = NewHandle(0);
    EXPECT_EQ(Open(h, device->endpoint()), S_OK);
    // The exact list also shows that the bad pin leaves no "TLS setting" line in the trace of a
    // plain open.
    EXPECT_EQ(TraceLines(), (Lines{EndpointLine("127.0.0.1", device->port()), kBannerLine, ConnectLine(10035)}));
}

// As the trace switch: the registry is read at every ND_Init, and what it
// read holds for every handle until the next.
TEST_F(TrustTest, ReadAtEveryInitForEveryHandle) {
    auto device = StartDevice({ids_->keyB, "", 0});
    Configure({RegString("TlsPins", ids_->fpA)});
    REVOROSTRUCT* first = NewHandle();
    // The pin is gone from the registry, but the handle was initialised while it was there, so the
    // open below must still refuse key B.
    Configure({});
    EXPECT_EQ(Open(first, device->endpoint()), E_FAIL) << "no ND_Init since the pin went";
    ND_Close(first);

    // The new handle itself is not needed: its ND_Init reads the registry again, and `first` is
    // then opened under the new values.
    NewHandle();
    EXPECT_EQ(Open(first, device->endpoint()), S_OK) << "the later ND_Init holds for the earlier handle too";
    ND_Close(first);

    Configure({RegString("TlsPins", ids_->fpB)});
    REVOROSTRUCT* third = NewHandle();
    EXPECT_EQ(Open(third, device->endpoint()), S_OK);
    ClearTrace();
    Configure({RegString("TlsPins", ids_->fpA)});
    NewHandle();
    EXPECT_EQ(Open(first, device->endpoint()), E_FAIL);
    // The device still presents key B while A is pinned again, so the refusal has to name B. Only
    // the last line is compared, after the lines of the earlier opens were cleared.
    EXPECT_EQ(TraceLines().back(), PinRefusal(ids_->fpB));
}

#if !defined(_WIN32)
// The example file as an administrator uses it: as it stands it trusts no
// device; with the fingerprint pasted in, exactly that one.
TEST_F(TrustTest, ExampleFilePinsTheDeviceOnceTheFingerprintIsPasted) {
    std::ifstream in(std::string(REVORO_SOURCE_DIR) + "/config/tls-pin.reg", std::ios::binary);
    // The extra parentheses keep this from being read as the declaration of a function.
    const std::string example((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string placeholder = "PASTE-THE-KEY-SHA256-HERE";
    // If the file used another placeholder, the loop below would replace nothing and the later
    // opens would test the unedited text.
    ASSERT_NE(example.find(placeholder), std::string::npos);
    auto pinned = StartDevice({ids_->keyA, "", 0});
    auto other = StartDevice({ids_->keyB, "", 0});

    WriteRegistry(registry_, example);
    REVOROSTRUCT* h = NewHandle();
    EXPECT_EQ(Open(h, pinned->endpoint()), E_FAIL);
    ND_Close(h);

    std::string edited = example;
    // Replaces every occurrence. The search restarts from the beginning each time and ends because
    // a fingerprint does not contain the placeholder.
    for (auto at = edited.find(placeholder); at != std::string::npos; at = edited.find(placeholder))
        edited.replace(at, placeholder.size(), ids_->fpA);
    WriteRegistry(registry_, edited);
    // Called for its ND_Init; `h` is older and takes on the edited file's pin through it.
    NewHandle();
    EXPECT_EQ(Open(h, pinned->endpoint()), S_OK);
    ND_Close(h);
    EXPECT_EQ(Open(h, other->endpoint()), E_FAIL);
}
#endif

}  // namespace
}  // namespace revoro::test

// The trust settings (TlsPins, TlsCAFile, TlsMinVersion) against simulated
// devices that present chosen keys and certificates: which devices an open
// accepts, what a refusal leaves and traces, values that cannot be used, and
// when a change of the registry takes effect.
#include <gtest/gtest.h>

// First: on Windows its socket headers must come before the seam's names.
#include "support/connection_fixture.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "RevOro.h"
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

// The function name is empty because these values are turned down before any OpenSSL call is made.
std::string Unusable(const std::string& message) { return OpenLine("", "TLS setting " + message); }
// This fault shows only when OpenSSL reads the file, so the line names that call and follows a
// successful SSL_CTX_new() line.
std::string NoCaCertificate(const std::string& file) {
    return OpenLine("SSL_CTX_load_verify_locations()",
                    "TLS setting TlsCAFile unusable, no certificate read from \"" + file + "\"");
}
const char* const kPinsExpected = "TlsPins unusable, SHA-256 key fingerprints (64 hex digits) expected: ";

const MalformedCase kMalformedCases[] = {
    {"PinNotHex", [](const Identities&) { return Lines{RegString("TlsPins", "sha256//not-a-pin")}; },
     [](const Identities&) { return Lines{Unusable(std::string(kPinsExpected) + "\"sha256//not-a-pin\"")}; }},
    {"PinOneDigitShort",
     [](const Identities& i) { return Lines{RegString("TlsPins", i.fpA + " " + i.fpB.substr(1))}; },
     [](const Identities& i) {
         // A long value is cut at 120 characters before the dots. The value here has 64 + 1 + 63 =
         // 128, so the trace shows all of the first pin, the space and 55 digits of the short one.
         return Lines{Unusable(std::string(kPinsExpected) + "\"" + i.fpA + " " + i.fpB.substr(1, 55) + "...\"")};
     }},
    {"PinsEmpty", [](const Identities&) { return Lines{RegString("TlsPins", " , ")}; },
     [](const Identities&) { return Lines{Unusable(std::string(kPinsExpected) + "\" , \"")}; }},
    {"PinsNotAString", [](const Identities&) { return Lines{"\"TlsPins\"=dword:00000001"}; },
     [](const Identities&) {
         // Type 4 is REG_DWORD, the type of the dword line above.
         return Lines{Unusable("TlsPins unusable, a string value expected (registry type 4)")};
     }},
    {"TooManyPins",
     [](const Identities&) {
         std::string pins;
         // 33 is one more than the limit. Each pin is well formed, so the count alone is at fault.
         for (int n = 0; n < 33; ++n) pins += kZeroPin + " ";
         return Lines{RegString("TlsPins", pins)};
     },
     [](const Identities&) {
         std::string shown;
         // Two pins with their spaces make 130 characters, enough to cut the 120 that the message
         // shows.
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
         // An empty name counts as an unusable value, not as a setting left out; otherwise the
         // open would go ahead without any CA.
         return Lines{Unusable("TlsCAFile unusable, a file name of at most 1023 characters expected: \"\"")};
     }},
    {"CaFileMissing", [](const Identities& i) { return Lines{RegString("TlsCAFile", i.ca.certFile + ".missing")}; },
     [](const Identities& i) {
         // The context already exists when the file turns out to be missing, yet the test expects
         // pCTX to be null afterwards, so the failed open has to release it.
         return Lines{OpenLine("SSL_CTX_new()", ""), NoCaCertificate(i.ca.certFile + ".missing")};
     }},
    // A key where the certificates should be.
    {"CaFileWithoutCertificates", [](const Identities& i) { return Lines{RegString("TlsCAFile", i.ca.keyFile)}; },
     [](const Identities& i) { return Lines{OpenLine("SSL_CTX_new()", ""), NoCaCertificate(i.ca.keyFile)}; }},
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

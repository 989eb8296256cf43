// Classifies a failure from what the calls returned and what the tool can
// see for itself: its own probe of the endpoint, the state of the library's
// socket, and how long the failing call took.
#include "scan/diagnose.h"

#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>

#include "connection/tls_trust.h"
#include "scan/exit_codes.h"
#include "scan/handshake_watch.h"
#include "scan/net.h"

namespace revoro::scan {
namespace {

constexpr DWORD kConnectTimeout = 90001;
// The library measures its deadlines in whole ticks; a call that ran this
// close to the timeout ran out of it.
constexpr double kDeadlineSlackMs = 50;

std::string Totals(const Failure& f) {
    char text[96];
    std::snprintf(text, sizeof text, "%llu bytes received, %.2f s elapsed", static_cast<unsigned long long>(f.bytes),
                  f.seconds);
    return text;
}

Outcome Make(int code, const Failure& f, const std::string& text, const std::string& hint = "") {
    return Outcome{code, f.step, text + "; " + Totals(f), hint};
}

bool Pinned(const TlsSettings& t, const TlsPeer& peer) {
    for (std::size_t i = 0; i < t.pinCount; ++i)
        if (std::memcmp(t.pins[i], peer.key, kFingerprintBytes) == 0) return true;
    return false;
}

const char* MinVersionText(int version) { return version == TLS1_3_VERSION ? "1.3" : "1.2"; }

// The handshake came to an end (the library's, or failing that the tool's
// own) and the device was refused: which setting refused it.
Outcome Refused(const Settings& s, const Failure& f, const TlsSettings& t, const TlsPeer& peer) {
    const std::string pins = s.pinGiven ? "--pin" : "TlsPins in the registry";
    const std::string key = peer.haveKey ? "key-sha256=" + peer.keySha256 : std::string("no certificate");
    if (t.minVersion != 0 && peer.version != 0 && peer.version < t.minVersion) {
        return Make(kNotTrusted, f,
                    "device not trusted: " + s.endpoint + " speaks " + peer.protocol + " at best, below TlsMinVersion " +
                        MinVersionText(t.minVersion) + " in the registry");
    }
    if (t.pinCount != 0 && !Pinned(t, peer)) {
        return Make(kNotTrusted, f,
                    "device not trusted: its key is not pinned by " + pins + "; it presents " + key,
                    "hint: revoro-scan --show-cert " + s.endpoint + " shows the device's key and certificate");
    }
    if (t.caFile[0] != '\0') {
        return Make(kNotTrusted, f,
                    "device not trusted: its certificate (subject " + peer.subject + ", issuer " + peer.issuer +
                        ") does not verify against TlsCAFile " + t.caFile + " for the host in " + s.endpoint +
                        "; it presents " + key,
                    "hint: --trace gives the verifier's reason; --show-cert the certificate's names and dates");
    }
    return Make(kNotTrusted, f, "device not trusted: refused after the handshake; it presents " + key,
                "hint: --trace gives the reason");
}

Outcome OpenFailure(const Settings& s, const Failure& f) {
    const std::string ms = std::to_string(s.timeout) + " ms";
    if (f.openStatus == kConnectTimeout)
        return Make(kTimedOut, f, "timed out: no connection to " + s.endpoint + " within " + ms);
    // The settings of this open, as the library read them at ND_Init.
    const TlsTrust trust;
    const TlsSettings& t = trust.settings();
    if (s.tls && t.problem[0] != '\0') return Make(kNotTrusted, f, std::string("every TLS open fails: ") + t.problem);
    // The library begins TLS only once TCP is up, and keeps its socket
    // until the close (whose peer a reset may have taken, hence both).
    if (s.tls && (HandshakeBegan() || Connected(f.sock))) {
        TlsPeer peer;
        if (LastHandshake(peer)) return Refused(s, f, t, peer);
        if (f.callMs + kDeadlineSlackMs >= s.timeout)
            return Make(kTimedOut, f,
                        "timed out in the TLS handshake: " + s.endpoint +
                            " accepted the connection but sent no TLS answer within " + ms);
        // A floor the device does not reach fails the handshake itself; a
        // handshake of the tool's own, without the floor, tells.
        if (t.minVersion != 0) {
            peer = ProbeTls(s.address, s.port, static_cast<int>(s.timeout));
            if (peer.handshake && peer.version < t.minVersion) return Refused(s, f, t, peer);
        }
        return Make(kTlsFailed, f,
                    "TLS handshake failed: " + s.endpoint + " accepted the connection but not the handshake",
                    "hint: if the device speaks plain TCP, leave out --tls");
    }
    const Reach now = ProbeTcp(s.address, s.port, static_cast<int>(s.timeout));
    if (now == Reach::kTimedOut)
        return Make(kRefused, f, "no connection to " + s.endpoint + ": the host does not answer");
    if (now == Reach::kAccepts) {
        return Make(kRefused, f,
                    "no connection to " + s.endpoint + ", though it accepts one now (busy with another client?)");
    }
    return Make(kRefused, f, "connection refused: nothing accepts connections at " + s.endpoint);
}

}  // namespace

Outcome Diagnose(const Settings& s, const Failure& f) {
    if (f.step == Step::kConnect) return OpenFailure(s, f);
    const SocketState state = PeekState(f.sock);
    Outcome out;
    if (state == SocketState::kClosed) {
        out = Make(kDeviceClosed, f, "device closed the connection while " + f.where);
    } else if (state == SocketState::kReset) {
        out = Make(kDeviceClosed, f, "device reset the connection while " + f.where);
    } else if (f.callMs + kDeadlineSlackMs >= s.timeout) {
        out = Make(kTimedOut, f, "timed out while " + f.where + ": no answer within " + std::to_string(s.timeout) + " ms");
    } else {
        out = Make(kProtocol, f, "protocol error while " + f.where + ": the device's answer is no valid packet");
    }
    // A plain client that meets a TLS device fails on the first answer. A
    // device that takes one connection only cannot be asked again.
    if (!s.tls && f.bytes == 0 && f.block == 1) {
        out.hint = ProbeTls(s.address, s.port, static_cast<int>(s.timeout)).handshake
                       ? "hint: the device speaks TLS: add --tls"
                       : "hint: if the device expects TLS, add --tls";
    }
    return out;
}

}  // namespace revoro::scan

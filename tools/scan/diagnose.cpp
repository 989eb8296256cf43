// Classifies a failure from the library's cause value. The words of the
// cause are the decoder's (trace::DescribeCause, trace::OutcomeLine), so
// the first line says what revoro-trace says of the same trace. The tool
// adds only what it can show: how far the scan got, a foreign service's
// text, and a transport hint where the bytes, or one probe made at once
// after a close, show one.
#include "scan/diagnose.h"

#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>

#include "connection/tls_trust.h"
#include "scan/exit_codes.h"
#include "scan/handshake_watch.h"
#include "scan/net.h"
#include "trace/decoder.h"
#include "trace/report.h"

namespace revoro::scan {
namespace {

std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", s);
    return text;
}

bool Transfer(CauseStep step) {
    return step == CauseStep::kCommand || step == CauseStep::kRequest || step == CauseStep::kHeader ||
           step == CauseStep::kBody || step == CauseStep::kDataCall;
}

// How far the scan got: the block, that block's bytes, all bytes kept.
std::string HowFar(const Failure& f) {
    const Cause& c = f.cause;
    std::string s = "; ";
    if (Transfer(c.step)) {
        s += "block " + std::to_string(c.block);
        if (c.step == CauseStep::kBody || c.step == CauseStep::kDataCall)
            s += ", " + std::to_string(c.moved) + " of " + std::to_string(c.count) + " bytes of that block";
        s += ", " + std::to_string(f.bytes + f.partial) + " bytes kept, ";
    }
    return s + Seconds(f.seconds) + " elapsed";
}

Outcome Make(int code, const Failure& f, const std::string& headline, const std::string& hint = "") {
    return Outcome{code, f.step, headline + ": " + CauseText(f.cause) + HowFar(f), hint};
}

bool Pinned(const TlsSettings& t, const TlsPeer& peer) {
    for (std::size_t i = 0; i < t.pinCount; ++i)
        if (std::memcmp(t.pins[i], peer.key, kFingerprintBytes) == 0) return true;
    return false;
}

const char* MinVersionText(int version) { return version == TLS1_3_VERSION ? "1.3" : "1.2"; }

// The setting that refused the device after its handshake, with the key
// the handshake showed.
Outcome Refused(const Settings& s, const Failure& f, const TlsSettings& t) {
    TlsPeer peer;
    LastHandshake(peer);
    const std::string setting = f.cause.setting;
    const std::string key = peer.haveKey ? "key-sha256=" + peer.keySha256 : std::string("no certificate");
    if (setting == kTlsMinVersionValue) {
        std::string text = "device not trusted: " + s.endpoint + " offers no protocol from TlsMinVersion " +
                           MinVersionText(t.minVersion) + " on";
        return Outcome{kNotTrusted, f.step, text + HowFar(f), ""};
    }
    if (setting == kTlsPinsValue && !(peer.haveKey && Pinned(t, peer))) {
        const std::string pins = s.pinGiven ? "--pin" : "TlsPins in the registry";
        return Outcome{kNotTrusted, f.step,
                       "device not trusted: its key is not pinned by " + pins + "; it presents " + key + HowFar(f),
                       "hint: revoro-scan --show-cert " + s.endpoint + " shows the device's key and certificate"};
    }
    if (setting == kTlsCAFileValue) {
        return Outcome{kNotTrusted, f.step,
                       "device not trusted: its certificate (subject " + peer.subject + ", issuer " + peer.issuer +
                           ") does not verify against TlsCAFile " + t.caFile + " for the host in " + s.endpoint +
                           "; it presents " + key + HowFar(f),
                       "hint: --trace gives the verifier's reason; --show-cert the certificate's names and dates"};
    }
    return Outcome{kNotTrusted, f.step, "device not trusted: refused after the handshake; it presents " + key + HowFar(f),
                   "hint: --trace gives the reason"};
}

// Printable text, as a service that is no scanning device answers.
bool Printable(const std::string& bytes) {
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 || c > 0x7e) && c != '\r' && c != '\n' && c != '\t') return false;
    }
    return !bytes.empty();
}

// The first line of a text, quoted.
std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find_first_of("\r\n"));
    if (line.size() > 120) line = line.substr(0, 120) + "...";
    return "\"" + line + "\"";
}

bool TlsRecord(const std::uint8_t* b) { return b[0] >= 0x14 && b[0] <= 0x17 && b[1] == 0x03 && b[2] <= 0x04; }

// What is left of the run's time after the failing call, for one probe.
int ProbeBudget(const Settings& s, const Failure& f) {
    const double left = static_cast<double>(s.timeout) - f.callMs;
    return left > 0 ? static_cast<int>(left) : 0;
}

Outcome OpenFailure(const Settings& s, const Failure& f) {
    const Cause& c = f.cause;
    const std::string ms = std::to_string(s.timeout) + " ms";
    switch (c.step) {
        case CauseStep::kEndpoint: return Make(kBadEndpoint, f, "bad endpoint " + s.endpoint);
        case CauseStep::kResolve: return Make(kNotResolved, f, "host not resolved: " + s.endpoint);
        case CauseStep::kSetup: return Make(kInternal, f, "no socket for " + s.endpoint);
        case CauseStep::kConnect:
            if (c.kind == CauseKind::kTimeout)
                return Make(kTimedOut, f, "timed out: no connection to " + s.endpoint + " within " + ms);
            if (c.error == 10061) {
                // A refusal that came at once: one connect within what is
                // left tells a port that is only busy from a closed one.
                const int budget = ProbeBudget(s, f);
                if (budget > 0 && ProbeTcp(s.address, s.port, budget) == Reach::kAccepts)
                    return Make(kRefused, f,
                                "no connection to " + s.endpoint + ", though it accepts one now (busy with another client?)");
                return Make(kRefused, f, "connection refused: nothing accepts connections at " + s.endpoint);
            }
            return Make(kRefused, f, "no connection to " + s.endpoint);
        case CauseStep::kTrust: {
            const TlsTrust trust;
            if (c.kind == CauseKind::kUnusable)
                return Outcome{kNotTrusted, f.step, std::string("every TLS open fails: ") + c.text + HowFar(f), ""};
            return Refused(s, f, trust.settings());
        }
        case CauseStep::kHandshake: {
            if (c.kind == CauseKind::kTimeout)
                return Make(kTimedOut, f,
                            "timed out in the TLS handshake: " + s.endpoint +
                                " accepted the connection but sent no TLS answer within " + ms);
            // OpenSSL's words for a record that is no TLS record.
            const std::string reason = c.text;
            const bool notTls = reason == "wrong version number" || reason == "packet length too long" ||
                                reason == "unknown protocol" || reason == "record layer failure";
            const std::string what = c.kind == CauseKind::kReset    ? " reset the connection in the handshake"
                                     : c.kind == CauseKind::kClosed ? " closed the connection in the handshake"
                                                                    : " accepted the connection but not the handshake";
            return Make(kTlsFailed, f, "TLS handshake failed: " + s.endpoint + what,
                        notTls ? "hint: the device answered the TLS hello with bytes that are not TLS: if it speaks "
                                 "plain TCP, leave out --tls"
                               : "");
        }
        default: return Make(kInternal, f, "open failed");
    }
}

}  // namespace

std::string CauseText(const Cause& cause) {
    trace::Connection c;
    trace::DescribeCause(cause, c);
    return trace::OutcomeLine(c);
}

Outcome Diagnose(const Settings& s, const Failure& f) {
    const Cause& c = f.cause;
    if (!Transfer(c.step)) return OpenFailure(s, f);
    // Nothing valid came from the device yet: its first bytes say most.
    const bool first = c.block == 1 && f.bytes == 0 && f.partial == 0 && f.notYets == 0;
    switch (c.kind) {
        case CauseKind::kTimeout: return Make(kTimedOut, f, "timed out");
        case CauseKind::kStalled: return Make(kTimedOut, f, "timed out in the data call");
        case CauseKind::kClosed:
        case CauseKind::kReset: {
            Outcome out = Make(kDeviceClosed, f, c.kind == CauseKind::kReset ? "connection reset" : "device closed the connection");
            // A plain client that meets a TLS device is closed on at once.
            // One TLS hello within what is left of the run tells.
            if (!s.tls && first && c.step != CauseStep::kBody && c.step != CauseStep::kDataCall) {
                const int budget = ProbeBudget(s, f);
                if (budget > 0 && ProbeTls(s.address, s.port, budget).handshake)
                    out.hint = "hint: the device speaks TLS: add --tls";
            }
            return out;
        }
        case CauseKind::kVersion:
        case CauseKind::kTooShort:
        case CauseKind::kTooLong: {
            const std::string head(reinterpret_cast<const char*>(c.head), sizeof c.head);
            if (first && Printable(head)) {
                const int wait = ProbeBudget(s, f) < 200 ? ProbeBudget(s, f) : 200;
                const std::string text = head + ReadOn(f.sock, wait, 200);
                return Outcome{kProtocol, f.step,
                               "protocol error: this port answers as another service, not a scanning device: " +
                                   FirstLine(Printable(text) ? text : head) + HowFar(f),
                               ""};
            }
            if (!s.tls && first && TlsRecord(c.head))
                return Make(kProtocol, f, "protocol error", "hint: the device's first bytes are a TLS record: add --tls");
            return Make(kProtocol, f, "protocol error");
        }
        case CauseKind::kSocketError: return Make(kDeviceClosed, f, "connection lost");
        default: return Make(kInternal, f, "the call failed");
    }
}

}  // namespace revoro::scan

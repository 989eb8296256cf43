// Classifies a failure from what the calls returned and what the tool can
// see for itself: its own probe of the endpoint, the state of the library's
// socket, and how long the failing call took.
#include "scan/diagnose.h"

#include <cstdio>

#include "scan/exit_codes.h"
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

Outcome OpenFailure(const Settings& s, const Failure& f) {
    const std::string ms = std::to_string(s.timeout) + " ms";
    if (f.openStatus == kConnectTimeout)
        return Make(kTimedOut, f, "timed out: no connection to " + s.endpoint + " within " + ms);
    // The library keeps its socket until the close: connected means TCP
    // came up and the TLS handshake is what failed.
    if (s.tls && Connected(f.sock)) {
        if (f.callMs + kDeadlineSlackMs >= s.timeout)
            return Make(kTimedOut, f,
                        "timed out in the TLS handshake: " + s.endpoint +
                            " accepted the connection but sent no TLS answer within " + ms);
        return Make(kTlsFailed, f,
                    "TLS handshake failed: " + s.endpoint + " accepted the connection but not the handshake",
                    "hint: if the device speaks plain TCP, leave out --tls");
    }
    if (ProbeTcp(s.address, s.port, static_cast<int>(s.timeout)) == Reach::kTimedOut)
        return Make(kRefused, f, "no connection to " + s.endpoint + ": the host does not answer");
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
        out.hint = SpeaksTls(s.address, s.port, static_cast<int>(s.timeout))
                       ? "hint: the device speaks TLS: add --tls"
                       : "hint: if the device expects TLS, add --tls";
    }
    return out;
}

}  // namespace revoro::scan

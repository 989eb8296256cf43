// revoro-scan: the driver's side of a scan on the command line. Opens a
// device, sends a command packet, reads the image block by block (ND_Read,
// or the split pair with --split) and writes each block to the output as it
// arrives. --demo scans a generated test page from a simulated device
// started inside this program, over TLS on loopback, and checks every byte.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "RevOro.h"
#include "common/cli.h"
#include "connection/tls_trust.h"
#include "devsim/device.h"
#include "scan/diagnose.h"
#include "scan/exit_codes.h"
#include "scan/handshake_watch.h"
#include "scan/net.h"
#include "scan/output.h"
#include "scan/run_settings.h"
#include "scan/session.h"
#include "scan/trace_run.h"
#include "tool/tool.h"

namespace {

using revoro::tools::Flag;
using revoro::tools::Heading;
using revoro::tools::Number;
using revoro::tools::Option;
using revoro::tools::UsageError;
using revoro::tools::Value;
namespace scan = revoro::scan;

// Control runs from Table, which ties each option to a field of one Args, through CheckModes,
// which rejects combinations that make no sense, into main. There the address is resolved first;
// then either ShowCert makes a single open, or the output, trace and key log are set up and
// scan::Scan feeds blocks to a sink. The run settings and the handshake watch must be in place
// before the library is first used, because the failure texts draw on both. Failures after the
// command line is accepted leave through Fail with one of the codes in exit_codes.h.
constexpr const char* kTool = "revoro-scan";

// Everything the command line decides. Table's callbacks write into it by reference, so it must
// stay at one address while the table is in use. An empty `output` or `run.keyLogFile` means the
// option was not given, which later code relies on to pick a default.
struct Args {
    scan::Settings scan;
    scan::RunSettings run;
    std::vector<std::array<unsigned char, revoro::kFingerprintBytes>> pins;  // --pin's
    bool showCert = false;
    bool demo = false;
    std::string output;
    unsigned pageWidth = 1700;
    unsigned pageHeight = 2200;
};

// "--trace FILE HOST:PORT" names a file; "--trace HOST:PORT" does not.
bool TraceFileNext(const std::string& word) {
    // A word that starts with a dash is the next option, so --trace then keeps its default file.
    if (word.empty() || word[0] == '-') return false;
    const size_t colon = word.rfind(':');
    // No colon, or nothing after the last one, cannot be HOST:PORT, so the word is a file:
    // "run.log" is taken as the log.
    if (colon == std::string::npos || colon + 1 == word.size()) return true;
    return word.find_first_not_of("0123456789", colon + 1) != std::string::npos;
}

// --pin's value as TlsPins takes it: key fingerprints, 64 hex digits each,
// separated by commas or spaces.
void ParsePins(const std::string& text, Args& a) {
    // Each call starts over, so a later --pin replaces the fingerprints of an earlier one instead
    // of adding to them.
    a.pins.clear();
    std::string normal;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find_first_of(", \t", at);
        const std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Steps over exactly one separator. In "A, B" the comma ends the word A, the blank right
        // after it yields an empty word that the next line skips, and B then runs to the end of
        // the text.
        at = end == std::string::npos ? text.size() : end + 1;
        if (word.empty()) continue;
        std::array<unsigned char, revoro::kFingerprintBytes> pin{};
        if (!revoro::FingerprintFromText(word.data(), word.size(), pin.data()))
            throw UsageError("--pin wants SHA-256 key fingerprints (64 hex digits, as --show-cert prints them), not \"" +
                             word + "\"");
        a.pins.push_back(pin);
        // The text form is rebuilt with single commas and no blanks, whatever separators the user
        // typed.
        normal += (normal.empty() ? "" : ",") + word;
    }
    // A value made of separators alone passes the loop without an error, so the empty result has
    // to be caught here.
    if (a.pins.empty()) throw UsageError("--pin wants a SHA-256 key fingerprint (64 hex digits)");
    // Counted after the loop, and a fingerprint given twice counts twice.
    if (a.pins.size() > revoro::TlsSettings::kMaxPins)
        throw UsageError("--pin takes at most " + std::to_string(revoro::TlsSettings::kMaxPins) + " fingerprints");
    // Reached only when the whole value was good. `pinGiven` makes Diagnose name --pin, and not
    // the registry, as the setting that refused a device.
    a.run.pins = normal;
    a.scan.pinGiven = true;
}

// The callbacks hold references to `a`, and `s` is just another name for a.scan, so they remain
// valid after this returns for as long as the caller's Args lives. The limits handed to Number
// also keep the casts lossless: 0x7FFFFFFF is the largest value an int of 32 bits can hold.
revoro::tools::CommandLine Table(Args& a) {
    auto& s = a.scan;
    return revoro::tools::CommandLine(
        kTool,
        {
            Heading("Device:"),
            Flag("tls", 0, "connect with TLS", s.tls),
            {"timeout", 't', Value::kRequired, "MS", "the handle's timeout, 1 to 3600000 (default 15000)",
             [&](const std::string& v) { s.timeout = static_cast<DWORD>(Number("--timeout", v, 1, 3600000)); }},
            {"protocol", 0, Value::kRequired, "N", "protocol version in every packet (default 2)",
             [&](const std::string& v) { s.protocol = static_cast<int>(Number("--protocol", v, 0, 0x7FFFFFFF)); }},
            {"command", 0, Value::kRequired, "TEXT", "body of the command packet sent first (default SCAN)",
             [&](const std::string& v) { s.command = v; }},
            {"pin", 0, Value::kRequired, "SHA256",
             "with --tls: accept only a device whose key has this\nfingerprint (several: separated by commas), for this run\nin place of TlsPins; the registry is not changed",
             [&](const std::string& v) { ParsePins(v, a); }},
            {"keylog", 0, Value::kRequired, "FILE",
             "with --tls: append this run's TLS session secrets to FILE\n(NSS key log format, for Wireshark), in place of\nTlsKeyLogFile; default $SSLKEYLOGFILE. Whoever reads FILE\ncan decrypt the session: delete it when done",
             [&](const std::string& v) {
                 // An empty name would look like "not given" to KeyLogForThisRun, which would then
                 // quietly fall back on SSLKEYLOGFILE.
                 if (v.empty()) throw UsageError("--keylog wants a file name");
                 a.run.keyLogFile = v;
             }},
            Flag("show-cert", 0,
                 "no scan: connect over TLS and print the device's key\nfingerprint (what --pin and TlsPins take), subject,\nissuer, names and validity; with --pin, whether it matches",
                 a.showCert),
            Heading("Reading:"),
            {"block", 0, Value::kRequired, "BYTES", "bytes asked for per block, 1 to 1048576 (default 65536)",
             [&](const std::string& v) { s.block = static_cast<DWORD>(Number("--block", v, 1, 0x100000)); }},
            Flag("split", 0, "read each block's header first, then its body", s.split),
            {"notyet-follow", 0, Value::kNone, "",
             "with --split: after a NOTYET wait for the answer the device\nsends unasked instead of asking again",
             [&](const std::string&) { s.notYetFollow = true; }},
            Heading("Output:"),
            {"output", 'o', Value::kRequired, "FILE",
             "where the image goes, \"-\" for standard output (default\nscan.out; --demo: scan.pgm). Written as FILE.part until\nthe scan is complete",
             [&](const std::string& v) {
                 // Refused because main reads an empty name as "use the default file".
                 if (v.empty()) throw UsageError("--output wants a file name, or - for standard output");
                 a.output = v;
             }},
            Flag("quiet", 'q', "no progress line, no summary", s.quiet),
            {"trace", 0, Value::kOptional, "FILE",
             "trace this run (with the detail) to FILE, default\nTwainDriverLibrary.log here; the registry is not read\nfor it nor changed. Prints the log's full path, and\nafter a failure the step the trace names",
             [&](const std::string& v) {
                 // A switch of its own, since --trace without a file leaves no name from which to
                 // tell that tracing was asked for.
                 a.run.trace = true;
                 a.run.traceFile = v;
             },
             TraceFileNext},
            Flag("verbose", 'v', "a line for each step and block on standard error", s.verbose),
            Heading("Demo:"),
            Flag("demo", 0, "scan a test page from a simulated device inside this program", a.demo),
            {"page", 0, Value::kRequired, "WxH", "size of the demo's test page (default 1700x2200)",
             [&](const std::string& v) { revoro::tools::Size("--page", v, 20000, a.pageWidth, a.pageHeight); }},
        });
}

const char kUsageHead[] =
    "usage: revoro-scan [options] HOST:PORT\n"
    "       revoro-scan [options] --demo\n"
    "       revoro-scan --show-cert [--pin SHA256] HOST:PORT\n"
    "\n"
    "Scans one image from a device and writes it to a file, block by block as it\n"
    "arrives. --demo starts a simulated device inside this program that serves a\n"
    "generated test page over TLS on 127.0.0.1, and checks the image byte for byte.\n"
    "\n";

// What the command line asks for that no mode of the tool would do.
void CheckModes(const revoro::tools::CommandLine& cli, Args& a, const std::vector<std::string>& words) {
    if (words.size() > 1) throw UsageError("one device at a time: \"" + words[0] + "\" and \"" + words[1] + "\"");
    if (a.demo && !words.empty())
        throw UsageError("--demo runs its own device; leave out " + words[0] + ", or leave out --demo");
    if (!a.demo && words.empty()) throw UsageError("no device given: HOST:PORT, or --demo for the built-in one");
    // Asks whether the option was given, not what it holds: an explicit --page 1700x2200 equals
    // the default and could not be told apart by value.
    if (!a.demo && cli.Given("page")) throw UsageError("--page sizes the demo's test page; it has no use with a device");
    if (a.demo && cli.Given("tls")) throw UsageError("--tls has no use with --demo, which always uses TLS");
    if (a.scan.notYetFollow && !a.scan.split)
        throw UsageError("--notyet-follow works with --split only (ND_Read always asks again)");
    if (a.scan.quiet && a.scan.verbose) throw UsageError("--quiet and --verbose exclude each other");
    // --demo and --show-cert pass without --tls because both turn TLS on themselves, though only
    // later than this check.
    if (cli.Given("pin") && !a.scan.tls && !a.demo && !a.showCert)
        throw UsageError("--pin checks the device's TLS key; it needs --tls");
    if (cli.Given("keylog") && !a.scan.tls && !a.demo && !a.showCert)
        throw UsageError("--keylog logs the secrets of TLS sessions; it needs --tls");
    if (a.showCert) {
        if (a.demo) throw UsageError("--show-cert and --demo exclude each other");
        for (const char* name : {"output", "block", "split", "notyet-follow", "command", "protocol", "trace", "quiet",
                                 "verbose", "keylog"}) {
            // --timeout, --tls and --pin are missing from the list because they do bear on a bare
            // handshake; --page was already turned down above for want of --demo.
            if (cli.Given(name))
                throw UsageError(std::string("--") + name + " has no use with --show-cert, which scans nothing");
        }
        a.scan.tls = true;
    }
    // With --demo the endpoint stays empty here; main fills it in once the simulated device is
    // running.
    if (!words.empty()) a.scan.endpoint = words[0];
}

// Lines after a failure's first carry the tool's name too.
std::string Prefixed(const std::string& lines) {
    std::string out;
    // "a\nb\n" becomes "revoro-scan: a\nrevoro-scan: b". The final line break is dropped because
    // Fail adds its own, and empty input gives empty output.
    for (size_t start = 0; start < lines.size();) {
        size_t nl = lines.find('\n', start);
        if (nl == std::string::npos) nl = lines.size();
        if (!out.empty()) out += "\n";
        out += std::string(kTool) + ": " + lines.substr(start, nl - start);
        start = nl + 1;
    }
    return out;
}

// Hands the code back so that callers can report and return in one statement. Only the first line
// gets the tool's name, so further lines in `what` must bring their own, and the text must not end
// in a line break.
int Fail(int code, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", kTool, what.c_str());
    return code;
}

// The demo's device and the page it serves, checked as blocks arrive.
struct Demo {
    std::vector<std::uint8_t> page;
    std::unique_ptr<revoro::devsim::Device> device;
    std::size_t checked = 0;
    bool damaged = false;

    void Check(const unsigned char* bytes, std::size_t n) {
        // The order of the tests matters: the length is compared before memcmp, so nothing is read
        // past the page. With a page of 10 bytes, 8 checked and 4 arriving, 12 > 10 marks damage
        // without a comparison. Once set, the mark stays.
        if (damaged || checked + n > page.size() || std::memcmp(page.data() + checked, bytes, n) != 0) damaged = true;
        // Counted even after damage. An image that is cut short matches as far as it goes, and
        // only this total, which main compares with the page size, gives it away.
        checked += n;
    }
};

// --show-cert: ND_Open's own handshake, with this run's settings (--pin in
// place of TlsPins, the registry's other trust settings), so that it shows
// what a scan would meet: the device as that handshake saw it, then
// whether the library took it.
int ShowCert(Args& a) {
    scan::Settings s = a.scan;
    s.tls = true;
    // Must come before ND_Init, so that the open runs under this run's pins; the watch likewise
    // has to be installed before ND_Open makes its TLS object.
    scan::ApplyRunSettings(a.run);
    scan::WatchHandshakes();
    scan::ForgetHandshake();
    REVOROSTRUCT* h = ND_Init();
    if (h == nullptr) return Fail(scan::kInternal, "out of memory");
    h->nUseSSL = 1;
    h->dwTimeout = s.timeout;
    h->nVersion = s.protocol;
    DWORD status = 0;
    const auto started = std::chrono::steady_clock::now();
    const bool opened = ND_Open(h, s.endpoint.c_str(), &status) == S_OK;
    scan::Outcome refused;
    if (!opened) {
        scan::Failure f;
        f.step = scan::Step::kConnect;
        // The cause and the socket are taken from the handle, so the diagnosis has to be finished
        // before ND_Close and ND_Uninit below.
        f.cause = revoro::tool::LastCause(h);
        f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The open is the only call made, so its time is the whole time. Diagnose subtracts it
        // from the timeout to bound a probe: 15000 ms less an open that failed after 2 s leaves
        // 13000 ms.
        f.callMs = f.seconds * 1000.0;
        f.sock = h->sock;
        refused = scan::Diagnose(s, f);
    }
    ND_Close(h);
    ND_Uninit(h);
    scan::TlsPeer peer;
    if (!scan::LastHandshake(peer)) {
        // No handshake came to an end: nothing to show.
        std::string text = refused.message;
        // The outcome's own hint is not passed on here: for bytes that are not TLS it advises
        // leaving out --tls, which means nothing to --show-cert.
        if (refused.code == scan::kTlsFailed) text += "\n" + std::string(kTool) + ": hint: a device that speaks plain TCP has no certificate";
        return Fail(refused.code, text);
    }
    // Printed for a refused device too, since a handshake can complete and the trust check still
    // fail. These lines go to standard output, the refusal to standard error.
    std::printf("device      %s, %s, %s\n", s.endpoint.c_str(), peer.protocol.c_str(), peer.cipher.c_str());
    if (!peer.haveKey) {
        std::printf("certificate none\n");
    } else {
        std::printf("key-sha256  %s\n", peer.keySha256.c_str());
        std::printf("subject     %s\n", peer.subject.c_str());
        std::printf("issuer      %s%s\n", peer.issuer.c_str(), peer.issuer == peer.subject ? " (self-signed)" : "");
        if (!peer.altNames.empty()) std::printf("names       %s\n", peer.altNames.c_str());
        std::printf("valid       %s to %s%s\n", peer.notBefore.c_str(), peer.notAfter.c_str(),
                    peer.validity < 0 ? " (not yet valid)" : peer.validity > 0 ? " (expired)" : "");
    }
    // The pins in force for the open: --pin's, or else the registry's.
    const revoro::TlsTrust trust;
    const bool pinned = trust.settings().pinCount != 0;
    if (opened) {
        if (pinned) std::printf("pin         matches\n");
        return scan::kDone;
    }
    // Depends on the words "not pinned" in the text Refused builds in diagnose.cpp; rewording that
    // message would silently drop this line. A refusal for another reason, such as the CA file,
    // says nothing about the pin.
    if (pinned && refused.message.find("not pinned") != std::string::npos) std::printf("pin         does not match\n");
    std::string text = refused.message;
    // The hint to run --show-cert has been taken.
    if (!refused.hint.empty() && refused.hint.find("--show-cert ") == std::string::npos)
        text += "\n" + std::string(kTool) + ": " + refused.hint;
    return Fail(refused.code, text);
}

}  // namespace

// --keylog, or else SSLKEYLOGFILE as curl reads it, made absolute as the
// library takes it; says on stderr that the secrets are being kept. False
// when the name cannot be made absolute.
bool KeyLogForThisRun(Args& a) {
    if (a.run.keyLogFile.empty()) {
        const char* env = std::getenv("SSLKEYLOGFILE");
        // The variable counts only for a run that uses TLS. A plain TCP scan ignores it without a
        // notice, and that is not a failure.
        if (env == nullptr || *env == '\0' || !(a.scan.tls || a.demo)) return true;
        a.run.keyLogFile = env;
    }
    std::error_code failed;
    // This overload reports through `failed` instead of throwing. On failure the name is still as
    // the user gave it, which is how main quotes it.
    const std::filesystem::path absolute = std::filesystem::absolute(a.run.keyLogFile, failed);
    if (failed) return false;
    a.run.keyLogFile = absolute.string();
    // Goes to standard error even with --quiet, and so never mixes with an image written to
    // standard output.
    std::fprintf(stderr,
                 "%s: TLS key log on: this run's session secrets are appended to %s; whoever reads that file can "
                 "decrypt the session, delete it when done\n",
                 kTool, a.run.keyLogFile.c_str());
    return true;
}

// The steps go from cheap to lasting: the command line, the demo device, the address, and only
// then files. A bad endpoint or an unknown host therefore ends the run before an output file is
// opened.
int main(int argc, char** argv) {
    Args a;
    auto cli = Table(a);
    const int done = cli.Run(argc, argv, kUsageHead, std::string("\n") + scan::kExitCodesHelp,
                             [&](const std::vector<std::string>& words) { CheckModes(cli, a, words); });
    // A negative result means go on; anything else is the exit code of a run that is already over.
    if (done >= 0) return done;

    // Declared at this level so that the simulated device keeps running until main returns,
    // through the whole scan.
    Demo demo;
    if (a.demo) {
        demo.page = revoro::devsim::MakeTestPage(a.pageWidth, a.pageHeight);
        revoro::devsim::Options options;
        options.transport = revoro::devsim::Transport::kTls;
        revoro::devsim::ImageOptions image;
        image.data = demo.page;
        // The device is given the version the scan will send, so --protocol works with the demo as
        // well.
        image.version = static_cast<std::uint32_t>(a.scan.protocol);
        options.image = image;
        try {
            demo.device = std::make_unique<revoro::devsim::Device>(options);
        } catch (const std::exception& e) {
            return Fail(scan::kInternal, std::string("could not start the simulated device: ") + e.what());
        }
        // From here the demo is treated as a device like any other: its endpoint is parsed and
        // resolved by the same code as one from the command line.
        a.scan.endpoint = demo.device->endpoint();
        a.scan.tls = true;
        // Has to precede the general default below, which would otherwise claim the empty name
        // first.
        if (a.output.empty()) a.output = "scan.pgm";
    }
    if (a.output.empty()) a.output = "scan.out";

    scan::Endpoint endpoint;
    std::string why;
    if (!scan::ParseEndpoint(a.scan.endpoint, endpoint, why)) return Fail(scan::kBadEndpoint, why);
    a.scan.port = endpoint.port;
    // The address and port kept in a.scan are also what Diagnose probes when it looks for a hint.
    if (!scan::Resolve(endpoint.host, a.scan.address, why))
        return Fail(scan::kNotResolved, "host not resolved: " + endpoint.host + ": " + why);
    if (a.showCert) return ShowCert(a);

    // Once Open has succeeded, each way out of main goes through Keep, after a failure, or Finish,
    // after a whole image.
    scan::Output output;
    if (!output.Open(a.output)) return Fail(scan::kOutput, output.error());
    // Before the library's first ND_Init, which reads the switches.
    scan::TraceRun trace;
    if (a.run.trace) {
        std::string why;
        if (!trace.Prepare(a.run.traceFile, why)) {
            output.Keep();
            return Fail(scan::kOutput, why);
        }
        // The path Prepare settled on replaces the user's word before ApplyRunSettings passes the
        // settings on.
        a.run.traceFile = trace.path();
    }
    if (!KeyLogForThisRun(a)) {
        output.Keep();
        return Fail(scan::kUsage, "--keylog: cannot make \"" + a.run.keyLogFile + "\" an absolute file name");
    }
    scan::ApplyRunSettings(a.run);
    scan::WatchHandshakes();
    // The image may be on standard output: everything else goes to stderr then.
    std::FILE* info = output.toStdout() ? stderr : stdout;
    if (a.demo && !a.scan.quiet) {
        std::fprintf(info, "demo: simulated device on %s (TLS), test page %ux%u\n", a.scan.endpoint.c_str(),
                     a.pageWidth, a.pageHeight);
    }

    scan::Stats stats;
    const scan::Sink sink = [&](const unsigned char* bytes, std::size_t n, std::string& error) {
        // Checked before writing, so a block counts as received by the demo even if the output
        // then fails.
        if (a.demo) demo.Check(bytes, n);
        if (output.Write(bytes, n)) return true;
        error = output.error();
        return false;
    };
    const scan::Outcome outcome = scan::Scan(a.scan, sink, stats);
    if (outcome.code != scan::kDone) {
        std::string text = outcome.message;
        // Called before the text is put together, because its result decides whether a kept file
        // is mentioned; an empty name means there is none. The message then runs: cause, kept
        // bytes, hint, trace.
        const std::string kept = output.Keep();
        if (!kept.empty()) {
            text += "\n" + std::string(kTool) + ": kept the " + std::to_string(output.written()) +
                    " bytes received in " + kept;
        }
        if (!outcome.hint.empty()) text += "\n" + std::string(kTool) + ": " + outcome.hint;
        // The account can span several lines and Fail marks only the first line of its text, hence
        // Prefixed.
        if (a.run.trace) text += "\n" + Prefixed(trace.Account(true));
        return Fail(outcome.code, text);
    }
    // A complete image can still fail here, which ends the run with code 10 and no summary.
    if (!output.Finish()) {
        if (a.run.trace) std::fputs(trace.Account(false).c_str(), stderr);
        return Fail(scan::kOutput, output.error());
    }
    const std::string where = output.toStdout() ? "standard output" : scan::AbsolutePath(a.output);
    if (!a.scan.quiet) {
        // 3145728 bytes in 1.5 s print as 2.0 MiB/s: 3145728 / 1048576 is 3, and 3 / 1.5 is 2. A
        // time of zero prints 0.0 instead of dividing by it.
        std::fprintf(info, "scanned %llu bytes in %lu blocks (%lu NOTYET), %.3f s, %.1f MiB/s, end word 0x%08x -> %s\n",
                     static_cast<unsigned long long>(stats.bytes), stats.blocks, stats.notYets, stats.seconds,
                     stats.seconds > 0 ? stats.bytes / 1048576.0 / stats.seconds : 0.0, static_cast<unsigned>(stats.endWord), where.c_str());
    }
    if (a.demo) {
        // Both tests are needed: `damaged` catches wrong or surplus bytes, the total catches
        // missing ones. The output has been finished by now, so a damaged picture is still there
        // to look at.
        if (demo.damaged || demo.checked != demo.page.size())
            return Fail(scan::kDemoDamaged, "the received image differs from the page the device sent");
        if (!a.scan.quiet) std::fprintf(info, "demo: every byte arrived intact; the picture is %s\n", where.c_str());
    }
    if (a.run.trace && !a.scan.quiet) std::fputs(trace.Account(false).c_str(), info);
    return scan::kDone;
}

// revoro-scan's exit codes, one for each way a scan can end. --help and the
// README list them from here.
#pragma once

namespace revoro::scan {

enum Exit : int {
    kDone = 0,
    kInternal = 1,      // out of memory, the demo's device did not start
    kUsage = 2,         // the command line cannot be run
    kBadEndpoint = 3,   // not HOST:PORT with a port from 1 to 65535
    kNotResolved = 4,   // the host name has no IPv4 address
    kRefused = 5,       // nothing listens there, or the host is unreachable
    kTimedOut = 6,      // the device did not answer within the timeout
    kTlsFailed = 7,     // the TCP connection came up, the TLS handshake did not
    kDeviceClosed = 8,  // the device closed or reset the connection mid-scan
    kProtocol = 9,      // the device sent something that is no valid answer
    kOutput = 10,       // the output file cannot be written
    kDemoDamaged = 11,  // the demo's image differs from the page it served
    kNotTrusted = 12,   // the TLS handshake completed but the device's key or
                        // certificate fails --pin or the trust settings, or
                        // those settings cannot be used
};

constexpr const char* kExitCodesHelp =
    "exit codes:\n"
    "  0 scanned          1 internal failure    2 bad command line\n"
    "  3 bad endpoint     4 host not resolved   5 connection refused\n"
    "  6 timed out        7 TLS handshake failed\n"
    "  8 device closed the connection           9 protocol error\n"
    " 10 output file not written               11 demo image damaged\n"
    " 12 device not trusted (--pin, TlsPins, TlsCAFile, TlsMinVersion)\n";

}  // namespace revoro::scan

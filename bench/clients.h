// The clients the benchmark races: an ideal one written straight against
// the sockets (and OpenSSL), and the library through ND_Read and through the
// split pair. Each scans one image and checks what it got.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct REVOROSTRUCT;

namespace bench {

enum class Client { kIdeal, kRead, kSplit };
const char* ClientName(Client client);

struct ScanSpec {
    std::uint16_t port = 0;
    bool tls = false;
    std::uint32_t blockSize = 0;    // asked for in every read request
    std::uint64_t imageBytes = 0;   // what the device serves before its end block
    std::uint32_t endWord = 0;      // the end block's body
};

struct ScanStats {
    std::uint64_t bytes = 0;
    std::uint32_t blocks = 0;  // data blocks
    std::uint32_t notYets = 0;
    double seconds = 0;     // wall time of the scan, connection set-up excluded
    double firstBlockSeconds = 0;  // from the first request to the first data block in
    double cpuSeconds = 0;  // the scanning thread's CPU time over the same span
    std::uint64_t sslAllocs = 0;  // OpenSSL's allocations on the scanning thread, same span
};

// CPU time of the calling thread (user + system), seconds.
double ThreadCpuSeconds();

// Connects, scans one image, closes. Throws std::runtime_error when the scan
// fails or the bytes are not what the device sent.
ScanStats Scan(Client client, const ScanSpec& spec, unsigned char* buffer);

// A library handle opened on the device, for the measurements that drive
// the exports one at a time. Throws std::runtime_error when ND_Open fails.
REVOROSTRUCT* OpenLibrary(std::uint16_t port, bool tls, unsigned timeoutMs);
void CloseLibrary(REVOROSTRUCT* handle);

// Reads one image through the library (ND_Read or the split pair) on an
// open handle; throws on failure. Used outside timing too.
void ReadImage(REVOROSTRUCT* handle, Client client, const ScanSpec& spec, unsigned char* buffer, ScanStats& stats);

// A driver's command and the device's answer, `count` times on one
// connection: a 64-byte packet out, one block of spec.blockSize in. Returns
// the seconds of each round trip.
std::vector<double> CommandRoundTrips(Client client, const ScanSpec& spec, int count, unsigned char* buffer);

}  // namespace bench

// Settings that hold for one run of revoro-scan alone, laid over the
// library's registry key and trace file name through its tool interface.
// Nothing is written to the registry, and other programs keep their own
// settings.
#pragma once

#include <string>

namespace revoro::scan {

struct RunSettings {
    bool trace = false;     // tracing on, with the detail (milliseconds, handle numbers, results)
    std::string traceFile;  // where the trace goes; "" for the library's own name
    std::string pins;       // TlsPins for this run; "" leaves the registry's
    std::string keyLogFile; // TlsKeyLogFile for this run (absolute); "" leaves the registry's
};

// Installs the settings; call before the first ND_Init. Once only.
void ApplyRunSettings(const RunSettings& settings);

}  // namespace revoro::scan

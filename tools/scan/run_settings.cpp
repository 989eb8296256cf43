// This run's settings, handed to the library through its tool interface.
#include "scan/run_settings.h"

#include "connection/tls_keylog.h"
#include "tool/tool.h"

namespace revoro::scan {

void ApplyRunSettings(const RunSettings& s) {
    if (s.trace) tool::TraceThisRun(s.traceFile.c_str());
    if (!s.pins.empty()) tool::SetPins(s.pins.c_str());
    if (!s.keyLogFile.empty()) tool::SetText(kTlsKeyLogFileValue, s.keyLogFile.c_str());
}

}  // namespace revoro::scan

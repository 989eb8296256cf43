// Naming a failed scan: the library's own cause of it, in the words the
// decoder gives the same failure in the trace, with how far the scan got,
// one of the tool's exit codes, and a hint only where the bytes show one.
#pragma once

#include <cstdint>
#include <string>

#include "RevOro.h"
#include "log/cause.h"
#include "scan/session.h"

namespace revoro::scan {

struct Failure {
    Step step = Step::kNone;
    Cause cause;                // the library's, from the handle
    std::uint64_t bytes = 0;    // image bytes of whole blocks before it
    std::uint64_t partial = 0;  // of the failing block, kept beside them
    unsigned long notYets = 0;  // NOTYETs seen: the device spoke the protocol
    double callMs = 0;          // how long the failing call took
    double seconds = 0;         // since the scan started
    REVORO_SOCKET sock = 0;
};

// The decoder's words for a cause: what revoro-trace prints as "ended".
std::string CauseText(const Cause& cause);

Outcome Diagnose(const Settings& settings, const Failure& failure);

}  // namespace revoro::scan

// Naming a failed scan: which of the tool's exit codes it is, in words,
// with a hint where a likely mistake shows (TLS on one side only).
#pragma once

#include <cstdint>
#include <string>

#include "RevOro.h"
#include "scan/session.h"

namespace revoro::scan {

struct Failure {
    Step step = Step::kNone;
    std::string where;  // the step in words: "reading block 4"
    unsigned long block = 0;
    std::uint64_t bytes = 0;
    double callMs = 0;   // how long the failing call took
    double seconds = 0;  // since the scan started
    DWORD openStatus = 0;
    REVORO_SOCKET sock = 0;
};

Outcome Diagnose(const Settings& settings, const Failure& failure);

}  // namespace revoro::scan

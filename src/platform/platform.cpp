// The table in force and the defaults it is restored from.
#include "platform/platform.h"

namespace revoro::platform {

// Filled by the platform's own file (posix/ or win32/).
extern const Table kDefaultTable;

Table& table() {
    static Table current = kDefaultTable;
    return current;
}

const Table& defaults() { return kDefaultTable; }

}  // namespace revoro::platform

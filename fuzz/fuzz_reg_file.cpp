// libFuzzer target for the .reg reader: any bytes must parse without a crash
// and leave a hive that keeps the reader's own promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/posix/reg_file.h"

using revoro::platform::posix::FoldRegName;
using revoro::platform::posix::ParseRegFile;
using revoro::platform::posix::RegHive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    RegHive hive;
    if (!ParseRegFile(bytes, hive)) {
        if (!hive.keys.empty()) std::abort();  // a refused file changes nothing
        return 0;
    }
    std::size_t held = 0;
    for (const auto& [folded, key] : hive.keys) {
        // Every key is found under any spelling of its own path.
        if (folded != FoldRegName(key.path) || hive.Find(key.path) != &key || !hive.HasKey(key.path)) std::abort();
        held += key.path.size();
        for (const auto& [name, value] : key.values) {
            if (name != FoldRegName(value.name)) std::abort();
            held += value.name.size() + value.data.size();
        }
    }
    // Texts held stay in proportion to the input (UTF-16 text grows by half
    // when it becomes UTF-8, a deleted key's parent adds at most one path).
    if (held > 4 * size + 16) std::abort();
    return 0;
}

// libFuzzer target for the .reg reader: any bytes must parse without a crash
// and leave a hive that keeps the reader's own promises, whether the file
// is read whole, refused as damaged, or read with a key marked unknown.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/posix/reg_file.h"

using revoro::platform::posix::FoldRegName;
using revoro::platform::posix::ParseRegFile;
using revoro::platform::posix::RegHive;
using revoro::platform::posix::RegParse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // A line count no fault may point past (UTF-16 halves the bytes, never the lines).
    const std::size_t lines = 1 + static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));

    // Over a hive that already holds a key: a refused file must leave it as it was.
    RegHive hive;
    if (!ParseRegFile("REGEDIT4\n[HKLM\\Kept]\n\"v\"=dword:1\n", hive)) std::abort();
    const RegParse parse = ParseRegFile(bytes, hive);
    if (!parse) {
        if (parse.line == 0 || parse.line > lines) std::abort();
        if (hive.keys.size() != 1 || hive.Find("kept") == nullptr || hive.Find("kept")->values.size() != 1)
            std::abort();
        return 0;
    }
    hive = RegHive{};
    if (!ParseRegFile(bytes, hive)) std::abort();  // the outcome does not depend on what was there

    std::size_t held = 0;
    for (const auto& [folded, key] : hive.keys) {
        // Every key is found under any spelling of its own path.
        if (folded != FoldRegName(key.path) || hive.Find(key.path) != &key || !hive.HasKey(key.path)) std::abort();
        // A key marked unknown says where; the mark is what the registry refuses.
        if ((key.fault == nullptr) != (key.faultLine == 0) || key.faultLine > lines) std::abort();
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

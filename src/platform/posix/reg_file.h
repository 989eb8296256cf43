// The .reg file reader behind the POSIX registry: turns the bytes of a file
// as regedit writes them into the keys and values under HKEY_LOCAL_MACHINE.
// It depends on nothing else of the library so that a fuzzer can drive it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace revoro::platform::posix {

struct RegValue {
    std::string name;  // as spelled in the file; "" is the default value (@)
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;  // as RegQueryValueExA hands it out
};

struct RegKey {
    std::string path;  // under HKEY_LOCAL_MACHINE, as spelled; "" is the root
    std::map<std::string, RegValue> values;  // by folded name
};

struct RegHive {
    std::map<std::string, RegKey> keys;  // by folded path

    // Paths are under HKEY_LOCAL_MACHINE, in any letter case, without the
    // root or a leading backslash; "" is the root.
    //
    // Whether the key exists: named in the file, or the parent of one that
    // is. The root always exists.
    bool HasKey(std::string_view path) const;
    // The key's own entry, holding its values, or null when it has none
    // (a parent that was never named itself has no values).
    const RegKey* Find(std::string_view path) const;
};

// Key and value names compare as Windows compares them; ASCII letters are
// folded, other bytes compare as they are.
std::string FoldRegName(std::string_view name);

// Applies a file to `out` the way an import into the registry does: keys are
// created with their parents, values set, and "[-key]" or "name"=- delete.
// Start from an empty hive to get the file's contents alone.
//
// Accepts "REGEDIT4" and "Windows Registry Editor Version 5.00" files in
// ASCII, UTF-8 (with or without BOM) or UTF-16LE with BOM, CRLF or LF line
// ends. Keys under roots other than HKEY_LOCAL_MACHINE (or HKLM) and lines
// that cannot be read are skipped. Returns false, leaving `out` untouched,
// only when the header is missing. Safe for any bytes; the result never
// holds more than a small multiple of the input's size.
bool ParseRegFile(const std::string& fileBytes, RegHive& out);

}  // namespace revoro::platform::posix

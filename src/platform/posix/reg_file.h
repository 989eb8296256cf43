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
    // A value line under this key that could not be read: the key's values
    // are then not known, and opening it must fail rather than hand out
    // what happens to be left. Null when every line was read.
    const char* fault = nullptr;
    std::size_t faultLine = 0;  // 1-based line of the file
};

// How a file was read: whole, or where and why it could not be.
struct RegParse {
    const char* fault = nullptr;  // null: read whole
    std::size_t line = 0;         // 1-based line of the fault; 0 for the file as a whole
    explicit operator bool() const { return fault == nullptr; }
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
// ends. Keys under roots other than HKEY_LOCAL_MACHINE (or HKLM) are
// skipped.
//
// A file that regedit could not have written (a missing header, a key line
// not closed by ']', a string never closed, anything but a comment after a
// value, a value of a known form whose data does not parse, a line that is
// no key, value or comment) is refused whole, leaving `out` untouched: it
// is damaged, and what it would leave is a guess. A value of a form this
// reader does not know (regedit of a later release) is not a fault of the
// file: it is skipped, and the key it is under is marked (RegKey::fault),
// since that key's values are then not all known.
//
// Safe for any bytes; the result never holds more than a small multiple of
// the input's size.
RegParse ParseRegFile(const std::string& fileBytes, RegHive& out);

}  // namespace revoro::platform::posix

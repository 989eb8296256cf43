// The command-line parser both tools share. Each option is one row of a
// table (long name, short letter, value, help text, what it sets); the
// parser and the --help text both come from the table, so adding an option
// is adding a row. Written here rather than taken from getopt_long so that
// it parses and words its messages the same on Linux and Windows.
//
// Accepted: --name, --name=value, --name value, -x, -xvalue, -x value,
// grouped short flags (-qv), "--" to end the options, and a lone "-" as a
// positional word or a value.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace revoro::tools {

// A command line that cannot be run; main prints it and exits with 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Value { kNone, kRequired, kOptional };

struct Option {
    using Setter = std::function<void(const std::string&)>;
    using Peek = std::function<bool(const std::string&)>;
    Option() = default;
    Option(const char* name_, char letter_, Value value_, const char* meta_, const char* help_, Setter set_,
           Peek takesNext_ = nullptr)
        : name(name_), letter(letter_), value(value_), meta(meta_), help(help_), set(std::move(set_)),
          takesNext(std::move(takesNext_)) {}

    const char* name = nullptr;  // long name without dashes; nullptr: a heading row
    char letter = 0;             // short option, 0 for none
    Value value = Value::kNone;
    const char* meta = "";  // the value's placeholder in --help, such as "MS"
    const char* help = "";  // may hold '\n' for further lines
    // Called with the value ("" for kNone, and for kOptional without one);
    // throws UsageError.
    Setter set;
    // kOptional only: whether the next word ("--trace FILE") is the value.
    Peek takesNext;
};

// A heading line in --help between groups of options.
Option Heading(const char* title);
// An option without a value that sets a flag.
Option Flag(const char* name, char letter, const char* help, bool& target);

class CommandLine {
public:
    // -h/--help and -V/--version are added to the options, the same in
    // every tool.
    CommandLine(std::string tool, std::vector<Option> options);

    // What every tool's main does first: parses, prints --help (head, the
    // options, tail) or --version, runs check on the positional words, and
    // reports a UsageError with the pointer to --help. Returns -1 when the
    // tool goes on, else its exit code (0 or 2).
    int Run(int argc, char** argv, const std::string& head, const std::string& tail,
            const std::function<void(const std::vector<std::string>&)>& check);

    // The positional words in order. Options run their set() as they come.
    std::vector<std::string> Parse(int argc, char** argv);
    // The options' part of --help.
    std::string Help() const;
    // Whether the option (by long name) appeared on the command line.
    bool Given(const std::string& name) const;
    const std::string& tool() const { return tool_; }

private:
    const Option* Long(const std::string& name) const;
    const Option* Short(char letter) const;
    void Apply(const Option& o, const std::string& value);

    std::string tool_;
    std::vector<Option> options_;
    std::vector<std::string> given_;
    bool help_ = false;
    bool version_ = false;
};

// A whole number, decimal or 0x-hexadecimal, from min to max; anything else
// is a UsageError that names the option and the range.
unsigned long long Number(const std::string& option, const std::string& text, unsigned long long min,
                          unsigned long long max);

// "WxH" with both sides from 1 to max.
void Size(const std::string& option, const std::string& text, unsigned max, unsigned& width, unsigned& height);

// "revoro-scan 1.0.0 (RevOro library 1.0.0)"
std::string VersionText(const std::string& tool);

}  // namespace revoro::tools

// The tools' option parser and the number checks their options share.
#include "common/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "RevOro.h"

#ifndef REVORO_TOOLS_VERSION
// Used only when the build passes no version of its own; VersionText then prints "unknown" for the
// tool, and for the library too if REVORO_VERSION_TEXT is not defined.
#define REVORO_TOOLS_VERSION "unknown"
#endif

namespace revoro::tools {
namespace {

// Help text starts after this many characters. An option's left part of up to 25 is padded to 26,
// so at least one space separates the two.
constexpr size_t kHelpColumn = 26;

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// The name is left unset: Long and Short pass over an entry whose name is null, and Help prints it
// as a title.
Option Heading(const char* title) {
    Option o;
    o.help = title;
    return o;
}

// The setter keeps a reference, so target must outlive the option. It only ever writes true, so
// giving the flag twice changes nothing.
Option Flag(const char* name, char letter, const char* help, bool& target) {
    return Option(name, letter, Value::kNone, "", help, [&target](const std::string&) { target = true; });
}

CommandLine::CommandLine(std::string tool, std::vector<Option> options)
    : tool_(std::move(tool)), options_(std::move(options)) {
    // Added after the tool's own options, so they come last in the help, and a tool option of the
    // same name or letter is found first. Both flags refer to this object's own members: a copy of
    // the list would still set these.
    options_.push_back(Heading("Other:"));
    options_.push_back(Flag("help", 'h', "this text, then exit", help_));
    options_.push_back(Flag("version", 'V', "the tool's and the library's version, then exit", version_));
}

// Returns the exit code when the tool is finished (0 after help or version, 2 after a usage error)
// and -1 when it should go on. A UsageError thrown by check is reported just like one from Parse.
int CommandLine::Run(int argc, char** argv, const std::string& head, const std::string& tail,
                     const std::function<void(const std::vector<std::string>&)>& check) {
    try {
        const std::vector<std::string> words = Parse(argc, argv);
        // Help wins over --version and over stray words, and check is not run, so required
        // arguments may be absent. A command line that Parse rejects still ends with 2, even with
        // --help in it.
        if (help_) {
            std::fputs((head + Help() + tail).c_str(), stdout);
            return 0;
        }
        if (version_) {
            if (!words.empty()) throw UsageError("--version takes no value (unexpected \"" + words[0] + "\")");
            std::printf("%s\n", VersionText(tool_).c_str());
            return 0;
        }
        check(words);
        return -1;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s\n(see %s --help)\n", tool_.c_str(), e.what(), tool_.c_str());
        return 2;
    }
}

const Option* CommandLine::Long(const std::string& name) const {
    for (const Option& o : options_)
        if (o.name != nullptr && name == o.name) return &o;
    return nullptr;
}

const Option* CommandLine::Short(char letter) const {
    for (const Option& o : options_)
        if (o.name != nullptr && o.letter != 0 && o.letter == letter) return &o;
    return nullptr;
}

// The long name is recorded whichever form was typed, so Given("help") also answers for -h. A
// repeated option runs its setter each time, in command-line order.
void CommandLine::Apply(const Option& o, const std::string& value) {
    given_.emplace_back(o.name);
    if (o.set) o.set(value);
}

bool CommandLine::Given(const std::string& name) const {
    for (const std::string& g : given_)
        if (g == name) return true;
    return false;
}

// Options take effect as they are met, left to right, so those before a faulty one have already
// been applied when UsageError is thrown. The words that are no options are returned in order.
std::vector<std::string> CommandLine::Parse(int argc, char** argv) {
    std::vector<std::string> words;
    bool optionsOver = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasNext = i + 1 < argc;
        // A lone "-" and an empty argument count as words, as does everything after "--".
        if (optionsOver || arg.size() < 2 || arg[0] != '-') {
            words.push_back(arg);
        } else if (arg == "--") {
            optionsOver = true;
        } else if (arg[1] == '-') {
            const size_t eq = arg.find('=');
            // Cut at the first '=', so the value may contain more of them: "--name=a=b" gives name
            // "name" and value "a=b".
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const Option* o = Long(name);
            if (o == nullptr) throw UsageError("unrecognized option " + Quoted("--" + name));
            if (eq != std::string::npos) {
                if (o->value == Value::kNone)
                    throw UsageError("option " + Quoted("--" + name) + " doesn't allow an argument");
                Apply(*o, arg.substr(eq + 1));
            } else if (o->value == Value::kRequired) {
                if (!hasNext) throw UsageError("option " + Quoted("--" + name) + " requires an argument");
                // The next word is taken whatever it looks like, even if it starts with '-'.
                Apply(*o, argv[++i]);
            } else if (o->value == Value::kOptional && hasNext && o->takesNext && o->takesNext(argv[i + 1])) {
                // An optional value is taken from the next word only if the option's own takesNext
                // accepts it; otherwise that word is parsed in its turn.
                Apply(*o, argv[++i]);
            } else {
                Apply(*o, "");
            }
        } else {
            // One or more short options; a letter that takes a value takes
            // the rest of the word, or else the next word.
            for (size_t k = 1; k < arg.size(); ++k) {
                const Option* o = Short(arg[k]);
                if (o == nullptr) throw UsageError("invalid option -- " + Quoted(std::string(1, arg[k])));
                if (o->value == Value::kNone) {
                    Apply(*o, "");
                    continue;
                }
                if (k + 1 < arg.size()) {
                    // No '=' is stripped here: "-n5" passes "5", but "-n=5" passes "=5".
                    Apply(*o, arg.substr(k + 1));
                } else if (o->value == Value::kRequired) {
                    if (!hasNext) throw UsageError("option requires an argument -- " + Quoted(std::string(1, arg[k])));
                    Apply(*o, argv[++i]);
                } else if (hasNext && o->takesNext && o->takesNext(argv[i + 1])) {
                    Apply(*o, argv[++i]);
                } else {
                    Apply(*o, "");
                }
                // The value used up the rest of the word, so no letters are left to read.
                break;
            }
        }
    }
    return words;
}

std::string CommandLine::Help() const {
    std::string out;
    for (const Option& o : options_) {
        if (o.name == nullptr) {
            out += std::string(out.empty() ? "" : "\n") + o.help + "\n";
            continue;
        }
        std::string left = "  ";
        // Four spaces stand in for "-x, ", which keeps the long names aligned.
        left += o.letter ? std::string("-") + o.letter + ", " : std::string("    ");
        left += std::string("--") + o.name;
        if (o.value == Value::kRequired) left += std::string(" ") + o.meta;
        if (o.value == Value::kOptional) left += std::string(" [") + o.meta + "]";
        std::string help = o.help;
        size_t start = 0;
        // Each newline in the help text starts another padded line. The <= lets an option with
        // empty help still print its line.
        for (bool first = true; start <= help.size(); first = false) {
            const size_t nl = help.find('\n', start);
            const std::string line = help.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            std::string lead = first ? left : std::string();
            // A left part of 26 or more characters gets a line to itself, and its help starts on
            // the next.
            if (lead.size() + 1 > kHelpColumn && first) {
                out += lead + "\n";
                lead.clear();
            }
            lead.resize(kHelpColumn, ' ');
            out += lead + line + "\n";
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    return out;
}

unsigned long long Number(const std::string& option, const std::string& text, unsigned long long min,
                          unsigned long long max) {
    const std::string range = " (" + std::to_string(min) + " to " + std::to_string(max) + ")";
    // strtoull would accept a sign and turn "-1" into the largest value, so signs are refused
    // first.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        throw UsageError(option + " wants a whole number" + range + ", not \"" + text + "\"");
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it; a stale ERANGE would refuse a good
    // number.
    errno = 0;
    // Base 10 unless 0x: a leading zero is no octal here.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // "010" gives 10 and "0x1F" gives 31. A bare "0x" is too short for hex, so base 10 stops at
    // the x and it is refused.
    const unsigned long long v = std::strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    if (*end != '\0' || (hex && (text[2] == '-' || text[2] == '+' || text[2] == ' '))) throw UsageError(option + " wants a whole number" + range + ", not \"" + text + "\"");
    // On overflow strtoull returns the largest value, which could lie within max, hence the errno
    // test.
    if (errno == ERANGE || v < min || v > max)
        throw UsageError(option + " " + text + " is out of range" + range);
    return v;
}

// "1700x2200" gives 1700 and 2200, each from 1 to max. Hex does not work here: "0x10x20" splits at
// the first x, and width 0 is out of range. Width is already stored when a bad height throws.
void Size(const std::string& option, const std::string& text, unsigned max, unsigned& width, unsigned& height) {
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos) throw UsageError(option + " wants WIDTHxHEIGHT, such as 1700x2200, not \"" + text + "\"");
    width = static_cast<unsigned>(Number(option + " width", text.substr(0, x), 1, max));
    height = static_cast<unsigned>(Number(option + " height", text.substr(x + 1), 1, max));
}

std::string VersionText(const std::string& tool) {
#ifdef REVORO_VERSION_TEXT
    const char* library = REVORO_VERSION_TEXT;
#else
    const char* library = REVORO_TOOLS_VERSION;
#endif
    return tool + " " + REVORO_TOOLS_VERSION + " (RevOro library " + library + ")";
}

}  // namespace revoro::tools

#include "arguments.h"

#include <charconv>

namespace tracklore::cli {
namespace {

std::string Where(std::size_t position) { return "(argument " + std::to_string(position) + ")"; }

const Option* Find(std::span<const Option> options, std::string_view name) {
    for (const Option& o : options)
        if (o.name == name) return &o;
    return nullptr;
}

// An argument that is one of the options, alone or with "=VALUE".
bool IsKnownOption(std::span<const Option> options, std::string_view arg) {
    if (arg == "--" || arg == "-h" || arg == "--help") return true;
    return Find(options, arg.substr(0, arg.find('='))) != nullptr;
}

std::string Unknown(std::span<const Option> options, const std::string& arg, std::size_t position) {
    std::string message = "unknown option '" + arg + "' " + Where(position);
    // "--imag" or "--json=x" of a flag that was misspelt: the one option it may mean.
    const std::string_view name = std::string_view(arg).substr(0, arg.find('='));
    const Option* meant = nullptr;
    int candidates = 0;
    for (const Option& o : options)
        if (name.size() >= 3 && o.name.size() > name.size() && o.name.substr(0, name.size()) == name) {
            meant = &o;
            ++candidates;
        }
    if (candidates == 1) message += "; did you mean " + std::string(meant->name) + "?";
    return message;
}

} // namespace

std::string Argument::Shown() const {
    const std::string text = IsOperand() ? value : name + (value.empty() ? "" : " " + value);
    return "'" + text + "' " + Where(position);
}

// The tool's own reader of a number: the tool is built on the library's public header
// alone, which does not offer the core's.
std::optional<std::uint32_t> Number(std::string_view text, std::uint32_t max) {
    std::uint32_t n = 0;
    const char* end = text.data() + text.size();
    // from_chars takes digits only for an unsigned number: no sign, no space, no base prefix.
    const auto [stop, error] = std::from_chars(text.data(), end, n);
    if (text.empty() || error != std::errc() || stop != end || n > max) return std::nullopt;
    return n;
}

std::optional<std::vector<Argument>> ParseArguments(const std::vector<std::string>& args,
                                                    std::span<const Option> options, std::string& error) {
    std::vector<Argument> parsed;
    for (const std::string& a : args) {
        if (a == "--") break;
        if (a == "-h" || a == "--help") return std::vector<Argument>{{"--help", "", 0}};
    }
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const std::size_t position = i + 1;
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            parsed.push_back({"", a, position});
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        const std::size_t equals = a.rfind("--", 0) == 0 ? a.find('=') : std::string::npos;
        const std::string name = a.substr(0, equals);
        const Option* known = Find(options, name);
        if (!known) {
            error = Unknown(options, a, position);
            return std::nullopt;
        }
        Argument argument{name, "", position};
        if (known->value.empty()) {
            if (equals != std::string::npos) {
                error = name + " takes no value: '" + a + "' " + Where(position);
                return std::nullopt;
            }
        } else if (equals != std::string::npos) {
            argument.value = a.substr(equals + 1);
            if (argument.value.empty()) {
                error = name + " needs " + std::string(known->value) + " after '=' " + Where(position);
                return std::nullopt;
            }
        } else {
            // The next word is the value, unless there is none or it is one of the options:
            // "--image --json" forgot the file. (A file called "--json" is "--image=--json".)
            if (i + 1 >= args.size() || IsKnownOption(options, args[i + 1])) {
                error = name + " needs " + std::string(known->value) + " " + Where(position);
                return std::nullopt;
            }
            argument.value = args[++i];
            if (argument.value.empty()) {
                error = name + " needs " + std::string(known->value) + ", not an empty word " + Where(position + 1);
                return std::nullopt;
            }
        }
        parsed.push_back(std::move(argument));
    }
    return parsed;
}

} // namespace tracklore::cli

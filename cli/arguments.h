#pragma once
// A command's arguments read as users expect of a Unix tool: "--opt VALUE" and
// "--opt=VALUE" alike, flags that take no value, operands anywhere among the options, and
// "--" ending the options, so that every later argument is an operand even when it
// starts with '-'.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tracklore::cli {

struct Option {
    std::string_view name;   // "--image", "-v"
    std::string_view value;  // what the value is, for messages ("FILE"); empty for a flag
};

struct Argument {
    std::string name;          // the option as the command names it; empty for an operand
    std::string value;         // the option's value, or the operand itself
    std::size_t position = 0;  // where it stood: 1 for the first argument after the command

    bool IsOperand() const { return name.empty(); }
    // "'--image a.cue' (argument 2)", for messages.
    std::string Shown() const;
};

// The arguments in order. "-h" and "--help" anywhere before "--" give the one argument
// "--help", whatever else is there. Nothing, with `error` set, for an unknown option, a
// value missing, empty or given to a flag: the message names the argument and where it
// stood.
std::optional<std::vector<Argument>> ParseArguments(const std::vector<std::string>& args,
                                                    std::span<const Option> options, std::string& error);

// An option's value as a number: decimal digits alone (no sign, no space), at most `max`.
std::optional<std::uint32_t> Number(std::string_view text, std::uint32_t max);

} // namespace tracklore::cli

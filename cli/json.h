#pragma once
#include <string>
#include <string_view>

namespace tracklore::cli {

// A JSON string literal, quotes included; UTF-8 passes through, controls (C0, DEL and C1)
// are escaped.
std::string JsonString(std::string_view text);

} // namespace tracklore::cli

#pragma once
// Drive letters as the control names drives ("D:"), and the setting that maps one to a
// device or a disc image.
#include "protocol/text.h"

#include <string>
#include <string_view>

namespace tracklore {

// One ASCII letter and a colon, nothing around them.
constexpr bool IsDriveLetter(std::string_view element) {
    return element.size() == 2 && element[1] == ':' && IsLetter(element[0]);
}

// "TRACKLORE_DRIVE_" and the letter in upper case; for a drive letter only.
inline std::string DriveSetting(std::string_view driveLetter) {
    return std::string("TRACKLORE_DRIVE_") + UpperAscii(driveLetter[0]);
}

} // namespace tracklore

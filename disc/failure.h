#pragma once
// Numbered failures, as hosts of the control know them: a procedure that cannot go on
// raises one, and the procedure that arms a handler maps it (see CCd::QueryString).
#include "protocol/text.h"

#include <cstdint>
#include <string>

namespace tracklore {

struct Failure {
    std::int32_t number;
    const char* description;
};

inline constexpr Failure kInvalidArgument{5, "Invalid procedure call or argument"};
inline constexpr Failure kOverflow{6, "Overflow"};
inline constexpr Failure kOutOfMemory{7, "Out of memory"};
inline constexpr Failure kSubscriptOutOfRange{9, "Subscript out of range"};
inline constexpr Failure kTypeMismatch{13, "Type mismatch"};

// The text a message box shows for a failure: number, one space, description.
inline std::string FailureText(const Failure& f) {
    return Message("{} {}", f.number, f.description);
}

} // namespace tracklore

// Server text as a terminal may show it: the rule of the facade's messages and trace, for
// the titles a program prints or escapes.
#include <tracklore/tracklore.h>

#include "protocol/text.h"

namespace tracklore {

std::string Printable(std::string_view text) { return OneLine(text); }

std::size_t ControlCharacterLength(std::string_view text, std::size_t at) noexcept { return ControlCharacterAt(text, at); }

} // namespace tracklore

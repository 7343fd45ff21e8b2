#include <tracklore/tracklore.h>

namespace tracklore {

// The project's version as CMake has it, compiled into the library (the headers' macros
// are those of the program's build).
std::string_view Version() noexcept { return TRACKLORE_VERSION_TEXT; }

} // namespace tracklore

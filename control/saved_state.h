#pragma once
// The control's saved state in its stream form (IPersistStreamInit), read without any
// platform call so that the same code runs, and is fuzzed, everywhere. Little-endian:
//   0  "TLCD"            magic
//   4  uint16 version    1
//   6  uint16 flags      bit 0: DriveLetter is stored (it is not when it equals "D")
//   8  uint32 bytes      length of the text that follows, UTF-16LE, even, at most 1024
//  12  text
// Anything else is refused whole.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tracklore {

inline constexpr std::size_t kSavedStateHeaderBytes = 12;
inline constexpr std::size_t kMaxSavedTextBytes = 1024;

// What a header says follows it.
struct SavedStateHeader {
    bool stored = false;          // DriveLetter is in the stream (else it loads as "D")
    std::uint32_t textBytes = 0;  // of the text that follows the header
};

// The first kSavedStateHeaderBytes of a stream; nullopt when they are not a header this
// control writes (or are not that many): the stream is refused. The caller reads exactly
// textBytes more, and no further, since a container may keep more after them.
std::optional<SavedStateHeader> ParseSavedStateHeader(std::string_view header);

// The stored text (UTF-16LE) as UTF-8. A code unit that belongs to no surrogate pair, and
// a last odd byte, become U+FFFD, as the system's own conversion makes them.
std::string SavedTextToUtf8(std::string_view text);

} // namespace tracklore

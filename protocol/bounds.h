#pragma once
// The one bound on an entry that the importer, the server, the cache and the client share.
#include <cstddef>

namespace tracklore {

// The largest entry, counted as its "cddb read" reply goes out at protocol level 6: the
// status line, each line of the entry in UTF-8 with CR LF (a line that starts with "."
// one byte longer), and the closing "." line. The server keeps no entry whose reply is
// longer, and the client reads every reply up to this length (a match list too): so
// whatever the server serves, its client reads. A cached entry's file, its lines with LF
// alone, is shorter than its reply.
inline constexpr std::size_t kMaxEntryBytes = 1024 * 1024;

} // namespace tracklore

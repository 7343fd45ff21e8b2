#pragma once
// The cache's files through the Win32 API: wide paths, so any name the user's folder has
// works, and no standard file system or iostreams in the control. A folder below the root
// that is a reparse point (a symbolic link, a junction), or whose handle leads elsewhere,
// is neither read nor written; it is held open without delete sharing while in use.
#include "control/cache.h"

namespace tracklore::windows {

class WindowsCacheFiles : public CacheFiles {
public:
    CachedFile Read(const std::string& root, const std::string& folder, const std::string& file,
                    std::size_t limit) override;
    bool Replace(const std::string& root, const std::string& folder, const std::string& file, std::string_view bytes,
                 std::string& error) override;
};

} // namespace tracklore::windows

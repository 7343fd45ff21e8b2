#pragma once
// The cache's files through the Win32 API: wide paths, so any name the user's folder has
// works, and no standard file system or iostreams in the control.
#include "control/cache.h"

namespace tracklore::windows {

class WindowsCacheFiles : public CacheFiles {
public:
    std::optional<std::string> Read(const std::string& path, std::size_t limit) override;
    bool Replace(const std::string& path, std::string_view bytes, std::string& error) override;
};

} // namespace tracklore::windows

#pragma once
// The cache's files through POSIX descriptors (the tool, the tests): each folder below the
// cache's root opened without following a link (O_NOFOLLOW, then *at() calls inside it),
// each file opened without waiting (O_NONBLOCK) and judged by what was opened (fstat).
#include "../../control/cache.h"

namespace tracklore::posix {

class PosixCacheFiles : public CacheFiles {
public:
    CachedFile Read(const std::string& root, const std::string& folder, const std::string& file,
                    std::size_t limit) override;
    bool Replace(const std::string& root, const std::string& folder, const std::string& file, std::string_view bytes,
                 std::string& error) override;
};

} // namespace tracklore::posix

#pragma once
// The cache's files through the standard library's file system (the tool, the tests).
// A Windows control keeps its own (platform/windows), which links no iostreams.
#include "cache.h"

namespace tracklore {

class LayoutFiles : public CacheFiles {
public:
    std::optional<std::string> Read(const std::string& path, std::size_t limit) override;
    bool Replace(const std::string& path, std::string_view bytes, std::string& error) override;
};

} // namespace tracklore

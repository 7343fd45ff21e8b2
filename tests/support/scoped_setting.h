#pragma once
// One environment variable set (or unset, for nullopt) for a scope, and put back as it was.
#include <optional>
#include <string>

namespace tracklore::testing {

class ScopedSetting {
public:
    ScopedSetting(std::string name, const std::optional<std::string>& value);
    ~ScopedSetting();
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace tracklore::testing

#pragma once
// POSIX host services: the computer name, settings from the environment.
#include "../../control/services.h"

namespace tracklore::posix {

class HostName : public ComputerName {
public:
    std::string Get() override;  // the host name up to its first dot
};

class EnvironmentSettings : public Settings {
public:
    std::optional<std::string> Get(std::string_view name) const override;
};

// Where a user's cached entries go: $XDG_CACHE_HOME/tracklore, else ~/.cache/tracklore;
// empty when neither can be told.
std::string DefaultCacheFolder();

} // namespace tracklore::posix

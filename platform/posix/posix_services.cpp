/*
 * Answers host questions from gethostname and the environment, copying each result into a string
 * of its own.
 */
#include "posix_services.h"

#include <unistd.h>

#include <cstdlib>

namespace tracklore::posix {

std::string HostName::Get() {
    char name[256] = {};
    // The last byte stays zero, so a name cut at 255 bytes still ends. "box.example.org" gives
    // "box".
    if (gethostname(name, sizeof name - 1) != 0) return {};
    std::string text = name;
    if (const std::size_t dot = text.find('.'); dot != std::string::npos) text.resize(dot);
    return text;
}

std::optional<std::string> EnvironmentSettings::Get(std::string_view name) const {
    // getenv needs a terminated name, which a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string DefaultCacheFolder() {
    // The base directory rules: a relative XDG_CACHE_HOME is to be ignored.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return std::string(xdg) + "/tracklore";
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::string(home) + "/.cache/tracklore";
    return {};
}

} // namespace tracklore::posix

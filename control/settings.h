#pragma once
// The control's settings: where each server choice points, the hello user name, and how
// long a lookup may wait for the server.
//   TRACKLORE_SERVER      host[:port] for all three choices
//   TRACKLORE_SERVER_<n>  host[:port] for choice n (0, 1, 2), over the former
//   TRACKLORE_HELLO_USER  the user name of the hello command (default: the computer name)
//   TRACKLORE_TIMEOUT     seconds without a reply before a lookup ends (default 30)
#include "services.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tracklore {

inline constexpr std::string_view kDefaultServerHost = "gnudb.gnudb.org";
inline constexpr std::int32_t kCddbPort = 8880;
inline constexpr std::chrono::seconds kDefaultTimeout{30};

struct ServerAddress {
    std::string host;
    std::int32_t port = kCddbPort;
    friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

// "host", "host:port", "[v6 address]" or "[v6 address]:port"; nullopt when malformed.
std::optional<ServerAddress> ParseServerAddress(std::string_view text);

// The server a choice names; a choice outside 0 to 2 gives an empty host name. A
// malformed setting throws tracklore::Failure (invalid argument).
ServerAddress ServerFor(std::int32_t choice, const Settings& settings);

// The setting that decides a choice's server, for messages ("TRACKLORE_SERVER_1", ...);
// empty when the default applies.
std::string ServerSettingFor(std::int32_t choice, const Settings& settings);

// Whole seconds from 1 to 86400; nullopt when malformed.
std::optional<std::chrono::seconds> ParseTimeout(std::string_view text);
std::chrono::seconds LookupTimeout(const Settings& settings);

// One word for the hello command: spaces and control characters are dropped, since the
// server splits the command at spaces and a line end would end it.
std::string HelloUser(const Settings& settings, ComputerName& computerName);

} // namespace tracklore

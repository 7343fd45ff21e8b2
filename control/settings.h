#pragma once
// The control's settings: where each server choice points and how to reach it, who the
// hello command names, and how long a lookup may wait for the server.
//   TRACKLORE_SERVER      the server for all three choices: HOST[:PORT] (CDDBP) or
//                         http://HOST[:PORT][/PATH] (HTTP cddb.cgi)
//   TRACKLORE_SERVER_<n>  the same for choice n (0, 1, 2), over the former
//   TRACKLORE_EMAIL       NAME@HOST: the hello's user and host; a bare NAME: the user
//                         (default: the computer name and the local address)
//   TRACKLORE_CLIENT      "NAME VERSION" of the hello (default TRACKLORE_FREEWARE 1.0.0)
//   TRACKLORE_TIMEOUT     seconds allowed for each reply (default 30); the whole lookup
//                         may take kLookupTimeouts times as long
#include "../disc/cxx20.h"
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
// The longest time-out a setting may ask for (a day).
inline constexpr std::chrono::seconds kLongestTimeout{86400};
// The whole lookup's bound, in time-outs: enough for its replies to come one after another
// each near its own time-out (connection and greeting, hello, query, read), and an end for
// a server that keeps answering in time without the lookup getting anywhere.
inline constexpr int kLookupTimeouts = 4;
inline constexpr std::string_view kClientName = "TRACKLORE_FREEWARE";
inline constexpr std::string_view kClientVersion = "1.0.0";

enum class ServerProtocol { Cddbp, Http };

struct ServerAddress {
    std::string host;
    std::int32_t port = kCddbPort;
    ServerProtocol protocol = ServerProtocol::Cddbp;
    std::string path;  // HTTP: the cddb.cgi path
    friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

// HOST[:PORT] or [V6]:PORT for CDDBP; http://HOST[:PORT][/PATH] for HTTP (port 80 and
// /~cddb/cddb.cgi by default); nullopt when malformed.
std::optional<ServerAddress> ParseServerAddress(std::string_view text);
// As a user writes it: "host:8880", "http://host/~cddb/cddb.cgi".
std::string ToString(const ServerAddress& address);

// The servers behind the choices when no setting names one: the control keeps CDDBP on
// 8880, which every CDDB server speaks; the tool asks over HTTP, as the public server
// prefers.
ServerAddress ControlDefaultServer();
ServerAddress ToolDefaultServer();

// The server a choice names; a choice outside 0 to 2 gives an empty host name. A
// malformed setting throws tracklore::Failure (invalid argument).
ServerAddress ServerFor(std::int32_t choice, const Settings& settings,
                        const ServerAddress& fallback = ControlDefaultServer());

// The setting that decides a choice's server, for messages ("TRACKLORE_SERVER_1", ...);
// empty when the default applies.
std::string ServerSettingFor(std::int32_t choice, const Settings& settings);

// Whole seconds from 1 to 86400; nullopt when malformed.
std::optional<std::chrono::seconds> ParseTimeout(std::string_view text);
std::chrono::seconds LookupTimeout(const Settings& settings);

// The four words of the hello: user, host, client name, client version.
struct HelloIdentity {
    std::string user;
    std::string host;
    std::string client;
    std::string version;
};

// A setting whose value cannot be used, and why, for a message that names it.
struct SettingProblem {
    std::string setting;  // "TRACKLORE_EMAIL"
    std::string value;
    std::string why;
};
std::string ToString(const SettingProblem& problem);

// The hello settings checked: each value one word of printable characters (so nothing
// can add a command), NAME@HOST with both parts, "NAME VERSION".
std::optional<SettingProblem> CheckHelloSettings(const Settings& settings);

// Every setting a lookup of server choice `choice` reads before it connects, checked in
// this order: the choice's server (TRACKLORE_SERVER_<n> or TRACKLORE_SERVER), the hello's
// (CheckHelloSettings), TRACKLORE_TIMEOUT. The first that cannot be used, or nullopt. The
// control shows it in a message box and does not connect; the tool and the library
// refuse the lookup with it (exit 2, Errc::BadOption).
std::optional<SettingProblem> CheckSettings(std::int32_t choice, const Settings& settings);

// The hello's words from the settings, else the computer name and `localIp`; the
// computer name is reduced to one word. Settings are as CheckHelloSettings passed them.
HelloIdentity HelloFor(const Settings& settings, ComputerName& computerName, std::string_view localIp);
std::string HelloWords(const HelloIdentity& hello);    // "USER HOST CLIENT VERSION"
std::string HelloCommand(const HelloIdentity& hello);  // "cddb hello USER HOST CLIENT VERSION"

} // namespace tracklore

/*
 * Turns named text settings into the server address, time-out and hello words of a lookup, and
 * finds the first value that cannot be used. ServerSettingFor picks the setting for a choice,
 * ParseServerAddress reads its value, and ServerFor joins the two with a fallback. CheckSettings
 * uses the same server and time-out parsers, so check and use agree. HelloFor and LookupTimeout
 * report no bad value themselves, which is why the check has to come first. Nothing is cached
 * here: the settings are read anew on each call.
 */
#include "settings.h"

#include "extra_stuff.h"
#include "protocol/text.h"

#include "disc/failure.h"
#include "protocol/http.h"

#include <cctype>

namespace tracklore {
namespace {

// The length is capped before parsing, so "000080" is refused although its value would fit; port 0
// is refused as well.
std::optional<std::int32_t> Port(std::string_view text) {
    if (text.size() > 5) return std::nullopt;
    const auto port = ParseDecimal(text, 65535);
    if (!port || *port < 1) return std::nullopt;
    return static_cast<std::int32_t>(*port);
}

// No '@' either: "user@host" names a user, which a server address has no place for, and
// the resolver would take the whole of it for the host's name.
bool ValidHost(std::string_view host) {
    if (host.empty()) return false;
    // A colon passes here because a bracketed IPv6 host needs it; the unbracketed form has had its
    // colon cut off before this check.
    for (const char c : host)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F || c == '/' || c == '[' || c == ']' || c == '@')
            return false;
    return true;
}

} // namespace

std::optional<ServerAddress> ParseServerAddress(std::string_view text) {
    ServerAddress address;
    if (text.size() >= 7 && FindNoCase(text, "http://") == 0) {
        // http://HOST[:PORT][/PATH]: the host part reads as for CDDBP, with another port.
        std::string_view rest = text.substr(7);
        const std::size_t slash = rest.find('/');
        std::string path = slash == std::string_view::npos ? std::string(http::kDefaultPath) : std::string(rest.substr(slash));
        if (slash != std::string_view::npos) rest = rest.substr(0, slash);
        if (path == "/") path = http::kDefaultPath;
        // A space or line end would break the request line the path goes into, and '?' or '#'
        // would start a URL's query or fragment.
        for (const char c : path)
            if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F || c == '?' || c == '#') return std::nullopt;
        // The search for a port starts at the closing bracket, since the colons inside an IPv6
        // address are not port separators: "[::1]" has no port, "[::1]:8080" has one.
        const std::size_t bracket = rest.find(']');
        const bool hasPort = rest.find(':', bracket == std::string_view::npos ? 0 : bracket) != std::string_view::npos;
        // No slash is left in rest, so the inner call cannot enter this branch again and reads a
        // plain HOST[:PORT].
        auto host = ParseServerAddress(rest);
        if (!host) return std::nullopt;
        address = *host;
        // The inner call leaves the CDDBP port when none was written, so it is replaced here; an
        // explicit ":8880" stays.
        if (!hasPort) address.port = http::kDefaultPort;
        address.protocol = ServerProtocol::Http;
        address.path = std::move(path);
        return address;
    }
    if (text.find("://") != std::string_view::npos) return std::nullopt;  // another scheme
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        address.host = std::string(text.substr(1, close - 1));
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            const auto port = Port(rest.substr(1));
            if (!port) return std::nullopt;
            address.port = *port;
        }
        // Brackets are for IPv6 only: a name such as "[host]" has no colon inside and is refused.
        if (!ValidHost(address.host) || address.host.find(':') == std::string::npos) return std::nullopt;
        return address;
    }
    const std::size_t colon = text.find(':');
    // Exactly one colon separates a port. A colon with nothing after it is not taken as "no port":
    // its empty text goes to Port.
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        const auto port = Port(text.substr(colon + 1));
        if (!port) return std::nullopt;
        address.port = *port;
        text = text.substr(0, colon);
    } else if (colon != std::string_view::npos) {
        return std::nullopt;  // a bare IPv6 address needs brackets
    }
    if (!ValidHost(text)) return std::nullopt;
    address.host = std::string(text);
    return address;
}

// Brackets go back around a host with colons, so the text can be parsed again: "::1" on 8880
// becomes "[::1]:8880". For HTTP the default port is left out, as ParseServerAddress fills it in.
std::string ToString(const ServerAddress& address) {
    const std::string host = address.host.find(':') != std::string::npos ? Message("[{}]", address.host) : address.host;
    if (address.protocol != ServerProtocol::Http) return Message("{}:{}", host, address.port);
    if (address.port == http::kDefaultPort) return Message("http://{}{}", host, address.path);
    return Message("http://{}:{}{}", host, address.port, address.path);
}

ServerAddress ControlDefaultServer() { return {std::string(kDefaultServerHost), kCddbPort, ServerProtocol::Cddbp, {}}; }

ServerAddress ToolDefaultServer() {
    return {std::string(kDefaultServerHost), http::kDefaultPort, ServerProtocol::Http, std::string(http::kDefaultPath)};
}

// Only presence counts here: a malformed TRACKLORE_SERVER_1 still wins over TRACKLORE_SERVER, and
// is then reported under its own name instead of being passed over.
std::string ServerSettingFor(std::int32_t choice, const Settings& settings) {
    if (choice < 0 || choice > 2) return {};
    const std::string own = Message("TRACKLORE_SERVER_{}", choice);
    if (settings.Get(own)) return own;
    if (settings.Get("TRACKLORE_SERVER")) return "TRACKLORE_SERVER";
    return {};
}

ServerAddress ServerFor(std::int32_t choice, const Settings& settings, const ServerAddress& fallback) {
    // This test must precede the lookup of the setting, whose empty result for a choice out of
    // range would otherwise select the fallback server.
    if (choice < 0 || choice > 2) return {"", fallback.port, fallback.protocol, fallback.path};
    const std::string setting = ServerSettingFor(choice, settings);
    if (setting.empty()) return fallback;
    const auto address = ParseServerAddress(*settings.Get(setting));
    if (!address) throw kInvalidArgument;
    return *address;
}

std::optional<std::chrono::seconds> ParseTimeout(std::string_view text) {
    // Five digits are enough for the upper bound, 86400; longer text is refused even when it is
    // only padded with zeros.
    if (text.size() > 5) return std::nullopt;
    const auto seconds = ParseDecimal(text, static_cast<std::uint32_t>(kLongestTimeout.count()));
    if (!seconds || *seconds < 1) return std::nullopt;
    return std::chrono::seconds(*seconds);
}

std::chrono::seconds LookupTimeout(const Settings& settings) {
    const auto text = settings.Get("TRACKLORE_TIMEOUT");
    if (!text) return kDefaultTimeout;
    return ParseTimeout(*text).value_or(kDefaultTimeout);  // as CheckSettings passed it
}

namespace {

// One word of printable characters: the server splits the hello at spaces, and a line
// end would end the command.
bool OneWord(std::string_view word) {
    if (word.empty()) return false;
    // The cast makes bytes from 0x80 up compare as large values, so UTF-8 letters pass while
    // controls, space and DEL do not.
    for (const char c : word)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
    return true;
}

} // namespace

std::string ToString(const SettingProblem& problem) {
    return Message("{}='{}' {}", problem.setting, problem.value, problem.why);
}

std::optional<SettingProblem> CheckHelloSettings(const Settings& settings) {
    if (const auto email = settings.Get("TRACKLORE_EMAIL")) {
        const std::size_t at = email->find('@');
        // A bare "joe" is good, as is "joe@host"; "@host", "joe@" and "a@b@c" are not.
        const bool good = OneWord(*email) && (at == std::string::npos ||
                                              (at > 0 && at + 1 < email->size() && email->find('@', at + 1) == std::string::npos));
        if (!good) return SettingProblem{"TRACKLORE_EMAIL", *email, "is not an e-mail address (NAME@HOST, one word)"};
    }
    if (const auto client = settings.Get("TRACKLORE_CLIENT")) {
        const std::size_t space = client->find(' ');
        // The split is at the first space and the rest must be one word, so "App 1.0 beta" and a
        // doubled space are both refused.
        const bool good = space != std::string::npos && OneWord(std::string_view(*client).substr(0, space)) &&
                          OneWord(std::string_view(*client).substr(space + 1));
        if (!good) return SettingProblem{"TRACKLORE_CLIENT", *client, "is not NAME VERSION (two words)"};
    }
    return std::nullopt;
}

std::optional<SettingProblem> CheckSettings(std::int32_t choice, const Settings& settings) {
    // For a choice outside 0 to 2 the name is empty, so the server check is skipped and the other
    // settings are still checked.
    if (const std::string setting = ServerSettingFor(choice, settings); !setting.empty()) {
        const std::string value = *settings.Get(setting);
        if (!ParseServerAddress(value)) return SettingProblem{setting, value, "is not HOST[:PORT] or http://HOST[:PORT][/PATH]"};
    }
    if (auto problem = CheckHelloSettings(settings)) return problem;
    if (const auto timeout = settings.Get("TRACKLORE_TIMEOUT"); timeout && !ParseTimeout(*timeout))
        return SettingProblem{"TRACKLORE_TIMEOUT", *timeout, "is not whole seconds from 1 to 86400"};
    static_assert(kLongestTimeout.count() == 86400, "the refusal names the bound");
    return std::nullopt;
}

HelloIdentity HelloFor(const Settings& settings, ComputerName& computerName, std::string_view localIp) {
    HelloIdentity hello{{}, std::string(localIp), std::string(kClientName), std::string(kClientVersion)};
    if (const auto email = settings.Get("TRACKLORE_EMAIL")) {
        const std::size_t at = email->find('@');
        // Without an '@' the position is npos, so substr takes the whole value as the user and the
        // host stays the local address.
        hello.user = email->substr(0, at);
        if (at != std::string::npos) hello.host = email->substr(at + 1);
    } else {
        // Unlike a setting, the computer name is not refused but stripped: "MY PC" becomes "MYPC".
        for (const char c : ExtraStuff::LocalComputerName(computerName))
            if (static_cast<unsigned char>(c) > ' ' && c != 0x7F) hello.user += c;
    }
    if (const auto client = settings.Get("TRACKLORE_CLIENT")) {
        const std::size_t space = client->find(' ');
        hello.client = client->substr(0, space);
        hello.version = space == std::string::npos ? std::string() : client->substr(space + 1);
    }
    return hello;
}

// The fields are joined as they are, so each must already be one word; a space inside one would
// shift those after it.
std::string HelloWords(const HelloIdentity& hello) {
    return Message("{} {} {} {}", hello.user, hello.host, hello.client, hello.version);
}

std::string HelloCommand(const HelloIdentity& hello) { return Message("cddb hello {}", HelloWords(hello)); }

} // namespace tracklore

#include "settings.h"

#include "extra_stuff.h"
#include "protocol/text.h"

#include "disc/failure.h"

#include <cctype>

namespace tracklore {
namespace {

std::optional<std::int32_t> Port(std::string_view text) {
    if (text.size() > 5) return std::nullopt;
    const auto port = ParseDecimal(text, 65535);
    if (!port || *port < 1) return std::nullopt;
    return static_cast<std::int32_t>(*port);
}

bool ValidHost(std::string_view host) {
    if (host.empty()) return false;
    for (const char c : host)
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '[' || c == ']') return false;
    return true;
}

} // namespace

std::optional<ServerAddress> ParseServerAddress(std::string_view text) {
    ServerAddress address;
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
        if (address.host.empty() || address.host.find(':') == std::string::npos) return std::nullopt;
        return address;
    }
    const std::size_t colon = text.find(':');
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

std::string ServerSettingFor(std::int32_t choice, const Settings& settings) {
    if (choice < 0 || choice > 2) return {};
    const std::string own = "TRACKLORE_SERVER_" + std::to_string(choice);
    if (settings.Get(own)) return own;
    if (settings.Get("TRACKLORE_SERVER")) return "TRACKLORE_SERVER";
    return {};
}

ServerAddress ServerFor(std::int32_t choice, const Settings& settings) {
    if (choice < 0 || choice > 2) return {"", kCddbPort};
    const std::string setting = ServerSettingFor(choice, settings);
    if (setting.empty()) return {std::string(kDefaultServerHost), kCddbPort};
    const auto address = ParseServerAddress(*settings.Get(setting));
    if (!address) throw kInvalidArgument;
    return *address;
}

std::optional<std::chrono::seconds> ParseTimeout(std::string_view text) {
    if (text.size() > 5) return std::nullopt;
    const auto seconds = ParseDecimal(text, 86400);
    if (!seconds || *seconds < 1) return std::nullopt;
    return std::chrono::seconds(*seconds);
}

std::chrono::seconds LookupTimeout(const Settings& settings) {
    const auto text = settings.Get("TRACKLORE_TIMEOUT");
    if (!text) return kDefaultTimeout;
    return ParseTimeout(*text).value_or(kDefaultTimeout);
}

std::string HelloUser(const Settings& settings, ComputerName& computerName) {
    const auto configured = settings.Get("TRACKLORE_HELLO_USER");
    const std::string name = configured ? *configured : ExtraStuff::LocalComputerName(computerName);
    std::string word;
    for (const char c : name)
        if (static_cast<unsigned char>(c) > ' ' && c != 0x7F) word += c;
    return word;
}

} // namespace tracklore

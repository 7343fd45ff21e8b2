#include "json.h"

#include <tracklore/tracklore.h>

#include <cstdio>

namespace tracklore::cli {

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // The other controls escaped, C1 and DEL too: the same characters Printable
            // replaces, which can then start no escape sequence on a terminal.
            if (const std::size_t control = ControlCharacterLength(text, i)) {
                i += control - 1;
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

} // namespace tracklore::cli

/*
 * Turns Errc values into standard error codes and defines the exception that carries them.
 * make_error_code pairs a number with the one category object, whose message() maps it back to
 * words, while Error holds a code beside a message of its own.
 */
#include <tracklore/tracklore.h>

namespace tracklore {
namespace {

class Category : public std::error_category {
public:
    const char* name() const noexcept override { return "tracklore"; }
    std::string message(int code) const override {
        switch (static_cast<Errc>(code)) {
        case Errc::BadSource: return "not a drive or disc image";
        case Errc::UnreadableImage: return "the disc image cannot be read";
        case Errc::NoDrive: return "no drive, or no disc in it";
        case Errc::BadOption: return "an option or setting that cannot be used";
        case Errc::ConnectionFailed: return "no connection to the server";
        case Errc::TimedOut: return "no reply from the server in time";
        case Errc::Refused: return "refused by the server";
        case Errc::ProtocolError: return "an answer of the server that cannot be read";
        case Errc::NotCached: return "not in the cache";
        case Errc::NoSuchMatch: return "no such match";
        }
        // Reached by numbers outside Errc, such as 0, since its values start at 1.
        return "unknown tracklore error " + std::to_string(code);
    }
};

} // namespace

const std::error_category& ErrorCategory() noexcept {
    // Error codes compare categories by address, so every caller must get this same object.
    static const Category category;
    return category;
}

std::error_code make_error_code(Errc code) noexcept { return {static_cast<int>(code), ErrorCategory()}; }

Error::Error(std::error_code code, const std::string& message) : std::system_error(code, message), message_(message) {}

// Overridden because system_error's own what() may add the code's text to the message.
const char* Error::what() const noexcept { return message_.what(); }

} // namespace tracklore

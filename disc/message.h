#pragma once
// Messages of text and numbers, joined by one out-of-line call. Built with `+` and
// std::to_string, every refusal of the image readers held its temporaries and their
// clean-up inline, about 60 of them in the disc-at-once reader alone.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace tracklore {

// Text, or an integer written in decimal as std::to_string writes it. A char is
// neither (say which: std::string_view(&c, 1) or int{c}).
class MessagePart {
public:
    MessagePart(const char* text) : text_(text) {}
    MessagePart(std::string_view text) : text_(text) {}
    MessagePart(const std::string& text) : text_(text) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    MessagePart(T number) : number_(true) {
        if constexpr (std::is_signed_v<T>) {
            negative_ = number < 0;
            magnitude_ = negative_ ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
        } else {
            magnitude_ = number;
        }
    }

    void AppendTo(std::string& to) const;

private:
    std::string_view text_;
    std::uint64_t magnitude_ = 0;
    bool number_ = false;
    bool negative_ = false;
};

void AppendMessage(std::string& to, std::initializer_list<MessagePart> parts);
std::string Message(std::initializer_list<MessagePart> parts);

} // namespace tracklore

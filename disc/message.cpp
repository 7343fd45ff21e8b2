/*
 * Turns message parts into decimal or plain text and joins them in order onto one string.
 */
#include "message.h"

namespace tracklore {

void MessagePart::AppendTo(std::string& to) const {
    if (!number_) {
        to += text_;
        return;
    }
    // Twenty digits hold the largest magnitude, 18446744073709551615; they are filled from the
    // end, with no terminator needed.
    char digits[20];
    char* p = digits + sizeof digits;
    std::uint64_t n = magnitude_;
    do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    if (negative_) to += '-';
    to.append(p, digits + sizeof digits);
}

void AppendMessage(std::string& to, std::initializer_list<MessagePart> parts) {
    for (const MessagePart& part : parts) part.AppendTo(to);
}

std::string Message(std::initializer_list<MessagePart> parts) {
    std::string text;
    AppendMessage(text, parts);
    return text;
}

} // namespace tracklore

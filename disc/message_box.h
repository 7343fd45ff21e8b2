#pragma once
// The host's modal message box. Show returns once the user has closed it.
#include <cstdint>
#include <string_view>

namespace tracklore {

class MessageBox {
public:
    virtual ~MessageBox() = default;
    // style: the platform's button and icon bits (0 = OK button, no icon);
    // an empty caption means none is passed and the platform chooses.
    virtual void Show(std::string_view text, std::uint32_t style, std::string_view caption) = 0;
};

} // namespace tracklore

#pragma once
// The host's modal message box. Show returns once the user has closed it.
#include <cstdint>
#include <string_view>

// <windows.h> makes MessageBox a macro for MessageBoxW or MessageBoxA. The class is
// declared with the macro set aside, so that it has one name (and the library one set of
// symbols) whichever header a program included first; after <windows.h> the name a
// program writes, tracklore::MessageBox, becomes tracklore::MessageBoxW (or A), which
// name the same class. Code inside namespace tracklore calls the Windows function as
// ::MessageBoxW.
#pragma push_macro("MessageBox")
#undef MessageBox

namespace tracklore {

class MessageBox {
public:
    virtual ~MessageBox() = default;
    // style: the platform's button and icon bits (0 = OK button, no icon);
    // an empty caption means none is passed and the platform chooses.
    virtual void Show(std::string_view text, std::uint32_t style, std::string_view caption) = 0;
};

using MessageBoxW = MessageBox;
using MessageBoxA = MessageBox;

} // namespace tracklore

#pragma pop_macro("MessageBox")

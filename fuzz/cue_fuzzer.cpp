// Cue sheets, parsed from memory: any text gives a CD's table or a reason (naming a line
// of the sheet when one is at fault), the same with CR LF line ends, or after a BOM.
//   input: four length words (see image_lengths.h), the sheet's text
#include "image_lengths.h"

#include "disc/cue_sheet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tracklore;
    using namespace tracklore::fuzz;
    Input in(data, size);
    ScriptedLengths lengths(in);
    const std::string_view text = in.Rest();

    ScriptedLengths first = lengths;
    const ImageResult result = ParseCueSheet(text, first.Function());
    CheckImageResult(result);
    CheckLineNamed(result, text);

    ScriptedLengths second = lengths;
    FUZZ_CHECK(Same(ParseCueSheet(WithCrLf(text), second.Function()), result));
    if (text.substr(0, 3) != "\xEF\xBB\xBF") {
        ScriptedLengths third = lengths;
        FUZZ_CHECK(Same(ParseCueSheet("\xEF\xBB\xBF" + std::string(text), third.Function()), result));
    }
    return 0;
}

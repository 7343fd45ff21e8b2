// Cue sheets, parsed from memory: any text gives a CD's table or a reason (naming a line
// of the sheet when one is at fault), the same with CR LF line ends, or after a BOM.
//   input: four length words (see image_lengths.h), the sheet's text
#include "image_lengths.h"

#include "disc/cue_sheet.h"

namespace tracklore::fuzz {

int TestOneInput(Input& in) {
    const TextRead read = ReadTextImage(in, &ParseCueSheet);
    if (read.text.substr(0, 3) != "\xEF\xBB\xBF") {
        ScriptedLengths third = read.lengths;
        FUZZ_CHECK(Same(ParseCueSheet("\xEF\xBB\xBF" + std::string(read.text), third.Function()), read.result));
    }
    return 0;
}

} // namespace tracklore::fuzz

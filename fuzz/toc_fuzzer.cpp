// cdrdao toc files, parsed from memory: any text gives a CD's table or a reason (naming a
// line of the file when one is at fault), and CR LF line ends change nothing.
//   input: four length words (see image_lengths.h), the file's text
#include "image_lengths.h"

#include "disc/toc_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tracklore;
    using namespace tracklore::fuzz;
    Input in(data, size);
    ScriptedLengths lengths(in);
    const std::string_view text = in.Rest();

    ScriptedLengths first = lengths;
    const ImageResult result = ParseTocFile(text, first.Function());
    CheckImageResult(result);
    CheckLineNamed(result, text);

    ScriptedLengths second = lengths;
    FUZZ_CHECK(Same(ParseTocFile(WithCrLf(text), second.Function()), result));
    return 0;
}

// cdrdao toc files, parsed from memory: any text gives a CD's table or a reason (naming a
// line of the file when one is at fault), and CR LF line ends change nothing.
//   input: four length words (see image_lengths.h), the file's text
#include "image_lengths.h"

#include "disc/toc_file.h"

namespace tracklore::fuzz {

int TestOneInput(Input& in) {
    ReadTextImage(in, &ParseTocFile);
    return 0;
}

} // namespace tracklore::fuzz

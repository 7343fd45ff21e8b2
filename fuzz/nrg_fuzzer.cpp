// Nero images, read from memory: the input is the end of an image whose sectors before it
// are zeros. Any image gives a CD's table or a reason; a byte a reason names lies in the
// file; the reader never asks for more of the file than there is.
//   input: a word of zero bytes before the rest (up to 4 GiB), the image's last bytes
#include "image_lengths.h"

#include "disc/nrg_file.h"

namespace tracklore::fuzz {

int TestOneInput(Input& in) {
    const std::uint64_t zeros = in.Uint32();
    const std::string_view end = in.Rest();
    const std::uint64_t fileBytes = zeros + end.size();

    int reads = 0;
    const ReadTail readTail = [&](std::size_t bytes, std::string& to, std::string&) {
        FUZZ_CHECK(bytes <= fileBytes);
        FUZZ_CHECK(++reads <= 2);
        // Past a mebibyte and a bit, the chunks would be more than any image's.
        FUZZ_CHECK(bytes <= 1024 * 1024 + 12);
        to.assign(bytes > end.size() ? bytes - end.size() : 0, '\0');
        to.append(end.substr(end.size() - std::min<std::size_t>(bytes, end.size())));
        return true;
    };
    const ImageResult result = ParseNrgImage(fileBytes, readTail);
    CheckImageResult(result);
    if (result.error.rfind("byte ", 0) == 0) {
        const unsigned long long n = std::strtoull(result.error.c_str() + 5, nullptr, 10);
        FUZZ_CHECK(n < fileBytes);
    }

    // A reader that cannot read is a refusal, never a table.
    const ImageResult unread =
        ParseNrgImage(fileBytes, [](std::size_t, std::string&, std::string& error) {
            error = "cannot read the file: EIO";
            return false;
        });
    FUZZ_CHECK(!unread.error.empty());
    CheckImageResult(unread);
    return 0;
}

} // namespace tracklore::fuzz

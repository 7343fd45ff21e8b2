// The image readers through real files: a cue sheet, toc file or Nero image written to a
// folder of this process's own, beside data files of every kind an image may name (raw,
// WAVE, one the input writes, an empty one, a FIFO, a folder, one in a subfolder). None
// may block, and each gives a CD's table or a reason.
//   input: which reader (byte % 3: cue, toc, nrg); for cue and toc a 16-bit length and
//          that many bytes of "fuzz.wav", then the image
#include "image_lengths.h"

#include "disc/cue_sheet.h"
#include "disc/nrg_file.h"
#include "disc/toc_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tracklore::fuzz {
namespace {

std::filesystem::path folder;

void Write(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Le(std::uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i) & 0xFF);
    return s;
}

// A RIFF WAVE header of CD audio with `frames` frames of data (the data itself is left out:
// the file is made that long, sparse).
void WriteWave(const std::filesystem::path& path, std::uint32_t frames) {
    const std::uint32_t bytes = frames * 2352;
    Write(path, "RIFF" + Le(36 + bytes, 4) + "WAVEfmt " + Le(16, 4) + Le(1, 2) + Le(2, 2) + Le(44100, 4) +
                    Le(44100 * 4, 4) + Le(4, 2) + Le(16, 2) + "data" + Le(bytes, 4));
    std::filesystem::resize_file(path, 44 + std::uintmax_t{bytes});
}

void RemoveFolder() {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

} // namespace
} // namespace tracklore::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using namespace tracklore::fuzz;
    std::string name = (std::filesystem::temp_directory_path() / "tracklore-fuzz-XXXXXX").string();
    if (!mkdtemp(name.data())) return 1;
    folder = name;
    std::atexit(RemoveFolder);
    Write(folder / "data.bin", "");
    std::filesystem::resize_file(folder / "data.bin", 15000 * 2352);  // 200 seconds, sparse
    Write(folder / "odd.bin", std::string(100 * 2352 + 7, '\0'));
    Write(folder / "empty.bin", "");
    WriteWave(folder / "audio.wav", 4500);
    mkfifo((folder / "fifo.bin").c_str(), 0600);
    std::filesystem::create_directory(folder / "folder.bin");
    std::filesystem::create_directory(folder / "sub");
    Write(folder / "sub" / "inner.bin", std::string(300 * 2352, '\0'));
    return 0;
}

namespace tracklore::fuzz {

int TestOneInput(Input& in) {
    if (folder.empty()) return 0;
    const int reader = in.Byte() % 3;
    ImageResult result;
    if (reader == 2) {
        const std::filesystem::path image = folder / "disc.nrg";
        Write(image, in.Rest());
        result = ReadNrgFile(image.string());
    } else {
        const std::size_t waveBytes = std::size_t{in.Byte()} << 8 | in.Byte();
        Write(folder / "fuzz.wav", in.Take(waveBytes));
        const std::filesystem::path image = folder / (reader == 0 ? "disc.cue" : "disc.toc");
        Write(image, in.Rest());
        result = reader == 0 ? ReadCueSheet(image.string()) : ReadTocFile(image.string());
    }
    CheckImageResult(result);
    return 0;
}

} // namespace tracklore::fuzz

/*
 * Supplies what the image readers share: helpers that throw a refusal with its line or byte number
 * in front, and functions that open, read and measure files through an opener passed in.
 * DataFilesBeside returns a function that tries the possible places of a data file in turn and
 * gives its size, or for WAVE the length found by walking its chunks. The file functions report
 * failure through an error text and do not throw ImageRefusal.
 */
#include "image_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

namespace tracklore {

void RefuseImage(std::string message) { throw ImageRefusal{std::move(message)}; }

void RefuseLine(std::size_t line, std::initializer_list<MessagePart> what) {
    std::string message = Message({"line ", line, ": "});
    AppendMessage(message, what);
    throw ImageRefusal{std::move(message)};
}

void RefuseByte(std::uint64_t at, std::initializer_list<MessagePart> what) {
    std::string message = Message({"byte ", at, ": "});
    AppendMessage(message, what);
    throw ImageRefusal{std::move(message)};
}

namespace {

// Starts at the last byte, the most significant one: 44 AC 00 00 in hex becomes 0xAC44, which is
// 44100.
std::uint32_t LittleEndian(const unsigned char* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// The audio data length of a RIFF WAVE file of CD audio.
DataLength WaveLength(std::FILE* in, std::uint64_t fileBytes) {
    const auto read = [in](unsigned char* to, std::size_t n) { return std::fread(to, 1, n, in) == n; };
    unsigned char header[12];
    if (!read(header, 12) || std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0)
        return {0, "not a RIFF WAVE file"};
    bool cdAudio = false;
    std::uint64_t at = 12;
    // The limit bounds the work on a file made of very many tiny chunks.
    for (int chunks = 0; chunks < 64; ++chunks) {
        unsigned char chunk[8];
        if (!read(chunk, 8)) break;
        at += 8;
        const std::uint32_t size = LittleEndian(chunk + 4, 4);
        // RIFF pads chunks to an even length, so a size of 5 moves on by 6. The sum is 64-bit
        // because the largest 32-bit size plus its pad byte would wrap to 0.
        std::uint64_t skip = std::uint64_t{size} + (size & 1);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char fmt[16];
            if (size < 16 || !read(fmt, 16)) return {0, "truncated WAVE format"};
            cdAudio = LittleEndian(fmt, 2) == 1 && LittleEndian(fmt + 2, 2) == 2 &&
                      LittleEndian(fmt + 4, 4) == 44100 && LittleEndian(fmt + 14, 2) == 16;
            // A format chunk may be longer than the 16 bytes read: with size 18, 2 bytes are left
            // to skip.
            skip -= 16;
            at += 16;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // The flag is still false when no format chunk came first, so such a file is refused
            // here too.
            if (!cdAudio) return {0, "not CD audio (PCM, 44.1 kHz, 16-bit, stereo)"};
            // The header may claim more than the file holds: a size of 1000 with 600 bytes left
            // counts as 600.
            return {std::min<std::uint64_t>(size, fileBytes > at ? fileBytes - at : 0), {}};
        }
        at += skip;
        // fseek takes a long, which is 32 bits on some systems.
        if (at > fileBytes || at > static_cast<std::uint64_t>(LONG_MAX) ||
            std::fseek(in, static_cast<long>(at), SEEK_SET) != 0)
            break;
    }
    return {0, "no audio data in the WAVE file"};
}

// The folder part of a path, separator included ("" for a bare name).
std::string Folder(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string LastPart(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A colon in second place counts as a drive, so "C:x.bin" is taken as absolute as well.
bool IsAbsolute(const std::string& path) {
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 1 && path[1] == ':');
}

} // namespace

std::string CannotOpen(int error) { return std::string("cannot open the file: ") + std::strerror(error); }

std::string CannotRead(std::FILE* file) {
    // A short read without the error flag means the end of the file, where errno would say nothing
    // about the cause.
    if (std::ferror(file)) return std::string("cannot read the file: ") + std::strerror(errno);
    return "cannot read the file: it ended early (was it changed while it was read?)";
}

OpenedFile OpenRegularFile(const std::string& utf8Path, OpenFile open, std::uint64_t& bytes, std::string& error) {
    // Clearing keeps the text of an earlier attempt from passing for the reason of this one.
    error.clear();
    OpenedFile file(open(utf8Path, bytes, error));
    if (!file && error.empty()) error = "cannot open the file";
    return file;
}

bool ReadTextFile(const std::string& utf8Path, OpenFile open, std::uint64_t maxBytes, const char* kind,
                  std::string& text, std::string& error) {
    std::uint64_t bytes = 0;
    const OpenedFile file = OpenRegularFile(utf8Path, open, bytes, error);
    if (!file) return false;
    // The size is tested before the text is allocated, so an oversized file costs no memory.
    if (bytes > maxBytes) {
        error = std::string("too large for a ") + kind;
        return false;
    }
    text.assign(static_cast<std::size_t>(bytes), '\0');
    if (std::fread(text.data(), 1, text.size(), file.get()) != text.size()) {
        error = CannotRead(file.get());
        return false;
    }
    return true;
}

DataLengthOf DataFilesBeside(const std::string& imagePath, OpenFile open, const std::string& kind) {
    const std::string dir = Folder(imagePath);
    // The captures are copies, so the returned function can outlive the arguments of this call.
    return [dir, open, kind](const std::string& name, const std::string& type) -> DataLength {
        // For "/d/x.cue" and the name "sub\a.bin" these are "/d/sub\a.bin" and then "/d/a.bin". A
        // bare name gives the same path twice, which only repeats the lookup.
        const std::vector<std::string> candidates{IsAbsolute(name) ? name : dir + name, dir + LastPart(name)};
        for (const std::string& candidate : candidates) {
            std::string error;
            std::uint64_t bytes = 0;
            const OpenedFile data = OpenRegularFile(candidate, open, bytes, error);
            // Only a missing file leads on to the next candidate; one that is there but cannot be
            // opened ends the search with its own reason. The texts are compared, so an opener has
            // to report exactly kNoSuchFile.
            if (error == kNoSuchFile) continue;
            if (!data) return {0, error};
            if (type == "WAVE") return WaveLength(data.get(), bytes);
            return {bytes, {}};
        }
        return {0, "no such data file beside the " + kind};
    };
}

} // namespace tracklore

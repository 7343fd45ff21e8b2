/*
 * Turns the text of a cue sheet into track starts and a lead-out, counted in frames. The lines are
 * first gathered into files and their tracks; once all are read, the files are laid end to end,
 * with lengthOf telling how many bytes each holds. A refusal must not return, as the code after a
 * check relies on it. ParseCueSheet needs only the text, while ReadCueSheet loads the sheet and
 * supplies the lengths of its data files.
 */
#include "cue_sheet.h"

#include "protocol/text.h"
#include "msf.h"
#include "numbers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace tracklore {
namespace {

constexpr std::size_t kMaxLine = 4096;
constexpr std::uintmax_t kMaxCueBytes = 4 * 1024 * 1024;
constexpr std::uint32_t kAudioSectorBytes = 2352;

// One frame of a track takes sectorBytes in its data file, which is what turns index times into
// byte offsets and back.
struct Mode {
    const char* name;
    std::uint32_t sectorBytes;
};
constexpr std::array<Mode, 8> kModes{{{"AUDIO", 2352}, {"CDG", 2448}, {"MODE1/2048", 2048},
                                      {"MODE1/2352", 2352}, {"MODE2/2336", 2336},
                                      {"MODE2/2352", 2352}, {"CDI/2336", 2336}, {"CDI/2352", 2352}}};

// Commands that say nothing about positions.
constexpr std::array<std::string_view, 9> kIgnored{"REM", "TITLE", "PERFORMER", "SONGWRITER",
                                                   "CATALOG", "CDTEXTFILE", "FLAGS", "ISRC",
                                                   "ARRANGER"};

// Words of one line; a double-quoted word may hold spaces.
std::optional<std::vector<std::string>> CueWords(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        std::string word;
        // A quote counts only where a word begins; inside a word it is an ordinary character, so
        // ab"c stays one word.
        if (line[i] == '"') {
            const std::size_t close = line.find('"', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            word = line.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            const std::size_t end = line.find_first_of(" \t", i);
            word = line.substr(i, end == std::string_view::npos ? line.size() - i : end - i);
            i = end == std::string_view::npos ? line.size() : end;
        }
        words.push_back(std::move(word));
    }
    return words;
}

// Numbers of at most nine digits, so that they fit.
std::optional<std::uint32_t> Number(const std::string& s, std::uint32_t max) {
    const auto n = DecimalNumber(s, max, 9);
    return n ? std::optional(static_cast<std::uint32_t>(*n)) : std::nullopt;
}

// mm:ss:ff as frames; minutes may exceed 99.
std::optional<std::uint32_t> Frames(const std::string& s) {
    const auto n = TimeInFrames(s, 999, 9);
    return n ? std::optional(static_cast<std::uint32_t>(*n)) : std::nullopt;
}

// One TRACK of the sheet. Index times count from the start of its file, while pregap and postgap
// are lengths the file does not hold. The line is kept because a missing INDEX 01 shows only after
// the whole sheet is read.
struct Track {
    std::uint32_t number = 0;
    std::uint32_t sectorBytes = 0;
    std::optional<std::uint32_t> firstIndex;  // the earliest INDEX: where its data begins
    std::optional<std::uint32_t> index1;
    std::uint32_t pregap = 0;
    std::uint32_t postgap = 0;
    std::size_t line = 0;
};

struct File {
    std::string name;
    std::string type;
    std::size_t line = 0;
    std::vector<Track> tracks;
};

TableOfContents CueTable(std::string_view text, const DataLengthOf& lengthOf) {
    TableOfContents toc;
    // A UTF-8 byte order mark would otherwise stick to the first command and make it unknown.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (text.find('\0') != std::string_view::npos) RefuseImage("not a text file");

    std::vector<File> files;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > kMaxLine) RefuseLine(lineNumber, {"line too long"});

        const auto words = CueWords(line);
        if (!words) RefuseLine(lineNumber, {"a quote is not closed"});
        if (words->empty()) continue;
        const std::string command = UpperAscii((*words)[0]);
        const std::size_t count = words->size();
        if (std::find(kIgnored.begin(), kIgnored.end(), command) != kIgnored.end()) continue;

        if (command == "FILE") {
            if (count < 3) RefuseLine(lineNumber, {"FILE needs a name and a type"});
            // An unquoted name with spaces: everything between FILE and the type.
            std::string name = (*words)[1];
            // The last word is the type and stays out: FILE My Disc.bin BINARY gives the name My
            // Disc.bin. A quoted name is one word, so the loop then adds nothing.
            for (std::size_t i = 2; i + 1 < count; ++i) (name += ' ') += (*words)[i];
            files.push_back({std::move(name), UpperAscii(words->back()), lineNumber, {}});
            continue;
        }
        if (command == "TRACK") {
            if (files.empty()) RefuseLine(lineNumber, {"TRACK before any FILE"});
            if (count != 3) RefuseLine(lineNumber, {"TRACK needs a number and a mode"});
            const auto number = Number((*words)[1], 99);
            if (!number || *number == 0) RefuseLine(lineNumber, {"track number must be 01 to 99"});
            const std::string mode = UpperAscii((*words)[2]);
            const auto known = std::find_if(kModes.begin(), kModes.end(),
                                            [&mode](const Mode& m) { return mode == m.name; });
            if (known == kModes.end()) RefuseLine(lineNumber, {"unknown track mode '", (*words)[2], "'"});
            // Numbering runs on across files, and the newest file may have no track yet, so the
            // last track is sought in all of them. The first may have any number from 1 to 99: 3
            // then 4 passes, 3 then 5 is refused.
            const Track* previous = nullptr;
            for (const File& f : files)
                if (!f.tracks.empty()) previous = &f.tracks.back();
            if (previous && *number != previous->number + 1)
                RefuseLine(lineNumber, {"track ", *number, " after track ", previous->number});
            Track track;
            track.number = *number;
            track.sectorBytes = known->sectorBytes;
            track.line = lineNumber;
            files.back().tracks.push_back(track);
            continue;
        }
        if (command == "INDEX" || command == "PREGAP" || command == "POSTGAP") {
            if (files.empty() || files.back().tracks.empty())
                RefuseLine(lineNumber, {command, " outside a TRACK"});
            Track& track = files.back().tracks.back();
            const std::size_t want = command == "INDEX" ? 3 : 2;
            if (count != want)
                RefuseLine(lineNumber, {command, " needs ", want == 3 ? "a number and a time" : "a time"});
            const auto frames = Frames(words->back());
            if (!frames) RefuseLine(lineNumber, {"'", words->back(), "' is not a time mm:ss:ff"});
            if (command == "PREGAP") {
                track.pregap = *frames;
            } else if (command == "POSTGAP") {
                track.postgap = *frames;
            } else {
                const auto index = Number((*words)[1], 99);
                if (!index) RefuseLine(lineNumber, {"index number must be 00 to 99"});
                // Keeps firstIndex the smallest time of the track, so that the unsigned index1 -
                // firstIndex in the layout cannot wrap below zero.
                if (track.firstIndex && *frames < *track.firstIndex)
                    RefuseLine(lineNumber, {"index goes back in time"});
                if (!track.firstIndex) track.firstIndex = *frames;
                if (*index == 1) track.index1 = *frames;
            }
            continue;
        }
        RefuseLine(lineNumber, {"unknown command '", (*words)[0], "'"});
    }

    // Lay the files end to end after the lead-in, with the gaps no file holds.
    std::uint32_t position = static_cast<std::uint32_t>(kLeadInFrames);
    for (const File& file : files) {
        if (file.tracks.empty()) continue;
        // A track with INDEX 01 also has a firstIndex, so past this loop both hold a value for
        // every track of the file.
        for (const Track& t : file.tracks)
            if (!t.index1) RefuseLine(t.line, {"track ", t.number, " has no INDEX 01"});
        if (file.type != "BINARY" && file.type != "MOTOROLA" && file.type != "WAVE")
            RefuseLine(file.line, {"cannot tell the length of ", file.type, " data; use BINARY or WAVE files"});
        const DataLength length = lengthOf(file.name, file.type);
        if (!length.error.empty()) RefuseLine(file.line, {file.name, ": ", length.error});

        // Sectors before a track have the size of the track that holds them.
        std::uint64_t bytes = 0;
        // Frames the sheet adds but the file lacks; they move the tracks on the disc without
        // changing their byte offsets.
        std::uint32_t gaps = 0;
        const std::uint32_t base = position;
        // Frames and bytes are followed side by side because sector sizes may differ within a
        // file. Take base 150, a MODE1/2048 track with INDEX 01 at frame 0, then an AUDIO track
        // with INDEX 00 at 1000 and INDEX 01 at 1150. The second track's data begins at byte 1000
        // * 2048 = 2048000, and its start on the disc is 150 + 1150 = 1300.
        for (std::size_t i = 0; i < file.tracks.size(); ++i) {
            const Track& t = file.tracks[i];
            const std::uint32_t sectorBytes = file.type == "WAVE" ? kAudioSectorBytes : t.sectorBytes;
            if (i > 0) {
                const Track& p = file.tracks[i - 1];
                // As index1 is not before firstIndex, this check also keeps the unsigned
                // difference below from wrapping.
                if (*t.firstIndex < *p.index1)
                    RefuseLine(t.line, {"track ", t.number, " starts before track ", p.number, " does"});
                bytes += std::uint64_t{*t.firstIndex - *p.firstIndex} *
                         (file.type == "WAVE" ? kAudioSectorBytes : p.sectorBytes);
            } else {
                bytes = std::uint64_t{*t.firstIndex} * sectorBytes;
            }
            gaps += t.pregap;
            const std::uint64_t start = std::uint64_t{base} + gaps + *t.index1;
            if (start > kMaxPackableFrames) RefuseImage("the disc is longer than 255 minutes");
            toc.starts.push_back(static_cast<std::uint32_t>(start));
            // The last track's postgap is left to the sum for the file's end, which would
            // otherwise count it twice.
            if (i + 1 < file.tracks.size()) gaps += t.postgap;
        }
        const Track& last = file.tracks.back();
        const std::uint32_t lastBytes = file.type == "WAVE" ? kAudioSectorBytes : last.sectorBytes;
        // Must come before the subtraction below: length.bytes - bytes would wrap for a file too
        // short to reach the last track.
        if (length.bytes < bytes + std::uint64_t{*last.index1 - *last.firstIndex} * lastBytes)
            RefuseLine(last.line, {file.name, " ends before track ", last.number, " starts"});
        // Only the bytes from the last track's data on are divided by its sector size; a partial
        // sector is dropped. With 6752000 bytes in the example above, (6752000 - 2048000) / 2352 =
        // 2000, so the file spans 1000 + 2000 = 3000 frames and ends at 3150.
        const std::uint64_t fileFrames = *last.firstIndex + (length.bytes - bytes) / lastBytes;
        const std::uint64_t end = std::uint64_t{base} + gaps + fileFrames + last.postgap;
        if (end > kMaxPackableFrames) RefuseImage("the disc is longer than 255 minutes");
        position = static_cast<std::uint32_t>(end);
    }
    toc.leadOut = position;
    // The first file may hold no tracks, so the first one that does gives the number; the rest
    // follow from it, being consecutive.
    for (const File& file : files)
        if (!file.tracks.empty()) {
            toc.firstTrack = file.tracks.front().number;
            break;
        }
    return toc;
}

} // namespace

// Opens no file itself: lengthOf is asked at most once for each FILE entry, and not for one
// without tracks.
CueResult ParseCueSheet(std::string_view text, const DataLengthOf& lengthOf) {
    return ParseImage([&] { return CueTable(text, lengthOf); });
}

// Data files are looked for beside the sheet (see DataFilesBeside).
CueResult ReadCueSheet(const std::string& path, OpenFile open) {
    std::string text, error;
    if (!ReadTextFile(path, open, kMaxCueBytes, "cue sheet", text, error)) return {{}, error};
    return ParseCueSheet(text, DataFilesBeside(path, open, "cue sheet"));
}

} // namespace tracklore

// Discs: read from a source, or made from a table a program has; CCd derives their ids.
#include "facade.h"

#include "disc/msf.h"
#include "disc/musicbrainz.h"
#include "protocol/text.h"

namespace tracklore {

// Every condition must hold before From may use the reading: From dereferences the table and
// copies id and query without further tests. rfind with position 0 matches only at the start, so
// text elsewhere in the query does not count.
bool ReadATable(const CCd& cd) {
    return cd.TrackTable() && cd.TrackCount() > 0 && cd.DiscID() != kDiscIdUnavailable &&
           cd.QueryString().rfind("cddb query ", 0) == 0;
}

std::optional<Disc> DiscMaker::From(const CCd& cd) {
    if (!ReadATable(cd)) return std::nullopt;
    const std::vector<TrackEntry>& table = *cd.TrackTable();
    const auto count = static_cast<std::size_t>(cd.TrackCount());
    Disc disc;
    for (std::size_t i = 0; i < count; ++i) disc.offsets_.push_back(static_cast<std::uint32_t>(table[i].FrameOffset));
    // The lead-out sits one entry after the last track, so the table needs count + 1 entries: with
    // 10 tracks, 0 to 9 are tracks and 10 is the lead-out.
    const TrackEntry& leadOut = table[count];
    disc.leadOut_ = static_cast<std::uint32_t>(FrameCount(leadOut.Minutes, leadOut.Seconds, leadOut.Frames));
    disc.freedbId_ = cd.DiscID();
    disc.query_ = cd.QueryString();
    disc.first_ = cd.FirstTrack();
    // When no MusicBrainz table can be made, both strings stay empty and the disc is still
    // returned.
    if (const std::optional<MusicBrainzToc> toc = MusicBrainzTocOf(cd)) {
        disc.musicBrainzId_ = MusicBrainzDiscId(*toc);
        disc.musicBrainzToc_ = MusicBrainzTocString(*toc);
    }
    return disc;
}

std::optional<Disc> ReadThroughCCd(CdDevice& device, const std::string& element, std::string& shown) {
    KeptMessage box;
    // The box is declared before the CCd given it, so it is destroyed after it.
    CCd cd(device, box);
    cd.Init(element);
    std::optional<Disc> disc = DiscMaker::From(cd);
    if (!disc) shown = std::move(box.kept);
    return disc;
}

std::optional<Disc> DiscOfTable(const TableOfContents& toc, std::string& why) {
    HeldTable device(toc);
    std::string shown;
    // The element is only a formality here, since HeldTable opens its table whatever the name.
    std::optional<Disc> disc = ReadThroughCCd(device, "D:", shown);
    if (!disc) why = !device.LastError().empty() ? device.LastError() : !shown.empty() ? shown : "no table of contents";
    return disc;
}

std::string CannotRead(std::string_view source, std::string_view reason) {
    return OneLine("cannot read '" + std::string(source) + "': " + std::string(reason));
}

Disc Disc::FromToc(int first, std::vector<std::uint32_t> offsets, std::uint32_t leadOut, std::error_code& ec,
                   std::string* message) {
    ec.clear();
    std::string why;
    const std::size_t count = offsets.size();
    // Summed as long long so that a huge first cannot overflow an int. A first of 98 with 3
    // offsets gives 100 and is refused; no offsets gives first - 1, passes here, and fails
    // ReadATable's track count.
    const auto last = static_cast<long long>(first) + static_cast<long long>(count) - 1;
    if (first < 1 || first > 99) {
        why = "a first track " + std::to_string(first) + "; a CD's tracks are 1 to 99";
    } else if (last > 99) {
        why = "tracks " + std::to_string(first) + " to " + std::to_string(last) + "; a CD's tracks are 1 to 99";
    } else if (std::optional<Disc> disc = DiscOfTable({std::move(offsets), leadOut, static_cast<std::uint32_t>(first)}, why)) {
        return std::move(*disc);
    }
    ec = Errc::BadSource;
    if (message) *message = "a table of contents no CD can have: " + why;
    return {};
}

Disc Disc::FromToc(int first, std::vector<std::uint32_t> offsets, std::uint32_t leadOut) {
    std::error_code ec;
    std::string message;
    Disc disc = FromToc(first, std::move(offsets), leadOut, ec, &message);
    if (ec) throw Error(ec, message);
    return disc;
}

Disc ReadDisc(std::string_view source, std::error_code& ec, std::string* message) {
    ec.clear();
    Disc disc;
    std::string why;
    if (source.empty()) {
        ec = Errc::BadSource;
        why = "no disc named: give a drive (/dev/cdrom, D:) or an image (.cue, .toc, .nrg)";
    } else {
        ec = ReadSource(std::string(source), disc, why);
    }
    if (ec && message) *message = std::move(why);
    // A failure returns an empty disc, whatever ReadSource may have put in this one.
    return ec ? Disc() : disc;
}

Disc ReadDisc(std::string_view source) {
    std::error_code ec;
    std::string message;
    Disc disc = ReadDisc(source, ec, &message);
    if (ec) throw Error(ec, message);
    return disc;
}

} // namespace tracklore

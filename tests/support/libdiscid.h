#pragma once
// libdiscid, the oracle of the disc ids in the native tests (the Windows builds have none):
// what it makes of a table of contents.
#include <discid/discid.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tracklore::testing {

struct Libdiscid {
    std::string freedb;
    std::string id;       // MusicBrainz's; empty, as the two below, where libdiscid refuses the table
    std::string toc;      // (a disc over 90 minutes, say)
    std::string refused;  // libdiscid's reason, empty where it takes the table
};

// libdiscid given tracks `first` to `last` starting at `starts` and the lead-out, in frames
// with the lead-in counted.
inline Libdiscid LibdiscidOf(int first, int last, const std::vector<std::uint32_t>& starts, std::uint32_t leadOut) {
    int offsets[100] = {static_cast<int>(leadOut)};  // [0] the lead-out, [n] track n
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t track = static_cast<std::size_t>(first) + i;
        if (track >= 1 && track <= 99) offsets[track] = static_cast<int>(starts[i]);
    }
    DiscId* d = discid_new();
    Libdiscid result;
    if (discid_put(d, first, last, offsets)) {
        result.freedb = discid_get_freedb_id(d);
        result.id = discid_get_id(d);
        result.toc = discid_get_toc_string(d);
    } else {
        result.refused = discid_get_error_msg(d);
    }
    discid_free(d);
    return result;
}

inline Libdiscid LibdiscidOf(int first, const std::vector<std::uint32_t>& starts, std::uint32_t leadOut) {
    return LibdiscidOf(first, first + static_cast<int>(starts.size()) - 1, starts, leadOut);
}

} // namespace tracklore::testing

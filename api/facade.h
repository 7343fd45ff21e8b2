#pragma once
// What the facade's sources share behind the public header: discs made from what CCd
// read, and each platform's reading of a source.
#include <tracklore/tracklore.h>

#include "disc/ccd.h"
#include "disc/image_device.h"
#include "disc/message_box.h"
#include "disc/table_of_contents.h"

#include <optional>
#include <string>
#include <system_error>

namespace tracklore {

// The message box CCd and the control are given: nobody is there to see one, so its
// first text is kept as the reason of the failure it reports.
class KeptMessage : public MessageBox {
public:
    void Show(std::string_view text, std::uint32_t, std::string_view) override {
        if (kept.empty()) kept = text;
    }
    std::string kept;
};

// A table a program has (or a Disc holds), read by CCd as an image's is, whatever element
// it opens.
class HeldTable : public ImageDevice {
public:
    explicit HeldTable(TableOfContents toc) : toc_(std::move(toc)) {}
    std::uint32_t Open(const std::string&, std::int32_t& deviceId) override { return OpenTable(toc_, deviceId); }

private:
    TableOfContents toc_;
};

struct DiscMaker {
    // The disc whose table `cd` read (its tracks numbered as the device told CCd), or
    // nullopt when it read none.
    static std::optional<Disc> From(const CCd& cd);
};

// The disc CCd reads from `element` through `device`; nullopt with the first text CCd
// would have shown in `shown` (empty when it showed none).
std::optional<Disc> ReadThroughCCd(CdDevice& device, const std::string& element, std::string& shown);

// A table of contents (its first track's number included) made a disc through CCd;
// nullopt with why not (a table no CD can have) in `why`.
std::optional<Disc> DiscOfTable(const TableOfContents& toc, std::string& why);

// Reads a non-empty `source` as this platform reads it (read_source_*.cpp); on failure the
// code, and in `message` the words naming the source and the reason.
std::error_code ReadSource(const std::string& source, Disc& disc, std::string& message);

// "cannot read 'SOURCE': REASON", the words of every failure to read a disc, on one line.
std::string CannotRead(std::string_view source, std::string_view reason);

// Whether CCd's reading left a table it derived an id and query from.
bool ReadATable(const CCd& cd);

} // namespace tracklore

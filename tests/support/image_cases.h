#pragma once
// What the image readers' tests share: data files by name and length, and a case of an
// image's text with the table it must give.
#include "disc/image_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tracklore::testing {

// Data files by name, with their lengths in bytes; the type each was asked for is kept.
struct DataFiles {
    std::map<std::string, std::uint64_t> bytes;
    std::shared_ptr<std::map<std::string, std::string>> types = std::make_shared<std::map<std::string, std::string>>();

    DataLengthOf Lengths() const {
        return [bytes = bytes, types = types](const std::string& name, const std::string& type) -> DataLength {
            (*types)[name] = type;
            const auto it = bytes.find(name);
            if (it == bytes.end()) return {0, "missing"};
            return {it->second, {}};
        };
    }
};

// An image's text, its data files, and the table it gives.
struct LayoutCase {
    const char* name;
    const char* text;
    std::map<std::string, std::uint64_t> files;
    std::vector<std::uint32_t> starts;
    std::uint32_t leadOut;
};

inline void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

inline void ExpectLayout(const LayoutCase& c, ImageResult (*parse)(std::string_view, const DataLengthOf&)) {
    const ImageResult r = parse(c.text, DataFiles{c.files}.Lengths());
    ASSERT_EQ(r.error, "");
    EXPECT_THAT(r.toc.starts, ::testing::ElementsAreArray(c.starts));
    EXPECT_EQ(r.toc.leadOut, c.leadOut);
}

} // namespace tracklore::testing

#pragma once
// What the image readers' tests share: data files by name and length, and cases of an
// image's text with the table it must give or the refusal it must meet.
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

using ParseText = ImageResult (*)(std::string_view, const DataLengthOf&);

// A reading without error that gives this table.
inline void ExpectTable(const ImageResult& r, const std::vector<std::uint32_t>& starts, std::uint32_t leadOut) {
    ASSERT_EQ(r.error, "");
    EXPECT_THAT(r.toc.starts, ::testing::ElementsAreArray(starts));
    EXPECT_EQ(r.toc.leadOut, leadOut);
}

inline void ExpectLayout(const LayoutCase& c, ParseText parse) {
    ExpectTable(parse(c.text, DataFiles{c.files}.Lengths()), c.starts, c.leadOut);
}

// A refusal that says `error` (among its words) and gives no table.
inline void ExpectRefused(const ImageResult& r, const char* error) {
    EXPECT_THAT(r.error, ::testing::HasSubstr(error));
    EXPECT_TRUE(r.toc.starts.empty());
}

// An image's text that must be refused; the data file a.bin is there, 9000 sectors long.
struct RefusalCase {
    const char* name;
    std::string text;
    const char* error;
};

inline void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

inline void ExpectRefusal(const RefusalCase& c, ParseText parse) {
    ExpectRefused(parse(c.text, DataFiles{{{"a.bin", 9000 * 2352}}}.Lengths()), c.error);
}

} // namespace tracklore::testing

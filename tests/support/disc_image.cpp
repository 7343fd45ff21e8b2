#include "disc_image.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tracklore::testing {
namespace {
constexpr std::uintmax_t kSectorBytes = 2352;
} // namespace

std::filesystem::path FixturePath(const std::string& name) {
    if (name.rfind("examples/", 0) == 0) return std::filesystem::path(TRACKLORE_SOURCE_DIR) / name;
    return std::filesystem::path(TRACKLORE_FIXTURES) / name;
}

TempDir::TempDir() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("tracklore-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = std::move(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary directory in " + base.string());
}

std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

DiscImage::DiscImage(const std::string& name) {
    const auto source = FixturePath(name);
    std::ifstream in(source, std::ios::binary);
    if (!in) throw std::runtime_error("no fixture " + source.string());

    path_ = dir_.path() / source.filename();
    std::filesystem::copy_file(source, path_);

    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string rem, key;
        words >> rem;
        if (rem == "//") words >> rem;  // cdrdao toc files carry the lines as comments
        words >> key;
        if (rem != "REM") continue;
        if (key == "TRACKLORE_BIN") {
            std::string file;
            std::uintmax_t frames = 0;
            words >> file >> frames;
            std::ofstream(dir_.path() / file, std::ios::binary).close();
            std::filesystem::resize_file(dir_.path() / file, frames * kSectorBytes);
        } else if (key == "TRACKLORE_TOC") {
            words >> toc_.leadOut;
            for (std::uint32_t offset = 0; words >> offset;) toc_.offsets.push_back(offset);
        }
    }
}

} // namespace tracklore::testing

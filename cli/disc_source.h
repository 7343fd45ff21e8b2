#pragma once
// Where a command reads its disc: --device PATH, --image FILE, the same given as the one
// operand (as cd-discid takes its device), or drive D: (which the setting
// TRACKLORE_DRIVE_D may point elsewhere). The library tells drive letters, images and
// drives apart by the name, as the operand is told apart; --image adds that the file
// named must be one.
#include "arguments.h"

#include <tracklore/tracklore.h>

#include <optional>
#include <string>

namespace tracklore::cli {

class DiscSource {
public:
    // The options a command that reads a disc takes for it.
    static constexpr Option kDevice{"--device", "PATH"};
    static constexpr Option kImage{"--image", "FILE"};

    // Takes --device or --image with its path, or an operand; false with `error` set when
    // the disc was given already.
    bool Take(const Argument& argument, std::string& error);

    // What the disc is read from, as ReadDisc takes it and messages name it: the path, or
    // "D:".
    std::string Name() const { return path_.empty() ? "D:" : path_; }

    // A readable reason when the image --image names is no file; empty when fine.
    std::string Check() const;

    // The disc; nullopt, with the reason on standard error, when it cannot be read.
    std::optional<Disc> Read() const;

private:
    std::string path_;
    bool image_ = false;  // named by --image
    std::string given_;   // how the source was given, for the message about a second one
};

} // namespace tracklore::cli

#include "disc_source.h"

#include "command.h"

#include "disc/drive_letter.h"
#include "disc/image_device.h"

#include <sys/stat.h>

#include <cstdio>

namespace tracklore::cli {

bool DiscSource::Take(const Argument& argument, std::string& error) {
    if (!given_.empty()) {
        error = "two discs: " + given_ + " and " + argument.Shown() + "; give one";
        return false;
    }
    given_ = argument.Shown();
    path_ = argument.value;
    image_ = argument.IsOperand() ? Classify(path_) == Kind::Image : argument.name == kImage.name;
    device_.alias = path_;
    return true;
}

DiscSource::Kind DiscSource::Classify(const std::string& operand) {
    if (IsDriveLetter(operand)) return Kind::DriveLetter;
    if (IsImageName(operand)) return Kind::Image;
    return Kind::Device;
}

std::string DiscSource::Check() const {
    if (!image_) return {};
    struct stat info {};
    if (stat(path_.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return "'" + path_ + "' is not an image file (use --device for a drive)";
    return {};
}

} // namespace tracklore::cli

namespace tracklore::cli {

void StderrMessageBox::Show(std::string_view text, std::uint32_t, std::string_view) {
    std::fprintf(stderr, "tracklore: %.*s\n", static_cast<int>(text.size()), text.data());
    shown = true;
    last = text;
}

int UsageError(const char* command, const char* usageLine, const std::string& message) {
    std::fprintf(stderr, "tracklore %s: %s\n%s(try 'tracklore %s --help')\n", command, message.c_str(), usageLine,
                 command);
    return kUsage;
}

int Help(const char* usageLine, const char* help) { return WriteOutput(std::string(usageLine) + help); }

int CannotRead(const DiscSource& source) {
    const std::string& why = source.Reason();
    std::fprintf(stderr, "tracklore: cannot read '%s': %s\n", source.Name().c_str(),
                 why.empty() ? "drive not ready" : why.c_str());
    return kUnreadableDisc;
}

} // namespace tracklore::cli

#include "disc_source.h"

#include "command.h"

#include <sys/stat.h>

#include <cstdio>

namespace tracklore::cli {

bool DiscSource::Take(const std::vector<std::string>& args, std::size_t& i, std::string& error) {
    const std::string& a = args[i];
    if (a != "--device" && a != "--image") return false;
    if (!path_.empty()) {
        error = "give one of --device and --image, once";
    } else if (i + 1 >= args.size() || args[i + 1].empty()) {
        error = a + " needs a path";
    } else {
        path_ = args[++i];
        image_ = a == "--image";
        device_.alias = path_;
    }
    return true;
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

int Help(const char* usageLine, const char* help) {
    std::fputs(usageLine, stdout);
    std::fputs(help, stdout);
    return kOk;
}

int CannotRead(const DiscSource& source) {
    const std::string& why = source.Reason();
    std::fprintf(stderr, "tracklore: cannot read '%s': %s\n", source.Name().c_str(),
                 why.empty() ? "drive not ready" : why.c_str());
    return kUnreadableDisc;
}

} // namespace tracklore::cli

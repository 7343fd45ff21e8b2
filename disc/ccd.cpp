#include "ccd.h"

#include "failure.h"
#include "msf.h"

#include "protocol/text.h"

#include <cctype>
#include <charconv>
#include <algorithm>
#include <limits>
#include <new>

namespace tracklore {
namespace {

constexpr std::int32_t kInt16Min = std::numeric_limits<std::int16_t>::min();
constexpr std::int32_t kInt16Max = std::numeric_limits<std::int16_t>::max();
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();


std::int32_t DigitSum(std::int32_t n) {
    std::int32_t sum = 0;
    while (n > 0) {
        sum += n % 10;
        n /= 10;
    }
    return sum;
}

} // namespace

CCd::CCd(CdDevice& device, MessageBox& messageBox) : device_(device), messageBox_(messageBox) {}

CCd::~CCd() {
    if (deviceId_ != -1) CloseDrive();
}

TrackEntry* CCd::Entry(std::int32_t index) {
    if (!trackTable_ || index < 0 || static_cast<std::size_t>(index) >= trackTable_->size())
        return nullptr;
    return &(*trackTable_)[static_cast<std::size_t>(index)];
}

const TrackEntry* CCd::Entry(std::int32_t index) const {
    return const_cast<CCd*>(this)->Entry(index);
}

void CCd::Init(const std::string& sDrive) {
    drivePath_ = sDrive;
    if (!OpenDrive()) return;
    ReadTableOfContents();
    CloseDrive();
}

bool CCd::OpenDrive() {
    std::int32_t id = 0;
    if (device_.Open(drivePath_, id) != 0) return false;
    deviceId_ = id;
    if (device_.SetTimeFormatMsf(deviceId_) != 0) {
        device_.Close(deviceId_);
        deviceId_ = -1;
        return false;
    }
    return true;
}

void CCd::CloseDrive() {
    device_.Close(deviceId_);
    deviceId_ = -1;
}

// A refused device query stops the reading where it is. Any other fault skips only the
// step in which it occurs, so a step whose entry does not exist leaves its target as it was.
void CCd::ReadTableOfContents() {
    std::uint32_t count = 0;
    if (device_.NumberOfTracks(deviceId_, count) != 0) return;
    // The device's answer arrives as a 32-bit signed value; one that does not fit the
    // 16-bit TrackCount leaves it unchanged.
    const auto reported = static_cast<std::int32_t>(count);
    if (reported >= kInt16Min && reported <= kInt16Max)
        trackCount_ = static_cast<std::int16_t>(reported);

    // Indices 0 .. TrackCount + 1, the bound computed in 16 bits.
    const std::int32_t upper = trackCount_ + 1;
    if (upper >= 0 && upper <= kInt16Max)
        trackTable_.emplace(static_cast<std::size_t>(upper) + 1);
    // Not one of the six operations: the disc's own numbering, for the MusicBrainz TOC. A
    // refusal or a number no CD has leaves the tracks numbered from 1.
    std::uint32_t first = 1;
    firstTrack_ = device_.FirstTrackNumber(deviceId_, first) == 0 && first >= 1 && first <= 99
                      ? static_cast<std::int32_t>(first)
                      : 1;

    const std::int32_t lastTrack = trackCount_;
    for (std::int32_t n = 1; n <= lastTrack; ++n) {
        std::uint32_t packed = 0;
        if (device_.TrackStart(deviceId_, static_cast<std::uint32_t>(n), packed) != 0) return;
        if (TrackEntry* e = Entry(n - 1)) {
            const Msf msf = UnpackMsf(packed);
            e->Frames = msf.frames;
            e->Seconds = msf.seconds;
            e->Minutes = msf.minutes;
            e->FrameOffset = FrameCount(e->Minutes, e->Seconds, e->Frames);
        }
    }

    std::uint32_t packedLength = 0;
    // A negative TrackCount reaches the device as its 32-bit two's complement.
    const auto lengthTrack = static_cast<std::uint32_t>(static_cast<std::int32_t>(trackCount_));
    if (device_.TrackLength(deviceId_, lengthTrack, packedLength) != 0) return;
    ComputeDiscId(UnpackMsf(packedLength));
}

void CCd::ComputeDiscId(const Msf& lastLength) {
    // Lead-out: last start + last length + one frame. With no tracks the last entry does
    // not exist and its start counts as 0:00:00.
    Msf lastStart;
    if (const TrackEntry* e = Entry(trackCount_ - 1)) lastStart = {e->Minutes, e->Seconds, e->Frames};
    std::int32_t total = FrameCount(lastStart.minutes, lastStart.seconds, lastStart.frames) +
                         FrameCount(lastLength.minutes, lastLength.seconds, lastLength.frames) + 1;
    if (TrackEntry* leadOut = Entry(trackCount_)) {
        leadOut->Frames = total % kFramesPerSecond;
        total /= kFramesPerSecond;
        leadOut->Seconds = total % 60;
        leadOut->Minutes = total / 60;
    }

    // Whole seconds, frames dropped on both sides.
    const TrackEntry* leadOut = Entry(trackCount_);
    const TrackEntry* first = Entry(0);
    if (leadOut && first)
        discLengthSeconds_ = (leadOut->Minutes * 60 + leadOut->Seconds) -
                             (first->Minutes * 60 + first->Seconds);

    // Entries 0 .. TrackCount - 1; those the table does not hold add nothing.
    std::int32_t sum = 0;
    if (trackTable_ && trackCount_ > 0) {
        const std::size_t tracks = std::min(trackTable_->size(), static_cast<std::size_t>(trackCount_));
        for (std::size_t i = 0; i < tracks; ++i) {
            const TrackEntry& e = (*trackTable_)[i];
            sum += DigitSum(e.Minutes * 60 + e.Seconds);
        }
    }

    // Three fields formatted apart and never cut, so an out-of-range length or track
    // count makes the text longer instead of the fields overlapping.
    std::string id = PadLeftZeros(Hex(static_cast<std::uint32_t>(sum % 255)), 2) +
                     PadLeftZeros(Hex(static_cast<std::uint32_t>(discLengthSeconds_)), 4) +
                     PadLeftZeros(Hex(static_cast<std::uint16_t>(trackCount_)), 2);
    discId_ = std::move(id);
}

std::string CCd::PadLeftZeros(std::string_view text, std::int16_t width) {
    if (static_cast<std::int32_t>(text.size()) >= width) return std::string(text);
    return std::string(static_cast<std::size_t>(width) - text.size(), '0') + std::string(text);
}

std::string CCd::QueryString() const {
    try {
        const auto at = [this](std::int32_t index) -> const TrackEntry& {
            const TrackEntry* e = Entry(index);
            if (!e) throw kSubscriptOutOfRange;
            return *e;
        };
        // Written into room sized for the longest numbers, then cut to length.
        constexpr std::size_t kNumber = 21;  // a 64-bit value with its sign and a space
        const std::size_t tracks = static_cast<std::size_t>(std::max<std::int16_t>(trackCount_, 0));
        std::string command(11 + discId_.size() + (tracks + 2) * kNumber, '\0');
        char* out = command.data();
        const auto number = [&out](std::int64_t value) {
            *out++ = ' ';
            out = std::to_chars(out, out + kNumber, value).ptr;
        };
        out = std::copy_n("cddb query ", 11, out);
        out = std::copy(discId_.begin(), discId_.end(), out);
        number(trackCount_);

        // The loop bound TrackCount - 1 is 16-bit arithmetic.
        if (trackCount_ == kInt16Min) throw kOverflow;
        const std::int32_t bound = trackCount_ - 1;
        for (std::int32_t i = 0; i <= bound; ++i) number(at(i).FrameOffset);

        const TrackEntry& leadOut = at(trackCount_);
        const std::int64_t minutesInSeconds = std::int64_t{leadOut.Minutes} * 60;
        if (minutesInSeconds < kInt32Min || minutesInSeconds > kInt32Max) throw kOverflow;
        number(minutesInSeconds + leadOut.Seconds);
        command.resize(static_cast<std::size_t>(out - command.data()));
        return command;
    } catch (const Failure& failure) {
        if (failure.number == kSubscriptOutOfRange.number) return std::string(kDriveNotReady);
        messageBox_.Show(FailureText(failure), 0, {});
    } catch (const std::bad_alloc&) {
        messageBox_.Show(FailureText(kOutOfMemory), 0, {});
    }
    return {};
}

} // namespace tracklore

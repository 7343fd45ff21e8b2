/*
 * Carries the device operations out as Windows MCI commands, or hands them to image_ when a disc
 * image stands in for the drive. Open makes that choice by asking images_, if it is set, for an
 * image path; the later operations ask image_.Owns, so that an id returns to the side that issued
 * it. MCI results are passed back as they come, with 0 for success. The remaining functions
 * convert between UTF-8, UTF-16 and the ANSI code page, open files by wide name, and look up a
 * drive's image in the environment.
 */
#include "mci_device.h"

#include "disc/drive_letter.h"

#include <io.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace tracklore {
namespace {

MCIDEVICEID Id(std::int32_t deviceId) { return static_cast<MCIDEVICEID>(deviceId); }

template <typename Block>
DWORD_PTR Address(Block& block) {
    // MCI takes the parameter block as an integer holding its address, so the block must stay
    // alive until the command returns.
    return reinterpret_cast<DWORD_PTR>(&block);
}

} // namespace

// Converts by way of UTF-16, calling each conversion twice: once without a buffer to learn the
// size, then to fill it. Characters that the ANSI code page lacks are replaced, so the result may
// not convert back.
std::string ToAnsi(const std::string& utf8) {
    if (utf8.empty()) return utf8;
    const int size = static_cast<int>(utf8.size());
    // The strict flag makes this sizing call fail on malformed input, which is how bytes that are
    // not UTF-8 are recognised.
    const int wide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (wide <= 0) return utf8;  // not UTF-8: pass the bytes on as they are
    std::vector<wchar_t> text(static_cast<std::size_t>(wide));
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, text.data(), wide);
    const int narrow = WideCharToMultiByte(CP_ACP, 0, text.data(), wide, nullptr, 0, nullptr, nullptr);
    std::string ansi(static_cast<std::size_t>(narrow), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), wide, ansi.data(), narrow, nullptr, nullptr);
    return ansi;
}

std::FILE* MciDevice::OpenWide(const std::string& utf8Path, std::uint64_t& bytes, std::string& error) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8Path.data(), static_cast<int>(utf8Path.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8Path.data(), static_cast<int>(utf8Path.size()), wide.data(), n);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD failure = GetLastError();
        // These two codes must give kNoSuchFile itself, because DataFilesBeside tries its next
        // candidate only on that text.
        error = failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND ? kNoSuchFile
                                                                                   : "cannot look at the file";
        return nullptr;
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        error = "a directory, not a regular file";
        return nullptr;
    }
    // Cleared so that an errno left by an earlier call cannot show up as the reason.
    errno = 0;
    std::FILE* file = _wfopen(wide.c_str(), L"rb");
    if (!file) {
        error = CannotOpen(errno);
        return nullptr;
    }
    // CON, NUL, a pipe: opened without waiting, but no data file.
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)))) != FILE_TYPE_DISK) {
        // No OpenedFile owns the handle yet, so it has to be closed by hand before returning null.
        std::fclose(file);
        error = "a device, not a regular file";
        return nullptr;
    }
    // Joins the two halves of the size: high 1 and low 0 make 4294967296 bytes. It was taken
    // before the file was opened, so a file that shrinks afterwards shows up as a short read.
    bytes = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return file;
}

std::optional<std::string> DriveImageFromEnvironment(const std::string& element) {
    if (!IsDriveLetter(element)) return std::nullopt;
    const std::string setting = DriveSetting(element);
    const std::wstring name(setting.begin(), setting.end());  // ASCII
    wchar_t value[MAX_PATH * 2];
    const DWORD n = GetEnvironmentVariableW(name.c_str(), value, MAX_PATH * 2);
    // 0 covers a variable that is unset or empty. A result of the buffer's size or more means the
    // value did not fit; both count as no mapping. On success n leaves out the terminator, so the
    // conversion below does not include it.
    if (n == 0 || n >= MAX_PATH * 2) return std::nullopt;
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, value, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, value, static_cast<int>(n), utf8.data(), bytes, nullptr, nullptr);
    return utf8;
}

std::uint32_t MciDevice::Open(const std::string& element, std::int32_t& deviceId) {
    if (images_)
        if (const auto image = images_(element)) return image_.Open(*image, deviceId);
    // The open block keeps a pointer into this string, so it must live until send_ returns.
    const std::string name = ToAnsi(element);
    MCI_OPEN_PARMSA open{};
    open.lpstrDeviceType = "cdaudio";
    open.lpstrElementName = name.c_str();
    // The device id is 0 because none exists yet; the flags tell MCI which fields of the block are
    // filled in.
    const MCIERROR result = send_(0, MCI_OPEN, MCI_OPEN_TYPE | MCI_OPEN_ELEMENT, Address(open));
    if (result == 0) deviceId = static_cast<std::int32_t>(open.wDeviceID);
    return result;
}

// MCI gives positions and lengths in the device's current time format, so this has to come before
// TrackStart and TrackLength for their answers to be packed MSF.
std::uint32_t MciDevice::SetTimeFormatMsf(std::int32_t deviceId) {
    if (image_.Owns(deviceId)) return image_.SetTimeFormatMsf(deviceId);
    MCI_SET_PARMS set{};
    set.dwTimeFormat = MCI_FORMAT_MSF;
    return send_(Id(deviceId), MCI_SET, MCI_SET_TIME_FORMAT, Address(set));
}

// Sends one status query. MCI looks at the track only if flags include MCI_TRACK, and value is
// left untouched when the query fails.
std::uint32_t MciDevice::Status(std::int32_t deviceId, DWORD item, DWORD track, DWORD flags,
                                std::uint32_t& value) {
    MCI_STATUS_PARMS status{};
    status.dwItem = item;
    status.dwTrack = track;
    const MCIERROR result = send_(Id(deviceId), MCI_STATUS, flags, Address(status));
    // The answer is a 32-bit value in a pointer-sized field.
    if (result == 0) value = static_cast<std::uint32_t>(status.dwReturn);
    return result;
}

std::uint32_t MciDevice::NumberOfTracks(std::int32_t deviceId, std::uint32_t& count) {
    if (image_.Owns(deviceId)) return image_.NumberOfTracks(deviceId, count);
    return Status(deviceId, MCI_STATUS_NUMBER_OF_TRACKS, 0, MCI_STATUS_ITEM, count);
}

std::uint32_t MciDevice::TrackStart(std::int32_t deviceId, std::uint32_t track,
                                    std::uint32_t& packedMsf) {
    if (image_.Owns(deviceId)) return image_.TrackStart(deviceId, track, packedMsf);
    // Without MCI_TRACK the same item would give the current play position instead of the start of
    // the track.
    return Status(deviceId, MCI_STATUS_POSITION, track, MCI_STATUS_ITEM | MCI_TRACK, packedMsf);
}

std::uint32_t MciDevice::TrackLength(std::int32_t deviceId, std::uint32_t track,
                                     std::uint32_t& packedMsf) {
    if (image_.Owns(deviceId)) return image_.TrackLength(deviceId, track, packedMsf);
    // Here MCI_TRACK narrows the answer from the whole disc to one track.
    return Status(deviceId, MCI_STATUS_LENGTH, track, MCI_STATUS_ITEM | MCI_TRACK, packedMsf);
}

std::uint32_t MciDevice::FirstTrackNumber(std::int32_t deviceId, std::uint32_t& number) {
    if (image_.Owns(deviceId)) return image_.FirstTrackNumber(deviceId, number);
    return CdDevice::FirstTrackNumber(deviceId, number);
}

std::uint32_t MciDevice::Close(std::int32_t deviceId) {
    if (image_.Owns(deviceId)) return image_.Close(deviceId);
    MCI_GENERIC_PARMS generic{};
    // No notify flag is passed, so the callback field of the zeroed block goes unused.
    return send_(Id(deviceId), MCI_CLOSE, 0, Address(generic));
}

} // namespace tracklore

#pragma once
// What a control under test is given besides its socket, its timer and its drive: a
// message box that records, a fixed computer name, settings from a table, and the
// platform's cache files, which it uses only where a test's setting names a cache.
#include "control/cddb.h"
#include "control/fake/fake_services.h"
#include "disc/fake/scripted_device.h"
#include "support/cache_files.h"

namespace tracklore::testing {

struct ControlHost {
    fake::RecordingMessageBox box;
    fake::FixedComputerName computer;
    fake::TableSettings settings;
    PlatformCacheFiles files;

    ControlServices ServicesWith(Socket& socket, Timer& timer, CdDevice& device) {
        ControlServices services{socket, timer, device, box, computer, settings};
        services.cacheFiles = &files;
        return services;
    }
};

} // namespace tracklore::testing

#pragma once
// The platform's cache files, for tests that run on both: POSIX descriptors natively, the
// Win32 API under Wine.
#include "support/symbolic_link.h"

#ifdef _WIN32
#include "platform/windows/cache_files.h"
namespace tracklore::testing {
using PlatformCacheFiles = windows::WindowsCacheFiles;
}
#else
#include "platform/posix/cache_files.h"
namespace tracklore::testing {
using PlatformCacheFiles = posix::PosixCacheFiles;
}
#endif

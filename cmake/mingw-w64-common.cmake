# Shared part of the mingw-w64 cross toolchains; the including file sets the triplet.
# The posix thread model: its C++ runtime has std::mutex and friends, which GoogleTest
# needs; winpthreads is linked statically like the rest of the runtime.
set(CMAKE_C_COMPILER ${TRACKLORE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TRACKLORE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TRACKLORE_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TRACKLORE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static runtime: the binaries ship without MinGW DLLs and import only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
# Each function and datum in its own section, so that a module keeps only what it uses.
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")

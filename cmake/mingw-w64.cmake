# Cross build for 64-bit Windows with mingw-w64 (POSIX threads variant, which
# std::thread and std::mutex need). Tests run under wine64.
#   cmake -S . -B build-win -G Ninja --toolchain cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PB_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${PB_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PB_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PB_MINGW_TRIPLE}-windres)

# Libraries and headers come from the mingw tree and our own sysroot only,
# never from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${PB_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Executables carry their C and C++ runtimes: nothing to ship beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(PB_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT PB_WINE64)
  find_program(PB_WINE64 NAMES wine64 wine)
endif()
if(PB_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PB_WINE64})
endif()

# Cross-builds gp.exe for 64-bit Windows with Debian's mingw-w64 compilers:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The -posix compilers give std::thread and std::mutex; -static puts their
# runtime (winpthreads) and the C++ runtime into the executable, so gp.exe needs
# no DLL beside it. Tests run through Wine as the cross-compiling emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(GP_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${GP_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GP_MINGW_PREFIX}-g++-posix)

set(CMAKE_FIND_ROOT_PATH /usr/${GP_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(GP_WINE wine)
if(GP_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GP_WINE})
endif()

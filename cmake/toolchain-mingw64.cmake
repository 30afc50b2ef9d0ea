# Cross build for Windows x86-64 with Debian's mingw-w64 (the posix thread model, so that
# std::thread and std::call_once work).
#
# The target's own libraries (mbed TLS, GoogleTest) are built by scripts/build-mbedtls-mingw.sh
# and scripts/build-gtest-mingw.sh into LG_MINGW_DEPS, by default ~/.cache/lgdriver/mingw64;
# this file finds them there. Programs built for the target run under wine through
# scripts/wine-run.sh, so ctest and test discovery work from the Linux host.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LG_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LG_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LG_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${LG_MINGW_TRIPLET}-windres)

if(DEFINED ENV{LG_MINGW_DEPS})
  set(LG_MINGW_DEPS "$ENV{LG_MINGW_DEPS}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(LG_MINGW_DEPS "$ENV{XDG_CACHE_HOME}/lgdriver/mingw64")
else()
  set(LG_MINGW_DEPS "$ENV{HOME}/.cache/lgdriver/mingw64")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${LG_MINGW_TRIPLET} "${LG_MINGW_DEPS}/mbedtls"
    "${LG_MINGW_DEPS}/googletest")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One C++ runtime for the DLL and every program that loads it: std::string and std::cout cross
# the DLL boundary, and so may exceptions, so libstdc++ and libgcc are the shared DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-shared-libgcc")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-shared-libgcc")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")

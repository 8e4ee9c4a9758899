# Cross-compiling for 64-bit Windows with mingw-w64 (Debian:
# g++-mingw-w64-x86-64-posix, the POSIX thread model that std::thread needs).
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# A host program uses it the same way for its own build, with
# -DCMAKE_PREFIX_PATH=<unpacked RdrAccess package> for find_package(RdrAccess).
#
# Programs are linked with static libstdc++, libgcc and winpthread, so they
# need no DLL beyond those of Windows (and RdrAccess's own when it is built
# shared). Under wine (Debian: wine64) the programs of the build run as
# CMAKE_CROSSCOMPILING_EMULATOR, so ctest and gtest_discover_tests work
# unchanged; the wine prefix is made under the build folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(RDR_MINGW_TRIPLET x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${RDR_MINGW_TRIPLET}-gcc-posix ${RDR_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${RDR_MINGW_TRIPLET}-g++-posix ${RDR_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${RDR_MINGW_TRIPLET}-windres windres)

set(CMAKE_CXX_STANDARD 20 CACHE STRING "C++ standard")
set(CMAKE_CXX_STANDARD_REQUIRED ON)

# Libraries and headers come from the mingw-w64 tree (and the prefixes a
# project adds); the build programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${RDR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Windows 7 API level: CancelIoEx, IcmpSendEcho2 with an event.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)

# -static takes libstdc++, libgcc and winpthread from their archives (the
# DLLs of Windows itself are still linked through their import libraries).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# wine runs the programs of the build (tests, test discovery). Its prefix is
# made at the first run, below the build folder, so that no build touches
# the user's own ~/.wine.
find_program(RDR_WINE NAMES wine64 wine)
if(RDR_WINE)
  set(RDR_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "wine prefix of this build")
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPREFIX=${RDR_WINEPREFIX} WINEDLLOVERRIDES=mscoree,mshtml=,winemenubuilder.exe=d
      ${RDR_WINE})
endif()

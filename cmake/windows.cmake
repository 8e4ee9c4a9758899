# What a Windows build (cross-compiled with cmake/mingw-w64-x86_64.cmake)
# takes from the build machine: the header-only libraries of the tools and
# the sources of GoogleTest, built here for Windows. The host's own include
# folder is never put on the include path (its C library headers would
# shadow those of mingw-w64); each library's folder is reached through a
# link of its own.
set(rdr_host_headers ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${rdr_host_headers})
foreach(dir CLI nlohmann)
  if(EXISTS /usr/include/${dir} AND NOT EXISTS ${rdr_host_headers}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${rdr_host_headers}/${dir} SYMBOLIC)
  endif()
endforeach()
set(CMAKE_DISABLE_FIND_PACKAGE_CLI11 ON)
set(CMAKE_DISABLE_FIND_PACKAGE_nlohmann_json ON)
if(EXISTS ${rdr_host_headers}/CLI/CLI.hpp)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${rdr_host_headers})
  set(RDR_CLI11_INCLUDE_DIR ${rdr_host_headers} CACHE PATH "" FORCE)
endif()
if(EXISTS ${rdr_host_headers}/nlohmann/json.hpp)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${rdr_host_headers})
endif()

if(RDR_BUILD_TESTS)
  set(RDR_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")
  if(NOT EXISTS ${RDR_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "The Windows test suite needs the GoogleTest sources in ${RDR_GTEST_SOURCE}")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${RDR_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(TARGET ${lib} AND NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  set(GTest_FOUND TRUE)
  set(CMAKE_DISABLE_FIND_PACKAGE_GTest ON)
endif()

# Under wine: the prefix is made once by the build (tests/win32/make_wineprefix.sh,
# one wine server of its own), and the tests are listed when ctest runs them
# rather than after each link, so that the build itself starts no other
# wine program.
if(RDR_WINE AND RDR_BUILD_TESTS)
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
  # The suite's programs run through tests/win32/wine_launch.sh, which starts
  # again a program that wine failed to start.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/win32/wine_launch.sh ${RDR_WINEPREFIX})
  add_custom_command(OUTPUT ${RDR_WINEPREFIX}/.made
    COMMAND ${PROJECT_SOURCE_DIR}/tests/win32/make_wineprefix.sh ${RDR_WINEPREFIX}
    COMMENT "Making the wine prefix ${RDR_WINEPREFIX}" VERBATIM)
  add_custom_target(rdr_wineprefix ALL DEPENDS ${RDR_WINEPREFIX}/.made)
endif()

# A DLL exports the symbols of its own objects (GNU ld exports them all),
# never those of the runtimes it takes from their archives: the C++ runtime,
# libgcc and winpthreads stay private to each module.
string(APPEND CMAKE_SHARED_LINKER_FLAGS
  " -Wl,--exclude-libs,libstdc++.a:libgcc.a:libgcc_eh.a:libpthread.a:libwinpthread.a")

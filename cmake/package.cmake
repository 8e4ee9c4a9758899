# Man pages, bash completion and the Debian packages (`make package`).
#
# Packages, built with `cpack -G DEB` from a build with BUILD_SHARED_LIBS=ON
# and the prefix /usr:
#   librdraccess0      the shared libraries (the library and the simulator's)
#   librdraccess-dev   headers, static library, CMake package, pkg-config,
#                      the JSON forms of the records (RdrAccess::json) and
#                      the line library (RdrAccess::line)
#   rdraccess-tools    rdrctl, rdraccess-sim, their man pages, completion,
#                      the Wireshark dissector
#   python3-rdraccess  the Python module
#   rdraccess-agent    rdragent, its systemd unit, sample configuration and
#                      man page

# --- man pages, from the tools' own --help and --version (not for Windows:
# help2man runs the programs, and Windows has no man)
find_program(RDR_HELP2MAN help2man)
if(WIN32)
elseif(TARGET rdrctl AND TARGET rdraccess-sim AND RDR_HELP2MAN AND NOT RDR_SANITIZE)
  set(rdr_man_dir ${PROJECT_BINARY_DIR}/man)
  set(rdr_man_pages)
  # rdrctl's page takes the sections of its command groups, exit status,
  # environment, files and examples from packaging/rdrctl.h2m.
  set(rdr_man_rdrctl "talk to hand readers (Kestrel, Oriole) and finger readers (Merlin) on a serial line, a TCP line adaptor, a dial-up modem or a simulated line")
  set(rdr_man_include_rdrctl --include ${PROJECT_SOURCE_DIR}/packaging/rdrctl.h2m)
  set(rdr_man_depends_rdrctl ${PROJECT_SOURCE_DIR}/packaging/rdrctl.h2m)
  set(rdr_man_rdraccess-sim "serve simulated hand readers on a pseudo-terminal or a loopback TCP port")
  foreach(prog rdrctl rdraccess-sim)
    # Run through PATH, so that the pages name the program, not its build path.
    add_custom_command(OUTPUT ${rdr_man_dir}/${prog}.1
      COMMAND ${CMAKE_COMMAND} -E make_directory ${rdr_man_dir}
      COMMAND ${CMAKE_COMMAND} -E env "PATH=$<TARGET_FILE_DIR:${prog}>:/usr/bin:/bin"
              ${RDR_HELP2MAN} --no-info --section 1 --name "${rdr_man_${prog}}"
              ${rdr_man_include_${prog}} --output ${rdr_man_dir}/${prog}.1 ${prog}
      DEPENDS ${prog} ${rdr_man_depends_${prog}}
      COMMENT "Man page of ${prog}"
      VERBATIM)
    list(APPEND rdr_man_pages ${rdr_man_dir}/${prog}.1)
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${rdr_man_pages})
  install(FILES ${rdr_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  if(RDR_BUILD_TESTS)
    add_test(NAME tools.manpages
      COMMAND ${PROJECT_SOURCE_DIR}/packaging/check_manpages.sh ${rdr_man_dir})
    set_tests_properties(tools.manpages PROPERTIES TIMEOUT 120 LABELS tools)
  endif()
elseif(TARGET rdrctl AND NOT RDR_SANITIZE)
  message(STATUS "Man pages are not made: help2man is missing")
endif()

# --- bash completion
if(TARGET rdrctl AND NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/rdrctl.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME rdrctl COMPONENT tools)
  if(RDR_BUILD_TESTS)
    add_test(NAME tools.bash_completion
      COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/check_completion.sh $<TARGET_FILE:rdrctl>
              ${PROJECT_SOURCE_DIR}/packaging/rdrctl.bash-completion)
    set_tests_properties(tools.bash_completion PROPERTIES TIMEOUT 120 LABELS tools)
  endif()
endif()

# --- the version the tools print is the project's
if(TARGET rdrctl AND TARGET rdraccess-sim AND RDR_BUILD_TESTS)
  add_test(NAME tools.version_rdrctl COMMAND rdrctl --version)
  add_test(NAME tools.version_sim COMMAND rdraccess-sim --version)
  set_tests_properties(tools.version_rdrctl PROPERTIES LABELS tools
    PASS_REGULAR_EXPRESSION "^rdrctl ${PROJECT_VERSION}\r?\n$")
  set_tests_properties(tools.version_sim PROPERTIES LABELS tools
    PASS_REGULAR_EXPRESSION "^rdraccess-sim ${PROJECT_VERSION}\r?\n$")
endif()

# --- the site agent: its unit, the sample configuration (a conffile) and
# its man page, beside the program (installed from agent/)
if(TARGET rdragent)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/rdragent.service DESTINATION lib/systemd/system COMPONENT agent)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/agent.toml
    DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/rdragent COMPONENT agent)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/rdragent.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT agent)
endif()

# --- the libraries of a shared build
if(BUILD_SHARED_LIBS)
  # The development package holds the static library beside the shared one.
  add_library(rdraccess_static STATIC ${rdr_objects})
  target_link_libraries(rdraccess_static PUBLIC Threads::Threads)
  set_target_properties(rdraccess_static PROPERTIES OUTPUT_NAME rdraccess)
  install(TARGETS rdraccess_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()

# --- Windows: a zip and an installer instead of Debian packages
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows_package.cmake)
  return()
endif()

# --- Debian packages; the test builds them in a tree of its own
find_program(RDR_DPKG_DEB dpkg-deb)
if(RDR_BUILD_TESTS AND NOT RDR_SANITIZE AND NOT BUILD_SHARED_LIBS AND RDR_DPKG_DEB AND TARGET rdrctl)
  add_test(NAME packaging.debian_packages
    COMMAND ${PROJECT_SOURCE_DIR}/packaging/make_packages.sh ${PROJECT_SOURCE_DIR}
            ${PROJECT_BINARY_DIR}/package-build 2)
  set_tests_properties(packaging.debian_packages PROPERTIES TIMEOUT 900 LABELS install)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rdraccess)
set(CPACK_PACKAGE_VENDOR "Tarnwick")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "RdrAccess maintainers <rdraccess@localhost>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
if(TARGET _rdraccess)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
if(TARGET rdragent)
  list(APPEND CPACK_COMPONENTS_ALL agent)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(rdr_same "(= ${PROJECT_VERSION})")

# The tools and the module link the shared library of the runtime package
# and the C and C++ runtimes (the versions of the build machine's).
set(rdr_cxx_depends "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")

# The runtime package has no maintainer scripts: the library cache is
# refreshed through dpkg's ldconfig trigger. (CPack's own ldconfig postinst
# and postrm, made when it scans the libraries for their dependencies, would
# keep the package in state "rc" after a remove, waiting for a purge that
# has nothing to do.) Its dependencies are therefore named here.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME librdraccess${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${rdr_cxx_depends}")
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/deb-runtime)
file(WRITE ${PROJECT_BINARY_DIR}/deb-runtime/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb-runtime/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${PROJECT_DESCRIPTION}: shared library")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME librdraccess-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} ${rdr_same}")
set(CPACK_DEBIAN_DEV_DESCRIPTION "${PROJECT_DESCRIPTION}: headers, static library, CMake package and pkg-config file")
if(TARGET rdraccess_json)
  # The JSON forms' headers include nlohmann-json's.
  string(APPEND CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ", nlohmann-json3-dev (>= 3)")
  string(APPEND CPACK_DEBIAN_DEV_DESCRIPTION ", and the JSON forms of the records (the files rdrctl reads and writes)")
endif()
if(TARGET rdraccess_line)
  string(APPEND CPACK_DEBIAN_DEV_DESCRIPTION ", with the line library (opening a serial, TCP, dial-up or simulated line)")
endif()

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME rdraccess-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} ${rdr_same}, ${rdr_cxx_depends}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "tshark | wireshark")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "${PROJECT_DESCRIPTION}: rdrctl, the reader simulator and the capture dissector")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-rdraccess)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
if(TARGET _rdraccess)
  # The module is built for one Python version's interface.
  set(rdr_py "${RDR_PYTHON_VERSION_MAJOR}.${RDR_PYTHON_VERSION_MINOR}")
  math(EXPR rdr_py_next "${RDR_PYTHON_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} ${rdr_same}, ${rdr_cxx_depends}, python3 (>= ${rdr_py}), python3 (<< ${RDR_PYTHON_VERSION_MAJOR}.${rdr_py_next})")
endif()
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "${PROJECT_DESCRIPTION}: Python module")

# The agent: its own user and state folder made by postinst, the service
# stopped by prerm, the state removed on purge.
set(CPACK_DEBIAN_AGENT_PACKAGE_NAME rdraccess-agent)
set(CPACK_DEBIAN_AGENT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS
    "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} ${rdr_same}, ${rdr_cxx_depends}, libtomlplusplus3, libsqlite3-0, libmosquitto1 (>= 2.0), libcpp-httplib0.11, passwd")
set(CPACK_DEBIAN_AGENT_PACKAGE_RECOMMENDS "rdraccess-tools ${rdr_same}")
set(CPACK_DEBIAN_AGENT_PACKAGE_SUGGESTS "mosquitto, sqlite3")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/agent-deb/postinst ${PROJECT_SOURCE_DIR}/packaging/agent-deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/agent-deb/postrm ${PROJECT_SOURCE_DIR}/packaging/agent-deb/conffiles)
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_AGENT_DESCRIPTION "${PROJECT_DESCRIPTION}: rdragent, the site agent that keeps every reader of a site collected into one store")

include(CPack)

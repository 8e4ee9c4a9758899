# Installation: library, public headers, CMake package and pkg-config files.
include(CMakePackageConfigHelpers)

# Components: runtime (the shared library), dev (headers, static library,
# CMake package, pkg-config), tools and python (cmake/package.cmake).
install(TARGETS rdraccess EXPORT RdrAccessTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The headers of the JSON forms are installed with their library (json/).
install(DIRECTORY include/rdraccess DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  PATTERN json EXCLUDE)
install(EXPORT RdrAccessTargets NAMESPACE RdrAccess::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/RdrAccess COMPONENT dev)

# RdrAccess::json, where built, brings nlohmann-json into its users' builds.
if(TARGET rdraccess_json)
  set(RDR_CONFIG_WITH_JSON ON)
else()
  set(RDR_CONFIG_WITH_JSON OFF)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/RdrAccessConfig.cmake.in
  ${PROJECT_BINARY_DIR}/RdrAccessConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/RdrAccess)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/RdrAccessConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/RdrAccessConfig.cmake
              ${PROJECT_BINARY_DIR}/RdrAccessConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/RdrAccess COMPONENT dev)

# The pkg-config file finds its prefix relative to where it is installed, so
# an installed tree can be moved (or installed with --prefix) and still work.
file(RELATIVE_PATH RDR_PC_TO_PREFIX
  "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" RDR_PC_TO_PREFIX "${RDR_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/rdraccess.pc.in
  ${PROJECT_BINARY_DIR}/rdraccess.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/rdraccess.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
# The libraries beside it, where they are built, each with its own file:
# rdraccess-sim.pc (the simulator's), rdraccess-json.pc (the JSON forms) and
# rdraccess-line.pc (the line library, which brings the simulator's).
foreach(rdr_pc sim json line)
  if(TARGET rdraccess_${rdr_pc})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/rdraccess-${rdr_pc}.pc.in
      ${PROJECT_BINARY_DIR}/rdraccess-${rdr_pc}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/rdraccess-${rdr_pc}.pc
      DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
  endif()
endforeach()

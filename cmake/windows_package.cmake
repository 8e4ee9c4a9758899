# The Windows packages (`make windows-package`), made with CPack from a
# shared build (the DLL and its import library beside the static library):
#   RdrAccess-<version>-win64.zip   bin/ (the tools and the DLLs), include/,
#                                   lib/ with lib/cmake/RdrAccess/, share/doc/
#   RdrAccess-<version>-win64.exe   an NSIS installer of the same files that
#                                   offers to put bin/ on PATH
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/windows.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)
endif()
# The toolchain file, for a host's own cross build.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/RdrAccess COMPONENT dev)

set(CPACK_GENERATOR ZIP NSIS)
set(CPACK_PACKAGE_NAME RdrAccess)
set(CPACK_PACKAGE_VENDOR "Tarnwick")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_FILE_NAME RdrAccess-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY RdrAccess)
set(CPACK_MONOLITHIC_INSTALL ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_NSIS_DISPLAY_NAME "RdrAccess ${PROJECT_VERSION}")
set(CPACK_NSIS_PACKAGE_NAME "RdrAccess ${PROJECT_VERSION}")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
# The options page of the installer puts bin/ on PATH (for all users or the
# current one); the uninstaller takes it off again.
set(CPACK_NSIS_MODIFY_PATH ON)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/README.md)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
endif()
include(CPack)

# Read by CPack once for each generator: what goes into that package.

if(CPACK_GENERATOR STREQUAL "ZIP")
  foreach(dir IN ITEMS "${CPACK_TRAILURL_WIN64_DIR}" "${CPACK_TRAILURL_WIN32_DIR}")
    if(NOT EXISTS "${dir}/cmake_install.cmake")
      message(FATAL_ERROR "the Windows package needs both Windows builds; configure the Linux build with "
                          "TRAILURL_PACKAGE_WIN64_DIR and TRAILURL_PACKAGE_WIN32_DIR set to them (not '${dir}')")
    endif()
  endforeach()
  # Build folder; project; component; folder inside the package. The Windows
  # builds install into x64/ and x86/ themselves.
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${CPACK_TRAILURL_WIN64_DIR};trailurl;windows;/"
      "${CPACK_TRAILURL_WIN32_DIR};trailurl;windows;/"
      "${CPACK_TRAILURL_LINUX_DIR};trailurl;vendor;/")
  set(CPACK_PACKAGE_FILE_NAME "trailurl-${CPACK_PACKAGE_VERSION}-windows")
  # Installed by component, CPack lists each component's files in sorted
  # order (a plain install takes them in the order the file system gives);
  # the components come in the order of their names, all in the one zip.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_WINDOWS windows)
  set(CPACK_COMPONENTS_VENDOR vendor)
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
  # The Windows programs are linked stripped; the mingw strip would only
  # rewrite them.
  set(CPACK_STRIP_FILES OFF)
elseif(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_TRAILURL_LINUX_DIR};trailurl;linux;/")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
  set(CPACK_STRIP_FILES ON)
endif()

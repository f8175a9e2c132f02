# The release packages, made by CPack from the Linux build:
#   trailurl-VERSION-windows.zip  x64/ and x86/ from the two Windows builds,
#                                 README.md and LICENSE from this one;
#   trailurl_VERSION_amd64.deb    the Linux programs, man pages, copyright.
# cmake/package-generator.cmake picks what each generator installs;
# cmake/sign-package.cmake signs the staged Windows programs when the release
# has a certificate. scripts/release.sh builds all three and runs CPack.

set(TRAILURL_PACKAGE_WIN64_DIR "" CACHE PATH "Build folder of the win64 preset, for the Windows package")
set(TRAILURL_PACKAGE_WIN32_DIR "" CACHE PATH "Build folder of the win32 preset, for the Windows package")

set(CPACK_PACKAGE_NAME trailurl)
set(CPACK_PACKAGE_VENDOR "the trailurl authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "carries a web address from a file's trailer to a URL file and opens it")
set(CPACK_PACKAGE_DESCRIPTION
    "A software vendor appends a URL trailer to the end of any file. At install\n"
    "time trailurl takes the URL out of that trailer and writes it to a small URL\n"
    "file. Later it asks the user in a German OK/Cancel box whether to go on to\n"
    "the page for buying the full version, and on OK opens that page.\n"
    "trailurl-tool stamps, shows and strips these trailers.")
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR "ZIP;DEB")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package-generator.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/sign-package.cmake)
# The zip opens to x64/, x86/ and the documents, with no folder around them.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)

# Read by package-generator.cmake and sign-package.cmake at packaging time.
set(CPACK_TRAILURL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_TRAILURL_LINUX_DIR ${PROJECT_BINARY_DIR})
set(CPACK_TRAILURL_WIN64_DIR ${TRAILURL_PACKAGE_WIN64_DIR})
set(CPACK_TRAILURL_WIN32_DIR ${TRAILURL_PACKAGE_WIN32_DIR})

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TRAILURL_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps finds the C library, the one library the programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The box needs GTK 3 and the desktop's opener; extraction needs neither.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libgtk-3-0, xdg-utils")

include(CPack)

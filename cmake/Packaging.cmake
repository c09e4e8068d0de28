# The Debian package: cmake --build build --target package writes
# kelvark_<version>_amd64.deb into the build folder. Its dependencies on
# shared libraries come from the binary (dpkg-shlibdeps); Qt's platform
# plugins are loaded at run time, so the window's need for them is named here.

include(GNUInstallDirs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Torvelin)
set(CPACK_PACKAGE_CONTACT "Torvelin <kelvark@torvelin.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relays one TCP service and logs its traffic in colour")
# One string: the lines after the summary line of the package's description,
# each below 80 columns once indented.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Kelvark listens on a local port, relays every client to a configured remote\n"
    "host and port byte for byte, and writes each chunk into a colour-coded RTF\n"
    "traffic log shown live in its window. With --no-window it runs without a\n"
    "display, for a server over SSH, and prints every entry as a line of text.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core, qt6-translations-l10n")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/fuzz-build[^/]*/" "/\\\\.cache/")

# What Debian asks of every package: the licence in machine-readable form and
# the changelog, compressed without a time stamp, in /usr/share/doc/kelvark.
set(KELVARK_CHANGELOG ${PROJECT_SOURCE_DIR}/docs/changelog)
set(KELVARK_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(
    OUTPUT ${KELVARK_CHANGELOG_GZ}
    COMMAND ${KELVARK_GZIP} -9n -c ${KELVARK_CHANGELOG} > ${KELVARK_CHANGELOG_GZ}
    DEPENDS ${KELVARK_CHANGELOG}
    COMMENT "Compressing the changelog")
add_custom_target(kelvark_changelog ALL DEPENDS ${KELVARK_CHANGELOG_GZ})
install(FILES ${PROJECT_SOURCE_DIR}/docs/copyright ${KELVARK_CHANGELOG_GZ}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelvark)

# The same build packs into the same bytes: every time in the package is the
# date of the newest changelog entry, unless SOURCE_DATE_EPOCH names another.
file(STRINGS ${KELVARK_CHANGELOG} KELVARK_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT KELVARK_CHANGELOG_HEAD MATCHES "^kelvark \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "docs/changelog's newest entry is not version ${PROJECT_VERSION}")
endif()
file(STRINGS ${KELVARK_CHANGELOG} KELVARK_CHANGELOG_TRAILER REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- [^>]*>  " "" KELVARK_CHANGELOG_DATE "${KELVARK_CHANGELOG_TRAILER}")
execute_process(COMMAND date -d "${KELVARK_CHANGELOG_DATE}" +%s
    OUTPUT_VARIABLE KELVARK_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
set(KELVARK_CPACK_CONFIG ${CMAKE_CURRENT_BINARY_DIR}/KelvarkCPackTime.cmake)
file(CONFIGURE OUTPUT ${KELVARK_CPACK_CONFIG} CONTENT
    "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n    set(ENV{SOURCE_DATE_EPOCH} @KELVARK_SOURCE_DATE_EPOCH@)\nendif()\n"
    @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${KELVARK_CPACK_CONFIG})
include(CPack)

# The Debian package: cmake --build build --target package writes
# kelvark_<version>_amd64.deb into the build folder. Its dependencies on
# shared libraries come from the binary (dpkg-shlibdeps); Qt's platform
# plugins are loaded at run time, so the window's need for them is named here.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Torvelin)
set(CPACK_PACKAGE_CONTACT "Torvelin <kelvark@torvelin.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relays one TCP service and logs its traffic in colour")
# One string: the lines after the summary line of the package's description.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Kelvark listens on a local port, relays every client to a configured remote host and\n"
    "port byte for byte, and writes each chunk into a colour-coded RTF traffic log shown\n"
    "live in its window. With --no-window it runs without a display, for a server over\n"
    "SSH, and prints every entry as a line of text.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core, qt6-translations-l10n")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/fuzz-build[^/]*/" "/\\\\.cache/")
include(CPack)

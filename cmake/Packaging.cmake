# The Debian package (cpack -G DEB from the build folder): the installed layout under /usr; its
# postinst lets the bundled tftp bind port 69.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qhctool)
set(CPACK_PACKAGE_VENDOR "QH250 tool developers")
set(CPACK_PACKAGE_CONTACT "QH250 tool developers <qhctool@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Configuration tool for QH250 controllers")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Finds QH250 controllers on the local network, logs in to them and configures relays, serial\n"
  "commands, infrared codes, radio remotes, network and MQTT settings, backups and firmware\n"
  "upgrades. Includes the qhc command line and the TFTP server used for upgrades.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool's own libraries live in its program folder, not on the system's library path.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CMAKE_BINARY_DIR}/mox ${CMAKE_BINARY_DIR}/search ${CMAKE_BINARY_DIR}/qhclib
  ${CMAKE_BINARY_DIR}/uikit ${CMAKE_BINARY_DIR}/appframe ${CMAKE_BINARY_DIR}/tool)
# setcap for the postinst; a font with the Chinese texts of the windows.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcap2-bin, fonts-noto-cjk, qt6-translations-l10n, xdg-utils")

set(QHC_PACKAGE_TFTP ${CPACK_PACKAGING_INSTALL_PREFIX}/${QHC_PROGRAM_DIR}/tftp)
configure_file(${PROJECT_SOURCE_DIR}/packaging/postinst.in ${CMAKE_BINARY_DIR}/packaging/postinst
  @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

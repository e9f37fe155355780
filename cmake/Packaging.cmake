# make install and make deb: the binary, the man page, the systemd units, the example files.
include(GNUInstallDirs)

set(HW_DIST ${PROJECT_SOURCE_DIR}/dist)

add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/hopwarden.1.gz
  COMMAND gzip -9nc ${HW_DIST}/hopwarden.1 > ${PROJECT_BINARY_DIR}/hopwarden.1.gz
  DEPENDS ${HW_DIST}/hopwarden.1 VERBATIM)
add_custom_target(manpage ALL DEPENDS ${PROJECT_BINARY_DIR}/hopwarden.1.gz)

install(TARGETS hopwarden RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/hopwarden.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${HW_DIST}/relay-local.conf ${HW_DIST}/relay-remote.conf ${HW_DIST}/low-port.conf
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/hopwarden/examples)
# The unit files name the binary and the configuration by absolute path, and the prefix is
# only known at install time (cmake --install --prefix, or CPack's /usr).
install(CODE "set(HW_DIST \"${HW_DIST}\")\nset(HW_STAGE \"${PROJECT_BINARY_DIR}/units\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallUnits.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hopwarden)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "hopwarden maintainers <hopwarden@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP forward proxy with per-destination routing and TLS relays")
set(CPACK_PACKAGE_DESCRIPTION
  "hopwarden relays absolute-form HTTP requests and CONNECT tunnels, directly or through an\n upstream proxy such as a second hopwarden reached over TLS 1.3. It ships systemd units\n that run it sandboxed under a dynamic user.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "/etc/default/hopwarden\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/debian/conffiles ${HW_DIST}/postinst ${HW_DIST}/prerm ${HW_DIST}/postrm)
include(CPack)

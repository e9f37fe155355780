# Runs at install time with the final CMAKE_INSTALL_PREFIX; file(INSTALL) adds DESTDIR.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(hw_etc /etc)
  set(hw_units /lib/systemd/system)
else()
  set(hw_etc ${CMAKE_INSTALL_PREFIX}/etc)
  set(hw_units ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(hw_tmp ${HW_STAGE})
file(MAKE_DIRECTORY ${hw_tmp})
foreach(unit hopwarden.service hopwarden@.service)
  file(READ ${HW_DIST}/${unit} text)
  string(REPLACE "/usr/bin/hopwarden" "${CMAKE_INSTALL_PREFIX}/bin/hopwarden" text "${text}")
  string(REPLACE "/etc/" "${hw_etc}/" text "${text}")
  file(WRITE ${hw_tmp}/${unit} "${text}")
endforeach()
file(INSTALL ${hw_tmp}/hopwarden.service ${hw_tmp}/hopwarden@.service DESTINATION ${hw_units}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The flags may hold credentials: root's alone.
file(INSTALL ${HW_DIST}/hopwarden.default DESTINATION ${hw_etc}/default RENAME hopwarden
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
# The instance files of hopwarden@NAME.service go in here.
file(MAKE_DIRECTORY ${hw_tmp}/hopwarden)
file(INSTALL ${hw_tmp}/hopwarden DESTINATION ${hw_etc}
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                           WORLD_READ WORLD_EXECUTE)

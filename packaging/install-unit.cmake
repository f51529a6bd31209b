# Part of "cmake --install": writes the systemd unit with the prefix of this
# installation and installs it under lib/systemd/system. Expects
# TOLVANE_UNIT_TEMPLATE and TOLVANE_UNIT_WORK (set by the install rules).
set(TOLVANE_PREFIX "${CMAKE_INSTALL_PREFIX}")
# One file per destination, so that installations into different prefixes
# never overwrite each other's unit on the way.
string(MD5 destination_key "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(unit_dir "${TOLVANE_UNIT_WORK}/${destination_key}")
configure_file("${TOLVANE_UNIT_TEMPLATE}" "${unit_dir}/tolvane.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${unit_dir}/tolvane.service")
file(REMOVE_RECURSE "${unit_dir}")

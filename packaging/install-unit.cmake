# Part of "cmake --install": writes the systemd unit with the paths of this
# installation and installs it under lib/systemd/system, and puts the
# service's own configuration directory in place. Expects
# TOLVANE_UNIT_TEMPLATE, TOLVANE_UNIT_WORK, TOLVANE_SAMPLE_DIR and
# TOLVANE_SYSCONFDIR (set by the install rules).
set(TOLVANE_PREFIX "${CMAKE_INSTALL_PREFIX}")
# The configuration lives in /etc/tolvane for the system prefixes, and under
# the prefix for any other (a trial installation into a directory of one's own).
if(TOLVANE_SYSCONFDIR)
  set(sysconfdir "${TOLVANE_SYSCONFDIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(sysconfdir "/etc")
else()
  set(sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(TOLVANE_CONFIG_DIR "${sysconfdir}/tolvane")

# One file per destination, so that installations into different prefixes
# never overwrite each other's unit on the way.
string(MD5 destination_key "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(unit_dir "${TOLVANE_UNIT_WORK}/${destination_key}")
configure_file("${TOLVANE_UNIT_TEMPLATE}" "${unit_dir}/tolvane.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${unit_dir}/tolvane.service")

# The unit's config.txt: the sample, with the log files in /var/log/tolvane
# (the unit's LogsDirectory). An operator's existing files are kept.
file(READ "${TOLVANE_SAMPLE_DIR}/config.txt" sample)
string(REGEX REPLACE "\ndebug_path = [^\n]*" "\ndebug_path = /var/log/tolvane/" sample "${sample}")
file(WRITE "${unit_dir}/config.txt" "${sample}")
set(config_dest "$ENV{DESTDIR}${TOLVANE_CONFIG_DIR}")
# config.txt holds manager passwords: readable by its owner (root) alone; the
# unit passes it to the service as a credential.
foreach(entry "config.txt:${unit_dir}:OWNER_READ OWNER_WRITE"
              "help.txt:${TOLVANE_SAMPLE_DIR}:OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ")
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 from)
  list(GET entry 2 permissions)
  separate_arguments(permissions)
  if(EXISTS "${config_dest}/${name}")
    message(STATUS "Kept: ${config_dest}/${name}")
  else()
    file(INSTALL DESTINATION "${TOLVANE_CONFIG_DIR}" TYPE FILE PERMISSIONS ${permissions}
         FILES "${from}/${name}")
  endif()
endforeach()
file(REMOVE_RECURSE "${unit_dir}")

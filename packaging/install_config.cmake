# Installs the systemd units and the /etc/default files of the daemon and the follower. Runs at install time, when the
# prefix is known: /usr for the .deb, or whatever `cmake --install --prefix` names.
# metacached.service names /usr/sbin/metacached and /etc/default/metacached, the
# package's paths (metacached-follow.service likewise); under another prefix both are
# rewritten to where they really go.
# Expects METACACHED_PACKAGING_DIR, METACACHED_STAGING_DIR, METACACHED_SBINDIR and
# METACACHED_UNITDIR (the last two relative to the prefix, or absolute).

function(metacached_under_prefix dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# As GNUInstallDirs does: the system's /etc belongs to the prefixes / and /usr.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/")
  set(etcdir "/etc")
else()
  set(etcdir "${CMAKE_INSTALL_PREFIX}/etc")
endif()
metacached_under_prefix("${METACACHED_SBINDIR}" sbindir)
metacached_under_prefix("${METACACHED_UNITDIR}" unitdir)

# metacached_install_unit_file(NAME FILE): the unit FILE of program NAME with the
# package's paths rewritten (the program, /etc/default/NAME, /etc/metacached/).
function(metacached_install_unit_file name file)
  file(READ "${METACACHED_PACKAGING_DIR}/${file}" unit)
  string(REPLACE "/usr/sbin/${name} " "${sbindir}/${name} " unit "${unit}")
  string(REPLACE "/etc/default/${name}\n" "${etcdir}/default/${name}\n" unit "${unit}")
  string(REPLACE "=/etc/metacached/" "=${etcdir}/metacached/" unit "${unit}")
  # One staging file per destination, so that installs running side by side (a package
  # build and a test install) never pick up each other's unit.
  string(MD5 tag "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
  set(staged "${METACACHED_STAGING_DIR}/unit-${tag}/${file}")
  file(WRITE "${staged}" "${unit}")
  file(INSTALL "${staged}" DESTINATION "${unitdir}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# metacached_install_unit(NAME): NAME.service, and NAME.default as /etc/default/NAME.
function(metacached_install_unit name)
  metacached_install_unit_file(${name} ${name}.service)
  # 0640 from the start: the file will hold the database password. The package's
  # postinst then hands it to group metacached.
  file(INSTALL "${METACACHED_PACKAGING_DIR}/${name}.default" DESTINATION "${etcdir}/default"
       RENAME ${name} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endfunction()

metacached_install_unit(metacached)
metacached_install_unit(metacached-follow)
# The template units NAME@.service: their instances read /etc/metacached/INSTANCE.conf.
metacached_install_unit_file(metacached metacached@.service)
metacached_install_unit_file(metacached-follow metacached-follow@.service)

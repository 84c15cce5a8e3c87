# Installs the relay's systemd unit and configuration (cmake --install, cpack), following the prefix
# given at install time. Under /usr, as the packages install: /etc/cuevane/relay.conf and
# /usr/lib/systemd/system/cuevane-relay.service. Under another prefix (cmake --install --prefix
# /opt/cuevane): <prefix>/etc/cuevane/relay.conf and <prefix>/lib/systemd/system, the unit starting
# <prefix>/bin/cuevane-relay with that configuration.
#   cuevane_relay_deploy  this folder
#   cuevane_relay_build   a folder of the build's, for the unit written for another prefix
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(etc /etc)
else()
  set(etc ${prefix}/etc)
endif()
file(INSTALL ${cuevane_relay_deploy}/cuevane-relay.conf DESTINATION ${etc}/cuevane RENAME relay.conf)

set(unit ${cuevane_relay_deploy}/cuevane-relay.service)
if(NOT prefix STREQUAL "/usr")
  file(READ ${unit} text)
  string(REPLACE "/etc/cuevane/" "${etc}/cuevane/" text "${text}")
  string(REPLACE "/usr/" "${prefix}/" text "${text}")
  set(unit ${cuevane_relay_build}/unit/cuevane-relay.service)
  file(WRITE ${unit} "${text}")
endif()
file(INSTALL ${unit} DESTINATION ${prefix}/lib/systemd/system)

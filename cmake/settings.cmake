# Settings of the build that end up in the tool.

set(reset_config_default_ftp_address "192.168.1.100")
set(RESET_CONFIG_FTP_ADDRESS "${reset_config_default_ftp_address}" CACHE STRING
    "FTP server address on the line \"FTP Path : \" of the default factory configuration (dotted-decimal IPv4)")

# Four decimal numbers 0-255 without leading zeros: anything else would be
# written into every reset device's configuration.
function(reset_config_check_ipv4 address)
  set(octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])")
  if(NOT address MATCHES "^${octet}\\.${octet}\\.${octet}\\.${octet}$")
    message(FATAL_ERROR
      "RESET_CONFIG_FTP_ADDRESS is \"${address}\": it must be a dotted-decimal IPv4 "
      "address such as 192.168.1.100 (four numbers 0-255, no leading zeros).")
  endif()
endfunction()

reset_config_check_ipv4("${RESET_CONFIG_FTP_ADDRESS}")

# The factory configuration, checked, with the address in place: the build's
# copy (build/PRESET/factory.vesk), which the tests read, and the pieces the
# tool is built with (build/PRESET/src/build_settings.hpp). Run as a script
# (cmake -P), the checks' tests give the folder for both,
# RESET_CONFIG_SETTINGS_DIR.
include("${CMAKE_CURRENT_LIST_DIR}/factory_config.cmake")
if(NOT DEFINED RESET_CONFIG_SETTINGS_DIR)
  set(RESET_CONFIG_SETTINGS_DIR "${CMAKE_BINARY_DIR}")
endif()
set(RESET_CONFIG_FACTORY_OUTPUT "${RESET_CONFIG_SETTINGS_DIR}/factory.vesk")
reset_config_factory_config("${RESET_CONFIG_FACTORY_CONFIG}" "${RESET_CONFIG_FTP_ADDRESS}"
  "${RESET_CONFIG_FACTORY_OUTPUT}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/../src/build_settings.hpp.in"
  "${RESET_CONFIG_SETTINGS_DIR}/src/build_settings.hpp" @ONLY)
if(NOT CMAKE_SCRIPT_MODE_FILE)
  # A change to the file configures the build again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${RESET_CONFIG_FACTORY_CONFIG}")
endif()

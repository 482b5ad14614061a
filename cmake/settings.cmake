# Settings of the build that end up in the tool.

set(RESET_CONFIG_FTP_ADDRESS "192.168.1.100" CACHE STRING
    "FTP server address written on line 12 of a new configuration (dotted-decimal IPv4)")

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

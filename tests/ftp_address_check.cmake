# The FTP address setting takes a dotted-decimal IPv4 address and nothing
# else, or nothing at all for the default file's own: each case runs
# cmake/factory_content.cmake alone and looks at the outcome, and at the FTP
# line it wrote.
#   cmake -DSETTINGS=cmake/factory_content.cmake -DSCRATCH=FOLDER -P ftp_address_check.cmake
# (it writes the build's factory configuration into SCRATCH)

cmake_minimum_required(VERSION 3.25)

set(accepted "" 192.168.1.100 10.0.0.1 0.0.0.0 255.255.255.255 172.16.0.9)
set(refused 256.1.1.1 1.2.3 1.2.3.4.5 01.2.3.4 1.2.3.-4 a.b.c.d ftp.example.org
    "10.0.0 .1" "10.0.0.1\"" "10.0.0.1\n1")

# The default file's own line, which an empty setting leaves as it is.
cmake_path(GET SETTINGS PARENT_PATH cmake_folder)
file(STRINGS "${cmake_folder}/../config/factory.vesk" own_line REGEX "^FTP Path : ")

set(failures "")
foreach(expected IN ITEMS accepted refused)
  foreach(address IN LISTS ${expected})
    file(REMOVE "${SCRATCH}/factory.vesk")
    execute_process(
      COMMAND "${CMAKE_COMMAND}" "-DRESET_CONFIG_FTP_ADDRESS=${address}"
        "-DRESET_CONFIG_FACTORY_DIR=${SCRATCH}" -P "${SETTINGS}"
      RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE message)
    if(expected STREQUAL "accepted" AND NOT result EQUAL 0)
      string(APPEND failures "\n  \"${address}\" was refused")
    elseif(expected STREQUAL "refused" AND result EQUAL 0)
      string(APPEND failures "\n  \"${address}\" was accepted")
    elseif(expected STREQUAL "refused" AND NOT message MATCHES "dotted-decimal")
      string(APPEND failures "\n  \"${address}\" was refused without saying why")
    elseif(expected STREQUAL "accepted")
      if(address STREQUAL "")
        set(line "${own_line}")
      else()
        set(line "FTP Path : ${address}")
      endif()
      file(STRINGS "${SCRATCH}/factory.vesk" written REGEX "^FTP Path : ")
      if(NOT written STREQUAL line)
        string(APPEND failures "\n  \"${address}\" wrote \"${written}\", not \"${line}\"")
      endif()
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "RESET_CONFIG_FTP_ADDRESS check:${failures}")
endif()

# The factory configuration a reset writes, from a text file: by default
# config/factory.vesk, or a device maker's own with
# -DRESET_CONFIG_FACTORY_CONFIG=FILE. Its lines "User Name : " and
# "Password : " stand empty; a reset fills in the values it carries over.
#
# The file is checked here, at configure time, because whatever it holds is
# written into every device the tool resets, and a reset reads the next
# reset's credentials back from it:
#   - text only: no control character but tab and line feed, and lines that
#     end in a line feed alone (the last one too); no UTF-8 byte order mark;
#     bytes above 127 (UTF-8) are written as they are;
#   - "User Name : " and "Password : " each exactly once at a line's start,
#     with nothing after the separator; a reset looks a key up as the first
#     line that begins with it, so no other line may begin with either key
#     (a key inside a line, as in "Wi-Fi Password : ", is no key to it);
#   - at most 4096 bytes: the content is built into the tool (the default is
#     395 bytes), and a larger file is more likely the wrong file than a
#     factory configuration.
# A file that breaks a rule stops the configure with a line that names the
# file and the line. The build's digest of the content it writes goes into
# the tool's version note.
#
# The default FTP address has one home: the line "FTP Path : " of
# config/factory.vesk. An edit there takes effect, and an address there that
# is no dotted-decimal IPv4 address stops the configure, naming the line.
# RESET_CONFIG_FTP_ADDRESS (below), when set, goes on that line instead, and
# the configure says which address it replaced. A file of one's own is
# written as it is: its own FTP address is in it, and configuring it with
# the setting stops the configure rather than leave the setting unused
# unnoticed.

# reset_config_source_string(FILE NAME RESULT): the text of FILE's line
#   inline constexpr std::string_view NAME = "TEXT";
function(reset_config_source_string file name result)
  file(READ "${file}" source)
  # Without the line's semicolon, which would split a CMake list.
  set(pattern "\ninline constexpr std::string_view ${name} = \"([^\"\\\n]*)\"")
  string(REGEX MATCHALL "${pattern}" found "${source}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${file}: no one line 'inline constexpr std::string_view ${name} = \"...\";'")
  endif()
  string(REGEX MATCH "${pattern}" found "${source}")
  set(${result} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# The credential lines' keys and separator have their one home in the tool's
# source: the checks below take them from there.
set(reset_config_line_format "${CMAKE_CURRENT_LIST_DIR}/../src/config_file.hpp")
reset_config_source_string("${reset_config_line_format}" kUserNameKey reset_config_user_name_key)
reset_config_source_string("${reset_config_line_format}" kPasswordKey reset_config_password_key)
reset_config_source_string("${reset_config_line_format}" kSeparator reset_config_separator)
set(reset_config_user_line "${reset_config_user_name_key}${reset_config_separator}")
set(reset_config_password_line "${reset_config_password_key}${reset_config_separator}")

set(reset_config_default_factory_config "${CMAKE_CURRENT_LIST_DIR}/../config/factory.vesk")
cmake_path(NORMAL_PATH reset_config_default_factory_config)
set(RESET_CONFIG_FACTORY_CONFIG "${reset_config_default_factory_config}" CACHE FILEPATH
  "The factory configuration a reset writes: a text file with the lines \"${reset_config_user_line}\" and \"${reset_config_password_line}\" left empty")
set(reset_config_factory_config_limit 4096)

# factory_config_refuse(LINE WHY...): stops the configure with one line that
# names the file (the caller's `file`) and the line (0: the file as a whole).
# The leading space keeps CMake from wrapping the line.
function(factory_config_refuse line)
  string(CONCAT why ${ARGN})
  if(line EQUAL 0)
    message(FATAL_ERROR " RESET_CONFIG_FACTORY_CONFIG: ${file}: ${why}")
  else()
    message(FATAL_ERROR " RESET_CONFIG_FACTORY_CONFIG: ${file}:${line}: ${why}")
  endif()
endfunction()

# reset_config_is_ipv4(ADDRESS RESULT): RESULT is true when ADDRESS is four
# decimal numbers 0-255 without leading zeros: anything else would be written
# into every reset device's configuration.
function(reset_config_is_ipv4 address result)
  set(octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])")
  if(address MATCHES "^${octet}\\.${octet}\\.${octet}\\.${octet}$")
    set(${result} true PARENT_SCOPE)
  else()
    set(${result} false PARENT_SCOPE)
  endif()
endfunction()

# reset_config_default_ftp_line(TEXT ADDRESS RESULT): the default file's FTP
# line TEXT (the caller's `file` and `line`) as this build writes it: as it
# is when ADDRESS is empty, once its own address is seen to be one; else
# with ADDRESS, saying which address it replaced.
function(reset_config_default_ftp_line text address result)
  string(LENGTH "FTP Path : " start)
  string(SUBSTRING "${text}" ${start} -1 own)
  if(address STREQUAL "")
    reset_config_is_ipv4("${own}" is_ipv4)
    if(NOT is_ipv4)
      factory_config_refuse(${line} "the default FTP address is \"${own}\": it must be a dotted-decimal "
        "IPv4 address (four numbers 0-255, no leading zeros), here or in RESET_CONFIG_FTP_ADDRESS")
    endif()
    set(${result} "${text}" PARENT_SCOPE)
    return()
  endif()
  if(NOT own STREQUAL address)
    message(STATUS "RESET_CONFIG_FTP_ADDRESS: ${address} replaces ${file}:${line}'s \"${own}\"")
  endif()
  set(${result} "FTP Path : ${address}" PARENT_SCOPE)
endfunction()

# reset_config_factory_config(FILE ADDRESS OUTPUT): checks FILE, writes to
# OUTPUT the content this build writes (both credentials empty), and sets, as
# the bodies of C++ string literals, factory_head (the text up to the first
# credential line's separator), factory_middle (from that line's end to the
# second one's separator) and factory_tail (the rest), and
# factory_user_name_first (true or false).
function(reset_config_factory_config file address output)
  cmake_path(ABSOLUTE_PATH file NORMALIZE)
  if(IS_DIRECTORY "${file}")
    factory_config_refuse(0 "a folder, not a file")
  elseif(NOT EXISTS "${file}")
    factory_config_refuse(0 "no such file")
  endif()
  file(SIZE "${file}" size)
  if(size EQUAL 0)
    factory_config_refuse(0 "the file is empty")
  elseif(size GREATER reset_config_factory_config_limit)
    factory_config_refuse(0
      "the file is ${size} bytes: at most ${reset_config_factory_config_limit}, as it is built into the tool")
  endif()

  set(ftp_line_applies OFF)
  set(ftp_line 0)
  if(file STREQUAL reset_config_default_factory_config)
    set(ftp_line_applies ON)
  elseif(NOT address STREQUAL "")
    factory_config_refuse(0 "RESET_CONFIG_FTP_ADDRESS is ${address}, but it applies to the default "
      "factory configuration only: put the address in this file, and leave the setting empty")
  endif()

  set(user_name "${reset_config_user_name_key}")
  set(password_name "${reset_config_password_key}")
  set(separator_text "${reset_config_separator}")
  string(HEX "${user_name}" user_key)
  string(HEX "${password_name}" password_key)
  string(HEX "${separator_text}" separator)
  string(HEX "FTP Path : " ftp_start)
  file(READ "${file}" hex HEX)
  # An editor's UTF-8 byte order mark would be written at the start of every
  # device's configuration, and would hide a first line's key.
  string(FIND "${hex}" "efbbbf" bom)
  if(bom EQUAL 0)
    factory_config_refuse(1 "a UTF-8 byte order mark (EF BB BF) begins the file: save it without one, "
      "as it would be written at the start of every device's configuration")
  endif()
  string(REGEX MATCHALL ".." bytes "${hex}")

  set(line 1)
  set(line_hex "")
  set(line_text "")
  set(line_literal "")
  set(content "")
  set(part 0)
  set(part0 "")
  set(part1 "")
  set(part2 "")
  set(user_line 0)
  set(password_line 0)
  foreach(byte IN LISTS bytes)
    if(NOT byte STREQUAL "0a")
      math(EXPR code "0x${byte}")
      if(byte STREQUAL "0d")
        factory_config_refuse(${line} "a carriage return (CR LF line ends?): lines must end in a line feed alone")
      elseif(code LESS 32 AND NOT code EQUAL 9 OR code EQUAL 127)
        factory_config_refuse(${line} "the control character 0x${byte}: the file must be text")
      endif()
      string(APPEND line_hex "${byte}")
      string(ASCII ${code} char)
      string(APPEND line_text "${char}")
      # The literal's escapes: no byte can change the meaning of its
      # neighbours (octal escapes have at most three digits).
      if(code EQUAL 9)
        string(APPEND line_literal "\\t")
      elseif(byte STREQUAL "22" OR byte STREQUAL "5c" OR byte STREQUAL "3f")
        string(APPEND line_literal "\\${char}")
      elseif(code GREATER 127)
        math(EXPR high "${code} / 64")
        math(EXPR middle "${code} / 8 % 8")
        math(EXPR low "${code} % 8")
        string(APPEND line_literal "\\${high}${middle}${low}")
      else()
        string(APPEND line_literal "${char}")
      endif()
      continue()
    endif()

    # A whole line, without its line feed.
    set(credential "")
    foreach(key IN ITEMS user password)
      string(FIND "${line_hex}" "${${key}_key}" at)
      if(NOT at EQUAL 0)
        continue()
      endif()
      set(name "${${key}_name}")
      if(line_hex STREQUAL "${${key}_key}${separator}")
        if(NOT ${key}_line EQUAL 0)
          factory_config_refuse(${line} "a second line \"${name}${separator_text}\" (the first is line ${${key}_line}): "
            "the tool fills in one")
        endif()
        set(${key}_line ${line})
        set(credential ${key})
      else()
        string(FIND "${line_hex}" "${${key}_key}${separator}" with_separator)
        if(with_separator EQUAL 0)
          factory_config_refuse(${line} "\"${name}${separator_text}\" has something after the separator: "
            "leave it empty, the tool writes the value it carries over there")
        endif()
        # "User Name :" (the space after the colon lost, as editors trim
        # trailing spaces) or "User Name:": the same line but for spaces.
        string(REPLACE " " "" line_without_spaces "${line_text}")
        string(REPLACE " " "" key_line_without_spaces "${name}${separator_text}")
        if(line_without_spaces STREQUAL key_line_without_spaces)
          string(LENGTH "${line_text}" line_length)
          string(LENGTH "${name}${separator_text}" key_line_length)
          if(line_length LESS key_line_length)
            set(difference "the difference may be a missing space")
          else()
            set(difference "they differ in their spaces alone")
          endif()
          factory_config_refuse(${line} "the line is \"${line_text}\" where \"${name}${separator_text}\" is expected: "
            "${difference}")
        endif()
        factory_config_refuse(${line} "the line begins with \"${name}\" but is not \"${name}${separator_text}\": "
          "a reset reads the first line that begins with the key, so no other line may")
      endif()
    endforeach()

    if(ftp_line_applies)
      string(FIND "${line_hex}" "${ftp_start}" at)
      if(at EQUAL 0)
        set(ftp_line ${line})
        reset_config_default_ftp_line("${line_text}" "${address}" line_text)
        set(line_literal "${line_text}")
      endif()
    endif()

    string(APPEND content "${line_text}\n")
    if(credential)
      # The value goes between this part and the next, which begins with
      # this line's line feed.
      string(APPEND part${part} "${line_literal}")
      math(EXPR part "${part} + 1")
      set(part${part} "\\n")
    else()
      string(APPEND part${part} "${line_literal}\\n")
    endif()
    math(EXPR line "${line} + 1")
    set(line_hex "")
    set(line_text "")
    set(line_literal "")
  endforeach()

  if(NOT line_hex STREQUAL "")
    factory_config_refuse(${line} "the last line does not end in a line feed")
  endif()
  if(user_line EQUAL 0)
    factory_config_refuse(0 "no line \"${reset_config_user_line}\": the tool writes the user name it carries over there")
  endif()
  if(password_line EQUAL 0)
    factory_config_refuse(0 "no line \"${reset_config_password_line}\": the tool writes the password it carries over there")
  endif()
  if(ftp_line_applies AND ftp_line EQUAL 0 AND NOT address STREQUAL "")
    factory_config_refuse(0 "RESET_CONFIG_FTP_ADDRESS is ${address}, but the file has no line "
      "\"FTP Path : \" to put it on")
  endif()

  file(WRITE "${output}" "${content}")
  set(factory_head "${part0}" PARENT_SCOPE)
  set(factory_middle "${part1}" PARENT_SCOPE)
  set(factory_tail "${part2}" PARENT_SCOPE)
  if(user_line LESS password_line)
    set(factory_user_name_first true PARENT_SCOPE)
  else()
    set(factory_user_name_first false PARENT_SCOPE)
  endif()
endfunction()

# --- this build's factory configuration ---------------------------------------

set(RESET_CONFIG_FTP_ADDRESS "" CACHE STRING
    "FTP server address on the line \"FTP Path : \" of the default factory configuration (dotted-decimal IPv4); empty: the line's own")

if(NOT RESET_CONFIG_FTP_ADDRESS STREQUAL "")
  reset_config_is_ipv4("${RESET_CONFIG_FTP_ADDRESS}" is_ipv4)
  if(NOT is_ipv4)
    message(FATAL_ERROR
      "RESET_CONFIG_FTP_ADDRESS is \"${RESET_CONFIG_FTP_ADDRESS}\": it must be a dotted-decimal IPv4 "
      "address such as 10.0.0.1 (four numbers 0-255, no leading zeros), or empty for the one in "
      "config/factory.vesk.")
  endif()
endif()

# The factory configuration, checked, with the address in place: the build's
# copy (build/PRESET/factory.vesk), which the tests read, and the pieces the
# tool is built with (build/PRESET/src/factory_text.hpp). Run as a script
# (cmake -P), the checks' tests give the folder for both,
# RESET_CONFIG_FACTORY_DIR.
if(NOT DEFINED RESET_CONFIG_FACTORY_DIR)
  set(RESET_CONFIG_FACTORY_DIR "${CMAKE_BINARY_DIR}")
endif()
set(RESET_CONFIG_FACTORY_OUTPUT "${RESET_CONFIG_FACTORY_DIR}/factory.vesk")
reset_config_factory_config("${RESET_CONFIG_FACTORY_CONFIG}" "${RESET_CONFIG_FTP_ADDRESS}"
  "${RESET_CONFIG_FACTORY_OUTPUT}")
# Its digest, which the tool's version note carries (src/CMakeLists.txt).
file(SHA256 "${RESET_CONFIG_FACTORY_OUTPUT}" RESET_CONFIG_FACTORY_SHA256)
configure_file("${CMAKE_CURRENT_LIST_DIR}/../src/factory_text.hpp.in"
  "${RESET_CONFIG_FACTORY_DIR}/src/factory_text.hpp" @ONLY)
if(NOT CMAKE_SCRIPT_MODE_FILE)
  # A change to the file, or to the keys, configures the build again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${RESET_CONFIG_FACTORY_CONFIG}"
    "${reset_config_line_format}")
endif()

# shellcheck shell=bash
# The credential lines of the stored configuration as the tool reads and
# writes them: a key at the line's start, the separator, then the value.
# The keys, the separator and the password's mask have one home, the tool's
# source (src/config_file.hpp, src/messages.hpp); the scripts take them from
# there, so that a change to the tool cannot leave a script on the old lines.

# load_config_format TOP: sets CONFIG_USER_NAME_KEY, CONFIG_PASSWORD_KEY,
# CONFIG_SEPARATOR and CONFIG_MASK from the source under TOP; fails, saying
# which, when one cannot be read.
load_config_format() {
  CONFIG_USER_NAME_KEY=$(source_string "$1/src/config_file.hpp" kUserNameKey) &&
    CONFIG_PASSWORD_KEY=$(source_string "$1/src/config_file.hpp" kPasswordKey) &&
    CONFIG_SEPARATOR=$(source_string "$1/src/config_file.hpp" kSeparator) &&
    CONFIG_MASK=$(source_string "$1/src/messages.hpp" kMaskedValue)
}

# source_string FILE NAME: the text of FILE's line
#   inline constexpr std::string_view NAME = "TEXT";
# which must be there once, and hold no quote or backslash.
source_string() {
  local found
  found=$(sed -n "s/^inline constexpr std::string_view $2 = \"\\([^\"\\\\]*\\)\";\$/\\1/p" "$1") || return
  [ -n "$found" ] && [ "$(wc -l <<<"$found")" = 1 ] ||
    { echo "no one line 'inline constexpr std::string_view $2 = \"...\";' in $1" >&2; return 1; }
  printf '%s\n' "$found"
}

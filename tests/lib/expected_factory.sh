# shellcheck shell=bash
# The factory configuration as the shell tests expect it: the build's copy of
# the factory file (as tests/expected_factory.hpp reads it for the unit tests).
# Sourced; needs RESET_CONFIG_FACTORY_FILE (the build's build_info.sh).
# The credential lines are spelt out here rather than read from the tool's
# source, so that what the tests expect cannot follow a mistake there.

# expected_factory USER PASSWORD: the factory content with those credentials.
# The values reach awk through its environment, which it takes as they are
# (an awk -v assignment would read backslashes as escapes).
expected_factory() {
  FACTORY_USER=$1 FACTORY_PASSWORD=$2 awk '
    $0 == "User Name : " { $0 = $0 ENVIRON["FACTORY_USER"] }
    $0 == "Password : " { $0 = $0 ENVIRON["FACTORY_PASSWORD"] }
    { print }' "$RESET_CONFIG_FACTORY_FILE"
}

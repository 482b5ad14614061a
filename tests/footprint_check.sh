#!/usr/bin/env bash
# What the tool costs a device, checked on every build:
#   footprint_check.sh BUILD    (a configured and built build folder)
# A dynamic build must need the C library (libc.so.6) and nothing else; a
# static one no program interpreter and no library at all, which is what lets
# it start on a device whatever C library that has. The stripped size must
# stay within the build's budget when it has one.
# Exit 0 passed, 1 a check failed, 77 not run.
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../scripts/lib/test_lib.sh
source "$here/../scripts/lib/test_lib.sh"
strict_mode

build=${1:?usage: footprint_check.sh BUILD}
begin_build_check footprint "$build"

tool=$RESET_CONFIG_TOOL
size=$(stripped_size "$tool")
needed=$(needed_libraries "$tool" | paste -sd' ')
interpreter=$(program_interpreter "$tool")
echo "$RESET_CONFIG_LINKAGE build: $size bytes stripped, program interpreter: ${interpreter:-none}, needs: ${needed:-nothing}"

case $RESET_CONFIG_LINKAGE in
  dynamic)
    [ "$needed" = libc.so.6 ] ||
      fail "a dynamic build must need libc.so.6 and nothing else; it needs: ${needed:-nothing}"
    ;;
  static)
    [ -z "$interpreter" ] || fail "a static build must have no program interpreter; it has $interpreter"
    [ -z "$needed" ] || fail "a static build must need no library; it needs: $needed"
    ;;
  *) fail "$build/build_info.sh gives the linkage '$RESET_CONFIG_LINKAGE' (dynamic or static)" ;;
esac

if [ -n "$RESET_CONFIG_SIZE_BUDGET" ] && [ "$size" -gt "$RESET_CONFIG_SIZE_BUDGET" ]; then
  fail "stripped reset_config is $size bytes, over its budget of $RESET_CONFIG_SIZE_BUDGET"
fi
end_case

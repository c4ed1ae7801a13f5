#!/bin/sh
# SPDX-License-Identifier: MIT
# orvex-fs mv: a rename that replaces, -n that never does, and, where the
# system allows a mount of the check's own, a tree moved across file systems.
# Each case gives the exit status and the whole of stderr expected; the
# scratch directory is the working directory.
#
#   tool_mv.sh TOOL BUILD_TREE SCRATCH
set -u
tool=$1
build=$2
scratch=$3

me=tool_mv.sh
. "$(dirname "$0")/../tool/scratch.sh"

failed=0
check() {
  status=$1
  want_err=$2
  shift 2
  "$tool" "$@" >stdout 2>stderr
  got_status=$?
  got_err=$(cat stderr)
  if [ "$got_status" -ne "$status" ] || [ "$got_err" != "$want_err" ] || [ -s stdout ]; then
    failed=$((failed + 1))
    printf 'FAILED: orvex-fs %s\n  status %s, expected %s\n  stderr: %s\n  expected: %s\n' \
      "$*" "$got_status" "$status" "$got_err" "$want_err"
  fi
}
expect() {
  if ! eval "$1"; then
    failed=$((failed + 1))
    printf 'FAILED: %s\n' "$1"
  fi
}

printf 'a' >a
printf 'b' >b
check 0 "" mv -n a b
expect '[ "$(cat a)" = a ] && [ "$(cat b)" = b ]'
check 0 "" mv a b
expect '[ ! -e a ] && [ "$(cat b)" = a ]'
check 0 "" mv -n b c
expect '[ ! -e b ] && [ "$(cat c)" = a ]'
check 1 "orvex-fs mv: missing -> d: No such file or directory" mv missing d

# Across file systems: a tmpfs mounted in a namespace of this check's own.
mkdir mnt tree tree/sub
printf 'deep' >tree/sub/f
ln -s sub/f tree/link
if command -v unshare >/dev/null 2>&1 &&
  unshare -m sh -c 'mount -t tmpfs orvex-test mnt' 2>/dev/null; then
  unshare -m sh -c '
    mount -t tmpfs orvex-test mnt || exit 1
    "$0" mv tree mnt/tree || exit 1
    [ ! -e tree ] && [ "$(cat mnt/tree/sub/f)" = deep ] && [ "$(readlink mnt/tree/link)" = sub/f ] || exit 1
    "$0" mv mnt/tree tree || exit 1
    [ -d tree ] && [ ! -e mnt/tree ] && [ "$(cat tree/sub/f)" = deep ]
  ' "$tool" || { failed=$((failed + 1)); echo 'FAILED: mv across file systems'; }
fi

cd / && remove_scratch
if [ $failed -ne 0 ]; then
  echo "$me: $failed failed"
  exit 1
fi
echo "$me: all passed"

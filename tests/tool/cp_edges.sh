#!/bin/sh
# SPDX-License-Identifier: MIT
# orvex-fs cp where a source claims more than it holds, or leads back into
# the copy: files of /sys (4096 bytes by their size, a line by their reads)
# copy to the bytes they hold, by each form of cp; and with -r -L, a link
# into the copy or to what holds it is one line on stderr and is not
# entered, while the rest is copied. The links are copied in a mount
# namespace of their own, onto a small tmpfs and under a timeout, so that a
# copy that entered them would fill only that.
#
#   cp_edges.sh TOOL BUILD_TREE SCRATCH
set -u
tool=$1
build=$2
scratch=$3

me=cp_edges.sh
. "$(dirname "$0")/scratch.sh"

failed=0
fail() {
  failed=$((failed + 1))
  printf 'FAILED: %s\n' "$*"
}

# --- files of /sys -------------------------------------------------------------
# A copy and its source agree when they have the same length and first line
# (the values may change between two reads) and the copy holds no NUL, which
# no file there does and padding would bring. The source is read through a
# pipe: wc may trust the size of a regular file it is given.
same_text() {
  # shellcheck disable=SC2002 # through a pipe on purpose
  [ "$(wc -c <"$1")" -eq "$(cat "$2" | wc -c)" ] &&
    [ "$(head -n 1 "$1")" = "$(head -n 1 "$2")" ] &&
    [ "$(tr -d '\000' <"$1" | wc -c)" -eq "$(wc -c <"$1")" ]
}
sys=/sys/kernel/mm/transparent_hugepage
if [ -d "$sys" ]; then
  for f in "$sys"/*; do
    if [ ! -f "$f" ] || [ ! -r "$f" ]; then continue; fi
    for how in "" -f; do
      rm -f copy
      # shellcheck disable=SC2086 # no option is an empty word left out
      "$tool" cp $how "$f" copy 2>stderr || fail "cp $how $f: $(cat stderr)"
      same_text copy "$f" || fail "cp $how $f: $(wc -c <copy) bytes"
    done
  done
  "$tool" cp -r "$sys" tree 2>stderr || fail "cp -r $sys: $(cat stderr)"
  for f in "$sys"/*; do
    if [ ! -f "$f" ] || [ ! -r "$f" ]; then continue; fi
    same_text "tree/${f##*/}" "$f" || fail "cp -r $sys: ${f##*/}: $(wc -c <"tree/${f##*/}") bytes"
  done
  padded=$(find tree -type f -exec sh -c \
    '[ "$(tr -d "\000" <"$1" | wc -c)" -ne "$(wc -c <"$1")" ]' sh {} \; -print | head -n 3)
  [ -z "$padded" ] || fail "cp -r $sys padded: $padded"
  rm -rf tree copy
else
  echo "$me: no $sys here: its files are not copied"
fi

# --- followed links into the copy ------------------------------------------------
if unshare -m true 2>/dev/null; then
  mkdir mnt
  timeout 60 unshare -m sh -c '
    tool=$1
    mount --make-rprivate / && mount -t tmpfs -o size=4m,nr_inodes=4096 orvex-test mnt &&
      cd mnt && mkdir -p src/x dst/old out && echo f >src/x/f && echo g >out/g &&
      ln -s ../../dst/x src/x/into && ln -s ../dst src/root && ln -s ../dst/old src/old &&
      ln -s .. src/up && ln -s ../out src/out || exit 3
    "$tool" cp -r -L -T src dst >../stdout 2>../stderr
    echo $? >../status
    find dst | LC_ALL=C sort >../found
  ' sh "$tool"
  ran=$?
  if [ $ran -ne 0 ]; then
    fail "cp -r -L in its namespace: status $ran (124: it did not end)"
  else
    loop="Too many levels of symbolic links"
    want_err="orvex-fs cp: src/old -> dst/old: $loop
orvex-fs cp: src/root -> dst/root: $loop
orvex-fs cp: src/up -> dst/up: $loop
orvex-fs cp: src/x/into -> dst/x/into: $loop"
    want_found="dst
dst/old
dst/out
dst/out/g
dst/x
dst/x/f"
    [ "$(cat status)" -eq 1 ] || fail "cp -r -L: status $(cat status), expected 1"
    [ ! -s stdout ] || fail "cp -r -L: stdout: $(cat stdout)"
    [ "$(LC_ALL=C sort stderr)" = "$want_err" ] ||
      fail "cp -r -L: stderr:
$(cut -c 1-200 stderr | head -n 20)"
    [ "$(cat found)" = "$want_found" ] || fail "cp -r -L made:
$(cut -c 1-200 found | head -n 20)"
  fi
else
  echo "$me: no mount namespace here: links into the copy are not followed"
fi

if [ $failed -ne 0 ]; then
  echo "$failed case(s) failed; the scratch directory $scratch is kept"
  exit 1
fi
cd / && remove_scratch
echo "every case passed"

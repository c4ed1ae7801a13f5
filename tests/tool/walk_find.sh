#!/bin/sh
# SPDX-License-Identifier: MIT
# `orvex-fs walk DIR` against `find DIR`, on a generated tree (files, empty
# and nested directories, links, a fifo, and a chain whose paths outgrow
# PATH_MAX): the same set on one thread and on four, with --count the number
# find lists, and with --sort the order of find's output sorted bytewise (the
# names hold only bytes above '/', where the two orders agree). du gives the
# same lines on four threads as on one (in another order), and rm -r -j 4
# removes the whole tree, counting every object find lists.
#
#   walk_find.sh TOOL BUILD_TREE SCRATCH
set -u
tool=$1
build=$2
scratch=$3

me=walk_find.sh
. "$(dirname "$0")/scratch.sh"

mkdir -p t/a/b/c t/empty t/x_1 || exit 1
i=0
while [ $i -lt 30 ]; do
  mkdir t/d$i || exit 1
  j=0
  while [ $j -lt 20 ]; do
    : >t/d$i/f$j || exit 1
    j=$((j + 1))
  done
  i=$((i + 1))
done
ln -s a t/link && ln -s nowhere t/dangling && mkfifo t/fifo || exit 1
# Made one level at a time, relative to the last: its paths pass PATH_MAX
# (bash, whose cd goes on relative to the last directory where a shell that
# rebuilds the full path cannot).
bash -c 'cd t && for i in $(seq 500); do mkdir chain_level_dir && cd chain_level_dir || exit 1; done' || exit 1

failed=0
fail() {
  failed=$((failed + 1))
  echo "FAILED: $*"
}

find t | LC_ALL=C sort >find.txt || exit 1
entries=$(wc -l <find.txt)

for threads in 1 4; do
  if ! "$tool" walk -j $threads t >walk.out 2>walk.err; then fail "walk -j $threads: status $?: $(cat walk.err)"; fi
  LC_ALL=C sort walk.out >walk.txt
  cmp -s walk.txt find.txt || fail "walk -j $threads: not the paths find lists ($(diff walk.txt find.txt | head -5))"
  "$tool" walk --count -j $threads t >walk.out 2>walk.err
  case $(tail -n 1 walk.out) in
    "total $entries: "*) ;;
    *) fail "walk --count -j $threads: total line '$(tail -n 1 walk.out)', find counts $entries" ;;
  esac
done

"$tool" walk --sort t >walk.txt 2>walk.err || fail "walk --sort: $(cat walk.err)"
cmp -s walk.txt find.txt || fail "walk --sort: not in byte order ($(diff walk.txt find.txt | head -5))"

"$tool" du t 2>&1 | LC_ALL=C sort >du1.out || fail "du: $(cat du1.out)"
"$tool" du -j 4 t 2>&1 | LC_ALL=C sort >du4.out || fail "du -j 4: $(cat du4.out)"
cmp -s du1.out du4.out || fail "du -j 4 says '$(cat du4.out)', du says '$(cat du1.out)'"

removed=$("$tool" rm -r -v -j 4 t 2>&1 | grep -c "^removed")
[ "$removed" -eq "$entries" ] || fail "rm -r -v -j 4 names $removed objects removed, not $entries"
[ -e t ] && fail "rm -r -j 4 left t"

if [ $failed -ne 0 ]; then
  echo "$failed case(s) failed; the scratch directory $scratch is kept"
  exit 1
fi
cd / && remove_scratch
echo "every case passed"

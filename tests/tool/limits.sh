#!/bin/sh
# SPDX-License-Identifier: MIT
# The tree commands within the process's limits. Threads share what the
# process may open: 100 chains 200 deep under `ulimit -n 256` with -j 100
# are walked, measured, copied and removed whole, nothing reported. A copy
# keeps the bound of a walk: a chain of 10,000 levels is copied, walked and
# removed under `ulimit -n 32 -s 256`. Threads are a request: as an
# unprivileged user whose RLIMIT_NPROC leaves room for two more threads,
# `walk -j 500` and `rm -r -j 500` still do the whole tree (the limit is set
# relative to the processes and threads that user already has; left out,
# with a note, unless run as root with setpriv and prlimit at hand).
#
#   limits.sh TOOL BUILD_TREE SCRATCH
set -u
tool=$1
build=$2
scratch=$3

me=limits.sh
. "$(dirname "$0")/scratch.sh"

failed=0
fail() {
  failed=$((failed + 1))
  echo "FAILED: $*"
}

# Runs the tool under the limits given as bash's ulimit options: limited
# "-n 256" walk -j 100 t
limited() {
  limits=$1
  shift
  bash -c "ulimit $limits && exec \"\$0\" \"\$@\"" "$tool" "$@"
}

# `d/d/.../d`, $1 levels.
levels() {
  p=d
  i=1
  while [ $i -lt "$1" ]; do
    p=$p/d
    i=$((i + 1))
  done
  echo $p
}

# --- 100 threads, 256 descriptors ---------------------------------------------

mkdir t || exit 1
chain=$(levels 200)
i=0
while [ $i -lt 100 ]; do
  mkdir -p t/c$i/$chain || exit 1
  i=$((i + 1))
done
: >t/c0/$chain/file || exit 1
dirs=$((100 * 201))

limited "-n 256" walk --count -j 100 t >walk.out 2>walk.err
[ $? -eq 0 ] && [ ! -s walk.err ] || fail "walk -j 100: $(head -2 walk.err)"
[ "$(tail -n 1 walk.out)" = "total $((dirs + 2)): dir $((dirs + 1)), file 1" ] ||
  fail "walk -j 100: '$(tail -n 1 walk.out)'"

limited "-n 256" du -s -j 100 t >du.out 2>du.err
[ $? -eq 0 ] && [ ! -s du.err ] || fail "du -s -j 100: $(head -2 du.err)"
[ "$(cat du.out)" = "$(du -s t)" ] || fail "du -s -j 100: '$(cat du.out)', du -s: '$(du -s t)'"

limited "-n 256" cp -r t copy >cp.out 2>cp.err
[ $? -eq 0 ] && [ ! -s cp.err ] || fail "cp -r: $(head -2 cp.err)"
"$tool" walk --count copy >copy.out 2>&1
[ "$(tail -n 1 copy.out)" = "total $((dirs + 2)): dir $((dirs + 1)), file 1" ] ||
  fail "cp -r copied '$(tail -n 1 copy.out)'"

for tree in t copy; do
  limited "-n 256" rm -r -v -j 100 $tree >rm.out 2>rm.err
  [ $? -eq 0 ] && [ ! -s rm.err ] || fail "rm -r -j 100 $tree: $(head -2 rm.err)"
  out=$(wc -l <rm.out)
  [ "$out" -eq $((dirs + 2)) ] || fail "rm -r -j 100 $tree: $out removed"
  [ -e $tree ] && fail "rm -r -j 100 left $tree"
done

# --- a chain of 10,000 levels, 32 descriptors ---------------------------------

# Made from the bottom up, so that no path given to mkdir or mv outgrows
# two pieces of 250 levels: a new piece gets the chain so far moved to its
# bottom, 39 times.
piece=$(levels 250)
mkdir -p deep/$piece || exit 1
i=1
while [ $i -lt 40 ]; do
  mkdir -p next/$piece && mv deep/d next/$piece/d && rmdir deep && mv next deep || exit 1
  i=$((i + 1))
done

limited "-n 32 -s 256" cp -r deep deep_copy >cp.out 2>cp.err
[ $? -eq 0 ] && [ ! -s cp.err ] || fail "cp -r of the chain: $(head -2 cp.err)"
limited "-n 32 -s 256" walk --count deep_copy >walk.out 2>walk.err
[ "$(tail -n 1 walk.out)" = "total 10001: dir 10001" ] ||
  fail "cp -r of the chain copied '$(tail -n 1 walk.out)' $(head -2 walk.err)"
for tree in deep deep_copy; do
  out=$(limited "-n 32 -s 256" rm -r -v $tree 2>rm.err | wc -l)
  [ "$out" -eq 10001 ] && [ ! -s rm.err ] ||
    fail "rm -r of the chain $tree: '$out' $(head -2 rm.err)"
done

# --- threads the system will not start ----------------------------------------

nobody=65534
# The tree belongs to the unprivileged user, in a directory of its own.
mkdir -p u/t || exit 1
i=0
while [ $i -lt 20 ]; do
  mkdir u/t/d$i && : >u/t/d$i/f || exit 1
  i=$((i + 1))
done
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null 2>&1 ||
  ! command -v prlimit >/dev/null 2>&1; then
  echo "not root, or no setpriv or prlimit: the case of threads the system will not start is left out"
else
  chown -R $nobody:$nobody u && chmod 0755 . || exit 1
  # The other user may not reach the build tree (a clone inside a directory
  # of mode 0700, as mktemp -d makes), so it runs a copy of the tool and of
  # the library it loads, found from the working directory it starts in.
  mkdir bin && cp "$tool" bin/ && chmod 0755 bin || exit 1
  for lib in "$build"/liborvex_filesystem.so*; do
    if [ -e "$lib" ]; then cp "$lib" bin/ || exit 1; fi
  done
  chmod -R a+rX bin
  # Its processes and threads now, and room for the tool and two threads.
  have=$(grep -l "^Uid:[[:space:]]*$nobody[[:space:]]" /proc/[0-9]*/task/*/status 2>/dev/null | wc -l)
  # (prlimit runs the copy by its relative name, where a shell would
  # make it absolute, through the directories the user may not reach.)
  as_nobody() {
    setpriv --reuid=$nobody --regid=$nobody --clear-groups env LD_LIBRARY_PATH=bin \
      prlimit --nproc=$((have + 3)) -- "./bin/$(basename "$tool")" "$@"
  }
  as_nobody walk --count -j 500 u/t >walk.out 2>walk.err
  [ $? -eq 0 ] && [ ! -s walk.err ] || fail "walk -j 500 with few threads: $(head -2 walk.err)"
  [ "$(tail -n 1 walk.out)" = "total 41: dir 21, file 20" ] ||
    fail "walk -j 500 with few threads: '$(tail -n 1 walk.out)'"
  as_nobody rm -r -v -j 500 u/t >rm.out 2>rm.err
  [ $? -eq 0 ] && [ ! -s rm.err ] || fail "rm -r -j 500 with few threads: $(head -2 rm.err)"
  out=$(wc -l <rm.out)
  [ "$out" -eq 41 ] || fail "rm -r -j 500 with few threads: $out removed"
fi

if [ $failed -ne 0 ]; then
  echo "$failed case(s) failed; the scratch directory $scratch is kept"
  exit 1
fi
cd / && remove_scratch
echo "every case passed"

#!/bin/sh
# SPDX-License-Identifier: MIT
# The conventions of orvex-fs, checked on all three of its outputs. Each case
# gives the exit status, the whole of stdout and the whole of stderr expected
# ('*' stands for any text, every other character for itself; "" for nothing
# at all), then the arguments. The files the cases need lie in a scratch directory, which is
# also the working directory, so that the messages show the operands as
# given.
#
#   check.sh TOOL BUILD_TREE SCRATCH VERSION
set -u
tool=$1
build=$2
scratch=$3
version=$4

me=check.sh
. "$(dirname "$0")/scratch.sh"

# The expected text as a shell pattern: every character but '*' made literal.
pattern() {
  printf '%s' "$1" | sed 's/[][?\\]/\\&/g'
}

failed=0
run_as=""  # a prefix for the tool's command line (another user)
run_tool=$tool  # the tool that prefix runs
check() {
  status=$1
  want_out=$2
  want_err=$3
  shift 3
  $run_as "$run_tool" "$@" >stdout 2>stderr
  got_status=$?
  got_out=$(cat stdout)
  got_err=$(cat stderr)
  out_ok=0
  err_ok=0
  # shellcheck disable=SC2254 # the expected texts are patterns on purpose
  case $got_out in $(pattern "$want_out")) out_ok=1 ;; esac
  case $got_err in $(pattern "$want_err")) err_ok=1 ;; esac
  if [ "$got_status" -ne "$status" ] || [ $out_ok -eq 0 ] || [ $err_ok -eq 0 ]; then
    failed=$((failed + 1))
    printf 'FAILED: orvex-fs %s\n' "$*"
    printf '  status %s, expected %s\n' "$got_status" "$status"
    printf '  stdout:\n%s\n  expected:\n%s\n' "$got_out" "$want_out"
    printf '  stderr:\n%s\n  expected:\n%s\n' "$got_err" "$want_err"
  fi
}

missing="No such file or directory"
touch file

# What the tool is, its commands, and each command's usage on request.
check 0 "orvex-fs $version" "" --version
check 0 "usage: orvex-fs COMMAND [ARG...]
*
commands:
  absolute P [BASE] *
  rm [OPTION]... P... *
  walk [OPTION]... [PATH]... *" "" --help
check 0 "usage: orvex-fs rm [OPTION]... P...
  remove files, *
  -d, --dir *" "" rm --help
check 0 "usage: orvex-fs walk [OPTION]... [PATH]...
  list the paths *
  -0, --print0 *" "" walk -L --help
check 0 "usage: orvex-fs walk *" "" walk -h
check 0 "usage: orvex-fs stat *" "" stat --he
check 0 "usage: orvex-fs rm *" "" rm -h
check 0 "usage: orvex-fs du *
  -h, --human-readable *" "" du --help
check 0 "usage: orvex-fs cp *" "" cp -h
check 0 "usage: orvex-fs pwd
  print the working directory" "" pwd --help
check 0 "name *
'--help' *" "" name -- --help
check 0 'path: "a/b"
  length: 3
  / "c": "a/b/c"
*' "" path a/b c

# Bad arguments: the reason and the usage on stderr, nothing on stdout.
check 2 "" "usage: orvex-fs COMMAND [ARG...]*"
check 2 "" "orvex-fs: unknown command 'no-such-command'
Run 'orvex-fs --help' for the list of commands." no-such-command
check 2 "" "orvex-fs path: expected at least one path
usage: orvex-fs path [--relative-to BASE] ARG...
  show the lexical parts *" path
check 2 "" "orvex-fs mkdir: expected at least one path
usage: orvex-fs mkdir *" mkdir
check 2 "" "orvex-fs walk: --max-depth must be a non-negative number: 'x'
usage: orvex-fs walk *" walk --max-depth x .
check 2 "" "orvex-fs walk: --max-depth must be a non-negative number: 'x'
usage: orvex-fs walk *" walk --max-depth=x .
check 2 "" "orvex-fs walk: option '--max-depth' needs a value
usage: orvex-fs walk *" walk --max-depth
check 2 "" "orvex-fs walk: option '--m' is ambiguous
usage: orvex-fs walk *" walk --m=1
check 2 "" "orvex-fs walk: option '--long' takes no value
usage: orvex-fs walk *" walk --long=yes
check 2 "" "orvex-fs walk: --type takes a comma list of f, d, l, p, s, b, c: 'f,x'
usage: orvex-fs walk *" walk --type f,x
check 2 "" "orvex-fs du: -s and -a exclude one another
usage: orvex-fs du *" du -sa
check 2 "" "orvex-fs du: invalid block size '0'
usage: orvex-fs du *" du -B0
check 2 "" "orvex-fs walk: -j must be a number of threads from 1 to 1024: '0'
usage: orvex-fs walk *" walk -j 0 .
check 2 "" "orvex-fs du: -j must be a non-negative number: 'x'
usage: orvex-fs du *" du -j x .
check 2 "" "orvex-fs rm: unknown option '-x'
usage: orvex-fs rm *" rm -rx missing
check 2 "" "orvex-fs rm: missing operand
usage: orvex-fs rm *" rm -r

# A failure: one line naming the path, nothing misleading on stdout.
check 1 "" "orvex-fs stat: missing: $missing" stat missing
check 1 "file
  kind: file
*" "orvex-fs stat: missing: $missing" stat missing file
check 1 "" "orvex-fs ls: missing: $missing" ls missing
check 1 "" "orvex-fs du: missing: $missing" du missing
check 1 "" "orvex-fs walk: missing: $missing" walk missing
check 1 "" "orvex-fs cp: missing -> copy: $missing" cp missing copy
check 1 "" "orvex-fs canonical: $scratch/missing: $missing" canonical missing
check 1 "" "orvex-fs mkdir: file/a: Not a directory" mkdir -p file/a/b
check 1 "" "orvex-fs mkdir: file: File exists" mkdir file
check 1 "" "orvex-fs rm: missing: $missing" rm missing
check 1 "" "orvex-fs rm: -f: $missing" rm -- -f
check 1 "" "orvex-fs stat: 'a'\$'\\n''b': $missing" stat "$(printf 'a\nb')"
check 1 "" "orvex-fs walk: 'a b': $missing" walk 'a b'
check 1 "" "orvex-fs rm: missing: $missing" rm -r missing
check 0 "" "" rm -f missing
check 0 "" "" rm -f
check 0 "" "" rm -rf missing
check 0 "" "" rm -fr missing

# cp: a tree copied whole (a trailing separator changes nothing), then
# merged into (-T) under each choice for files that exist; a copy into
# itself refused before anything is made; a directory without -r omitted.
listing() {
  (cd "$1" && find . -printf '%y %m %p %l\n' | sort)
}
same_tree() {
  if [ "$(listing "$1")" != "$(listing "$2")" ]; then
    failed=$((failed + 1))
    printf 'FAILED: %s and %s differ\n' "$1" "$2"
  fi
}
same_bytes() {
  if [ "$(cat "$1")" != "$2" ]; then
    failed=$((failed + 1))
    printf 'FAILED: %s holds %s, not %s\n' "$1" "$(cat "$1")" "$2"
  fi
}
mkdir -p ctree/sub ctree/empty cone/sub && printf 'a' >ctree/sub/f && ln -s f ctree/sub/link &&
  chmod 0750 ctree/sub && printf 'x' >cone/sub/f
check 0 "usage: orvex-fs cp [OPTION]... SRC DST | SRC... DIR | -t DIR SRC...
  copy files and trees, *" "" cp --help
check 2 "" "orvex-fs cp: invalid argument 'x' for '--reflink'
usage: orvex-fs cp *" cp --reflink=x ctree ccopy
check 0 "" "" cp -r ctree/ ccopy
same_tree ctree ccopy
check 0 "" "" cp -rn -T cone ccopy
same_bytes ccopy/sub/f a
check 0 "" "" cp -rT cone ccopy
same_bytes ccopy/sub/f x
same_tree ctree ccopy
printf 'b' >ctree/sub/f
check 0 "" "" cp -r -T -p ctree ccopy
same_bytes ccopy/sub/f b
same_tree ctree ccopy
check 1 "" "orvex-fs cp: cannot copy a directory, 'ctree', into itself, 'ctree/sub/copy'" cp -r ctree ctree/sub/copy
check 1 "" "orvex-fs cp: -r not specified; omitting directory 'ctree'" cp ctree cdir
if [ -e cdir ] || [ -e ctree/sub/copy ]; then
  failed=$((failed + 1))
  echo "FAILED: a refused cp made something"
fi
check 0 "" "" cp -L ctree/sub/link linked
if [ ! -f linked ] || [ -L linked ] || [ "$(cat linked)" != b ]; then
  failed=$((failed + 1))
  echo "FAILED: cp -L made no copy of what the link leads to"
fi
rm -rf ctree ccopy cone linked

# A tree with a member its user may not remove: the failure names that
# member, not the operand. Root may remove anything, so the tool runs as
# another user there.
mkdir -p tree/locked && touch tree/locked/member tree/other && chmod 0555 tree/locked
if [ "$(id -u)" -eq 0 ]; then
  chmod 0777 . tree
  # The other user may not reach the build tree (a clone inside a directory
  # of mode 0700, as mktemp -d makes), so it runs a copy of the tool and of
  # the library it loads, found from the working directory it starts in.
  mkdir bin && cp "$tool" bin/ && chmod 0755 bin || exit 1
  for lib in "$build"/liborvex_filesystem.so*; do
    if [ -e "$lib" ]; then cp "$lib" bin/ || exit 1; fi
  done
  chmod -R a+rX bin
  run_as="setpriv --reuid=65534 --regid=65534 --clear-groups env LD_LIBRARY_PATH=bin"
  run_tool=./bin/$(basename "$tool")
fi
check 1 "" "orvex-fs rm: tree/locked/member: Permission denied" rm -r tree

# Empty directories their owner may not open go as rm -rf removes them, as
# members and as the operand; one that is not empty still stops the
# removal, named. As another user when root (root may open anything), who
# then owns the trees.
own() {
  if [ -n "$run_as" ]; then chown -R 65534:65534 "$@"; fi
}
for j in 1 4; do
  mkdir -p e0/sub e0/a/b e1 && touch e0/f e0/a/g && chmod 0 e0/sub e0/a/b e1 && own e0 e1
  check 0 "" "" rm -r -j $j e0
  check 0 "" "" rm -r -j $j e1
  mkdir -p e2/sub && touch e2/sub/f && chmod 0 e2/sub && own e2
  check 1 "" "orvex-fs rm: e2/sub: Permission denied" rm -r -j $j e2
  check 1 "" "orvex-fs rm: e2/sub: Permission denied" rm -r -j $j e2/sub
  chmod 0755 e2/sub && rm -r e2
done

# walk --skip-denied: a directory that may not be opened is listed, neither
# entered nor reported; the operand itself, named by the user, is reported
# all the same, as without the option.
mkdir -p wd/shut && touch wd/shut/f && chmod 0 wd/shut
check 0 "wd
wd/shut" "" walk --skip-denied wd
check 1 "wd
wd/shut" "orvex-fs walk: wd/shut: Permission denied" walk wd
check 1 "1 dir wd/shut
total 1: dir 1" "orvex-fs walk: wd/shut: Permission denied" walk --long --count --min-depth=1 wd
for opts in "" "-j 4"; do
  # shellcheck disable=SC2086 # $opts is meant to split
  check 1 "wd/shut" "orvex-fs walk: wd/shut: Permission denied" walk --skip-denied $opts wd/shut
  # shellcheck disable=SC2086
  check 1 "wd/shut" "orvex-fs walk: wd/shut: Permission denied" walk $opts wd/shut
done
run_as=""
run_tool=$tool
chmod 0755 wd/shut && rm -r wd
chmod 0755 tree/locked
check 0 "" "" rm -r tree

# Listings written to a terminal quote names the shell would not read back
# as they are (a newline, a space), in ls's shell-escape style; to a pipe
# they carry them as they are (walk and du beside GNU's: tests/tool/compare).
if command -v script >/dev/null 2>&1; then
  mkdir q && : >"q/$(printf 'a\nb')" && : >"q/c d" || exit 1
  on_terminal() {
    SHELL=/bin/sh script -qec "$(printf "'%s' " "$tool" "$@")" /dev/null </dev/null | tr -d '\r'
  }
  for listing in "walk --sort q" "ls q" "du -a q" "stat q/c?d"; do
    # shellcheck disable=SC2086 # $listing is meant to split
    got=$(on_terminal $listing | if [ "${listing%% *}" = du ]; then LC_ALL=C sort; else cat; fi)
    case $listing in
      walk*) want="q
'q/a'\$'\\n''b'
'q/c d'" ;;
      ls*) want="file    rw-r--r--  'a'\$'\\n''b'
file    rw-r--r--  'c d'" ;;
      du*) want="0	'q/a'\$'\\n''b'
0	'q/c d'
*	q" ;;
      stat*) want="'q/c d'
  kind: file*" ;;
    esac
    # shellcheck disable=SC2254 # the expected texts are patterns on purpose
    case $got in $(pattern "$want")) ;; *)
      failed=$((failed + 1))
      printf 'FAILED: orvex-fs %s on a terminal:\n%s\n  expected:\n%s\n' "$listing" "$got" "$want" ;;
    esac
  done
  rm -r q
fi

# df -h gives -h du's meaning (sizes in powers of 1024), not the help.
case $("$tool" df -h file 2>&1) in
  "file
  capacity: "*[0-9][KMGTPE]"
  free: "*[0-9KMGTPE]"
  available: "*[0-9KMGTPE]) ;;
  *) failed=$((failed + 1)); printf 'FAILED: orvex-fs df -h file:\n%s\n' "$("$tool" df -h file 2>&1)" ;;
esac

# Output that cannot be written is a failure too.
"$tool" --version >/dev/full 2>stderr
got_status=$?
if [ "$got_status" -ne 1 ] || [ "$(cat stderr)" != "orvex-fs: standard output: write error" ]; then
  failed=$((failed + 1))
  printf 'FAILED: orvex-fs --version >/dev/full: status %s, stderr:\n%s\n' "$got_status" "$(cat stderr)"
fi

if [ $failed -ne 0 ]; then
  echo "$failed case(s) failed; the scratch directory $scratch is kept"
  exit 1
fi
cd / && remove_scratch
echo "every case passed"

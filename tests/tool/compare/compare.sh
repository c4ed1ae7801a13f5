#!/bin/bash
# SPDX-License-Identifier: MIT
# The comparison harness: each row of a table runs a GNU command and the
# tool on identical scratch trees and compares what they print, how they
# exit and what they leave behind. The table file documents its row format
# at its top. A failing row prints the row, both outputs and the diff.
#
#   compare.sh TOOL BUILD_TREE SCRATCH TABLE [GROUP]
#
# Every row of TABLE (of GROUP alone, when given) is run, in order, in a
# fresh scratch directory under the build tree. Rows marked `nobody` run
# both commands as uid 65534 (when root, with setpriv), through a copy of
# the tool and its library in the scratch directory, which that user can
# reach from the working directory it starts in even when the build tree
# lies in a directory of mode 0700.
set -u
tool=$1
build=$2
scratch=$3
table=$(cd "$(dirname "$4")" && pwd)/$(basename "$4")
only_group=${5:-}

me=compare.sh
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../scratch.sh
. "$here/../scratch.sh"

# The GNU commands as a script sees them: the C locale, UTC, none of the
# variables that change their units or quoting.
export LC_ALL=C TZ=UTC
unset BLOCK_SIZE BLOCKSIZE DU_BLOCK_SIZE POSIXLY_CORRECT QUOTING_STYLE TIME_STYLE LS_COLORS

# --- the fixture ------------------------------------------------------------------
# fx/ holds the trees the rows work on:
#   T  files, directories, hidden names, names with a space, a newline, a
#      tab, a quote, a leading '-', UTF-8 and non-UTF-8 bytes; symbolic
#      links (to a directory, to a file, leading nowhere), hard links,
#      a sparse file, a FIFO, a character device (when root), a file of
#      mode 4755 (T/suid); T/shut
#      (mode 0) and T/noread (mode 0311), which only root may list
#   L  links that lead back up the branch, for -L
#   H  files of chosen apparent sizes (holes only), for du -h
#   C  an older copy of T/a to merge into: x.c older than T's, y.h newer,
#      a file of its own
#   -top  a file whose name starts with '-'
make_fixture() {
  mkdir -p fx && cd fx || return 1
  mkdir -p T/a/b/c T/empty T/.hdir "T/sp ace" T/shut T/noread L/sub H &&
    printf 'int x;\n' >T/a/x.c && printf '#pragma once\n' >T/a/b/c/deep.h &&
    : >T/a/y.h && : >T/.hidden && : >T/.hdir/in.h && : >"T/sp ace/f" &&
    head -c 10000 /dev/zero | tr '\0' x >T/big &&
    ln T/a/x.c T/hard && ln T/big T/a/b/big2 &&
    truncate -s 1M T/sparse && printf end >>T/sparse &&
    : >"T/new
line" && : >T/-dash && : >"$(printf 'T/bad\377x')" && : >"$(printf 'T/caf\303\251')" &&
    : >"$(printf 'T/tab\there')" && : >"T/it's" && : >"$(printf 'T/c1\302\205')" &&
    ln -s a T/link && ln -s nowhere T/dangling && ln -s ../big T/a/up-big &&
    mkfifo T/fifo && : >T/shut/inside && : >T/noread/inside &&
    ln -s .. L/sub/up && ln -s sub L/again && : >L/sub/f && : >-top &&
    mkdir -p C/a/b && printf old >C/a/x.c && printf newer >C/a/y.h && : >C/a/only &&
    touch -d @1500000000 C/a/x.c && touch -d @1800000000 C/a/y.h || return 1
  for size in 0 1 1023 1024 1025 10239 10240 10241 1048575 1048576 1048577 10485759 \
      10485760 1073741823 1073741825 1099511627775; do
    truncate -s $size H/s$size || return 1
  done
  if [ "$(id -u)" -eq 0 ]; then mknod T/null c 1 3 || return 1; fi
  touch -d @1700000000.123456789 T/big T/a/x.c && touch -h -d @1600000000.5 T/link &&
    chmod 0640 T/a/y.h && chmod 0755 T/a/b/big2 && : >T/suid && chmod 4755 T/suid && chmod 0 T/shut && chmod 0311 T/noread || return 1
  cd ..
}
make_fixture || { echo "$me: the fixture could not be made"; exit 1; }

# The other user's copy of the tool, and how rows run as that user.
nobody_prefix=()
nobody_tool=$tool
can_drop=0
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null 2>&1; then
  can_drop=1
  mkdir bin && cp "$tool" bin/ || exit 1
  for lib in "$build"/liborvex_filesystem.so*; do
    if [ -e "$lib" ]; then cp -P "$lib" bin/ || exit 1; fi
  done
  chmod -R a+rX bin && chmod 0755 . || exit 1
  nobody_prefix=(setpriv --reuid=65534 --regid=65534 --clear-groups env LD_LIBRARY_PATH=../bin)
  nobody_tool=../bin/$(basename "$tool")
fi

# A root for a chroot row: bash, GNU's rm and the tool in its bin/, every
# library they load at the path it is loaded from, and an empty proc/.
make_root() {
  local program lib
  mkdir -p "$1/bin" "$1/proc" || return 1
  for program in "$(command -v bash)" "$(command -v rm)" "$tool"; do
    cp "$program" "$1/bin/" || return 1
    for lib in $(ldd "$program" | sed -n 's/.*=> \(\/[^ ]*\).*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) .*/\1/p'); do
      mkdir -p "$1/$(dirname "$lib")" && cp -L "$lib" "$1/$lib" || return 1
    done
  done
}

# --- comparing --------------------------------------------------------------------

# The failures a command reported, one line each: the path it names (as
# %q writes it, so that any byte shows) and the reason. GNU's messages
# name the path quoted ('a b', 'a'$'\n''b'; find: 'a\nb'), the reason after
# the last ": " that follows it; the tool's name it after "orvex-fs CMD: ",
# quoted only when it must be, or two paths "FROM -> TO" (a line "PAIR FROM
# TO reason", for pairs() to match against GNU's one path). A tool line in
# GNU's own words ("refusing to remove '.' or '..' directory: skipping
# '.'"), whose part before ": " is no path, is read as GNU's lines are.
gnu_quoted="^[^'\"]*(('[^']*'|\\\$'([^'\\\\]|\\\\.)*'|\"([^\"\\\\]|\\\\.)*\")+)(.*)\$"
tool_word="('[^']*'|\\\$'([^'\\\\]|\\\\.)*'|\"([^\"\\\\]|\\\\.)*\"|[^ '\"]+)+"
tool_path="^${tool_word}( -> ${tool_word})?\$"
unquote() {
  case $1 in \'* | \"* | \$\'*) eval "REPLY=$1" ;; *) REPLY=$1 ;; esac
}
failures() {
  local kind=$1 line rest path reason token from to
  while IFS= read -r line; do
    rest=${line#*: }
    path=
    reason=$rest
    if [ "$kind" = tool ] && [[ $rest == *": "* ]] && [[ ${rest%: *} =~ $tool_path ]]; then
      path=${rest%: *}
      reason=${rest##*: }
      if [[ $path == *" -> "* ]]; then
        unquote "${path%% -> *}"
        from=$REPLY
        unquote "${path#* -> }"
        to=$REPLY
        [ "$with_reasons" -eq 1 ] || reason=
        printf 'PAIR\t%q\t%q\t%s\n' "$from" "$to" "$reason"
        continue
      fi
      unquote "$path"
      path=$REPLY
    elif [[ $rest =~ $gnu_quoted ]]; then
      token=${BASH_REMATCH[1]}
      reason=${BASH_REMATCH[5]}
      case $reason in *": "*) reason=${reason##*: } ;; esac
      case $line in
        find:*)
          # find quotes in the locale's style: C escapes inside the quotes.
          token=${token#\'}
          path=$(printf '%b_' "${token%\'}")
          path=${path%_} ;;
        *) eval "path=$token" ;;
      esac
    fi
    [ "$with_reasons" -eq 1 ] || reason=
    printf '%q\t%s\n' "$path" "$reason"
  done <"$2" | LC_ALL=C sort
}

# The tool names both paths of a failed copy or move, GNU the one that
# failed: a pair stands for the one of its paths that GNU reports with the
# same reason (else for both, which no GNU line matches).
pairs() {
  local tag from to reason
  while IFS=$'\t' read -r tag from to reason; do
    if [ "$tag" != PAIR ]; then
      printf "%s\t%s\n" "$tag" "$from"
    elif grep -qxF "$from	$reason" "$2"; then
      printf '%s\t%s\n' "$from" "$reason"
    elif grep -qxF "$to	$reason" "$2"; then
      printf '%s\t%s\n' "$to" "$reason"
    else
      printf '%s -> %s\t%s\n' "$from" "$to" "$reason"
    fi
  done <"$1" | LC_ALL=C sort
}

# What a tree holds, for rows that compare the trees left behind: every
# entry with its kind, mode, owner, size, link count, link text, contents,
# extended attributes and hard-link group; with times=PATH also the times
# of the entries at and below PATH.
tree_listing() {
  python3 "$here/tree_listing.py" ${times_below:+"--times=$times_below"} "$1"
}

# Sorted records, for rows whose order is not fixed.
sort_lines() { LC_ALL=C sort "$1" -o "$1"; }
sort_records() { LC_ALL=C sort -z "$1" -o "$1"; }

show() {
  printf '  %s (status %s):\n' "$1" "$2"
  cat -v "$3" | sed 's/^/    | /'
  if [ -s "$4" ]; then
    printf '  its stderr:\n'
    cat -v "$4" | sed 's/^/    | /'
  fi
}

failed=0
passed=0
row_number=0
run_row() {
  local group=$1 compare=$2 why=$3 targs=$4 gnu=$5 where_gnu where_tool as=() run_tool=$tool
  local g_status t_status problems=()
  with_reasons=1
  case ",$compare," in *,nobody,*)
    if [ $can_drop -eq 0 ]; then
      echo "$me: not root with setpriv: row $row_number left out ($group: $targs)"
      return
    fi
    as=("${nobody_prefix[@]}")
    run_tool=$nobody_tool ;;
  esac
  case ",$compare," in *,errpath,*) with_reasons=0 ;; esac
  times_below=
  case ",$compare," in *,times=*)
    times_below=${compare#*times=}
    times_below=${times_below%%,*} ;;
  esac
  # A row that changes trees works on two fresh copies; the others share
  # the fixture, which none of them changes. A chroot row's copies are
  # whole roots (the fixture, bash, GNU's rm, the tool and what they load),
  # each command confined to its own.
  where_gnu=fx
  where_tool=fx
  local confine_gnu=() confine_tool=()
  case ",$compare," in *,tree,* | *,chroot,* | *,own,* | *,times=*)
    rm -rf gnu tool && cp -a fx gnu && cp -a fx tool || exit 1
    where_gnu=gnu
    where_tool=tool ;;
  esac
  case ",$compare," in *,own,*) chown -R 65534:65534 gnu tool || exit 1 ;; esac
  case ",$compare," in *,chroot,*)
    make_root gnu && make_root tool || exit 1
    confine_gnu=(chroot "$PWD/gnu")
    # The tool gets a /proc of its own (a sanitizer's build reads its
    # options and threads there): a new one, of a process namespace in which
    # it is the first process, mounted in a mount namespace of its own.
    confine_tool=(unshare -m -p -f --mount-proc="$PWD/tool/proc" chroot "$PWD/tool")
    run_tool=/bin/$(basename "$tool") ;;
  esac
  local answer=
  case ",$compare," in *,answer-y,*) answer=y ;; *,answer-n,*) answer=n ;; esac
  eval "set -- $targs"
  if [ -n "$answer" ]; then
    # On a terminal, the answer typed in (for every question asked, in
    # whatever order): what each asked (the prompts sorted, the tool's
    # without its "orvex-fs ") is its stdout.
    (cd "$where_gnu" && printf '%s\n' "$answer" "$answer" "$answer" "$answer" |
      SHELL=/bin/bash script -qec "bash -c $(printf '%q' "$gnu")" /dev/null) >g.raw 2>g.err
    g_status=$?
    (cd "$where_tool" && printf '%s\n' "$answer" "$answer" "$answer" "$answer" |
      SHELL=/bin/bash script -qec "$(printf '%q ' "$run_tool" "$@")" /dev/null) >t.raw 2>t.err
    t_status=$?
    tr -d '\r' <g.raw | grep -o "[a-z]*: overwrite '[^']*'? " | LC_ALL=C sort >g.out
    tr -d '\r' <t.raw | sed 's/orvex-fs //g' | grep -o "[a-z]*: overwrite '[^']*'? " |
      LC_ALL=C sort >t.out
  elif [ ${#confine_gnu[@]} -gt 0 ]; then
    "${confine_gnu[@]}" /bin/bash -c "cd / && set -o pipefail; $gnu" >g.out 2>g.err </dev/null
    g_status=$?
    "${confine_tool[@]}" "$run_tool" "$@" >t.out 2>t.err </dev/null
    t_status=$?
  else
    (cd "$where_gnu" && "${as[@]}" bash -c "set -o pipefail; $gnu") >g.out 2>g.err </dev/null
    g_status=$?
    case ",$compare," in
      *,tty,*)
        # Under a terminal of its own; its stderr goes to the file directly.
        (cd "$where_tool" &&
          SHELL=/bin/bash script -qec "$(printf '%q ' "${as[@]}" "$run_tool" "$@") 2>../t.err" /dev/null) \
          </dev/null >t.raw
        t_status=$?
        tr -d '\r' <t.raw >t.out ;;
      *)
        (cd "$where_tool" && "${as[@]}" "$run_tool" "$@") >t.out 2>t.err </dev/null
        t_status=$? ;;
    esac
  fi
  case ",$compare," in *,sort,*) sort_lines g.out && sort_lines t.out ;; esac
  case ",$compare," in *,sort0,*) sort_records g.out && sort_records t.out ;; esac

  case ",$compare," in
    *,usage,*)
      # A usage error: GNU exits with 1, the tool with 2; neither prints a
      # thing on stdout, and each has its own words for it.
      [ "$g_status" -eq 1 ] || problems+=("GNU's status is $g_status, not 1: the row is wrong")
      [ "$t_status" -eq 2 ] || problems+=("status $t_status, not 2")
      [ ! -s g.out ] && [ ! -s t.out ] || problems+=("something on stdout")
      [ -s t.err ] || problems+=("no reason on stderr") ;;
    *)
      [ "$g_status" -eq "$t_status" ] || problems+=("status $t_status, GNU's $g_status")
      cmp -s g.out t.out || problems+=("stdout differs")
      failures gnu g.err >g.failures
      failures tool t.err >t.pairs
      pairs t.pairs g.failures >t.failures
      cmp -s g.failures t.failures || problems+=("the failures reported differ") ;;
  esac
  case ",$compare," in *,tree,* | *,chroot,* | *,own,* | *,times=*)
    tree_listing gnu >g.tree && tree_listing tool >t.tree
    cmp -s g.tree t.tree || problems+=("the trees left behind differ") ;;
  esac

  if [ ${#problems[@]} -eq 0 ]; then
    passed=$((passed + 1))
    return
  fi
  failed=$((failed + 1))
  printf 'FAILED: row %s: %s | %s | %s | %s | %s\n' "$row_number" "$group" "$compare" "$why" \
    "$targs" "$gnu"
  printf '  %s\n' "${problems[@]}"
  show "GNU: $gnu" "$g_status" g.out g.err
  show "orvex-fs $targs" "$t_status" t.out t.err
  if ! cmp -s g.out t.out; then
    printf '  diff of stdout (GNU, tool):\n'
    diff <(cat -v g.out) <(cat -v t.out) | sed 's/^/    /'
  fi
  if [ -e g.failures ] && ! cmp -s g.failures t.failures; then
    printf '  diff of the failures (GNU, tool):\n'
    diff g.failures t.failures | sed 's/^/    /'
  fi
  if [ -e g.tree ] && ! cmp -s g.tree t.tree; then
    printf '  diff of the trees (GNU, tool):\n'
    diff g.tree t.tree | sed 's/^/    /'
  fi
}

# A row: GROUP | COMPARE | WHY | TOOL ARGS | GNU COMMAND, split at the first
# four " | "; the GNU command may hold more.
while IFS= read -r line || [ -n "$line" ]; do
  case $line in '' | '#'*) continue ;; esac
  row_number=$((row_number + 1))
  fields=()
  rest=$line
  for _ in 1 2 3 4; do
    if [[ $rest != *" | "* ]]; then
      echo "$me: row $row_number has fewer than five fields: $line"
      exit 1
    fi
    fields+=("${rest%%" | "*}")
    rest=${rest#*" | "}
  done
  fields+=("$rest")
  group=$(printf '%s' "${fields[0]}" | tr -d ' ')
  compare=$(printf '%s' "${fields[1]}" | tr -d ' ')
  why=${fields[2]}
  [ -z "$only_group" ] || [ "$group" = "$only_group" ] || continue
  case ",$compare," in *,sort,* | *,sort0,* | *,errpath,*)
    case $why in ' -' | '-' | '') echo "$me: row $row_number normalises without saying why"; exit 1 ;; esac ;;
  esac
  run_row "$group" "$compare" "$why" "${fields[3]}" "${fields[4]}"
done <"$table"

[ $((passed + failed)) -gt 0 ] || { echo "$me: no row of group '$only_group' in $table"; exit 1; }
if [ $failed -ne 0 ]; then
  echo "$passed passed, $failed failed; the scratch directory $scratch is kept"
  exit 1
fi
cd / && remove_scratch
echo "$passed passed, 0 failed"

#!/bin/sh
# SPDX-License-Identifier: MIT
# The manual and the completion of orvex-fs: every help block of the page is
# the tool's --help text of that command, word for word, and every command
# has one; the page renders with no warning (man -l, and groff -ww); when an
# installed prefix is given, the page and the completion are installed there
# and the installed page renders too; the completion offers commands,
# options and kinds.
#
#   manual.sh TOOL SOURCE_DIR SCRATCH_PARENT [INSTALL_PREFIX]
set -u
tool=$1
source=$2
work=$(mktemp -d "$3/manual.XXXXXX") || exit 1
prefix=${4:-}
trap 'rm -rf "$work"' EXIT
page=$source/tools/orvex-fs/orvex-fs.1
completion=$source/tools/orvex-fs/orvex-fs.bash

failed=0
fail() {
  failed=$((failed + 1))
  printf 'FAILED: %s\n' "$*"
}

# The blocks as the tool's help makes them now, against the page.
if sh "$source/tools/orvex-fs/manual.sh" "$tool" "$page" >"$work/made" 2>"$work/err"; then
  if ! cmp -s "$work/made" "$page"; then
    fail "the manual's help blocks are not the tool's --help texts; run
  tools/orvex-fs/manual.sh --update $tool tools/orvex-fs/orvex-fs.1
$(diff "$page" "$work/made" | head -40)"
  fi
else
  fail "manual.sh: $(cat "$work/err")"
fi

# Rendered as a reader sees it: every section there, no warning.
render() {
  if command -v man >/dev/null 2>&1; then
    LC_ALL=C MANWIDTH=80 man -l "$1" 2>"$work/render.err"
  else
    echo "manual.sh: no man here; the page is rendered with groff -man -Tutf8" >&2
    LC_ALL=C groff -man -Tutf8 "$1" 2>"$work/render.err"
  fi
}
check_render() {
  render "$1" >"$work/rendered"
  [ ! -s "$work/render.err" ] || fail "rendering $1: $(cat "$work/render.err")"
  for heading in NAME SYNOPSIS DESCRIPTION CONVENTIONS COMMANDS "DIFFERENCES FROM GNU" \
      "EXIT STATUS"; do
    grep -q "^$heading" "$work/rendered" || fail "$1 renders without its $heading section"
  done
  grep -q -- "--max-depth=N      lines down to depth N only" "$work/rendered" ||
    fail "$1 renders without du's options"
  warnings=$(groff -man -Tutf8 -ww -z "$1" 2>&1)
  [ -z "$warnings" ] || fail "groff warns about $1: $warnings"
}
check_render "$page"

if [ -n "$prefix" ]; then
  installed=$prefix/share/man/man1/orvex-fs.1
  if [ -f "$installed" ]; then
    cmp -s "$installed" "$page" || fail "the installed page is not the source's"
    check_render "$installed"
  else
    fail "no page installed at $installed"
  fi
  cmp -s "$prefix/share/bash-completion/completions/orvex-fs" "$completion" ||
    fail "the completion is not installed under $prefix/share/bash-completion/completions"
fi

# The completion, as bash calls it.
complete_words() {
  bash -c '
    . "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _orvex_fs
    printf "%s\n" "${COMPREPLY[@]}"
  ' sh "$completion" "$tool" "$@"
}
expect_offer() {
  want=$1
  shift
  complete_words "$@" | grep -qxF -- "$want" || fail "completing '$*' does not offer $want"
}
expect_offer walk wa
expect_offer --version --v
expect_offer --max-depth walk --max
expect_offer --human-readable du --hu
expect_offer -h du -
expect_offer --dereference stat --
expect_offer --no-clobber cp --no-c
expect_offer f walk --type ""

if [ $failed -ne 0 ]; then
  echo "$failed case(s) failed"
  exit 1
fi
echo "every case passed"

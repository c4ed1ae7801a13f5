#!/bin/sh
# SPDX-License-Identifier: MIT
# The manual's help blocks, made from the tool's own --help texts so that
# the two never disagree. In orvex-fs.1 each block lies between the lines
#   .\" help: NAME        (NAME a command, or orvex-fs for the tool's --help)
#   .\" end help
# and holds that text without filling, escaped for roff.
#
#   manual.sh TOOL PAGE            prints PAGE with every block made afresh
#   manual.sh --update TOOL PAGE   rewrites PAGE so
#
# It fails when a command of `TOOL --help` has no block, or a block names
# no command.
set -eu
update=0
if [ "$1" = --update ]; then
  update=1
  shift
fi
tool=$1
page=$2

# The help text of NAME as roff: backslashes written \e, '-' as \- (a
# minus, so that options can be copied from the page), a line starting
# with '.' or "'" guarded by \&, no filling.
help_block() {
  if [ "$1" = orvex-fs ]; then "$tool" --help; else "$tool" "$1" --help; fi |
    sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
}

commands=$("$tool" --help | sed -n '/^commands:/,$p' | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p; s/^  \([a-z][a-z]*\)$/\1/p')
blocks=$(sed -n 's/^\.\\" help: //p' "$page")
for c in $commands; do
  printf '%s\n' "$blocks" | grep -qx "$c" || { echo "manual.sh: $page has no block for '$c'" >&2; exit 1; }
done
for b in $blocks; do
  [ "$b" = orvex-fs ] && continue
  printf '%s\n' "$commands" | grep -qx "$b" || { echo "manual.sh: $page has a block for '$b', no such command" >&2; exit 1; }
done

made=$(mktemp)
trap 'rm -f "$made"' EXIT
in_block=0
while IFS= read -r line; do
  case $line in
    '.\" help: '*)
      printf '%s\n.nf\n' "$line"
      help_block "${line#.\\\" help: }"
      printf '.fi\n'
      in_block=1
      continue ;;
    '.\" end help')
      in_block=0 ;;
  esac
  [ $in_block -eq 1 ] || printf '%s\n' "$line"
done <"$page" >"$made"
if [ $update -eq 1 ]; then
  cat "$made" >"$page"
else
  cat "$made"
fi

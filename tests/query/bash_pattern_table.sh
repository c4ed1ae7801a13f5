#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the table of tests/query/glob_pattern_test.cpp from bash itself:
# for each row of pattern_rows.txt (flags, pattern, path; bytes as %XX, a
# literal '%' as %25) it makes the path in an empty directory (a trailing
# '/' makes a directory; "(empty)" stands for the empty pattern), expands the pattern there under LC_ALL=C with
# globstar and nullglob on, dotglob and extglob off (dotglob on for the
# flag "hidden", nocaseglob for "icase"), and records whether the path is
# among the results (a directory also when it comes without its '/'; runs
# of '/' count as one).
#   bash tests/query/bash_pattern_table.sh < tests/query/pattern_rows.txt > tests/query/pattern_table.inc
set -u
export LC_ALL=C
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT

decode() {
  local s=${1//\\/\\\\}
  printf '%b' "${s//%/\\x}"
}

# $1 with each run of '/' made one (a result spells them as the pattern does).
squeeze() {
  local s=$1
  while [[ $s == *//* ]]; do s=${s//\/\//\/}; done
  printf '%s' "$s"
}

# A C++ string literal of the bytes of $1.
literal() {
  local s=$1 out='"' c i code
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    printf -v code '%d' "'$c"
    ((code < 0)) && code=$((code + 256))
    if ((code < 32 || code > 126)); then
      printf -v c '\\x%02X""' "$code"
    elif [[ $c == '"' || $c == '\' || $c == '?' ]]; then
      c="\\$c"
    fi
    out+=$c
  done
  printf '%s"' "$out"
}

printf '// Written by tests/query/bash_pattern_table.sh from pattern_rows.txt and %s:\n' \
  "bash $BASH_VERSION"
printf '// {flags, pattern, path, whether bash matches the path}. Do not edit.\n'
while IFS=$'\t' read -r flags pattern name; do
  [[ -z $flags || $flags == \#* ]] && continue
  if [[ $pattern == '(empty)' ]]; then pattern=''; else pattern=$(decode "$pattern"); fi
  name=$(decode "$name")
  dir="$scratch/t"
  rm -rf -- "$dir" && mkdir "$dir" || exit 1
  if [[ $name != . && $name != .. ]]; then
    if [[ $name == */ ]]; then
      mkdir -p -- "$dir/$name" || exit 1
    else
      [[ $name == */* ]] && { mkdir -p -- "$dir/${name%/*}" || exit 1; }
      : >"$dir/$name" || exit 1
    fi
  fi
  found=$(
    cd "$dir" || exit 1
    shopt -s globstar nullglob
    shopt -u dotglob extglob nocaseglob
    [[ $flags == *hidden* ]] && shopt -s dotglob
    [[ $flags == *icase* ]] && shopt -s nocaseglob
    eval "for f in $pattern; do printf '%s\\n' \"\$f\"; done"
  )
  match=false
  want=$(squeeze "$name")
  while IFS= read -r f; do
    f=$(squeeze "$f")
    if [[ $f == "$want" || ($want == */ && $f == "${want%/}") ]]; then match=true; fi
  done <<<"$found"
  printf '{%s, %s, %s, %s},\n' "$(literal "$flags")" "$(literal "$pattern")" \
    "$(literal "$name")" "$match"
done

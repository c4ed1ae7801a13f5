# SPDX-License-Identifier: MIT

# bash completion for orvex-fs. The commands and their options are read
# from the tool's own --help texts, so that they are never out of date:
# the first word is a command, a word starting with '-' one of that
# command's options, --type takes find's kind letters, anything else is a
# file name.
_orvex_fs() {
  local cur prev tool command words
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  tool=${COMP_WORDS[0]}
  if [ "$COMP_CWORD" -eq 1 ]; then
    words=$("$tool" --help 2>/dev/null | sed -n '/^commands:/,$s/^  \([a-z][a-z]*\).*/\1/p')
    mapfile -t COMPREPLY < <(compgen -W "$words --help --version" -- "$cur")
    return
  fi
  command=${COMP_WORDS[1]}
  if [ "$prev" = --type ]; then
    mapfile -t COMPREPLY < <(compgen -W "f d l p s b c" -- "$cur")
    return
  fi
  if [[ $cur == -* ]]; then
    words=$("$tool" "$command" --help 2>/dev/null |
      grep -oE -- '(^|[][ ,|])--?[A-Za-z0-9][-A-Za-z0-9]*' | sed 's/^[][ ,|]*//' | sort -u)
    mapfile -t COMPREPLY < <(compgen -W "$words --help" -- "$cur")
    return
  fi
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -F _orvex_fs orvex-fs

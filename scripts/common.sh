# Sourced by scripts/test-all and scripts/test-extra, from the repository's
# top directory. Nothing here skips a check: what a check needs is present,
# installed (under CI), or the script stops and names the package to install.

# require WHAT PACKAGE... -- COMMAND...: runs COMMAND, which tells whether WHAT
# is usable. When it is not, under CI (CI=true) installs the packages with
# apt-get and asks again; outside CI stops, naming them.
require() {
  local what=$1
  shift
  local packages=()
  while [[ $1 != "--" ]]; do
    packages+=("$1")
    shift
  done
  shift
  if "$@"; then return 0; fi
  if [[ "${CI:-}" != "true" ]]; then
    echo "missing: $what. Install ${packages[*]} (apt-get install ${packages[*]})," >&2
    echo "or run under CI=true, which installs it." >&2
    exit 1
  fi
  echo "$what not found; installing ${packages[*]}"
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  "${sudo[@]}" apt-get update -qq >/dev/null
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${packages[@]}" >/dev/null
  if ! "$@"; then
    echo "$what still not usable after installing ${packages[*]}" >&2
    exit 1
  fi
}

# Whether the command $1 is on the PATH.
have() {
  command -v "$1" >/dev/null
}

# Whether clang++ builds and links a libFuzzer target with the address and
# undefined-behaviour sanitizers.
fuzz_toolchain_works() {
  have clang++ || return 1
  local probe
  probe="$(pwd -P)/build-fuzz/probe"
  mkdir -p "$probe"
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$probe/probe.cpp"
  local rc=0
  clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1 || rc=1
  remove_own_dir "$probe"
  return $rc
}

# The fuzz smoke runs need clang++ and the compiler-runtime package of its
# version (the distribution's default pair when clang is not there at all).
require_fuzz_toolchain() {
  if have clang++; then
    local major
    major=$(clang++ -dumpversion | cut -d. -f1)
    require "clang++ with the libFuzzer runtime" "libclang-rt-$major-dev" -- fuzz_toolchain_works
  else
    require "clang++ with the libFuzzer runtime" clang libclang-rt-dev -- fuzz_toolchain_works
  fi
}

# Removes a directory a script made inside one of the build directories
# (build*/ here); refuses an empty, relative or ".."-bearing path and any
# other place.
remove_own_dir() {
  local dir=$1
  local top
  top=$(pwd -P)
  if [[ -z "$dir" || "$dir" != /* || "$dir" == *"/.."* || "$dir" != "$top"/build*/?* ]]; then
    echo "refusing to remove '$dir': not a directory under $top/build*/" >&2
    return 1
  fi
  rm -rf -- "$dir"
}

# SPDX-License-Identifier: MIT

# shellcheck shell=bash
# Sourced by scripts/test-all and scripts/test-extra, from the repository's
# top directory. Nothing here skips a check: what a check needs is present,
# installed (under CI), or the script stops and names the package to install.

jobs=$(nproc 2>/dev/null || echo 2)
werror=OFF
if [[ "${CI:-}" == "true" ]]; then werror=ON; fi

# The sanitizers' settings for every suite; the runtimes read only their own,
# and a build without them reads none.
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"

# The whole test suite, built and run in one build directory per entry:
#   DIRECTORY|NEEDS|TITLE|CMAKE ARGUMENTS
# NEEDS names what the toolchain must offer beyond g++ and the installed
# GoogleTest (see require_needs); each build's compiler and flags reach the
# package checks, whose consumers are built the same way. A variant of the
# library (another engine path, say) is one more entry with its option, and
# with -DORVEX_FS_TEST_VARIANT_ONLY=ON, which leaves out the tests no variant
# can change (the lexical ones, the package checks of the headers and of a
# parent project): the ordinary builds run those.
#
# main_suites run in scripts/test-all, within the CI budget.
# shellcheck disable=SC2034 # the lists are read by the scripts that source this one
main_suites=(
  "build||the ordinary build (g++, libstdc++)|-DCMAKE_BUILD_TYPE=RelWithDebInfo"
  "build-asan||address and undefined-behaviour sanitizers|-DCMAKE_BUILD_TYPE=Debug
    -DORVEX_FS_SANITIZE=address,undefined -DORVEX_FS_BUILD_BENCHMARKS=OFF"
  "build-portable||the portable engine path|-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_FS_PORTABLE=ON
    -DORVEX_FS_BUILD_BENCHMARKS=OFF -DORVEX_FS_TEST_VARIANT_ONLY=ON"
  "build-portable-asan||the portable engine path under the address and undefined-behaviour sanitizers|-DCMAKE_BUILD_TYPE=Debug
    -DORVEX_FS_PORTABLE=ON -DORVEX_FS_SANITIZE=address,undefined -DORVEX_FS_BUILD_BENCHMARKS=OFF
    -DORVEX_FS_TEST_VARIANT_ONLY=ON"
  "build-libcxx|libcxx gtest_sources|clang++ with libc++|-DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++
    -DORVEX_FS_GTEST_SOURCE_DIR=/usr/src/googletest -DORVEX_FS_BUILD_BENCHMARKS=OFF"
  "build-i386|i386 gtest_sources|32-bit x86 (g++ -m32, 64-bit off_t and time_t)|-DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DCMAKE_CXX_FLAGS=-m32 -DORVEX_FS_GTEST_SOURCE_DIR=/usr/src/googletest
    -DORVEX_FS_BUILD_BENCHMARKS=OFF"
)
# thread_suites run in scripts/test-extra, always.
thread_suites=(
  "build-tsan||thread sanitizer|-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_FS_SANITIZE=thread
    -DORVEX_FS_BUILD_BENCHMARKS=OFF -DORVEX_FS_BUILD_TOOLS=OFF"
  "build-portable-tsan||the portable engine path under the thread sanitizer|-DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DORVEX_FS_PORTABLE=ON -DORVEX_FS_SANITIZE=thread -DORVEX_FS_BUILD_BENCHMARKS=OFF
    -DORVEX_FS_BUILD_TOOLS=OFF -DORVEX_FS_TEST_VARIANT_ONLY=ON"
)
# extra_suites run in scripts/test-extra only with ORVEX_FS_EXTRA=1: the
# combinations past the CI budget.
extra_suites=(
  "build-libcxx-asan|libcxx gtest_sources|clang++ with libc++ under the address and undefined-behaviour sanitizers|-DCMAKE_BUILD_TYPE=Debug
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++
    -DORVEX_FS_GTEST_SOURCE_DIR=/usr/src/googletest -DORVEX_FS_SANITIZE=address,undefined
    -DORVEX_FS_BUILD_BENCHMARKS=OFF"
  "build-i386-clang|i386 gtest_sources|32-bit x86 with clang++ (-m32)|-DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-m32
    -DORVEX_FS_GTEST_SOURCE_DIR=/usr/src/googletest -DORVEX_FS_BUILD_BENCHMARKS=OFF"
)

# ORVEX_FS_LONG_SWEEP=1 asks scripts/test-extra for the long failure sweeps
# and random trees (every errno of each call's table in both forms, 2000
# seeds; build-long), past the CI budget; off by default. The suites run
# the ordinary sweeps whatever it says: it is taken out of their
# environment here and handed to that step alone (through the one below,
# so that scripts/test-extra, started by scripts/test-all, still sees it).
long_sweep=${ORVEX_FS_LONG_SWEEP:-${ORVEX_FS_LONG_SWEEP_ASKED:-0}}
export ORVEX_FS_LONG_SWEEP_ASKED=$long_sweep
unset ORVEX_FS_LONG_SWEEP

# Each step is headed with the time since scripts/test-all (or the script
# run on its own) started, which is what the CI budget is counted in.
ORVEX_FS_STARTED=${ORVEX_FS_STARTED:-$(date +%s)}
export ORVEX_FS_STARTED
step() { printf '\n=== %s [%ds]\n' "$*" $(($(date +%s) - ORVEX_FS_STARTED)); }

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

# probe NAME COMPILER ARGS...: whether COMPILER with ARGS builds a small
# program (C++17, the standard library, threads, the time and size of files
# at 64 bits) that then runs. Works in build-probe/NAME.
probe() {
  local name=$1
  shift
  local dir
  dir="$(pwd -P)/build-probe/$name"
  mkdir -p "$dir"
  cat >"$dir/probe.cpp" <<'EOF'
#include <sys/types.h>

#include <ctime>
#include <iostream>
#include <string>
#include <thread>

static_assert(sizeof(std::time_t) == 8 && sizeof(off_t) == 8, "64-bit time_t and off_t");

int main() {
  std::string text = "probe";
  std::thread t([&] { text += " ran"; });
  t.join();
  std::cout << text << '\n';
  return text == "probe ran" ? 0 : 1;
}
EOF
  local rc=0
  "$@" -std=c++17 -pthread "$dir/probe.cpp" -o "$dir/probe" >"$dir/log" 2>&1 && "$dir/probe" >>"$dir/log" 2>&1 || rc=1
  remove_own_dir "$dir"
  return $rc
}

libcxx_works() { have clang++ && probe libcxx clang++ -stdlib=libc++; }
i386_works() { probe i386 g++ -m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64; }
gtest_sources_present() { [[ -f /usr/src/googletest/googletest/src/gtest-all.cc ]]; }

# require_needs NEED...: what the suites that name them need (see the suite
# lists above).
require_needs() {
  local need
  for need in "$@"; do
    case $need in
      libcxx) require "clang++ with libc++" clang libc++-dev libc++abi-dev -- libcxx_works ;;
      i386) require "g++ for 32-bit x86 with 64-bit time_t (glibc 2.34 or later)" g++-multilib \
        -- i386_works ;;
      gtest_sources) require "the GoogleTest sources" googletest -- gtest_sources_present ;;
      *)
        echo "unknown need '$need'" >&2
        exit 1
        ;;
    esac
  done
}

# require_suites SUITE...: everything the suites given by their entries need.
require_suites() {
  local entry fields needs=()
  for entry in "$@"; do
    IFS='|' read -r -a fields <<<"${entry//$'\n'/ }"
    # shellcheck disable=SC2206 # the needs are words
    needs+=(${fields[1]})
  done
  require_needs "${needs[@]}"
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

# Builds quietly into a log; shows the warnings, or the end of the log when
# the build fails.
build() {
  local dir=$1
  shift
  local log="$dir/build.log"
  if ! cmake --build "$dir" -j "$jobs" "$@" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "build in $dir failed (full log: $log)" >&2
    exit 1
  fi
  grep -E 'warning:' "$log" || true
}

# Adds a CTest log to the list scripts/test-all counts at its end (when it
# runs this script).
record_log() {
  if [[ -n "${ORVEX_FS_LOGS:-}" ]]; then echo "$1" >>"$ORVEX_FS_LOGS"; fi
}

# run_suite ENTRY: configures, builds and runs the whole suite of one entry
# of the lists above, with warnings as errors under CI; its CTest output in
# DIRECTORY/ctest.log. Stops at the first failure.
run_suite() {
  local fields
  IFS='|' read -r -a fields <<<"${1//$'\n'/ }"
  local dir=${fields[0]} title=${fields[2]}
  local args
  # shellcheck disable=SC2206 # the arguments are words
  args=(${fields[3]})
  step "build: $title ($dir)"
  mkdir -p "$dir"
  if ! cmake -S . -B "$dir" -DORVEX_FS_WERROR=$werror "${args[@]}" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"
    echo "configuring $dir failed" >&2
    exit 1
  fi
  build "$dir"
  step "tests: $title"
  rm -f "$dir/ctest.log"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure | tee "$dir/ctest.log"
  record_log "$dir/ctest.log"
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

# SPDX-License-Identifier: MIT
#
# The test suite needs GoogleTest and the benchmarks Google Benchmark; the
# library and the tool need neither. ORVEX_FS_BUILD_TESTS and
# ORVEX_FS_BUILD_BENCHMARKS take ON, OFF or AUTO. AUTO, the top-level
# default, builds each part when its package is found; a parent project
# gets neither unless it asks. What AUTO leaves out is named in one
# message, with the Debian packages that bring it and the options that say
# it is not wanted, and the configure goes on: a packager's plain build
# needs nothing but the compiler and CMake. A part asked for with ON whose
# package is missing stops the configure with the same message.
#
# Afterwards each option is a plain ON or OFF in this directory and below.

if(ORVEX_FS_TOP_LEVEL)
  set(orvex_fs_part_default AUTO)
else()
  set(orvex_fs_part_default OFF)
endif()
# A parent's own (non-cache) setting is kept as it is.
if(NOT DEFINED ORVEX_FS_BUILD_TESTS)
  set(ORVEX_FS_BUILD_TESTS ${orvex_fs_part_default} CACHE STRING
    "Build the test suite: ON, OFF or AUTO (when GoogleTest is found)")
  set_property(CACHE ORVEX_FS_BUILD_TESTS PROPERTY STRINGS AUTO ON OFF)
endif()
if(NOT DEFINED ORVEX_FS_BUILD_BENCHMARKS)
  set(ORVEX_FS_BUILD_BENCHMARKS ${orvex_fs_part_default} CACHE STRING
    "Build the benchmarks, never run as tests: ON, OFF or AUTO (when Google Benchmark is found)")
  set_property(CACHE ORVEX_FS_BUILD_BENCHMARKS PROPERTY STRINGS AUTO ON OFF)
endif()

set(orvex_fs_missing "")
set(orvex_fs_missing_packages "")
set(orvex_fs_required_missing "")
# orvex_fs_resolve_part(OPTION WHAT FOUND PACKAGE): turns OPTION into ON or
# OFF, given whether its package was FOUND; a part left out is added to
# the message.
macro(orvex_fs_resolve_part option what found package)
  string(TOUPPER "${${option}}" orvex_fs_value)
  if(orvex_fs_value STREQUAL "AUTO" OR ${option})
    if(${found})
      set(${option} ON)
    else()
      list(APPEND orvex_fs_missing "${what} (Debian package ${package})")
      list(APPEND orvex_fs_missing_packages ${package})
      if(NOT orvex_fs_value STREQUAL "AUTO")
        list(APPEND orvex_fs_required_missing "-D${option}=${${option}}")
      endif()
      set(${option} OFF)
    endif()
  else()
    set(${option} OFF)
  endif()
endmacro()

# The package is looked for only when the part may be built. GoogleTest's
# sources (ORVEX_FS_GTEST_SOURCE_DIR) stand in for the installed one;
# tests/CMakeLists.txt checks them.
string(TOUPPER "${ORVEX_FS_BUILD_TESTS}" orvex_fs_value)
set(orvex_fs_gtest_found OFF)
if(orvex_fs_value STREQUAL "AUTO" OR ORVEX_FS_BUILD_TESTS)
  if(ORVEX_FS_GTEST_SOURCE_DIR)
    set(orvex_fs_gtest_found ON)
  else()
    find_package(GTest QUIET)
    set(orvex_fs_gtest_found ${GTest_FOUND})
  endif()
endif()
orvex_fs_resolve_part(ORVEX_FS_BUILD_TESTS "GoogleTest, for the test suite"
  orvex_fs_gtest_found libgtest-dev)

string(TOUPPER "${ORVEX_FS_BUILD_BENCHMARKS}" orvex_fs_value)
set(orvex_fs_benchmark_found OFF)
if(orvex_fs_value STREQUAL "AUTO" OR ORVEX_FS_BUILD_BENCHMARKS)
  find_package(benchmark QUIET)
  set(orvex_fs_benchmark_found ${benchmark_FOUND})
endif()
orvex_fs_resolve_part(ORVEX_FS_BUILD_BENCHMARKS "Google Benchmark, for the benchmarks"
  orvex_fs_benchmark_found libbenchmark-dev)

if(orvex_fs_missing)
  list(JOIN orvex_fs_missing "; " orvex_fs_what)
  list(JOIN orvex_fs_missing_packages " " orvex_fs_packages)
  set(orvex_fs_text "orvex filesystem: not found: ${orvex_fs_what}.")
  if(orvex_fs_required_missing)
    list(JOIN orvex_fs_required_missing " " orvex_fs_asked)
    string(APPEND orvex_fs_text " ${orvex_fs_asked} asks for what needs it.")
  else()
    string(APPEND orvex_fs_text " The library and the orvex-fs tool build and install without them.")
  endif()
  string(APPEND orvex_fs_text " To build the test suite and the benchmarks, install"
    " (apt-get install ${orvex_fs_packages}) and configure again; to leave them out"
    " without this message, configure with -DORVEX_FS_BUILD_TESTS=OFF"
    " -DORVEX_FS_BUILD_BENCHMARKS=OFF.")
  if(orvex_fs_required_missing)
    message(FATAL_ERROR "${orvex_fs_text}")
  endif()
  message(NOTICE "${orvex_fs_text}")
endif()

# SPDX-License-Identifier: MIT

cmake_minimum_required(VERSION 3.16)

# The library as users take it, one STEP per CTest case:
#   install       installs the build tree into WORK_DIR/install, the prefix
#                 the next three use
#   find_package  builds examples/consumer against it with CMake, as C++20
#   pkg_config    builds it with the flags pkg-config prints, as C++17 and C++20
#   tool          runs the installed orvex-fs from there
#   subproject    builds tests/package/subproject, which adds the source tree
#   exports       the shared library's dynamic symbols are its own
#   portable      (a build with ORVEX_FS_PORTABLE=ON) the shared library
#                 imports none of the calls that have a switch and a fallback
#   headers       compiles the public headers with COMPILER and FLAGS as
#                 C++STD: tests/package/headers.cpp with strict warnings as
#                 errors (17, 20, 23), each of HEADERS alone, which must stop
#                 at the one #error naming C++17 (14); with NARROW_TIME, the
#                 consumer without the definitions that widen time_t, which
#                 must stop at the one assertion naming them
# Each step works in its own directory under WORK_DIR, made afresh (headers:
# one per compiler and standard).

# Removes and remakes `dir`, which must be a directory of this check's own
# under the build tree: never anything a bad argument could point elsewhere.
function(fresh_dir dir)
  string(LENGTH "${BINARY_DIR}" root_length)
  string(FIND "${dir}/" "${BINARY_DIR}/" at)
  if(NOT IS_ABSOLUTE "${BINARY_DIR}" OR root_length LESS 2 OR NOT IS_ABSOLUTE "${dir}"
      OR NOT at EQUAL 0 OR dir STREQUAL BINARY_DIR OR dir MATCHES "(^|/)\\.\\.(/|$)")
    message(FATAL_ERROR "refusing to remove '${dir}': not a directory under the build tree '${BINARY_DIR}'")
  endif()
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
endfunction()

# Runs a command; stops with its output when it fails. Leaves the output in
# `run_output`.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Runs a consumer program built as C++`std`: it must catch the library's
# exception and report the standard it was built with.
function(run_consumer program std)
  run("the consumer (C++${std})" ${program} ${dir})
  message("${run_output}")
  if(std EQUAL 17)
    set(value 201703)
  else()
    set(value 202002)
  endif()
  if(NOT run_output MATCHES "C\\+\\+ standard: ${value}\n" OR NOT run_output MATCHES "caught: ")
    message(FATAL_ERROR "the consumer was not built as C++${std} or did not catch the library's exception")
  endif()
endfunction()

# Compiles `source` with `compiler` and `flags`, expecting it to fail with
# exactly one error, the first diagnostic, at `where` with a text matching
# `pattern`; no warning either. `what` names the case in the report.
function(expect_one_error what source where pattern)
  execute_process(COMMAND ${compiler} ${flags} -fsyntax-only ${source}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX MATCHALL "[^\n]*(error|warning):[^\n]*" diagnostics "${out}")
  list(LENGTH diagnostics count)
  if(rc EQUAL 0 OR NOT count EQUAL 1 OR NOT diagnostics MATCHES "${where}:[0-9]+:[0-9]+: error: .*${pattern}")
    message(FATAL_ERROR "${what}: expected one error at ${where} naming '${pattern}', got "
      "${count} diagnostic(s) (status ${rc}):\n${out}")
  endif()
endfunction()

set(sanitize "")
if(SANITIZE)
  set(sanitize "-fsanitize=${SANITIZE}")
endif()
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
set(PREFIX ${WORK_DIR}/install)
set(dir ${WORK_DIR}/${STEP})
if(STEP STREQUAL "headers")
  get_filename_component(compiler_name ${COMPILER} NAME)
  set(dir ${WORK_DIR}/headers/${compiler_name}-${STD})
  if(NARROW_TIME)
    set(dir ${dir}-narrow-time)
  endif()
endif()
fresh_dir(${dir})

if(STEP STREQUAL "install")
  set(config "")
  if(CONFIG)
    set(config --config ${CONFIG})
  endif()
  run("installing" ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${PREFIX} ${config})

elseif(STEP STREQUAL "find_package")
  run("configuring the consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/consumer -B ${dir}
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_CXX_STANDARD=20
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS} ${sanitize}" "-DCMAKE_EXE_LINKER_FLAGS=${sanitize}")
  run("building the consumer" ${CMAKE_COMMAND} --build ${dir})
  run_consumer(${dir}/consumer 20)

elseif(STEP STREQUAL "pkg_config")
  find_program(pkg_config NAMES pkg-config pkgconf)
  if(NOT pkg_config)
    message(FATAL_ERROR "pkg-config not found: install pkgconf (apt-get install pkgconf)")
  endif()
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
  run("pkg-config" ${pkg_config} --cflags --libs orvex-filesystem)
  string(STRIP "${run_output}" flags)
  message("pkg-config: ${flags}")
  if(flags MATCHES "(^| )-std=")
    message(FATAL_ERROR "the pkg-config flags impose a language standard")
  endif()
  # The file must name the prefix it was installed into, whatever the build
  # was configured with.
  foreach(variable libdir:${LIBDIR} includedir:${INCLUDEDIR})
    string(REPLACE ":" ";" variable ${variable})
    list(GET variable 0 name)
    list(GET variable 1 expected)
    run("pkg-config" ${pkg_config} --variable=${name} orvex-filesystem)
    string(STRIP "${run_output}" value)
    get_filename_component(value "${value}" REALPATH)
    get_filename_component(expected "${PREFIX}/${expected}" REALPATH)
    if(NOT value STREQUAL expected)
      message(FATAL_ERROR "pkg-config's ${name} is '${value}', not '${expected}'")
    endif()
    set(${name} ${value})
  endforeach()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  unset(ENV{LD_LIBRARY_PATH})
  foreach(std 17 20)
    # The command the consuming guide gives: the consumer's own flags first.
    run("compiling the consumer (C++${std})" ${CXX_COMPILER} -std=c++${std} ${cxx_flags} ${sanitize}
      ${SOURCE_DIR}/examples/consumer/main.cpp ${flags} -Wl,-rpath,${libdir} -o ${dir}/consumer${std})
    run_consumer(${dir}/consumer${std} ${std})
  endforeach()

elseif(STEP STREQUAL "tool")
  unset(ENV{LD_LIBRARY_PATH})
  set(tool ${PREFIX}/${BINDIR}/orvex-fs)
  run("the installed orvex-fs --help" ${tool} --help)
  if(NOT run_output MATCHES "usage: orvex-fs")
    message(FATAL_ERROR "orvex-fs --help printed no usage:\n${run_output}")
  endif()
  if(LIBRARY_TYPE STREQUAL "SHARED_LIBRARY")
    # The library it loads is the installed one, not one the system has.
    run("ldd" ldd ${tool})
    if(NOT run_output MATCHES "liborvex_filesystem[^\n]* => ([^\n ]*)")
      message(FATAL_ERROR "the installed orvex-fs does not load the library:\n${run_output}")
    endif()
    get_filename_component(loaded "${CMAKE_MATCH_1}" REALPATH)
    get_filename_component(installed "${PREFIX}/${LIBDIR}" REALPATH)
    string(FIND "${loaded}" "${installed}/" at)
    if(NOT at EQUAL 0)
      message(FATAL_ERROR "the installed orvex-fs loads '${loaded}', not the library in '${installed}'")
    endif()
  endif()

elseif(STEP STREQUAL "subproject")
  unset(ENV{CMAKE_BUILD_TYPE})
  run("configuring the parent project" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package/subproject
    -B ${dir} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    -DORVEX_FS_SOURCE_DIR=${SOURCE_DIR})
  run("building the parent project" ${CMAKE_COMMAND} --build ${dir} -j 4)
  run_consumer(${dir}/parent 17)

elseif(STEP STREQUAL "exports")
  run("nm" ${NM} -D --defined-only -C ${LIBRARY})
  string(REPLACE "\n" ";" lines "${run_output}")
  set(foreign "")
  set(names "")
  foreach(line ${lines})
    if(NOT line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.*)$")
      continue()
    endif()
    set(symbol "${CMAKE_MATCH_1}")
    list(APPEND names "${symbol}")
    string(REGEX REPLACE "^(typeinfo name for |typeinfo for |vtable for |VTT for |guard variable for )" ""
      name "${symbol}")
    if(NOT name MATCHES "^(orvex::|std::hash<orvex::)")
      string(APPEND foreign "  ${symbol}\n")
    endif()
  endforeach()
  if(foreign)
    message(FATAL_ERROR "the library exports symbols that are not its own:\n${foreign}")
  endif()
  # Its exception types must stay catchable in a program linked against it.
  foreach(required "typeinfo for orvex::filesystem::filesystem_error" "typeinfo for orvex::system::system_error")
    if(NOT required IN_LIST names)
      message(FATAL_ERROR "the library does not export '${required}'")
    endif()
  endforeach()
  list(LENGTH names count)
  message("${count} exported symbols, all the library's own")

elseif(STEP STREQUAL "portable")
  # Every call beyond POSIX the library may make sits behind a switch of
  # src/platform/features.hpp; with every switch off none may be imported.
  set(beyond_posix getdents getdents64 copy_file_range sendfile sendfile64 ioctl statfs statfs64
    fstatfs fstatfs64 statx renameat2 getrandom syscall posix_fadvise posix_fadvise64
    getxattr lgetxattr fgetxattr setxattr lsetxattr fsetxattr listxattr llistxattr flistxattr
    removexattr lremovexattr fremovexattr splice copy_file_range64 close_range fallocate
    fallocate64 name_to_handle_at open_by_handle_at memfd_create fdatasync)
  run("nm" ${NM} -D --undefined-only ${LIBRARY})
  string(REPLACE "\n" ";" lines "${run_output}")
  set(found "")
  set(imports 0)
  foreach(line ${lines})
    if(NOT line MATCHES "^ *U ([^@ ]+)")
      continue()
    endif()
    math(EXPR imports "${imports} + 1")
    if(CMAKE_MATCH_1 IN_LIST beyond_posix)
      string(APPEND found "  ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  if(found)
    message(FATAL_ERROR "the portable build calls beyond POSIX:\n${found}")
  endif()
  if(imports EQUAL 0)
    message(FATAL_ERROR "nm found no imports in ${LIBRARY}")
  endif()
  message("${imports} imports, none of the calls beyond POSIX")

elseif(STEP STREQUAL "headers")
  separate_arguments(flags UNIX_COMMAND "${FLAGS}")
  set(compiler ${COMPILER})
  # The headers from the source tree (the configured one from the build
  # tree), with -I as a consumer's own include path, so that warnings in
  # them are not silenced as a system header's would be.
  list(APPEND flags -I${SOURCE_DIR}/include -I${BINARY_DIR}/include)
  set(std c++${STD})
  if(STD EQUAL 23)
    # Compilers before the name was settled know the mode as c++2b.
    execute_process(COMMAND ${compiler} -std=c++23 -x c++ -fsyntax-only /dev/null
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      set(std c++2b)
    endif()
  endif()
  list(APPEND flags -std=${std})
  if(STD EQUAL 14)
    string(REPLACE "," ";" headers "${HEADERS}")
    foreach(header ${headers})
      file(WRITE ${dir}/include.cpp "#include <${header}>\n")
      expect_one_error("<${header}> as C++14" ${dir}/include.cpp "orvex/system/config.hpp"
        "C\\+\\+17 or later")
    endforeach()
    list(LENGTH headers count)
    message("${count} headers under -std=${std}: each stops at the one #error")
  elseif(NARROW_TIME)
    expect_one_error("a consumer with a 32-bit time_t" ${SOURCE_DIR}/tests/package/headers.cpp
      "orvex/system/config.hpp" "64-bit std::time_t.*_TIME_BITS=64")
    message("a consumer with a 32-bit time_t stops at the one assertion")
  else()
    run("compiling the consumer as ${std} with ${compiler}" ${compiler} ${flags}
      -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror -O2
      -c ${SOURCE_DIR}/tests/package/headers.cpp -o ${dir}/headers.o)
    message("every public header compiles as ${std} with ${compiler} ${FLAGS}, no warning")
  endif()

else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()

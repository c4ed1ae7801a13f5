// SPDX-License-Identifier: MIT

// orvex/system/config.hpp
//
// The one export macro of the orvex libraries, and the two things a program
// that includes their headers must have. The shared library is built with
// hidden visibility; only declarations marked ORVEX_API are part of its
// binary interface. Consumers see the same attribute, which is harmless for
// them and lets exception types thrown by the library be caught by type.
//
// The headers are C++17. Under an older standard this header's `#error` is
// the only diagnostic: every other public header includes this one first and
// leaves out all of its own contents unless ORVEX_CXX17 is defined.
//
// Times cross the interface as `std::time_t`, a 64-bit count of seconds in
// the library. A program whose `std::time_t` is narrower (32-bit glibc
// without _TIME_BITS=64) would pass and take times of another width than
// the library's without a word from the compiler or the linker, so it
// cannot include the headers. The library's CMake package and pkg-config
// file give such programs the definitions that widen it.

#ifndef ORVEX_SYSTEM_CONFIG_HPP
#define ORVEX_SYSTEM_CONFIG_HPP

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "orvex filesystem needs C++17 or later: compile with -std=c++17 or a later standard"
#else
#define ORVEX_CXX17 1

#include <ctime>

static_assert(sizeof(std::time_t) == 8,
              "orvex filesystem needs a 64-bit std::time_t: on 32-bit glibc (2.34 or later), "
              "compile with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64");

#if defined(__GNUC__) || defined(__clang__)
#define ORVEX_API __attribute__((visibility("default")))
#else
#define ORVEX_API
#endif

#endif  // C++17
#endif  // ORVEX_SYSTEM_CONFIG_HPP

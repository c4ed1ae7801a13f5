// SPDX-License-Identifier: MIT

// A failed invariant in a fuzz target: print what broke, with the input in
// readable form, and abort so that libFuzzer keeps the input as a crash.
#ifndef ORVEX_FS_FUZZ_FUZZ_CHECK_HPP
#define ORVEX_FS_FUZZ_FUZZ_CHECK_HPP

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvex_fuzz {

// The bytes of `s` with everything outside printable ASCII escaped, quoted.
inline std::string show(const std::string& s) {
  std::string out = "'";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '\'') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out + "'";
}

[[noreturn]] inline void fail(const char* file, int line, const char* what,
                              const std::string& detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n  %s\n", file, line, what, detail.c_str());
  std::abort();
}

}  // namespace orvex_fuzz

// `detail` is only built when the check fails.
#define FUZZ_CHECK(cond, detail)                                        \
  do {                                                                  \
    if (!(cond)) ::orvex_fuzz::fail(__FILE__, __LINE__, #cond, detail); \
  } while (0)

#endif  // ORVEX_FS_FUZZ_FUZZ_CHECK_HPP

// SPDX-License-Identifier: MIT

// The six name checks on arbitrary bytes (the whole input is one name). They
// must never crash, and the implications between them must hold:
//   portable_file_name      => portable_name, and the name is not "." or ".."
//   portable_directory_name => portable_name
//   portable_name           => windows_name and portable_posix_name
//   windows_name            => native
//   portable_posix_name     => native
// together with the single-character rules each one promises: what
// portable_posix_name accepts is made of [A-Za-z0-9._-] only; windows_name
// rejects control characters, NUL and < > : " / \ |; a portable name other
// than "." and ".." starts with neither '.' nor '-'; a portable directory
// name other than those two holds no '.'; a portable file name holds at
// most one '.', followed by one to three characters.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "orvex/filesystem/portability.hpp"

namespace {

namespace fs = orvex::filesystem;
using orvex_fuzz::show;

bool posix_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool windows_forbidden(unsigned char c) {
  return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' ||
         c == '|';
}

bool implies(bool a, bool b) { return !a || b; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const bool is_native = fs::native(name);
  const bool posix = fs::portable_posix_name(name);
  const bool windows = fs::windows_name(name);
  const bool portable = fs::portable_name(name);
  const bool directory = fs::portable_directory_name(name);
  const bool file = fs::portable_file_name(name);
  const bool dots = name == "." || name == "..";
  const std::string what = show(name);

  if (name.empty()) {
    FUZZ_CHECK(!is_native && !posix && !windows && !portable && !directory && !file,
               "a check accepts the empty name");
    return 0;
  }

  FUZZ_CHECK(implies(file, portable && !dots), "portable_file_name without portable_name: " + what);
  FUZZ_CHECK(implies(directory, portable),
             "portable_directory_name without portable_name: " + what);
  FUZZ_CHECK(implies(portable, windows && posix),
             "portable_name but not windows and posix: " + what);
  FUZZ_CHECK(implies(windows, is_native), "windows_name but not native: " + what);
  FUZZ_CHECK(implies(posix, is_native), "portable_posix_name but not native: " + what);
  FUZZ_CHECK(implies(dots, portable && directory && windows && posix && !file),
             "'.' or '..' judged wrongly: " + what);

  bool all_posix = true;
  bool any_forbidden = false;
  std::size_t dot_count = 0;
  for (unsigned char c : name) {
    all_posix &= posix_char(c);
    any_forbidden |= windows_forbidden(c);
    dot_count += c == '.';
  }
  FUZZ_CHECK(posix == all_posix, "portable_posix_name disagrees with its set: " + what);
  FUZZ_CHECK(implies(any_forbidden, !windows), "windows_name accepts a forbidden byte: " + what);
  FUZZ_CHECK(implies(windows, name.front() != ' ' && name.back() != ' '),
             "windows_name accepts an outer space: " + what);
  FUZZ_CHECK(implies(windows && !dots, name.back() != '.'),
             "windows_name accepts a final '.': " + what);
  FUZZ_CHECK(is_native == (name.front() != ' ' && name.find('/') == std::string::npos),
             "native disagrees with its rule: " + what);
  FUZZ_CHECK(implies(portable && !dots, name.front() != '.' && name.front() != '-'),
             "portable_name accepts a leading '.' or '-': " + what);
  FUZZ_CHECK(implies(directory && !dots, dot_count == 0),
             "portable_directory_name accepts a '.': " + what);
  if (file && dot_count != 0) {
    const std::size_t dot = name.find('.');
    FUZZ_CHECK(dot_count == 1 && name.size() - dot - 1 >= 1 && name.size() - dot - 1 <= 3,
               "portable_file_name accepts its extension: " + what);
  }
  // Within portable names the directory and file checks differ only by the
  // dot rules above.
  if (portable && !dots && dot_count == 0)
    FUZZ_CHECK(directory && file, "a portable name without '.' is refused: " + what);
  return 0;
}

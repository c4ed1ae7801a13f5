// SPDX-License-Identifier: MIT

// The portable-name checks: a table of names against all six predicates,
// and the two character sets byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"

namespace {

namespace fs = orvex::filesystem;

// Holds the name predicates to expected answers in two ways: whole names checked against a table
// with one column per predicate, then a generated three-byte name for each byte value. The two
// tests share no state and can run in either order. printable only serves failure messages: it
// quotes a name and writes bytes outside 0x20 to 0x7E as \x and two hex digits, so a tab shows as
// \x09.
std::string printable(const std::string& name) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up stay positive. As a negative char,
  // 0xC3 would make c >> 4 index before the start of digits.
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static const char digits[] = "0123456789abcdef";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  return "'" + out + "'";
}

TEST(PortableNames, EveryPredicateOnATableOfNames) {
  // Rows are filled by position, so the order of the flags must match the columns of the table.
  struct row {
    std::string name;
    bool native, posix, windows, portable, directory, file;
  };
  const bool T = true, F = false;
  // A literal converts to std::string only up to its first NUL, which is why the row with an
  // embedded NUL passes its length, 3.
  const std::vector<row> rows = {
      {"", F, F, F, F, F, F},
      {"a", T, T, T, T, T, T},
      {"dir_1", T, T, T, T, T, T},
      {"CON", T, T, T, T, T, T},  // no check knows device names
      {"a-", T, T, T, T, T, T},
      {std::string(100, 'n'), T, T, T, T, T, T},
      {".", T, T, T, T, T, F},
      {"..", T, T, T, T, T, F},
      {"...", T, T, F, F, F, F},
      {"a.", T, T, F, F, F, F},
      {"x.", T, T, F, F, F, F},
      {"a.txt.", T, T, F, F, F, F},
      {".a", T, T, T, F, F, F},
      {"-x", T, T, T, F, F, F},
      {"A_1.txt", T, T, T, T, F, T},
      {"A_1-x.txt", T, T, T, T, F, T},
      {"a.b", T, T, T, T, F, T},
      {"a.c", T, T, T, T, F, T},
      {"readme.txt", T, T, T, T, F, T},
      {"a.b-c", T, T, T, T, F, T},
      {"a.html", T, T, T, T, F, F},  // four characters after the dot
      {"a.b.c", T, T, T, T, F, F},   // two dots
      {"a b", T, F, T, F, F, F},
      {"a+b", T, F, T, F, F, F},
      {"a*b", T, F, T, F, F, F},
      {"a?b", T, F, T, F, F, F},
      {"caf\xC3\xA9", T, F, T, F, F, F},
      {"a\x7F", T, F, T, F, F, F},
      {"a\\b", T, F, F, F, F, F},
      {"a:b", T, F, F, F, F, F},
      {"a\"b", T, F, F, F, F, F},
      {"a|b", T, F, F, F, F, F},
      {"a<b", T, F, F, F, F, F},
      {"a>b", T, F, F, F, F, F},
      {"a\tb", T, F, F, F, F, F},
      {std::string("a\0b", 3), T, F, F, F, F, F},
      {"a ", T, F, F, F, F, F},
      {" a", F, F, F, F, F, F},
      {" ", F, F, F, F, F, F},
      {"a/b", F, F, F, F, F, F},
      {"/", F, F, F, F, F, F},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(printable(r.name));
    EXPECT_EQ(fs::native(r.name), r.native) << "native";
    EXPECT_EQ(fs::portable_posix_name(r.name), r.posix) << "portable_posix_name";
    EXPECT_EQ(fs::windows_name(r.name), r.windows) << "windows_name";
    EXPECT_EQ(fs::portable_name(r.name), r.portable) << "portable_name";
    EXPECT_EQ(fs::portable_directory_name(r.name), r.directory) << "portable_directory_name";
    EXPECT_EQ(fs::portable_file_name(r.name), r.file) << "portable_file_name";
  }
}

// Each byte value inside a name: Windows refuses exactly the control
// characters, NUL and < > : " / \ |; POSIX accepts exactly [A-Za-z0-9._-].
TEST(PortableNames, CharacterSetsByteByByte) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    SCOPED_TRACE(c);
    // The byte goes in the middle so that rules about the first and last character stay out of the
    // result: the table has "a." refused by windows_name but "a.b" accepted.
    const std::string name = std::string("a") + ch + "b";
    // strchr counts the terminating NUL as part of the string, so it would match byte 0. That byte
    // is already refused for being below 0x20.
    const bool windows_refuses = c < 0x20 || (c != 0 && std::strchr("<>:\"/\\|", c) != nullptr);
    const bool posix_accepts = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                               (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    EXPECT_EQ(fs::windows_name(name), !windows_refuses);
    EXPECT_EQ(fs::portable_posix_name(name), posix_accepts);
  }
}

}  // namespace

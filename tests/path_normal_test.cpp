// Lexical normal and relative forms: pure text rewriting over the element
// sequence, no file system involved.
#include <gtest/gtest.h>

#include <string>

#include "orvex/filesystem/path.hpp"

namespace {

namespace fs = orvex::filesystem;

// A path's text and the exact text its normal form must have. Native strings are compared, so
// separators count too: a//b//..//c must come out as a/c.
struct normal_row {
  const char* text;
  const char* normal;
};

TEST(PathLexicallyNormal, Table) {
  // A dot-dot cancels the name before it and stays when none is left: in a/b/../../../c two of
  // them remove b and a, and the third remains, giving ../c. A root is not cancelled, so /a/../..
  // gives /.. here.
  const normal_row rows[] = {
      {"", ""},
      {".", "."},
      {"..", ".."},
      {"./", "./."},
      {"/", "/"},
      {"//", "//"},
      {"///", "/"},
      {"a/", "a/."},
      {"a/.", "a/."},
      {"a/./", "a/."},
      {"./a", "./a"},
      {".//a", "./a"},
      {"a/./b/./c", "a/b/c"},
      {"a/..", "."},
      {"a/../", "./."},
      {"a/../.", "./."},
      {"a/.././", "."},
      {"a/../..", ".."},
      {"../..", "../.."},
      {"..//..", "../.."},
      {"./..", "./.."},
      {"../a/..", ".."},
      {"a/b/../c", "a/c"},
      {"a/b/../../c", "c"},
      {"a/b/../../../c", "../c"},
      {"a/b/c/../../..", "."},
      {"a/b/c/../", "a/b/."},
      {"a//b//..//c", "a/c"},
      {"a/../b/", "b/."},
      {"/..", "/.."},
      {"/../a", "/../a"},
      {"/a/..", "/"},
      {"/a/../..", "/.."},
      {"/./", "/."},
      {"/./a", "/a"},
      {"//net/..", "//net/.."},
      {"//net/a/..", "//net/"},
      {"//net/a/b/../..", "//net/"},
      {"a/.b/..", "a"},
      {"a/b./..", "a"},
      {"a/bc/..", "a"},
      {"a/.../..", "a"},
      {"a/..b/..", "a"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the trace tells which row failed.
  for (const normal_row& row : rows) {
    SCOPED_TRACE(std::string("path '") + row.text + "'");
    EXPECT_EQ(fs::path(row.text).lexically_normal().native(), row.normal);
  }
}

struct relative_row {
  const char* text;
  const char* base;
  // Empty when the two share no leading element, "." when they share all of them.
  const char* relative;
};

TEST(PathLexicallyRelative, Table) {
  // After the shared leading elements, each element left in the base costs one dot-dot, even a dot
  // or dot-dot: a/b against a/../c shares a, leaves two, and gives ../../b. A trailing slash
  // counts as an element as well, so /a/b against /a/b/ gives "..".
  const relative_row rows[] = {
      {"/a/d", "/a/b/c", "../../d"},
      {"/a/b/c", "/a/d", "../b/c"},
      {"a/b", "a/b", "."},
      {"a//b", "a/b", "."},
      {"a/b", "a", "b"},
      {"a", "a/b", ".."},
      {"a/b", "c/d", ""},
      {"/a", "b", ""},
      {"a", "/a", ""},
      {"", "", ""},
      {"a", "", ""},
      {"", "a", ""},
      {"/", "/", "."},
      {"/a", "/", "a"},
      {"/", "/a", ".."},
      {"/a/b", "/a/b/", ".."},
      {"/a/b/", "/a/b", "."},
      {"a/./b", "a", "./b"},
      {"a", "a/./b", "../.."},
      {"a/b", "a/../c", "../../b"},
      {"a/b", "a/.", "../b"},
      {"//net/a", "//net/b", "../a"},
      {"//net/a", "//other/a", ""},
      {".", ".", "."},
      {"a", ".", ""},
      {"./a", ".", "a"},
  };
  for (const relative_row& row : rows) {
    SCOPED_TRACE(std::string("path '") + row.text + "' base '" + row.base + "'");
    EXPECT_EQ(fs::path(row.text).lexically_relative(fs::path(row.base)).native(), row.relative);
  }
}

}  // namespace

// SPDX-License-Identifier: MIT

// Lexical normal and relative forms: pure text rewriting over the element
// sequence, no file system involved.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvex/filesystem/path.hpp"

namespace {

namespace fs = orvex::filesystem;

struct normal_row {
  const char* text;
  const char* normal;
};

TEST(PathLexicallyNormal, Table) {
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
      {"\xc3\xa9/../x", "x"},
  };
  for (const normal_row& row : rows) {
    SCOPED_TRACE(std::string("path '") + row.text + "'");
    EXPECT_EQ(fs::path(row.text).lexically_normal().native(), row.normal);
  }
  // Lexical forms keep NUL bytes as name characters.
  EXPECT_EQ(fs::path(std::string("a\0b/../c\0", 9)).lexically_normal().native(),
            std::string("c\0", 2));
  EXPECT_EQ(fs::path(std::string("a/./\0", 5)).lexically_normal().native(), std::string("a/\0", 3));
}

// Every text up to length `max` over `alphabet`.
std::vector<std::string> all_texts(const std::string& alphabet, std::size_t max) {
  std::vector<std::string> texts{""};
  for (std::size_t begin = 0, length = 1; length <= max; ++length) {
    const std::size_t end = texts.size();
    for (std::size_t i = begin; i < end; ++i)
      for (char c : alphabet) texts.push_back(texts[i] + c);
    begin = end;
  }
  return texts;
}

// What normalising leaves must already be normal: no '.' to drop, no name
// to cancel, no separator run to collapse.
TEST(PathLexicallyNormal, IsIdempotentOnEveryShortText) {
  for (const std::string& text : all_texts("/.ab", 6)) {
    const fs::path once = fs::path(text).lexically_normal();
    const fs::path twice = once.lexically_normal();
    ASSERT_EQ(twice.native(), once.native()) << "path '" << text << "'";
    ASSERT_EQ(once.empty(), text.empty()) << "path '" << text << "'";
  }
}

struct relative_row {
  const char* text;
  const char* base;
  const char* relative;
};

TEST(PathLexicallyRelative, Table) {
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

// Where the relative form is empty (no common first element), the path
// itself; elsewhere the relative form, "." included.
TEST(PathLexicallyProximate, Table) {
  const relative_row rows[] = {
      {"/a/d", "/a/b/c", "../../d"},
      {"a/b", "a/b", "."},
      {"a", "a/b", ".."},
      {"a/b", "c/d", "a/b"},
      {"/a", "b", "/a"},
      {"a", "/a", "a"},
      {"a//b/", "c", "a//b/"},  // the path as it was, not normalised
      {"", "", ""},
      {"a", "", "a"},
      {"", "a", ""},
      {"//net/a", "//other/a", "//net/a"},
      {"a", ".", "a"},
  };
  for (const relative_row& row : rows) {
    SCOPED_TRACE(std::string("path '") + row.text + "' base '" + row.base + "'");
    EXPECT_EQ(fs::path(row.text).lexically_proximate(fs::path(row.base)).native(), row.relative);
  }
}

// The relative form as the general algorithm describes it: advance
// iterators over both paths while their elements compare equal, then append
// one ".." per element left in the base and each element left in the path.
fs::path relative_model(const fs::path& p, const fs::path& base) {
  fs::path::iterator it = p.begin();
  fs::path::iterator base_it = base.begin();
  while (it != p.end() && base_it != base.end() && it->compare(*base_it) == 0) {
    ++it;
    ++base_it;
  }
  if (it == p.begin() && base_it == base.begin()) return fs::path();
  if (it == p.end() && base_it == base.end()) return fs::path(".");
  fs::path result;
  for (; base_it != base.end(); ++base_it) result /= fs::path("..");
  for (; it != p.end(); ++it) result /= *it;
  return result;
}

// Every pair of texts up to four characters, alone and after a common start
// long enough for the comparison of the texts to skip part of it (a name, a
// name being extended, a root name with a directory): the result text is the
// model's, character for character.
TEST(PathLexicallyRelative, MatchesTheGeneralAlgorithmOnEveryShortPair) {
  const std::vector<std::string> texts = all_texts("/ab.", 4);
  ASSERT_EQ(texts.size(), 341u);
  for (const std::string start : {"", "abcdefghij", "//host/abcdefgh/"}) {
    for (const std::string& x : texts) {
      const fs::path p(start + x);
      for (const std::string& y : texts) {
        const fs::path base(start + y);
        ASSERT_EQ(p.lexically_relative(base).native(), relative_model(p, base).native())
            << "path '" << p.native() << "' base '" << base.native() << "'";
      }
    }
  }
}

// Appending the relative form to the base leads back to the path, once the
// '..' are cancelled. Texts with a root name or a trailing separator are left
// out: there a last separator is the root directory or a "." element, which
// no '..' cancels.
TEST(PathLexicallyRelative, LeadsFromTheBaseBackToThePath) {
  std::vector<std::string> texts;
  for (const std::string& t : all_texts("/ab", 5))
    if (t.compare(0, 2, "//") != 0 && (t.empty() || t.back() != '/')) texts.push_back(t);
  std::size_t checked = 0;
  for (const std::string& x : texts) {
    for (const std::string& y : texts) {
      const fs::path p(x), base(y);
      const fs::path relative = p.lexically_relative(base);
      const bool common_start =
          !x.empty() && !y.empty() && (x[0] == '/') == (y[0] == '/') && *p.begin() == *base.begin();
      ASSERT_EQ(relative.empty(), !common_start) << "'" << x << "' base '" << y << "'";
      if (relative.empty()) continue;
      if (p == base) {
        ASSERT_EQ(relative.native(), ".") << "'" << x << "' base '" << y << "'";
        continue;
      }
      ASSERT_EQ((base / relative).lexically_normal(), p.lexically_normal())
          << "'" << x << "' base '" << y << "' relative '" << relative.native() << "'";
      ++checked;
    }
  }
  EXPECT_GT(checked, 1000u);
}

}  // namespace

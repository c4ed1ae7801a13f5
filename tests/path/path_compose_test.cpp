// SPDX-License-Identifier: MIT

// Composing paths: appends and their separator rule, the separator building
// blocks, trailing separators, and text kept byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "orvex/filesystem/path.hpp"
#include "support/path_access.hpp"

namespace {

using orvex::filesystem::path;
using orvex::filesystem::detail::path_access;

// Compares native() with exact strings to pin down how two texts are joined and how single
// separators are added or dropped. Appending is purely textual: nothing is normalised, and a right
// side that begins with a slash is joined on, where std::filesystem::path would replace the left
// side. Each test builds its own paths, so they can run in any order, and the looped ones trace
// their input so that a failure names its row.
TEST(PathCompose, AppendInsertsOneSeparatorWhereNeeded) {
  struct row {
    const char* lhs;
    const char* rhs;
    const char* result;
  };
  // A separator is added only if both sides have text, the left does not end in one and the right
  // does not begin with one. An empty left side must not turn b into /b, nor an empty right side a
  // into a/. Slashes already present all stay, so a/ and /b give a//b.
  const row rows[] = {
      {"a", "b", "a/b"},    {"a/", "b", "a/b"},   {"", "b", "b"},     {"/", "b", "/b"},
      {"a", "", "a"},       {"", "", ""},         {"a", "/b", "a/b"}, {"a", "//b", "a//b"},
      {"a/", "/b", "a//b"}, {"a//", "b", "a//b"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.lhs) + " /= " + r.rhs);
    path by_path(r.lhs);
    by_path /= path(r.rhs);
    EXPECT_EQ(by_path.native(), r.result);
    path by_pointer(r.lhs);
    by_pointer /= r.rhs;
    EXPECT_EQ(by_pointer.native(), r.result);
    EXPECT_EQ((path(r.lhs) / path(r.rhs)).native(), r.result);
  }
}

TEST(PathCompose, AppendingItsOwnText) {
  // Through a reference, which is what a self-append looks like where it
  // happens (the plain `a /= a` draws clang's self-assignment warning).
  path a("a");
  const path& a_itself = a;
  // If the separator went in before the right side was read, the text would be a/ by then and the
  // result a/a/.
  a /= a_itself;
  EXPECT_EQ(a.native(), "a/a");
  path x("/x");
  const path& x_itself = x;
  x /= x_itself;
  EXPECT_EQ(x.native(), "/x/x");

  // Pointers into the path's own text are copied before the text grows.
  path file("dir/file");
  file /= file.c_str() + 4;  // "file"
  EXPECT_EQ(file.native(), "dir/file/file");
  path sep("dir/file");
  sep /= sep.c_str() + 3;  // "/file": begins with '/', so no separator is added
  EXPECT_EQ(sep.native(), "dir/file/file");
}

TEST(PathCompose, SeparatorBuildingBlocks) {
  struct row {
    const char* text;
    std::size_t returned;
    const char* after;
  };
  // The result is the index of the separator just added, or 0 for none. 0 is unambiguous because
  // an empty text gets no separator, so none is ever added at index 0.
  const row rows[] = {{"a", 1, "a/"}, {"/a", 2, "/a/"}, {"a/", 0, "a/"}, {"", 0, ""}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    path p(r.text);
    EXPECT_EQ(path_access::append_separator_if_needed(p), r.returned);
    EXPECT_EQ(p.native(), r.after);
  }

  path doubled("a//b");
  // The position has the meaning of the value returned above. The slash at it goes only if another
  // follows: index 1 of a//b qualifies, index 1 of a/b does not. Position 0 means nothing was
  // added, so //b keeps both slashes, and one past the end is ignored.
  path_access::erase_redundant_separator(doubled, 1);
  EXPECT_EQ(doubled.native(), "a/b");
  path single("a/b");
  path_access::erase_redundant_separator(single, 1);
  EXPECT_EQ(single.native(), "a/b");
  path leading("//b");
  path_access::erase_redundant_separator(leading, 0);
  EXPECT_EQ(leading.native(), "//b");
  path past("a/");
  path_access::erase_redundant_separator(past, 5);
  EXPECT_EQ(past.native(), "a/");
}

TEST(PathCompose, RemoveTrailingSeparatorRemovesOne) {
  const std::pair<const char*, const char*> rows[] = {{"a/", "a"}, {"a//", "a/"}, {"/", ""},
                                                      {"//", "/"}, {"a", "a"},    {"", ""}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.first);
    path p(r.first);
    EXPECT_EQ(p.remove_trailing_separator().native(), r.second);
  }
}

TEST(PathCompose, TextIsKeptByteForByte) {
  const char bytes[] = {'x', '\0', 'y'};
  // The array has no terminator and holds a NUL, so the path is built from a range instead of a C
  // string.
  const path p(bytes, bytes + 3);
  EXPECT_EQ(p.native().size(), 3u);
  EXPECT_EQ(p.native(), std::string(bytes, 3));

  path assigned("old");
  char buffer[] = {'n', 'e', 'w'};
  assigned.assign(buffer, buffer + 3);
  EXPECT_EQ(assigned.native(), "new");
  // An empty range clears the text the path held before.
  assigned.assign(buffer, buffer);
  EXPECT_TRUE(assigned.empty());

  const path untouched("a//./b/");
  EXPECT_EQ(untouched.native(), "a//./b/");
  EXPECT_EQ(path(std::string("s")).native(), "s");
}

TEST(PathCompose, CopiesAreIndependent) {
  path a("a");
  path b = a;
  b /= "b";
  EXPECT_EQ(a.native(), "a");
  EXPECT_EQ(b.native(), "a/b");
  path moved = std::move(b);
  EXPECT_EQ(moved.native(), "a/b");
  path c("c");
  // Unlike /=, += joins without a separator: c becomes cd, where /= would give c/d.
  c += "d";
  c += '/';
  EXPECT_EQ(c.native(), "cd/");
}

}  // namespace

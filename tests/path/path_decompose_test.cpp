// SPDX-License-Identifier: MIT

// Decomposition of a path's text into root, parent, file name, stem and
// extension, and the two modifiers built on the same positions.
#include <gtest/gtest.h>

#include <string>

#include "orvex/filesystem/path.hpp"
#include "support/path_access.hpp"

namespace {

namespace fs = orvex::filesystem;
using fs::detail::path_access;

// Checks how a text splits into its parts: each row holds one text and the exact strings expected
// of eight accessors. PartsOfTellingTexts runs all rows and also derives the absolute check and
// the parent's end position from the same columns. Since the columns are C strings, texts with a
// NUL byte have a test of their own, as do long runs of slashes, whose parent position is npos.
// The last two tests apply the same cuts in place, to drop a file name or swap an extension.
struct parts_row {
  const char* text;
  const char* root_name;
  const char* root_directory;
  const char* root_path;
  const char* relative_path;
  const char* parent_path;
  const char* filename;
  const char* stem;
  const char* extension;
};

// Two leading slashes start a root name only if no third follows: //net/a has the root name //net,
// ///a has none. A trailing slash gives the file name ".", unless it is the root directory, as in
// //net/. Root paths shrink a run of slashes to one, while parents keep the original bytes:
// //net//a/ has the root path //net/ and the parent //net//a. The extension starts at the last
// dot, except in "." and "..", so .b is all extension, unlike in std::filesystem.
const parts_row parts_rows[] = {
    {"", "", "", "", "", "", "", "", ""},
    {"/", "", "/", "/", "", "", "/", "/", ""},
    {"//", "//", "", "//", "", "", "//", "//", ""},
    {"///", "", "/", "/", "", "", "/", "/", ""},
    {"a", "", "", "", "a", "", "a", "a", ""},
    {"a/", "", "", "", "a/", "a", ".", ".", ""},
    {"/a", "", "/", "/", "a", "/", "a", "a", ""},
    {"/a/", "", "/", "/", "a/", "/a", ".", ".", ""},
    {"a/b", "", "", "", "a/b", "a", "b", "b", ""},
    {"/a/b.txt", "", "/", "/", "a/b.txt", "/a", "b.txt", "b", ".txt"},
    {"a/b/", "", "", "", "a/b/", "a/b", ".", ".", ""},
    {"a//b", "", "", "", "a//b", "a", "b", "b", ""},
    {"//net", "//net", "", "//net", "", "", "//net", "//net", ""},
    {"//net/", "//net", "/", "//net/", "", "//net", "/", "/", ""},
    {"//net/a", "//net", "/", "//net/", "a", "//net/", "a", "a", ""},
    {"//net//a/", "//net", "/", "//net/", "a/", "//net//a", ".", ".", ""},
    {"//a", "//a", "", "//a", "", "", "//a", "//a", ""},
    {"///a", "", "/", "/", "a", "/", "a", "a", ""},
    {".", "", "", "", ".", "", ".", ".", ""},
    {"..", "", "", "", "..", "", "..", "..", ""},
    {"a/.", "", "", "", "a/.", "a", ".", ".", ""},
    {"a/..", "", "", "", "a/..", "a", "..", "..", ""},
    {".b", "", "", "", ".b", "", ".b", "", ".b"},
    {"a/.b", "", "", "", "a/.b", "a", ".b", "", ".b"},
    {"a.b.c", "", "", "", "a.b.c", "", "a.b.c", "a.b", ".c"},
    {"a.", "", "", "", "a.", "", "a.", "a", "."},
    {"...", "", "", "", "...", "", "...", "..", "."},
    {"a/b.tar.gz", "", "", "", "a/b.tar.gz", "a", "b.tar.gz", "b.tar", ".gz"},
    // A one-character root name behaves like a longer one.
    {"//a/b", "//a", "/", "//a/", "b", "//a/", "b", "b", ""},
    {"//ab", "//ab", "", "//ab", "", "", "//ab", "//ab", ""},
    // Separator runs after a root name or at the start are one root
    // directory; the parent keeps them.
    {"//net//a", "//net", "/", "//net/", "a", "//net/", "a", "a", ""},
    {"////a/b", "", "/", "/", "a/b", "////a", "b", "b", ""},
    {"a//b//", "", "", "", "a//b//", "a//b", ".", ".", ""},
    {"/..", "", "/", "/", "..", "/", "..", "..", ""},
};

TEST(PathDecompose, PartsOfTellingTexts) {
  for (const parts_row& r : parts_rows) {
    SCOPED_TRACE(std::string("path '") + r.text + "'");
    const fs::path p(r.text);
    EXPECT_EQ(p.root_name().native(), r.root_name);
    EXPECT_EQ(p.root_directory().native(), r.root_directory);
    EXPECT_EQ(p.root_path().native(), r.root_path);
    EXPECT_EQ(p.relative_path().native(), r.relative_path);
    EXPECT_EQ(p.parent_path().native(), r.parent_path);
    EXPECT_EQ(p.filename().native(), r.filename);
    EXPECT_EQ(p.stem().native(), r.stem);
    EXPECT_EQ(p.extension().native(), r.extension);
    EXPECT_EQ(p.has_root_directory(), *r.root_directory != '\0');
    // A root name alone does not make a path absolute: //net has one but no root directory, so
    // both this and the check above expect false.
    EXPECT_EQ(p.is_absolute(), *r.root_directory != '\0');
    // The parent is a prefix of the text, so its end position equals its length, and an empty
    // parent gives 0.
    EXPECT_EQ(path_access::parent_path_end(p), std::string(r.parent_path).size());
  }
}

TEST(PathDecompose, OnlySeparatorsHaveNoParentFromFourOn) {
  // Three slashes give 0 and four or more give npos, yet the parent is empty for both. Only the
  // position tells them apart.
  EXPECT_EQ(path_access::parent_path_end(fs::path("///")), 0u);
  for (const char* text : {"////", "/////", "//////////"}) {
    SCOPED_TRACE(text);
    const fs::path p(text);
    EXPECT_EQ(path_access::parent_path_end(p), std::string::npos);
    // npos must not be used as a length here: a prefix of that length would be the whole text
    // instead of nothing. The remove_filename call below depends on the same distinction.
    EXPECT_TRUE(p.parent_path().empty());
    EXPECT_EQ(p.filename().native(), "/");
    EXPECT_EQ(p.root_directory().native(), "/");
    fs::path q(p);
    q.remove_filename();
    EXPECT_TRUE(q.empty());
  }
}

TEST(PathDecompose, PiecesFromAPositionStopAtANulByte) {
  // The text after a position is taken up to its first NUL, while the
  // parent path (a prefix) keeps every byte.
  const fs::path p(std::string("d/a\0b", 5));
  EXPECT_EQ(p.filename().native(), "a");
  EXPECT_EQ(p.parent_path().native(), "d");
  // The explicit length keeps the bytes after the NUL. The relative path starts at index 1 and
  // stops at the NUL, giving x; the parent is the first four bytes, NUL included; the file name
  // starts after the last slash, beyond the NUL.
  const fs::path q(std::string("/x\0y/z", 6));
  EXPECT_EQ(q.relative_path().native(), "x");
  EXPECT_EQ(q.parent_path().native(), std::string("/x\0y", 4));
  EXPECT_EQ(q.filename().native(), "z");
  const fs::path r(std::string("a.b\0.c", 6));
  // The file name is already cut to a.b, so the later dot is not seen. A search of all six bytes
  // would have found .c.
  EXPECT_EQ(r.extension().native(), ".b");
  EXPECT_EQ(r.stem().native(), "a");
}

TEST(PathDecompose, DotPathsAreSharedConstants) {
  // Taking the address compiles only because the functions return references. Equal addresses show
  // that repeated calls give the same object.
  EXPECT_EQ(&fs::detail::dot_path(), &fs::detail::dot_path());
  EXPECT_EQ(&fs::detail::dot_dot_path(), &fs::detail::dot_dot_path());
  EXPECT_EQ(fs::detail::dot_path().native(), ".");
  EXPECT_EQ(fs::detail::dot_dot_path().native(), "..");
}

TEST(PathDecompose, RemoveFilenameCutsToTheParent) {
  // The cut also takes the separator before the name, so a/b becomes a, where std::filesystem
  // would leave a/. A slash that is the root directory stays while a name follows it: /a becomes
  // /, but / itself becomes empty.
  const std::pair<const char*, const char*> rows[] = {
      {"a/b", "a"},       {"a/b/", "a/b"}, {"/a", "/"},         {"/", ""},
      {"a", ""},          {"//net", ""},   {"//net/", "//net"}, {"//net/a", "//net/"},
      {"a//b//", "a//b"}, {"///", ""},     {"////", ""},        {"", ""},
      {"a/b/..", "a/b"},  {"///a", "/"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string("path '") + r.first + "'");
    fs::path p(r.first);
    EXPECT_EQ(&p.remove_filename(), &p);
    EXPECT_EQ(p.native(), r.second);
  }
}

TEST(PathDecompose, ReplaceExtension) {
  struct row {
    const char* text;
    const char* extension;
    const char* result;
  };
  // A missing dot is supplied and one already given is not doubled. Only the last extension of the
  // last element goes, so the dot in d.x/f is left alone. The "." reported as the file name of
  // dir/ is not in the text, so the new extension follows the slash directly: dir/.x.
  const row rows[] = {
      {"a.txt", "md", "a.md"},   {"a.txt", ".md", "a.md"}, {"a.txt", "", "a"},
      {"a", "b", "a.b"},         {"a.b.c", "d", "a.b.d"},  {".profile", "x", ".x"},
      {"a/..", "x", "a/...x"},   {"dir/", "x", "dir/.x"},  {"/", "x", "/.x"},
      {"", "x", ".x"},           {"a.txt", ".", "a."},     {"a.", "x", "a.x"},
      {"d.x/f", "y", "d.x/f.y"}, {"a/.", "x", "a/..x"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("path '") + r.text + "' with '" + r.extension + "'");
    fs::path p(r.text);
    EXPECT_EQ(&p.replace_extension(fs::path(r.extension)), &p);
    EXPECT_EQ(p.native(), r.result);
  }
  fs::path defaulted("a/b.c");
  // The default argument acts as an empty extension: the old one is removed and no dot is left
  // behind.
  EXPECT_EQ(defaulted.replace_extension().native(), "a/b");
}

}  // namespace

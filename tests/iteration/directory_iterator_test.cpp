// SPDX-License-Identifier: MIT

// Single-level directory iteration on real directories: members and their
// paths, the end iterator, shared records, and every reported failure.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
using orvex_test::HasError;
using orvex_test::NoDescriptorLeak;
using orvex_test::ThrowsFsError;
namespace fault = orvex_test::fault;

const char construct_message[] = "orvex::filesystem::directory_iterator::construct";
const char increment_message[] = "orvex::filesystem::directory_iterator::operator++";

class DirectoryIterator : public orvex_test::TempDirTest {
 protected:
  // The paths the iterator yields, in its order.
  static std::vector<std::string> listing(const fs::path& p) {
    std::vector<std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(p)) out.push_back(e.path().native());
    return out;
  }
};

TEST_F(DirectoryIterator, YieldsEveryMemberButDotAndDotDot) {
  NoDescriptorLeak guard;
  const fs::path d = make_dir("d");
  for (const char* name : {"a", "b", ".profile", "..x", "..."}) make_file(std::string("d/") + name);
  make_dir("d/sub");

  const std::vector<std::string> got = listing(d);
  const std::set<std::string> want = {d.native() + "/a",        d.native() + "/b",
                                      d.native() + "/.profile", d.native() + "/..x",
                                      d.native() + "/...",      d.native() + "/sub"};
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  EXPECT_EQ(got.size(), want.size());  // each member once
}

TEST_F(DirectoryIterator, StepsThroughToTheEndAndDropsTheRecord) {
  NoDescriptorLeak guard;
  const fs::path d = make_dir("d");
  make_file("d/a");
  make_file("d/b");

  fs::error_code ec(EIO, orvex::system::system_category());
  fs::directory_iterator it(d, ec);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(it, fs::directory_iterator());
    seen.insert(it->path().native());
    it.increment(ec);
    EXPECT_TRUE(HasError(ec, 0, "system"));
  }
  EXPECT_EQ(seen, (std::set<std::string>{d.native() + "/a", d.native() + "/b"}));
  EXPECT_EQ(it, fs::directory_iterator());
  // The end is reached by letting go of the record, not by keeping a closed one.
  const fs::directory_iterator other_end;
  EXPECT_TRUE(it == other_end && other_end == it);
}

TEST_F(DirectoryIterator, EmptyDirectoryGivesTheEndAtOnce) {
  NoDescriptorLeak guard;
  const fs::path d = make_dir("empty");
  fs::error_code ec(EIO, orvex::system::system_category());
  EXPECT_EQ(fs::directory_iterator(d, ec), fs::directory_iterator());
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_EQ(fs::directory_iterator(d), fs::directory_iterator());
  EXPECT_TRUE(listing(d).empty());
}

TEST_F(DirectoryIterator, MemberPathsKeepTheDirectoryAsWritten) {
  NoDescriptorLeak guard;
  make_dir("d");
  make_file("d/f");
  // A trailing separator is not doubled.
  EXPECT_EQ(listing(at("d/")), std::vector<std::string>{at("d").native() + "/f"});

  // The root: members are "/name", with no empty parent in front.
  for (const std::string& p : listing("/")) {
    SCOPED_TRACE(p);
    ASSERT_GT(p.size(), 1u);
    EXPECT_EQ(p[0], '/');
    EXPECT_NE(p[1], '/');
  }
}

// The names readdir gives for `dir`, "." and ".." left out.
std::vector<std::string> names_in(const char* dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir);
  if (d == nullptr) return out;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// Every member's path is the same parent text followed by its name, whatever
// the spelling of the directory; the parent is what remains of the spelling
// with "." appended once its last element is dropped. A long name among
// short ones makes the entry's text grow and shrink between members.
TEST_F(DirectoryIterator, EntryPathsForEverySpellingOfTheDirectory) {
  NoDescriptorLeak guard;
  make_dir("d");
  make_dir("d/sub");
  const std::string long_name(200, 'n');
  const std::vector<std::string> members = {"a", "bb", long_name, "sub"};
  for (const std::string& name : members)
    if (name != "sub") make_file("d/" + name);
  const std::string t = dir().native();  // absolute, without a trailing '/'
  ASSERT_EQ(t[0], '/');
  ASSERT_NE(t[1], '/');

  struct row {
    std::string cwd;       // the working directory, under the test's directory
    std::string spelling;  // of the directory listed
    std::string parent;    // the text in front of every member's name
  };
  const row rows[] = {
      {"", "d", "d/"},
      {"", "d/", "d/"},
      {"", "d//", "d/"},
      {"", "d///", "d/"},
      {"", "d/.", "d/./"},
      {"", "d/./", "d/./"},
      {"", "./d", "./d/"},
      {"", "d/sub/..", "d/sub/../"},
      {"d", ".", "./"},
      {"d", "./", "./"},
      {"d/sub", "..", "../"},
      {"d/sub", "../", "../"},
      {"d/sub", "../../d", "../../d/"},
      {"d/sub", "../.././d//", "../.././d/"},
      {"", t + "/d", t + "/d/"},
      {"", t + "/d//", t + "/d/"},
      {"", t + "//./d/sub/..", t + "//./d/sub/../"},
      {"d", t + "/d/sub/../", t + "/d/sub/../"},
      {"", "/" + t + "/d", "/" + t + "/d/"},    // begins with a root name
      {"", "//" + t + "/d", "//" + t + "/d/"},  // three separators: the root
  };
  // Compares the listing of `spelling` with `parent` + each of `names`.
  const auto expect_paths = [](const std::string& spelling, const std::string& parent,
                               const std::vector<std::string>& names) {
    std::vector<std::string> got = listing(spelling);
    std::vector<std::string> want;
    for (const std::string& name : names) want.push_back(parent + name);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  };
  {
    struct back_to {
      std::string cwd;
      ~back_to() { EXPECT_EQ(::chdir(cwd.c_str()), 0); }
    } back{fs::current_path().native()};
    for (const row& r : rows) {
      SCOPED_TRACE("in '" + r.cwd + "': '" + r.spelling + "'");
      ASSERT_EQ(::chdir(at(r.cwd).c_str()), 0);
      expect_paths(r.spelling, r.parent, members);
    }
  }

  // The root, whose members are whatever the machine holds. The members of
  // "//" keep its text in front: bare names would be resolved against the
  // working directory, not the root.
  const std::vector<std::string> top = names_in("/");
  ASSERT_FALSE(top.empty());
  const row roots[] = {{"", "/", "/"}, {"", "///", "/"}, {"", "/.", "/./"}, {"", "//", "//"}};
  for (const row& r : roots) {
    SCOPED_TRACE(r.spelling);
    expect_paths(r.spelling, r.parent, top);
  }
}

TEST_F(DirectoryIterator, LongNamesAndManyMembers) {
  NoDescriptorLeak guard;
  const fs::path d = make_dir("d");
  std::set<std::string> want;
  for (int i = 0; i < 600; ++i) {
    // Lengths from 1 to 255 bytes, so the entry's text both grows and shrinks.
    const std::string name =
        std::to_string(i) + std::string(static_cast<std::size_t>(i % 250), 'n');
    make_file("d/" + name);
    want.insert(d.native() + "/" + name);
  }
  const std::vector<std::string> got = listing(d);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
}

TEST_F(DirectoryIterator, CopiesShareOneRecord) {
  NoDescriptorLeak guard;
  const fs::path d = make_dir("d");
  make_file("d/a");
  make_file("d/b");
  make_file("d/c");
  const int open_before = orvex_test::open_descriptor_count();

  fs::directory_iterator survivor;
  {
    fs::directory_iterator first(d);
    survivor = first;
    EXPECT_EQ(survivor, first);
    const std::string before = first->path().native();
    ++first;
    // Advancing one copy moved the other.
    EXPECT_NE(survivor->path().native(), before);
    EXPECT_EQ(survivor->path(), first->path());
  }
  // The first copy is gone; the survivor still reads the open directory.
  EXPECT_EQ(orvex_test::open_descriptor_count(), open_before + 1);
  ++survivor;
  ASSERT_NE(survivor, fs::directory_iterator());
  ++survivor;
  EXPECT_EQ(survivor, fs::directory_iterator());
  EXPECT_EQ(orvex_test::open_descriptor_count(), open_before);
}

TEST_F(DirectoryIterator, ExhaustedCopiesCompareEqualToTheEnd) {
  NoDescriptorLeak guard;
  const fs::path d = make_dir("d");
  make_file("d/only");
  const int open_before = orvex_test::open_descriptor_count();

  fs::directory_iterator advanced(d);
  const fs::directory_iterator kept = advanced;
  ++advanced;
  // `advanced` let go of the record; `kept` still holds it, with its stream
  // already closed, and both are the end.
  EXPECT_EQ(orvex_test::open_descriptor_count(), open_before);
  EXPECT_EQ(advanced, fs::directory_iterator());
  EXPECT_EQ(kept, fs::directory_iterator());
  EXPECT_EQ(fs::directory_iterator(), kept);
  EXPECT_EQ(advanced, kept);
  EXPECT_EQ(kept->path(), d / "only");  // the record is still there to read

  // Two records of their own never compare equal while open.
  make_file("d/second");
  fs::directory_iterator x(d), y(d);
  EXPECT_NE(x, y);
}

TEST_F(DirectoryIterator, EmptyPath) {
  NoDescriptorLeak guard;
  fs::error_code ec;
  fs::directory_iterator it(fs::path(), ec);
  EXPECT_TRUE(HasError(ec, ENOENT, "system"));
  EXPECT_EQ(it, fs::directory_iterator());
  EXPECT_TRUE(ThrowsFsError([] { fs::directory_iterator{fs::path()}; }, ENOENT, "system",
                            construct_message, fs::path()));
}

TEST_F(DirectoryIterator, PathThatCannotBeOpened) {
  NoDescriptorLeak guard;
  const fs::path file = make_file("file");
  struct row {
    fs::path p;
    int error;
  };
  for (const row& r : {row{at("missing"), ENOENT}, row{file, ENOTDIR}, row{file / "x", ENOTDIR}}) {
    SCOPED_TRACE(r.p.native());
    fs::error_code ec;
    EXPECT_EQ(fs::directory_iterator(r.p, ec), fs::directory_iterator());
    EXPECT_TRUE(HasError(ec, r.error, "system"));
    EXPECT_TRUE(ThrowsFsError([&] { fs::directory_iterator{r.p}; }, r.error, "system",
                              construct_message, r.p));
  }
}

TEST_F(DirectoryIterator, DirectoryWithoutReadPermission) {
  NoDescriptorLeak guard;
  const fs::path d = make_dir("locked");
  make_file("locked/f");
  ASSERT_EQ(::chmod(d.c_str(), 0300), 0);
  EXPECT_TRUE(orvex_test::RunUnprivileged([&] {
    const int open_before = orvex_test::open_descriptor_count();
    fs::error_code ec;
    fs::directory_iterator it(d, ec);
    if (!HasError(ec, EACCES, "system")) return std::string("ec: ") + ec.message();
    if (it != fs::directory_iterator()) return std::string("not the end");
    if (!ThrowsFsError([&] { fs::directory_iterator{d}; }, EACCES, "system", construct_message, d))
      return std::string("throwing form");
    if (orvex_test::open_descriptor_count() != open_before) return std::string("descriptor leaked");
    return std::string();
  }));
}

TEST_F(DirectoryIterator, PathHoldingANulIsRejectedBeforeOpening) {
  NoDescriptorLeak guard;
  make_dir("d");
  const fs::path p(std::string(at("d").native() + std::string("\0/x", 3)));
  const int opened = fault::calls("opendir");
  fs::error_code ec;
  EXPECT_EQ(fs::directory_iterator(p, ec), fs::directory_iterator());
  EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
  EXPECT_TRUE(
      ThrowsFsError([&] { fs::directory_iterator{p}; }, EINVAL, "generic", construct_message, p));
  EXPECT_EQ(fault::calls("opendir"), opened);
}

TEST_F(DirectoryIterator, FailingFirstReadIsAnIncrementFailure) {
  NoDescriptorLeak guard;
  const fs::path d = make_dir("d");
  make_file("d/a");

  fault::fail("readdir_r", EIO, 1);
  fs::error_code ec;
  fs::directory_iterator it(d, ec);
  EXPECT_TRUE(HasError(ec, EIO, "system"));
  EXPECT_EQ(it, fs::directory_iterator());

  fault::fail("readdir_r", EIO, 1);
  EXPECT_TRUE(
      ThrowsFsError([&] { fs::directory_iterator{d}; }, EIO, "system", increment_message, d));
}

TEST_F(DirectoryIterator, FailingLaterReadEndsTheIterator) {
  NoDescriptorLeak guard;
  const fs::path d = make_dir("d");
  make_file("d/a");
  make_file("d/b");

  {
    fs::directory_iterator it(d);
    const fs::directory_iterator copy = it;
    fault::fail("readdir_r", EIO, 1);
    fs::error_code ec;
    it.increment(ec);
    EXPECT_TRUE(HasError(ec, EIO, "system"));
    EXPECT_EQ(it, fs::directory_iterator());
    // The copy still holds the record, standing where the failure found it.
    EXPECT_NE(copy, fs::directory_iterator());
    EXPECT_EQ(copy->path().parent_path(), d);
  }
  fs::directory_iterator it(d);
  fault::fail("readdir_r", EIO, 1);
  EXPECT_TRUE(ThrowsFsError([&] { ++it; }, EIO, "system", increment_message, d));
  EXPECT_EQ(it, fs::directory_iterator());
}

// Where the system does not report thread-safe functions, members are read
// with readdir instead; the results and failures are the same.
TEST_F(DirectoryIterator, PlainReaddirWhenReentrantReadsAreUnsupported) {
  NoDescriptorLeak guard;
  const fs::path d = make_dir("d");
  std::set<std::string> want;
  for (int i = 0; i < 50; ++i) {
    const std::string name =
        "m" + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x');
    make_file("d/" + name);
    want.insert(d.native() + "/" + name);
  }
  fault::fail("sysconf", EINVAL, 1, 1000);
  const std::vector<std::string> got = listing(d);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  EXPECT_EQ(fault::calls("readdir_r"), 0);
  EXPECT_GT(fault::calls("readdir"), 50);

  fault::fail("readdir", EIO, 3);
  fs::error_code ec;
  fs::directory_iterator it(d, ec);
  ASSERT_FALSE(ec);
  while (!ec && it != fs::directory_iterator()) it.increment(ec);
  EXPECT_TRUE(HasError(ec, EIO, "system"));
  EXPECT_EQ(it, fs::directory_iterator());
}

class ClosedirFault : public DirectoryIterator {};

TEST_F(ClosedirFault, FailingCloseAtTheEndIsReported) {
  const fs::path d = make_dir("d");
  make_file("d/a");
  orvex_test::NoDescriptorLeak guard;
  {
    fs::directory_iterator it(d);
    fault::fail("closedir", EIO, 1);
    fs::error_code ec;
    it.increment(ec);
    EXPECT_TRUE(HasError(ec, EIO, "system"));
    EXPECT_EQ(it, fs::directory_iterator());
  }
  {
    fs::directory_iterator it(d);
    fault::fail("closedir", EIO, 1);
    EXPECT_TRUE(ThrowsFsError([&] { ++it; }, EIO, "system", increment_message, d));
    EXPECT_EQ(it, fs::directory_iterator());
  }
}

}  // namespace

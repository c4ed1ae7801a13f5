// SPDX-License-Identifier: MIT

// The directory entry's cached statuses, counted in system calls, and the
// way the iterator replaces its last element.
#include <gtest/gtest.h>

#include <cerrno>
#include <locale>
#include <string>

#include "orvex/filesystem.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
using orvex_test::HasError;
using orvex_test::stale;
using orvex_test::ThrowsFsError;
namespace fault = orvex_test::fault;

// Each test runs against a temporary directory, and caching is proved by counting: a query
// answered from the entry leaves the stat and lstat counters where they were.
class DirectoryEntry : public orvex_test::TempDirTest {
 protected:
  void SetUp() override {
    // This override hides the base version, so it is called explicitly, and first, because the
    // filter below needs dir().
    orvex_test::TempDirTest::SetUp();
    fault::only_under(dir().native());
  }
  int stats() const { return fault::calls("stat"); }
  int lstats() const { return fault::calls("lstat"); }
};

// The symlink status is asked first. For a file that is not a link, that lstat answer also fills
// the status, so four queries cost one lstat and no stat.
TEST_F(DirectoryEntry, OneLstatServesBothQueriesOfANonLink) {
  const fs::path f = make_file("f");
  // chmod is not subject to the umask, so the exact bits can be compared below.
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  const fs::directory_entry e(f);
  fs::error_code ec = stale;
  EXPECT_EQ(e.symlink_status(ec), fs::file_status(fs::regular_file, fs::perms(0640)));
  EXPECT_TRUE(HasError(ec, 0, "system"));
  // Set again so that the next check shows a cached answer also resets the code.
  ec = stale;
  EXPECT_EQ(e.status(ec), fs::file_status(fs::regular_file, fs::perms(0640)));
  EXPECT_TRUE(HasError(ec, 0, "system"));
  e.status();
  e.symlink_status();
  EXPECT_EQ(lstats(), 1);
  EXPECT_EQ(stats(), 0);
}

// The reverse order of the test above. stat follows links, so its result cannot tell whether the
// path itself is one, and the symlink status still needs its own lstat.
TEST_F(DirectoryEntry, StatusNeverAnswersForTheSymlinkStatus) {
  const fs::path f = make_file("f");
  const fs::directory_entry e(f);
  EXPECT_EQ(e.status().type(), fs::regular_file);
  EXPECT_EQ(e.symlink_status().type(), fs::regular_file);
  EXPECT_EQ(stats(), 1);
  EXPECT_EQ(lstats(), 1);
}

TEST_F(DirectoryEntry, LinkToADirectoryAsksBothOnceThenNeither) {
  make_dir("d");
  const fs::directory_entry e(make_symlink("d", "l"));
  EXPECT_EQ(e.symlink_status().type(), fs::symlink_file);
  EXPECT_EQ(e.status().type(), fs::directory_file);  // the link's own status cannot answer
  EXPECT_EQ(lstats(), 1);
  EXPECT_EQ(stats(), 1);
  e.symlink_status();
  e.status();
  EXPECT_EQ(lstats(), 1);
  EXPECT_EQ(stats(), 1);
}

// A target that does not exist is a known answer, not a failed query. The first call reports
// ENOENT and caches file_not_found; later calls return that with the code cleared.
TEST_F(DirectoryEntry, MissingMemberIsReportedOnceThenCached) {
  const fs::directory_entry e(make_symlink("nowhere", "dangling"));
  fs::error_code ec;
  EXPECT_EQ(e.status(ec), fs::file_status(fs::file_not_found, fs::no_perms));
  EXPECT_TRUE(HasError(ec, ENOENT, "system"));
  EXPECT_EQ(e.status(ec), fs::file_status(fs::file_not_found, fs::no_perms));
  EXPECT_TRUE(HasError(ec, 0, "system"));
  // The overload without a code does not throw here, because the answer comes from the cache.
  EXPECT_EQ(e.status(), fs::file_status(fs::file_not_found, fs::no_perms));
  EXPECT_EQ(stats(), 1);
  // The dangling link itself is there.
  EXPECT_EQ(e.symlink_status(ec), fs::file_status(fs::symlink_file, fs::all_all));
}

TEST_F(DirectoryEntry, FailedQueryIsAskedAgain) {
  const fs::path f = make_file("f");
  const fs::directory_entry e(f);

  fault::fail("stat", EIO, 1);
  fs::error_code ec;
  EXPECT_EQ(e.status(ec), fs::file_status());
  EXPECT_TRUE(HasError(ec, EIO, "system"));
  // A throw leaves the cache as it was, so the next query asks again too.
  fault::fail("stat", EIO, 1);
  EXPECT_TRUE(ThrowsFsError([&] { e.status(); }, EIO, "system", "orvex::filesystem::status", f));
  EXPECT_EQ(e.status(ec).type(), fs::regular_file);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  // Two injected failures and one real answer: failed calls count too.
  EXPECT_EQ(stats(), 3);

  fault::fail("lstat", EACCES, 1);
  // The error names status even though symlink_status was called. The regular-file status cached
  // above does not spare the lstat either.
  EXPECT_TRUE(
      ThrowsFsError([&] { e.symlink_status(); }, EACCES, "system", "orvex::filesystem::status", f));
  EXPECT_EQ(e.symlink_status(ec).type(), fs::regular_file);
  EXPECT_EQ(lstats(), 2);
}

TEST_F(DirectoryEntry, OnlyStatusesWithKindAndPermissionsCountAsKnown) {
  // Linux has no kind this library does not recognise, so the unrecognised
  // and half-known values are put in the caches directly.
  const fs::path f = make_file("f");
  const fs::file_status unknown(fs::type_unknown, fs::perms_not_known);
  struct row {
    const char* what;
    fs::file_status cached;
    bool asks;
  };
  // A cached value is used when it has both a definite kind and known permissions. no_perms is a
  // known value, unlike perms_not_known, so file_not_found needs no new call.
  const row rows[] = {
      {"type_unknown", unknown, true},
      {"status_error with bits", fs::file_status(fs::status_error, fs::owner_all), true},
      {"a kind without bits", fs::file_status(fs::regular_file, fs::perms_not_known), true},
      {"file_not_found", fs::file_status(fs::file_not_found, fs::no_perms), false},
      {"fifo with bits", fs::file_status(fs::fifo_file, fs::owner_read), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fault::reset();
    fault::only_under(dir().native());
    const fs::directory_entry e(f, r.cached, r.cached);
    // status() goes first: after a fresh lstat of this plain file it would need no stat, and the
    // count below would be 0.
    const fs::file_status s = e.status();
    const fs::file_status ss = e.symlink_status();
    // Counts are read before the comparisons below, since fs::status(f) makes a query of its own.
    EXPECT_EQ(stats(), r.asks ? 1 : 0);
    EXPECT_EQ(lstats(), r.asks ? 1 : 0);
    EXPECT_EQ(s, r.asks ? fs::status(f) : r.cached);
    EXPECT_EQ(ss, r.asks ? fs::status(f) : r.cached);
  }
  // An unknown symlink status does not stand in for the status either.
  const fs::directory_entry e(f, fs::file_status(), unknown);
  EXPECT_EQ(e.status().type(), fs::regular_file);
}

TEST_F(DirectoryEntry, IteratorEntriesStartWithNothingKnown) {
  // Declared before the iterator, so it is destroyed after the iterator has released its
  // directory.
  orvex_test::NoDescriptorLeak guard;
  make_file("a");
  fs::directory_iterator it(dir());
  EXPECT_EQ(lstats() + stats(), 0);  // reading a directory asks nothing about its members
  EXPECT_EQ(it->symlink_status().type(), fs::regular_file);
  EXPECT_EQ(lstats(), 1);
}

TEST_F(DirectoryEntry, ReplaceFilenameSwapsTheLastElementAndSetsTheCaches) {
  struct row {
    const char* from;
    const char* name;
    const char* want;
  };
  // The last element goes and the name is appended as a path, so "y/z" may add two elements and ""
  // leaves just "d". A trailing slash counts as an empty last element: "d/" gives "d/a". A lone
  // root is itself the last element, so "/" gives "a".
  const row rows[] = {
      {"d/.", "a", "d/a"},
      {"d/a", "bbbbbbbbbbbbbbbbbbbbbbbbb", "d/bbbbbbbbbbbbbbbbbbbbbbbbb"},
      {"d/long-name", "x", "d/x"},
      {"/.", "a", "/a"},
      {"a", "b", "b"},
      {"", "b", "b"},
      {"d/", "a", "d/a"},
      {"d//x", "y", "d/y"},
      {"/", "a", "a"},
      {"d/x", "y/z", "d/y/z"},
      {"d/x", "", "d"},
      {"//net", "b", "b"},
  };
  const fs::file_status st(fs::regular_file, fs::owner_read);
  const fs::file_status sst(fs::symlink_file, fs::all_all);
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.from) + " <- " + r.name);
    fs::directory_entry e(r.from);
    e.replace_filename(r.name, st, sst);
    EXPECT_EQ(e.path().native(), r.want);
    fs::path reference(r.from);
    EXPECT_EQ(e.path().native(), reference.replace_filename(r.name).native());
    // The two statuses differ, so swapped caches would show.
    EXPECT_EQ(e.status(), st);
    EXPECT_EQ(e.symlink_status(), sst);
  }
  // Replacing by its own path.
  fs::directory_entry self("d/x");
  // The argument may refer to the very path being edited. Cutting "d/x" to "d" before reading the
  // name would give "d/d" instead.
  self.replace_filename(self.path());
  EXPECT_EQ(self.path().native(), "d/d/x");
}

// The text replaces what the string held, whether that was as long as the path or longer; nothing
// is appended or left over.
TEST(DirectoryEntryText, DispatchAssignsThePathText) {
  const fs::directory_entry e("d/f");
  std::string to = "xyz";
  fs::path_traits::dispatch(e, to);
  EXPECT_EQ(to, "d/f");
  to = "longer text than the path";
  fs::path_traits::dispatch(e, to,
                            std::use_facet<fs::path_traits::codecvt_type>(std::locale::classic()));
  EXPECT_EQ(to, "d/f");
}

}  // namespace

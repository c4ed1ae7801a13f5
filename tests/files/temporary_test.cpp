// SPDX-License-Identifier: MIT

// temporary_directory and temporary_file: where and how they are made,
// nothing left after a normal end, an exception, or a removal that failed
// and was reported; links planted inside; moves of the objects; publishing
// without and with replacing, on both ways of making the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "files/files_support.hpp"
#include "orvex/filesystem.hpp"
#include "platform/features.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
namespace fault = orvex_test::fault;
using fs::error_code;
using fs::publish_options;
using fs::temporary_directory;
using fs::temporary_file;
using orvex_test::content_of;
using orvex_test::HasError;
using orvex_test::listing_of;
using orvex_test::lstat_of;
using orvex_test::mode_of;
using orvex_test::NoDescriptorLeak;
using orvex_test::stale;
using orvex_test::ThrowsFsError;

// Asks about the entry itself, so a link counts even when it leads nowhere. It relies on lstat_of
// giving a zero st_mode for a missing name; a real entry has type bits there.
bool exists_here(const fs::path& p) { return lstat_of(p).st_mode != 0; }

// Sets TMPDIR for one test and puts the old value back.
class tmpdir_scope {
 public:
  // The old value is copied into m_old before setenv runs, because the pointer from getenv may no
  // longer hold after the environment changes.
  explicit tmpdir_scope(const std::string& value) {
    const char* old = std::getenv("TMPDIR");
    m_had = old != nullptr;
    if (m_had) m_old = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  // A variable that was unset is unset again rather than set to an empty string, which other code
  // could tell apart.
  ~tmpdir_scope() {
    if (m_had)
      ::setenv("TMPDIR", m_old.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  // Tells an unset TMPDIR from one that was set but empty; m_old is empty in both cases.
  bool m_had;
  std::string m_old;
};

// Counts a short write as a failure. The ASSERT leaves only this helper, not the calling test,
// which goes on with the failure recorded.
void write_through(int fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Makes open_tmpfile fail from its first call on, for more calls than a test makes, so that the
// file is made under a temporary name instead. Callers open a fault::scope first, which bounds how
// long this lasts.
void force_named() { fault::fail("open_tmpfile", EOPNOTSUPP, 1, 1000000); }

class TemporaryDirectory : public orvex_test::TempDirTest {};

TEST_F(TemporaryDirectory, IsMadeOwnerOnlyUnderARandomNameAndRemovedWhole) {
  tmpdir_scope env(dir().native());
  // Declared outside the block so that the path can still be checked after the object, and with it
  // the directory, is gone.
  fs::path made;
  {
    temporary_directory t;
    made = t.path();
    ASSERT_TRUE(t);
    EXPECT_EQ(made.parent_path(), dir());
    // The whole name must match: "tmp." and 16 lowercase hex digits, as in tmp.0123456789abcdef.
    EXPECT_TRUE(std::regex_match(made.filename().native(), std::regex(R"(tmp\.[0-9a-f]{16})")));
    const struct stat st = lstat_of(made);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 keeps the set-ID and sticky bits in the comparison, so a stray one of those
    // fails as well as any right for group or others.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::mkdir((made / "sub").c_str(), 0755), 0);
    fs::write_file(made / "sub/f", "x");
    fs::write_file(made / "g", "y");
    ASSERT_EQ(::chmod((made / "sub").c_str(), 0500), 0);  // read-only to its owner: root removes it
  }
  EXPECT_FALSE(exists_here(made));
  EXPECT_TRUE(listing_of(dir()).empty());

  // In a given parent, a relative one made absolute.
  make_dir("parent");
  const fs::path parent = at("parent");
  // An empty string means success. The relative name is resolved against dir(), and t is destroyed
  // as the lambda returns, which is why the parent must be empty right after.
  EXPECT_TRUE(orvex_test::RunInDirectory(dir(), [&]() -> std::string {
    temporary_directory t("parent");
    if (!t.path().is_absolute() || t.path().parent_path() != parent) return "not under the parent";
    return "";
  }));
  EXPECT_TRUE(listing_of(parent).empty());

  // Two are never the same.
  temporary_directory a(dir()), b(dir());
  // Both are alive here, so the second could not simply have taken over a name that the first had
  // given up.
  EXPECT_NE(a.path(), b.path());
}

TEST_F(TemporaryDirectory, NothingIsLeftAfterAnException) {
  fs::path made;
  try {
    temporary_directory t(dir());
    made = t.path();
    fs::write_file(made / "f", "x");
    throw std::runtime_error("on the way out");
  } catch (const std::runtime_error&) {
  }
  // Shows that the directory had been made before the exception. With an empty path the next check
  // would pass without proving anything.
  EXPECT_FALSE(made.empty());
  EXPECT_FALSE(exists_here(made));
}

// A link planted inside, or in the directory's place, is removed as a link:
// what it leads to is left alone.
TEST_F(TemporaryDirectory, LinksAreRemovedAsLinks) {
  const fs::path outside = make_dir("outside");
  fs::write_file(outside / "keep", "precious");
  {
    temporary_directory t(dir());
    ASSERT_EQ(::symlink(outside.c_str(), (t.path() / "to_outside").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "keep").c_str(), (t.path() / "to_keep").c_str()), 0);
  }
  fs::path made;
  {
    temporary_directory t(dir());
    made = t.path();
    // The new directory is still empty, so rmdir succeeds and frees its name for the link. When
    // the destructor runs, it finds a link to a directory where it had made a directory.
    ASSERT_EQ(::rmdir(made.c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), made.c_str()), 0);
  }
  EXPECT_FALSE(exists_here(made));
  EXPECT_EQ(content_of(outside / "keep"), "precious");
  EXPECT_EQ(listing_of(dir()), std::vector<std::string>{"outside"});
}

// remove() reports a failure in both forms and keeps the directory, which
// the destructor then removes after all.
TEST_F(TemporaryDirectory, AFailedRemovalIsReportedAndTriedAgain) {
  for (const bool throwing : {false, true}) {
    SCOPED_TRACE(throwing ? "throwing" : "error_code");
    fs::path made;
    {
      temporary_directory t(dir());
      made = t.path();
      fs::write_file(made / "f", "x");
      // Declared after t, so it is destroyed first: the fault is lifted before t's destructor
      // tries the removal again. In the other order the retry could meet the fault too.
      fault::scope s;
      fault::fail("unlinkat", EBUSY);
      if (throwing) {
        // The contents go before the directory, so the error names f, the entry that could not be
        // unlinked, and not the directory on which remove() was called.
        EXPECT_TRUE(ThrowsFsError([&] { t.remove(); }, EBUSY, "system", "orvex::filesystem::remove",
                                  made / "f"));
      } else {
        error_code ec = stale;
        t.remove(ec);
        EXPECT_TRUE(HasError(ec, EBUSY, "system"));
      }
      // After the failure the object still owns the directory and knows its path; without that the
      // destructor would have nothing to retry.
      EXPECT_TRUE(t);
      EXPECT_EQ(t.path(), made);
      EXPECT_TRUE(exists_here(made / "f"));
    }
    EXPECT_FALSE(exists_here(made));
  }
  temporary_directory t(dir());
  const fs::path made = t.path();
  error_code ec = stale;
  t.remove(ec);
  EXPECT_FALSE(ec);
  // A removal that succeeds empties the object at once, so its destructor has no second removal to
  // make.
  EXPECT_FALSE(t);
  EXPECT_FALSE(exists_here(made));
  t.remove();  // holds nothing: nothing to do
}

TEST_F(TemporaryDirectory, MovesAndReleaseHandOverTheDirectory) {
  temporary_directory a(dir());
  const fs::path first = a.path();
  temporary_directory b(std::move(a));
  // The source is left empty, which keeps the two destructors from both removing the same
  // directory.
  EXPECT_FALSE(a);
  EXPECT_TRUE(a.path().empty());
  EXPECT_EQ(b.path(), first);
  temporary_directory c(dir());
  const fs::path second = c.path();
  c = std::move(b);  // the directory c held is removed
  EXPECT_FALSE(exists_here(second));
  EXPECT_EQ(c.path(), first);
  // Unlike remove(), release() gives up ownership and leaves the directory on disk; from here c's
  // destructor will not remove it.
  const fs::path kept = c.release();
  EXPECT_FALSE(c);
  EXPECT_EQ(kept, first);
  EXPECT_TRUE(exists_here(kept));
}

TEST_F(TemporaryDirectory, AParentThatWillNotDoIsReported) {
  const fs::path file = make_file("file", "x");
  const char message[] = "orvex::filesystem::temporary_directory";
  struct row {
    fs::path parent;
    int value;
    const char* category;
  };
  // The category tells apart rows with equal values: a missing parent is ENOENT from the system,
  // an empty path is ENOENT in the generic category. The length 3 keeps the NUL inside the last
  // path; without it the string would end after "a".
  const row rows[] = {{at("missing"), ENOENT, "system"},
                      {file, ENOTDIR, "system"},
                      {fs::path(), ENOENT, "generic"},
                      {fs::path(std::string("a\0b", 3)), EINVAL, "generic"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.parent.native());
    error_code ec = stale;
    temporary_directory t(r.parent, ec);
    EXPECT_TRUE(HasError(ec, r.value, r.category));
    EXPECT_FALSE(t);
    EXPECT_TRUE(ThrowsFsError([&] { temporary_directory u(r.parent); }, r.value, r.category,
                              message, r.parent));
  }
  // The same failure through the default parent: TMPDIR names a regular file, so the constructor
  // that takes only an error_code must report it.
  tmpdir_scope env(file.native());  // not a directory
  error_code ec;
  temporary_directory t(ec);
  EXPECT_TRUE(HasError(ec, ENOTDIR, "system"));
  EXPECT_FALSE(t);
}

// --- temporary_file -----------------------------------------------------------------------

class TemporaryFile : public orvex_test::TempDirTest {
 protected:
  // The names a temporary file may leave in its directory while it lives:
  // none without a name, one temporary name else.
  std::vector<std::string> while_open(bool named) {
    const std::vector<std::string> names = files_test::temporaries_in(dir());
    // A build without O_TMPFILE uses a temporary name in both passes, so one name is expected
    // there even when named is false.
    if (named || !ORVEX_FS_HAVE_O_TMPFILE) {
      EXPECT_EQ(names.size(), 1u);
      // The size check above does not stop the test, so names[0] is read only when there is one.
      if (!names.empty()) {
        // Unlike a temporary directory's name, this one starts with a dot and ends in a tilde, as
        // in .tmp.0123456789abcdef~.
        EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\.tmp\.[0-9a-f]{16}~)")));
      }
    } else {
      EXPECT_TRUE(names.empty());
    }
    return names;
  }
};

TEST_F(TemporaryFile, IsOwnersAloneAndGoneUnlessPublished) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    NoDescriptorLeak guard;
    fault::scope s;
    if (named) force_named();
    {
      temporary_file t(dir());
      ASSERT_TRUE(t);
      EXPECT_EQ(t.directory(), dir());
      struct stat st;
      // Goes through the descriptor because a file made without a name has no path to ask about.
      ASSERT_EQ(::fstat(t.native_handle(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      // Close-on-exec keeps the scratch file from being inherited by a program that the process
      // starts.
      EXPECT_NE(::fcntl(t.native_handle(), F_GETFD) & FD_CLOEXEC, 0);
      write_through(t.native_handle(), "scratch");
      // Called for the checks it makes; the names it returns are not needed here.
      while_open(named);
    }
    EXPECT_TRUE(listing_of(dir()).empty());
    try {
      temporary_file t(dir());
      write_through(t.native_handle(), "scratch");
      throw std::runtime_error("on the way out");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(listing_of(dir()).empty());
    {
      temporary_file t(dir());
      error_code ec = stale;
      t.close(ec);
      EXPECT_FALSE(ec);
      EXPECT_FALSE(t);
      // Checked while t still exists, so it is close() that took the file away and not the
      // destructor.
      EXPECT_TRUE(listing_of(dir()).empty());
    }
  }
}

TEST_F(TemporaryFile, IsMadeInTheTemporaryDirectoryByDefault) {
  tmpdir_scope env(dir().native());
  temporary_file t;
  EXPECT_EQ(t.directory(), dir());
  write_through(t.native_handle(), "x");
  t.publish(at("published"));
  EXPECT_EQ(content_of(at("published")), "x");
}

TEST_F(TemporaryFile, PublishingGivesTheCompleteFileItsName) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    NoDescriptorLeak guard;
    fault::scope s;
    if (named) force_named();
    // A bool becomes "0" or "1", giving p0 and p1: both passes share one directory, and a name
    // left by the first would make the second publish fail with EEXIST.
    const fs::path p = at("p" + std::to_string(named));
    const fs::path existing = make_file("existing" + std::to_string(named), "old");
    const std::string data = orvex_test::pattern(100000);
    {
      temporary_file t(dir());
      write_through(t.native_handle(), data);
      // An existing name is never replaced without asking.
      error_code ec = stale;
      t.publish(existing, ec);
      EXPECT_TRUE(HasError(ec, EEXIST, "system"));
      EXPECT_EQ(content_of(existing), "old");
      EXPECT_FALSE(t.published());
      // The same object succeeds under a free name, so the refusal above did not use it up.
      t.publish(p);
      EXPECT_TRUE(t.published());
      EXPECT_EQ(content_of(p), data);
      // Publishing keeps the 0600 of the temporary file; the mode is not widened to what a newly
      // created file usually gets.
      EXPECT_EQ(mode_of(p), 0600);
      // The descriptor stays open, on the published file.
      write_through(t.native_handle(), "+");
      // The name is free, so the refusal comes from the object: one that has been published cannot
      // be published a second time.
      EXPECT_TRUE(ThrowsFsError([&] { t.publish(at("again")); }, EINVAL, "generic",
                                "orvex::filesystem::temporary_file::publish", at("again")));
    }
    // Read after t is gone: the destructor leaves a published file alone, and the byte written
    // after publishing is in it, 100001 in all.
    EXPECT_EQ(content_of(p), data + "+");
    {
      temporary_file t(dir());
      write_through(t.native_handle(), "new");
      publish_options o;
      o.replace = true;
      error_code ec = stale;
      t.publish(existing, o, ec);
      EXPECT_FALSE(ec);
      EXPECT_EQ(content_of(existing), "new");
    }
    EXPECT_TRUE(files_test::temporaries_in(dir()).empty());
  }
}

TEST_F(TemporaryFile, APublishThatFailsLeavesItUnpublished) {
  make_dir("d");
  make_symlink("nowhere", "dangling");
  const char message[] = "orvex::filesystem::temporary_file::publish";
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    fault::scope s;
    if (named) force_named();
    temporary_file t(dir());
    write_through(t.native_handle(), "x");
    // One object goes through all the rows in both forms, so each failure must leave it fit for
    // the next try. A dangling link counts as a name already taken, and a trailing slash is
    // refused as a directory before existence matters.
    const struct {
      fs::path p;
      int value;
      const char* category;
    } rows[] = {
        {at("d"), EEXIST, "system"},
        {at("dangling"), EEXIST, "system"},
        {fs::path(at("d").native() + "/"), EISDIR, "generic"},
        {at("missing/p"), ENOENT, "system"},
        {fs::path(), ENOENT, "generic"},
    };
    for (const auto& r : rows) {
      SCOPED_TRACE(r.p.native());
      error_code ec = stale;
      t.publish(r.p, ec);
      EXPECT_TRUE(HasError(ec, r.value, r.category));
      EXPECT_TRUE(ThrowsFsError([&] { t.publish(r.p); }, r.value, r.category, message, r.p));
      EXPECT_FALSE(t.published());
    }
    {
      // Ends before the publish that follows the block, so that one runs without the fsync
      // failure.
      fault::scope inner;
      if (named) force_named();
      fault::fail("fsync", EIO);
      error_code ec;
      t.publish(at("p"), ec);
      EXPECT_TRUE(HasError(ec, EIO, "system"));
      // The file is flushed before it gets its name, so a failed flush must not leave p behind.
      EXPECT_FALSE(exists_here(at("p")));
    }
    t.publish(at("p"));  // and it still can
    EXPECT_EQ(content_of(at("p")), "x");
    // Frees the name for the second pass, whose publish does not replace and would otherwise get
    // EEXIST.
    ASSERT_EQ(::unlink(at("p").c_str()), 0);
  }
}

TEST_F(TemporaryFile, AFailedCloseIsReported) {
  temporary_file t(dir());
  fault::scope s;
  fault::fail("close", EIO);
  error_code ec;
  t.close(ec);
  EXPECT_TRUE(HasError(ec, EIO, "system"));
  // Unlike a failed remove() of a temporary_directory, a failed close() leaves nothing held and
  // nothing to try again.
  EXPECT_FALSE(t);
  EXPECT_TRUE(listing_of(dir()).empty());
}

TEST_F(TemporaryFile, MovesHandOverTheFile) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    // Declared before a, b and c, so it is destroyed after them and looks for leaks once their
    // descriptors are closed.
    NoDescriptorLeak guard;
    fault::scope s;
    if (named) force_named();
    temporary_file a(dir());
    // Kept to show that the moves hand over this very descriptor and do not duplicate it.
    const int fd = a.native_handle();
    temporary_file b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(a.native_handle(), -1);
    EXPECT_EQ(b.native_handle(), fd);
    temporary_file c(dir());
    c = std::move(b);  // the file c held is gone
    EXPECT_EQ(c.native_handle(), fd);
    // With names, one is left for the file moved into c; two would mean that the file c held
    // before had survived the assignment. Without names none is seen.
    EXPECT_EQ(files_test::temporaries_in(dir()).size(),
              named || !ORVEX_FS_HAVE_O_TMPFILE ? 1u : 0u);
    write_through(c.native_handle(), "moved");
    c.publish(at("p" + std::to_string(named)));
    EXPECT_EQ(content_of(at("p" + std::to_string(named))), "moved");
  }
}

// Another file system is another place: the file cannot be linked there.
TEST_F(TemporaryFile, PublishingOnAnotherFileSystemIsEXDEV) {
  const fs::path other = make_dir("other");
  EXPECT_TRUE(orvex_test::RunInChild([&]() -> std::string {
    // The empty string counts as success, so the test passes without checking anything where the
    // mount cannot be made.
    if (!files_test::mount_own_tmpfs(other.native())) return "";  // no mounts here
    orvex_test::ChildChecks checks;
    for (const bool named : {false, true}) {
      fault::scope s;
      if (named) force_named();
      // Made in dir(), outside the file system mounted on other, so the publish below has to cross
      // from one to the other.
      temporary_file t(dir());
      error_code ec;
      t.publish(other / "p", ec);
      checks.expect(HasError(ec, EXDEV, "system"), named ? "named" : "unnamed");
      checks.expect(!t.published(), "published");
    }
    return checks.text();
  }));
}

TEST_F(TemporaryFile, ADirectoryThatWillNotDoIsReported) {
  const fs::path file = make_file("file", "x");
  const char message[] = "orvex::filesystem::temporary_file";
  for (const fs::path& p : {at("missing"), file}) {
    SCOPED_TRACE(p.native());
    // The regular file exists but is no directory, hence ENOTDIR; the other path does not exist at
    // all, hence ENOENT.
    const int value = p == file ? ENOTDIR : ENOENT;
    error_code ec = stale;
    temporary_file t(p, ec);
    EXPECT_TRUE(HasError(ec, value, "system"));
    EXPECT_FALSE(t);
    EXPECT_TRUE(ThrowsFsError([&] { temporary_file u(p); }, value, "system", message, p));
  }
  // Unprivileged in a directory it may not write: neither way makes a file.
  const fs::path ro = make_dir("ro");
  // Without write permission no entry can be made here. Root is not held back by mode bits, so the
  // check has to run unprivileged.
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  EXPECT_TRUE(orvex_test::RunUnprivileged([&]() -> std::string {
    orvex_test::ChildChecks checks;
    for (const bool named : {false, true}) {
      fault::scope s;
      if (named) force_named();
      error_code ec;
      temporary_file t(ro, ec);
      // In the named pass the caller must see EACCES from the second way of making the file, not
      // the EOPNOTSUPP that ruled out the first.
      checks.expect(HasError(ec, EACCES, "system"), named ? "named" : "unnamed");
    }
    return checks.text();
  }));
}

}  // namespace

// SPDX-License-Identifier: MIT

// write_file: the atomic replacement (new files, the attributes taken from
// the old file, links at the path and followed, refusals, a read-only
// directory, every step failing on both ways of making the new file, a
// full file system, the flushes), appending and writing in place, and saves
// racing on one file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files/files_support.hpp"
#include "orvex/filesystem.hpp"
#include "platform/features.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
namespace fault = orvex_test::fault;
using files_test::temporaries_in;
using fs::error_code;
using fs::write_mode;
using fs::write_options;
using orvex_test::content_of;
using orvex_test::HasError;
using orvex_test::lstat_of;
using orvex_test::mode_of;
using orvex_test::NoDescriptorLeak;
using orvex_test::pattern;
using orvex_test::stale;
using orvex_test::ThrowsFsError;

const char message[] = "orvex::filesystem::write_file";

write_options with(write_mode mode, bool durable = true, bool follow = false) {
  write_options o;
  o.mode = mode;
  o.durable = durable;
  o.follow_link = follow;
  return o;
}

std::set<std::string> names_in(const fs::path& dir) {
  const std::vector<std::string> names = orvex_test::listing_of(dir);
  return std::set<std::string>(names.begin(), names.end());
}

// The file at a path as a replacement must leave it when it fails.
struct file_state {
  std::string bytes;
  ino_t ino;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  bool operator==(const file_state& o) const {
    return bytes == o.bytes && ino == o.ino && mode == o.mode && uid == o.uid && gid == o.gid;
  }
};

file_state state_of(const fs::path& p) {
  const struct stat st = lstat_of(p);
  return file_state{content_of(p), st.st_ino, st.st_mode, st.st_uid, st.st_gid};
}

// Restores the creation mask on the way out.
class mask_scope {
 public:
  explicit mask_scope(mode_t m) : m_old(::umask(m)) {}
  ~mask_scope() { ::umask(m_old); }

 private:
  mode_t m_old;
};

// A replacement is made without a name where the build and the file system
// offer it, else under a temporary name: `named` forces the second way
// where the first is there.
void force_named() { fault::fail("open_tmpfile", EOPNOTSUPP, 1, 1000000); }

class WriteFile : public orvex_test::TempDirTest {};

// --- the replacement -------------------------------------------------------------------

TEST_F(WriteFile, ANewFileGetsTheBytesAndTheDefaultMode) {
  for (const bool named : {false, true}) {
    for (const mode_t mask : {022, 077}) {
      SCOPED_TRACE(std::string(named ? "named" : "unnamed") + ", umask " + std::to_string(mask));
      NoDescriptorLeak guard;
      fault::scope s;
      if (named) force_named();
      mask_scope m(mask);
      const fs::path p = at("new" + std::to_string(named) + std::to_string(mask));
      fs::write_file(p, "hello\n");
      EXPECT_EQ(content_of(p), "hello\n");
      EXPECT_EQ(mode_of(p), 0666 & ~static_cast<int>(mask));
      error_code ec = stale;
      fs::write_file(p.native() + "2", pattern(100000), ec);
      EXPECT_FALSE(ec);
      EXPECT_EQ(content_of(p.native() + "2"), pattern(100000));
      EXPECT_TRUE(temporaries_in(dir()).empty());
    }
  }
}

TEST_F(WriteFile, UsesAFileWithoutANameWhereTheSystemHasOne) {
  const fs::path p = make_file("f", "old");
  fault::scope s;
  fs::write_file(p, "new");
  EXPECT_EQ(fault::calls("open_tmpfile"), ORVEX_FS_HAVE_O_TMPFILE ? 1 : 0);
  EXPECT_EQ(content_of(p), "new");
}

// Root keeps owner, group and every bit; the file is a new one, so another
// hard link keeps the old bytes.
TEST_F(WriteFile, AReplacementTakesTheOldModeOwnerAndGroup) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    fault::scope s;
    if (named) force_named();
    const fs::path p = make_file("f" + std::to_string(named), "old");
    const fs::path hard = at("hard" + std::to_string(named));
    ASSERT_EQ(::link(p.c_str(), hard.c_str()), 0);
    ASSERT_EQ(::chown(p.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(p.c_str(), 06750), 0);
    const ino_t old_ino = lstat_of(p).st_ino;
    fs::write_file(p, "new");
    const struct stat st = lstat_of(p);
    EXPECT_EQ(content_of(p), "new");
    EXPECT_EQ(st.st_mode & 07777, 06750u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_NE(st.st_ino, old_ino);
    EXPECT_EQ(content_of(hard), "old");
  }
}

// An unprivileged caller cannot give a file away: the owner becomes its
// own, the group stays where it is a member, and a set-ID bit stays only
// with the owner (group) it belongs to.
TEST_F(WriteFile, AnUnprivilegedCallerKeepsWhatItMay) {
  const fs::path d = make_dir("d");
  ASSERT_EQ(::chown(d.c_str(), orvex_test::unprivileged_id, orvex_test::unprivileged_id), 0);
  const fs::path same_group = make_file("d/same_group", "old");
  ASSERT_EQ(::chown(same_group.c_str(), 0, orvex_test::unprivileged_id), 0);
  ASSERT_EQ(::chmod(same_group.c_str(), 02664), 0);
  const fs::path other_group = make_file("d/other_group", "old");
  ASSERT_EQ(::chown(other_group.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(other_group.c_str(), 04646), 0);
  EXPECT_TRUE(orvex_test::RunUnprivileged([&]() -> std::string {
    orvex_test::ChildChecks checks;
    for (const bool named : {false, true}) {
      fault::scope s;
      if (named) force_named();
      for (const fs::path& p : {same_group, other_group}) {
        error_code ec;
        fs::write_file(p, named ? "named" : "unnamed", ec);
        checks.expect(!ec, p.native() + ": " + ec.message());
      }
      const struct stat a = lstat_of(same_group);
      checks.expect(a.st_uid == orvex_test::unprivileged_id, "same_group: owner not the caller");
      checks.expect(a.st_gid == orvex_test::unprivileged_id, "same_group: group not kept");
      checks.expect((a.st_mode & 07777) == 02664,
                    "same_group: mode " + std::to_string(a.st_mode & 07777));
      const struct stat b = lstat_of(other_group);
      checks.expect(b.st_gid == orvex_test::unprivileged_id, "other_group: group not the caller's");
      checks.expect((b.st_mode & 07777) == 0646,
                    "other_group: mode " + std::to_string(b.st_mode & 07777));
      checks.expect(content_of(other_group) == (named ? "named" : "unnamed"), "other_group: bytes");
    }
    return checks.text();
  }));
}

TEST_F(WriteFile, ALinkAtThePathIsReplacedUnlessFollowed) {
  make_dir("sub");
  const fs::path target = make_file("sub/target", "old");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  const fs::path link = make_symlink("sub/target", "link");

  fs::write_file(link, "replaced");
  EXPECT_TRUE(S_ISREG(lstat_of(link).st_mode));
  EXPECT_EQ(content_of(link), "replaced");
  EXPECT_EQ(content_of(target), "old");

  // Followed: the target is replaced in its own directory, the links stay.
  make_symlink("sub/target", "l1");
  make_symlink("l1", "l2");
  fs::write_file(at("l2"), "through", with(write_mode::replace, true, true));
  EXPECT_TRUE(S_ISLNK(lstat_of(at("l2")).st_mode));
  EXPECT_TRUE(S_ISLNK(lstat_of(at("l1")).st_mode));
  EXPECT_EQ(content_of(target), "through");
  EXPECT_EQ(mode_of(target), 0640);
  EXPECT_TRUE(temporaries_in(at("sub")).empty());

  // A link leading nowhere: its target is made.
  make_symlink("sub/made", "dangling");
  fs::write_file(at("dangling"), "made", with(write_mode::replace, true, true));
  EXPECT_EQ(content_of(at("sub/made")), "made");
  EXPECT_TRUE(S_ISLNK(lstat_of(at("dangling")).st_mode));

  // A loop of links has no end to write.
  make_symlink("loop_b", "loop_a");
  make_symlink("loop_a", "loop_b");
  error_code ec;
  fs::write_file(at("loop_a"), "x", with(write_mode::replace, true, true), ec);
  EXPECT_TRUE(HasError(ec, ELOOP, "system"));
}

TEST_F(WriteFile, RefusesWhatAFileCannotReplace) {
  make_dir("d");
  make_file("d/inside", "x");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  make_symlink("d", "link_to_dir");
  struct row {
    fs::path p;
    write_options o;
    int value;
    const char* category;
  };
  const write_options follow = with(write_mode::replace, true, true);
  const std::vector<row> rows = {
      {at("d"), write_options(), EISDIR, "generic"},
      {fs::path(at("d").native() + "/"), write_options(), EISDIR, "generic"},
      {fs::path(at("d").native() + "/."), write_options(), EISDIR, "generic"},
      {fs::path(at("d").native() + "/.."), write_options(), EISDIR, "generic"},
      {at("link_to_dir"), follow, EISDIR, "generic"},
      {at("fifo"), write_options(), EINVAL, "generic"},
      {"/dev/null", write_options(), EINVAL, "generic"},
      {fs::path(), write_options(), ENOENT, "generic"},
      {fs::path(std::string("a\0b", 3)), write_options(), EINVAL, "generic"},
      {at("missing/f"), write_options(), ENOENT, "system"},
      {at("d/inside/f"), write_options(), ENOTDIR, "system"},
      {at("d"), with(write_mode::append), EISDIR, "generic"},
      {at("fifo"), with(write_mode::append), EINVAL, "generic"},
      {at("fifo"), with(write_mode::in_place), EINVAL, "generic"},
      {"/dev/null", with(write_mode::in_place), EINVAL, "generic"},
      {at("link_to_dir"), with(write_mode::in_place), ELOOP, "system"},
  };
  const std::set<std::string> before = names_in(dir());
  EXPECT_TRUE(orvex_test::RunInChild([&]() -> std::string {
    ::alarm(10);  // an open that blocks on the FIFO ends the child
    orvex_test::ChildChecks checks;
    for (const row& r : rows) {
      const std::string where =
          r.p.native() + " mode " + std::to_string(static_cast<int>(r.o.mode));
      error_code ec = stale;
      fs::write_file(r.p, "bytes", r.o, ec);
      checks.expect(HasError(ec, r.value, r.category), where);
      checks.expect(ThrowsFsError([&] { fs::write_file(r.p, "bytes", r.o); }, r.value, r.category,
                                  message, r.p),
                    where + " (throwing)");
    }
    return checks.text();
  }));
  EXPECT_EQ(names_in(dir()), before);
  EXPECT_EQ(names_in(at("d")), std::set<std::string>{"inside"});
}

// A replacement needs the directory, not the file: a read-only directory
// refuses it and leaves the file; writing in place needs the file alone.
TEST_F(WriteFile, AReadOnlyDirectoryRefusesAReplacementNotAWriteInPlace) {
  const fs::path d = make_dir("ro");
  const fs::path p = make_file("ro/f", "old");
  ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(d.c_str(), 0555), 0);
  const ino_t ino = lstat_of(p).st_ino;
  EXPECT_TRUE(orvex_test::RunUnprivileged([&]() -> std::string {
    orvex_test::ChildChecks checks;
    for (const bool named : {false, true}) {
      fault::scope s;
      if (named) force_named();
      error_code ec;
      fs::write_file(p, "new", ec);
      checks.expect(HasError(ec, EACCES, "system"), "replace");
      checks.expect(ThrowsFsError([&] { fs::write_file(p, "new"); }, EACCES, "system", message, p),
                    "replace (throwing)");
      checks.expect(content_of(p) == "old", "replace changed the file");
    }
    error_code ec;
    fs::write_file(p, "in place", with(write_mode::in_place), ec);
    checks.expect(!ec, "in place: " + ec.message());
    fs::write_file(p, "+", with(write_mode::append), ec);
    checks.expect(!ec, "append: " + ec.message());
    checks.expect(content_of(p) == "in place+", "in place and append: " + content_of(p));
    checks.expect(lstat_of(p).st_ino == ino, "written in place, yet a new inode");
    return checks.text();
  }));
  EXPECT_EQ(names_in(d), std::set<std::string>{"f"});
  ::chmod(d.c_str(), 0755);
}

// A directory its writer may not read: a replacement that is not durable
// needs only to write in it, where the build can open a directory without
// reading it (O_PATH); a durable one must open it for reading to flush it.
TEST_F(WriteFile, ADirectoryThatMayNotBeReadTakesAReplacementOnlyWhereTheBuildCan) {
  const fs::path d = make_dir("wx");
  const fs::path p = make_file("wx/f", "old");
  ASSERT_EQ(::chmod(d.c_str(), 0333), 0);
  EXPECT_TRUE(orvex_test::RunUnprivileged([&]() -> std::string {
    orvex_test::ChildChecks checks;
    error_code ec;
    fs::write_file(p, "new", with(write_mode::replace, false), ec);
    if (ORVEX_FS_HAVE_O_PATH) {
      checks.expect(!ec, "not durable: " + ec.message());
      checks.expect(content_of(p) == "new", "not durable: not replaced");
    } else {
      checks.expect(HasError(ec, EACCES, "system"), "not durable, portable");
      checks.expect(content_of(p) == "old", "not durable, portable: changed");
    }
    fs::write_file(p, "durable", ec);
    checks.expect(HasError(ec, EACCES, "system"), "durable");
    return checks.text();
  }));
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  EXPECT_TRUE(temporaries_in(d).empty());
}

// Every step of a replacement failing, on both ways of making the new file:
// the old file stays exactly as it was and nothing new is left beside it.
TEST_F(WriteFile, AFailureAtAnyStepLeavesTheOldFileAndNoTemporary) {
  const std::string old_bytes = pattern(50000, 1);
  const std::string new_bytes = pattern(70000, 2);
  fs::write_file(at("warm-up"), "x");  // the source of temporary names is read once
  ASSERT_EQ(::unlink(at("warm-up").c_str()), 0);
  struct row {
    const char* call;
    int value;
    bool unnamed, named;  // the ways of making the file that make the call
  };
  const row rows[] = {
      {"open_tmpfile", EACCES, true, false}, {"openat", EDQUOT, false, true},
      {"write", ENOSPC, true, true},         {"fchown", EIO, true, true},
      {"fchmod", EPERM, true, true},         {"fsync", EIO, true, true},
      {"linkat", EMLINK, true, false},       {"close", EIO, true, true},
      {"renameat", EACCES, true, true},
  };
  for (const bool named : {false, true}) {
    if (!named && !ORVEX_FS_HAVE_O_TMPFILE) continue;
    for (const row& r : rows) {
      if (!(named ? r.named : r.unnamed)) continue;
      SCOPED_TRACE(std::string(named ? "named, " : "unnamed, ") + r.call);
      NoDescriptorLeak guard;
      const fs::path p = make_file("f", old_bytes);
      ASSERT_EQ(::chown(p.c_str(), 1234, 5678), 0);  // so that the owner is set
      ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
      const file_state before = state_of(p);
      const std::set<std::string> names = names_in(dir());
      for (const bool throwing : {false, true}) {
        fault::scope s;
        if (named) force_named();
        fault::fail(r.call, r.value);
        if (throwing) {
          EXPECT_TRUE(
              ThrowsFsError([&] { fs::write_file(p, new_bytes); }, r.value, "system", message, p));
        } else {
          error_code ec = stale;
          fs::write_file(p, new_bytes, ec);
          EXPECT_TRUE(HasError(ec, r.value, "system"));
        }
        EXPECT_TRUE(state_of(p) == before);
        EXPECT_EQ(names_in(dir()), names);
      }
      ASSERT_EQ(::unlink(p.c_str()), 0);
    }
  }
}

// Flushing the directory comes after the rename: its failure is reported,
// and the new contents are in place.
TEST_F(WriteFile, AFailedFlushOfTheDirectoryIsReportedAfterTheRename) {
  const fs::path p = make_file("f", "old");
  fault::scope s;
  fault::fail("fsync", EIO, 2);
  error_code ec;
  fs::write_file(p, "new", ec);
  EXPECT_TRUE(HasError(ec, EIO, "system"));
  EXPECT_EQ(content_of(p), "new");
  EXPECT_TRUE(temporaries_in(dir()).empty());
}

// ENOSPC from a real file system too small for the new bytes, mounted in a
// child's own namespace.
TEST_F(WriteFile, AFullFileSystemLeavesTheOldFile) {
  const fs::path small = make_dir("small");
  EXPECT_TRUE(orvex_test::RunInChild([&]() -> std::string {
    if (!files_test::mount_own_tmpfs(small.native(), "64k")) return "";  // no mounts here
    const fs::path p = small / "f";
    fs::write_file(p, "old contents");
    orvex_test::ChildChecks checks;
    for (const bool named : {false, true}) {
      fault::scope s;
      if (named) force_named();
      error_code ec;
      fs::write_file(p, pattern(1 << 20), ec);
      checks.expect(HasError(ec, ENOSPC, "system"), named ? "named" : "unnamed");
      checks.expect(
          ThrowsFsError([&] { fs::write_file(p, pattern(1 << 20)); }, ENOSPC, "system", message, p),
          "throwing");
      checks.expect(content_of(p) == "old contents", "the old file changed");
      checks.expect(orvex_test::listing_of(small) == std::vector<std::string>{"f"},
                    "something was left beside it");
    }
    return checks.text();
  }));
}

TEST_F(WriteFile, DurableFlushesTheFileAndTheDirectory) {
  const fs::path p = make_file("f", "old");
  struct row {
    write_options o;
    int fsyncs, fdatasyncs;
  };
  const int data_syncs = ORVEX_FS_HAVE_FDATASYNC ? 1 : 0;
  const row rows[] = {
      {with(write_mode::replace, true), 2, 0},
      {with(write_mode::replace, false), 1, 0},  // the file still, before the rename
      {with(write_mode::append, true), 1 - data_syncs, data_syncs},
      {with(write_mode::append, false), 0, 0},
      {with(write_mode::in_place, true), 1 - data_syncs, data_syncs},
      {with(write_mode::in_place, false), 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(static_cast<int>(r.o.mode)) + (r.o.durable ? " durable" : ""));
    fault::scope s;
    fs::write_file(p, "new", r.o);
    EXPECT_EQ(fault::calls("fsync"), r.fsyncs);
    EXPECT_EQ(fault::calls("fdatasync"), r.fdatasyncs);
  }
  // A file that appending creates: its directory is flushed too.
  fault::scope s;
  fs::write_file(at("appended"), "a", with(write_mode::append, true));
  EXPECT_EQ(fault::calls("fsync") + fault::calls("fdatasync"), 2);
}

// --- appending and writing in place ------------------------------------------------------

TEST_F(WriteFile, AppendAddsAndInPlaceRewritesTheSameFile) {
  mask_scope m(022);
  const fs::path p = at("log");
  fs::write_file(p, "one\n", with(write_mode::append));
  fs::write_file(p, "two\n", with(write_mode::append));
  EXPECT_EQ(content_of(p), "one\ntwo\n");
  EXPECT_EQ(mode_of(p), 0644);

  const fs::path hard = at("hard");
  ASSERT_EQ(::link(p.c_str(), hard.c_str()), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0604), 0);
  const ino_t ino = lstat_of(p).st_ino;
  error_code ec = stale;
  fs::write_file(p, "x", with(write_mode::in_place), ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(content_of(p), "x");  // cut to the new length
  EXPECT_EQ(content_of(hard), "x");
  EXPECT_EQ(lstat_of(p).st_ino, ino);
  EXPECT_EQ(mode_of(p), 0604);
  fs::write_file(at("created"), "c", with(write_mode::in_place));
  EXPECT_EQ(content_of(at("created")), "c");
}

TEST_F(WriteFile, AppendAndInPlaceWriteThroughALinkOnlyWhenFollowing) {
  const fs::path target = make_file("target", "t");
  const fs::path link = make_symlink("target", "link");
  for (const write_mode mode : {write_mode::append, write_mode::in_place}) {
    SCOPED_TRACE(static_cast<int>(mode));
    error_code ec;
    fs::write_file(link, "+", with(mode), ec);
    EXPECT_TRUE(HasError(ec, ELOOP, "system"));
    EXPECT_EQ(content_of(target), "t");
  }
  fs::write_file(link, "+", with(write_mode::append, true, true));
  EXPECT_EQ(content_of(target), "t+");
  fs::write_file(link, "new", with(write_mode::in_place, true, true));
  EXPECT_EQ(content_of(target), "new");
  EXPECT_TRUE(S_ISLNK(lstat_of(link).st_mode));
}

// --- saves racing on one file ---------------------------------------------------------------

TEST_F(WriteFile, SavesRacingOnOneFileLeaveOneWholeVersion) {
  const fs::path p = make_file("f", "start");
  constexpr int threads = 4;
  constexpr int saves = 40;
  std::vector<std::thread> pool;
  std::vector<std::string> failures(threads);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < saves; ++i) {
        error_code ec;
        fs::write_file(p, pattern(65536 + static_cast<std::size_t>(t), static_cast<unsigned>(t)),
                       with(write_mode::replace, false), ec);
        if (ec) failures[static_cast<std::size_t>(t)] = ec.message();
      }
    });
  }
  for (std::thread& t : pool) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  const std::string now = content_of(p);
  bool whole = false;
  for (int t = 0; t < threads; ++t)
    whole = whole || now == pattern(65536 + static_cast<std::size_t>(t), static_cast<unsigned>(t));
  EXPECT_TRUE(whole);
  EXPECT_EQ(names_in(dir()), std::set<std::string>{"f"});
}

}  // namespace

// SPDX-License-Identifier: MIT

// Attribute queries and setters: equivalence, size (past 32 bits too), link
// count, emptiness, modification time, permission bits and free space.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
namespace fault = orvex_test::fault;
using fs::error_code;
using orvex::system::generic_category;
using orvex_test::HasError;
using orvex_test::NoDescriptorLeak;
using orvex_test::stale;
using orvex_test::ThrowsFsError;

// Runs the attribute operations on real files and compares their answers with what direct system
// calls set up or report. Where an operation has both an error_code form and a throwing form, the
// tests mostly try the two on the same failure. A code is often preset to stale, so that one the
// operation clears can be told from one it leaves alone. Failures that are hard to provoke are
// armed through the fault layer, whose call counts also show that a system call was not made.
// mode_of reads the permission bits with lstat, so it does not follow a link, and gives -1 on
// failure.
int mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Adds nothing to TempDirTest; the base supplies helpers such as make_file, at and dir, and this
// name groups the tests.
class Attributes : public orvex_test::TempDirTest {};

// f and g hold the same bytes, so a comparison by size or content would call them equivalent. Only
// being the same file may count.
TEST_F(Attributes, EquivalentThroughLinksButNotForLookalikes) {
  const fs::path f = make_file("f", "same");
  const fs::path g = make_file("g", "same");
  ASSERT_EQ(::link(f.c_str(), at("hard").c_str()), 0);
  const fs::path soft = make_symlink(f.native(), "soft");
  EXPECT_TRUE(fs::equivalent(f, at("hard")));
  EXPECT_TRUE(fs::equivalent(soft, f));

  // Both exist: the answer leaves a given code as it was.
  error_code ec = stale;
  EXPECT_TRUE(fs::equivalent(f, soft, ec));
  EXPECT_EQ(ec, stale);
  EXPECT_FALSE(fs::equivalent(f, g, ec));
  EXPECT_EQ(ec, stale);

  // One missing: simply not equivalent, and the code is cleared.
  for (const bool missing_first : {false, true}) {
    SCOPED_TRACE(missing_first);
    // Preset again in each pass, since the pass before has cleared it and an already clear code
    // would prove nothing.
    ec = stale;
    const fs::path m = at("missing");
    EXPECT_FALSE(missing_first ? fs::equivalent(m, f, ec) : fs::equivalent(f, m, ec));
    EXPECT_TRUE(HasError(ec, 0, "system"));
    // The throwing form must return false here as well; an exception would fail the test.
    EXPECT_FALSE(missing_first ? fs::equivalent(m, f) : fs::equivalent(f, m));
  }
}

// The two paths fail with different errors, so swapping the arguments shows which one is reported:
// ENOENT when missing comes first, ENOTDIR when through_file does.
TEST_F(Attributes, EquivalentOfTwoUnqueryablePathsReportsTheFirstPathsError) {
  make_file("file");
  const fs::path missing = at("missing");      // ENOENT
  // "file" is a regular file, so looking up a name beneath it fails with ENOTDIR rather than
  // ENOENT.
  const fs::path through_file = at("file/x");  // ENOTDIR
  error_code ec;
  EXPECT_FALSE(fs::equivalent(missing, through_file, ec));
  EXPECT_TRUE(HasError(ec, ENOENT, "system"));
  EXPECT_FALSE(fs::equivalent(through_file, missing, ec));
  EXPECT_TRUE(HasError(ec, ENOTDIR, "system"));
  EXPECT_TRUE(ThrowsFsError([&] { fs::equivalent(through_file, missing); }, ENOTDIR, "system",
                            "orvex::filesystem::equivalent", through_file, missing));
}

TEST_F(Attributes, FileSizeOfRegularFilesOnly) {
  const fs::path f = make_file("f", "12345");
  const fs::path link = make_symlink(f.native(), "link");
  error_code ec = stale;
  EXPECT_EQ(fs::file_size(f, ec), 5u);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_EQ(fs::file_size(link), 5u);  // the target's size
  EXPECT_EQ(fs::file_size(make_file("empty")), 0u);

  const fs::path d = make_dir("d");
  const fs::path fifo = at("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct row {
    fs::path p;
    int err;
  };
  // The directory and the FIFO exist but are not regular files, which gives EPERM; only the path
  // that is not there gives ENOENT.
  for (const row& r : {row{d, EPERM}, row{fifo, EPERM}, row{at("missing"), ENOENT}}) {
    SCOPED_TRACE(r.p.native());
    // The failure value cannot be 0, because 0 is the true size of an empty file, as checked
    // above.
    EXPECT_EQ(fs::file_size(r.p, ec), UINT64_MAX);
    EXPECT_TRUE(HasError(ec, r.err, "system"));
    EXPECT_TRUE(ThrowsFsError([&] { fs::file_size(r.p); }, r.err, "system",
                              "orvex::filesystem::file_size", r.p));
  }
}

// Sizes and offsets past 32 bits, whole on every target: a sparse file of
// 5 GiB and a little, its last bytes written at the end, its size set,
// read back and kept by a copy, which copies the data past 4 GiB to the
// same offset.
TEST_F(Attributes, SizesPastFourGiBAreWhole) {
  // The 5 is widened before the shift, as 5 << 30 does not fit a 32-bit int. The size is
  // 5368709123; cut to 32 bits it would read 1073741827, so a truncated value cannot pass.
  const std::uint64_t size = (std::uint64_t(5) << 30) + 3;
  const fs::path f = make_file("big");
  fs::resize_file(f, size);
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), size);
  // st_blocks counts units of 512 bytes. If the allocated space already reaches the full size, the
  // file is not sparse, and going on would mean copying 5 GiB of real data.
  if (static_cast<std::uint64_t>(st.st_blocks) * 512 >= size)
    GTEST_SKIP() << "the file system keeps no holes";
  {
    const int fd = ::open(f.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Writing 4 bytes at size - 4 covers offsets 5368709119 to 5368709122, the last four of the
    // file, so the size checked next must not have grown.
    EXPECT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(size - 4)), 4);
    ASSERT_EQ(::close(fd), 0);
  }
  EXPECT_EQ(fs::file_size(f), size);

  const fs::path copy = at("copy");
  ASSERT_TRUE(fs::copy_file(f, copy, fs::copy_options::none));
  EXPECT_EQ(fs::file_size(copy), size);
  const int fd = ::open(copy.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Starts as zeros, so neither a read that brings nothing nor a hole in the copy can pass for
  // "tail". The array has no room for a terminator, hence the explicit length when the string is
  // built.
  char tail[4] = {};
  EXPECT_EQ(::pread(fd, tail, 4, static_cast<off_t>(size - 4)), 4);
  ::close(fd);
  EXPECT_EQ(std::string(tail, 4), "tail");
}

TEST_F(Attributes, HardLinkCountFollowsTheLinks) {
  const fs::path f = make_file("f");
  error_code ec = stale;
  EXPECT_EQ(fs::hard_link_count(f, ec), 1u);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  ASSERT_EQ(::link(f.c_str(), at("second").c_str()), 0);
  EXPECT_EQ(fs::hard_link_count(f), 2u);
  // The soft link is followed, so this is the target's count; the soft link itself adds nothing to
  // it.
  EXPECT_EQ(fs::hard_link_count(make_symlink(f.native(), "soft")), 2u);

  const fs::path missing = at("missing");
  EXPECT_EQ(fs::hard_link_count(missing, ec), 0u);
  EXPECT_TRUE(HasError(ec, ENOENT, "system"));
  EXPECT_TRUE(ThrowsFsError([&] { fs::hard_link_count(missing); }, ENOENT, "system",
                            "orvex::filesystem::hard_link_count", missing));
}

TEST_F(Attributes, IsEmptyForFilesAndDirectories) {
  NoDescriptorLeak guard;
  make_dir("empty");
  make_dir("one");
  // The only member starts with a dot, so a listing that skipped hidden names would wrongly call
  // the directory empty.
  make_file("one/.hidden");
  struct row {
    fs::path p;
    bool empty;
  };
  // The files and the link are created while the table is being built; the directories it names
  // must exist before that.
  const row rows[] = {{make_file("zero"), true},
                      {make_file("byte", "x"), false},
                      {at("empty"), true},
                      {at("one"), false},
                      {make_symlink(at("empty").native(), "link_to_empty"), true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.p.native());
    error_code ec = stale;
    EXPECT_EQ(fs::is_empty(r.p, ec), r.empty);
    EXPECT_TRUE(HasError(ec, 0, "system"));
    EXPECT_EQ(fs::is_empty(r.p), r.empty);
  }
  const fs::path missing = at("missing");
  error_code ec;
  EXPECT_FALSE(fs::is_empty(missing, ec));
  EXPECT_TRUE(HasError(ec, ENOENT, "system"));
  EXPECT_TRUE(ThrowsFsError([&] { fs::is_empty(missing); }, ENOENT, "system",
                            "orvex::filesystem::is_empty", missing));
}

TEST_F(Attributes, IsEmptyIsFalseWheneverAFailureIsReported) {
  NoDescriptorLeak guard;
  // A directory that may be looked at but not listed.
  const fs::path locked = make_dir("locked");
  make_file("locked/member");
  // Mode 0311 has no read bit but keeps the execute bits: the directory can be queried and passed
  // through, but not listed.
  ASSERT_EQ(::chmod(locked.c_str(), 0311), 0);
  // Root is not held back by a missing read bit, so the check has to run as an ordinary user. The
  // callback returns an empty string for success, otherwise a word on what went wrong.
  EXPECT_TRUE(orvex_test::RunUnprivileged([&] {
    error_code ec;
    if (fs::is_empty(locked, ec)) return std::string("reported empty");
    if (!HasError(ec, EACCES, "system")) return "ec form: " + ec.message();
    // The expected message names the construction of directory_iterator, not is_empty, because the
    // error comes from opening the listing.
    if (!ThrowsFsError([&] { fs::is_empty(locked); }, EACCES, "system",
                       "orvex::filesystem::directory_iterator::construct", locked))
      return std::string("throwing form");
    return std::string();
  }));

  // A directory whose first read fails.
  const fs::path empty = make_dir("empty");
  // Both spellings are armed so that the test holds whichever one the iterator calls.
  fault::fail("readdir", EIO);
  fault::fail("readdir_r", EIO);
  error_code ec;
  EXPECT_FALSE(fs::is_empty(empty, ec));
  EXPECT_TRUE(HasError(ec, EIO, "system"));
  fault::reset();  // the read the iterator did not use is still armed
}

TEST_F(Attributes, SettingTheModificationTimeKeepsTheAccessTime) {
  const fs::path f = make_file("f", "x");
  // utimensat takes the access time first and the modification time second. The 5 nanoseconds on
  // the second must not show in last_write_time, which gives whole seconds.
  const struct timespec times[2] = {{1000000000, 987654321}, {1100000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  EXPECT_EQ(fs::last_write_time(f), 1100000000);

  // Past the 32 bits of seconds too (2038, 2100), which a 32-bit target
  // holds only with a 64-bit time_t.
  for (const std::time_t t : {std::time_t(1234567890), std::time_t(0), std::time_t(-86400),
                              std::time_t(INT64_C(2147483648)), std::time_t(INT64_C(4102444800))}) {
    SCOPED_TRACE(t);
    error_code ec = stale;
    fs::last_write_time(f, t, ec);
    EXPECT_TRUE(HasError(ec, 0, "system"));
    EXPECT_EQ(fs::last_write_time(f, ec), t);
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The access time was set once, before the loop, and has to survive every pass. Nothing here
    // reads the file's contents, which could update it.
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);  // kept to the nanosecond
    EXPECT_EQ(st.st_atim.tv_nsec, 987654321);
    EXPECT_EQ(st.st_mtim.tv_sec, t);
    // The setter takes whole seconds, so the fraction becomes 0, replacing the 5 nanoseconds set
    // at the start.
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  }
}

TEST_F(Attributes, ModificationTimeFailures) {
  const fs::path missing = at("missing");
  const char* message = "orvex::filesystem::last_write_time";
  error_code ec;
  // -1 is also a valid time, one second before the epoch, so a caller needs the code to tell it
  // from a failure.
  EXPECT_EQ(fs::last_write_time(missing, ec), -1);
  EXPECT_TRUE(HasError(ec, ENOENT, "system"));
  EXPECT_TRUE(
      ThrowsFsError([&] { fs::last_write_time(missing); }, ENOENT, "system", message, missing));
  fs::last_write_time(missing, 5, ec);
  EXPECT_TRUE(HasError(ec, ENOENT, "system"));

  // The file is there but the time cannot be set.
  const fs::path f = make_file("f");
  fault::fail("utimensat", EPERM);
  fs::last_write_time(f, 5, ec);
  EXPECT_TRUE(HasError(ec, EPERM, "system"));
  // Armed a second time because the call with a code has used up the first failure.
  fault::fail("utimensat", EPERM);
  EXPECT_TRUE(ThrowsFsError([&] { fs::last_write_time(f, 5); }, EPERM, "system", message, f));
}

TEST_F(Attributes, PermissionsSetAddOrRemoveBits) {
  struct row {
    int initial;
    fs::perms request;
    int expected;
  };
  // With add_perms the bits are joined to the old mode: 0444 with 0200 gives 0644. With
  // remove_perms they are cleared: 0755 without 0011 gives 0744. With neither, the request
  // replaces the whole mode, so 0600 becomes 0750 and no_perms leaves 0.
  const row rows[] = {
      {0444, fs::add_perms | fs::owner_write, 0644},
      {0444, fs::remove_perms | fs::perms(0444), 0},
      {0755, fs::remove_perms | fs::group_exe | fs::others_exe, 0744},
      {0600, fs::perms(0750), 0750},
      {0600, fs::perms(04755), 04755},
      {0644, fs::add_perms | fs::sticky_bit, 01644},
      {0777, fs::no_perms, 0},
  };
  const fs::path f = make_file("f");
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::oct << r.initial << " " << r.request);
    // All rows share one file, so each must first put back its own starting mode.
    ASSERT_EQ(::chmod(f.c_str(), static_cast<mode_t>(r.initial)), 0);
    error_code ec = stale;
    fs::permissions(f, r.request, ec);
    EXPECT_EQ(mode_of(f), r.expected);
    EXPECT_EQ(ec, stale);  // success leaves a given code as it was
  }
  fs::permissions(f, fs::perms(0640));
  EXPECT_EQ(mode_of(f), 0640);
}

TEST_F(Attributes, PermissionsWithBothModifiersDoNothing) {
  const fs::path f = make_file("f");
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  error_code ec = stale;
  // 0640 lacks the owner's execute bit, so if the add were carried out the mode would become 0740
  // and the next check would see it.
  fs::permissions(f, fs::add_perms | fs::remove_perms | fs::owner_exe, ec);
  EXPECT_EQ(mode_of(f), 0640);
  EXPECT_EQ(ec, stale);
  // Not even a missing path is looked at.
  fs::permissions(at("missing"), fs::add_perms | fs::remove_perms | fs::owner_exe);
  EXPECT_EQ(fault::calls("stat") + fault::calls("fchmodat"), 0);
}

TEST_F(Attributes, PermissionsFailuresAndTheirCategories) {
  const char* message = "orvex::filesystem::permissions";
  const fs::path missing = at("missing");
  error_code ec;
  // A path that cannot be found is reported in the system category, both when bits are added and,
  // below, when the mode is replaced.
  fs::permissions(missing, fs::add_perms | fs::owner_read, ec);
  EXPECT_TRUE(HasError(ec, ENOENT, "system"));
  EXPECT_TRUE(ThrowsFsError([&] { fs::permissions(missing, fs::perms(0600)); }, ENOENT, "system",
                            message, missing));

  // A failed change is reported in the generic category: here a file owned
  // by root that an ordinary user may not change.
  const fs::path f = make_file("f");
  ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
  // An ordinary user can look the file up, so only the change itself is refused. As root the
  // change would succeed and there would be no failure to check.
  EXPECT_TRUE(orvex_test::RunUnprivileged([&] {
    error_code code;
    fs::permissions(f, fs::perms(0600), code);
    if (!HasError(code, EPERM, "generic")) return std::string("ec form: ") + code.message();
    if (!ThrowsFsError([&] { fs::permissions(f, fs::perms(0600)); }, EPERM, "generic", message, f))
      return std::string("throwing form");
    return std::string();
  }));
  // Two refused attempts to set 0600 must leave the mode as it was.
  EXPECT_EQ(mode_of(f), 0644);
}

TEST_F(Attributes, SymlinkPermsNeverTouchTheTarget) {
  const fs::path f = make_file("f");
  ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
  const fs::path link = make_symlink(f.native(), "link");
  error_code ec;
  fs::permissions(link, fs::symlink_perms | fs::perms(0700), ec);
  // f is the target itself, so had the link been followed the mode would now be 0700.
  EXPECT_EQ(mode_of(f), 0644);
  // Where the system cannot change a link's own bits, that is the failure
  // of the change itself.
  if (ec) {
    EXPECT_EQ(ec.category(), generic_category());
  }
  // Without the modifier the link is followed.
  fs::permissions(link, fs::perms(0600));
  // 0600 differs from both the starting 0644 and the 0700 asked for above, so it can only come
  // from this last call.
  EXPECT_EQ(mode_of(f), 0600);
}

TEST_F(Attributes, SpaceIsInBlocksOfTheFileSystem) {
  struct statfs vfs;
  ASSERT_EQ(::statfs(dir().c_str(), &vfs), 0);
  const std::uint64_t block = static_cast<std::uint64_t>(vfs.f_bsize);
  error_code ec = stale;
  const fs::space_info info = fs::space(dir(), ec);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  // The total is compared exactly, while free and available space can change between the two
  // queries when other processes write. Those two are checked only for being whole blocks and for
  // their order.
  EXPECT_EQ(info.capacity, static_cast<std::uint64_t>(vfs.f_blocks) * block);
  EXPECT_EQ(info.free % block, 0u);
  EXPECT_EQ(info.available % block, 0u);
  EXPECT_GE(info.capacity, info.free);
  // Available space is what ordinary users may use; it can be less than the free space where the
  // file system holds a reserve.
  EXPECT_GE(info.free, info.available);

  const fs::path missing = at("missing");
  const fs::space_info none = fs::space(missing, ec);
  EXPECT_TRUE(HasError(ec, ENOENT, "system"));
  // A failure leaves the three fields at zero, checked at once through their sum.
  EXPECT_EQ(none.capacity + none.free + none.available, 0u);
  EXPECT_TRUE(ThrowsFsError([&] { fs::space(missing); }, ENOENT, "system",
                            "orvex::filesystem::space", missing));
}

TEST_F(Attributes, NulBytesNeverReachTheSystem) {
  NoDescriptorLeak guard;
  const fs::path f = make_file("f", "abc");
  // Cut at the NUL, this path would name the existing file f, and the operations would succeed on
  // the wrong file instead of failing.
  const fs::path bad(f.native() + std::string(1, '\0') + "x");
  struct row {
    const char* name;
    // The paths the exception must carry; p2 stays empty for operations that take only one.
    fs::path p1, p2;
    std::function<bool(error_code&)> with_code;  // true for the neutral result
    std::function<void()> throwing;
  };
  // The lambdas hold f and bad by reference, which works because both outlive the table. In the
  // equivalent row only the second path is bad, so a good first path must not hide it.
  const std::vector<row> rows = {
      {"equivalent", f, bad, [&](error_code& ec) { return !fs::equivalent(f, bad, ec); },
       [&] { fs::equivalent(f, bad); }},
      {"file_size",
       bad,
       {},
       [&](error_code& ec) { return fs::file_size(bad, ec) == UINT64_MAX; },
       [&] { fs::file_size(bad); }},
      {"hard_link_count",
       bad,
       {},
       [&](error_code& ec) { return fs::hard_link_count(bad, ec) == 0; },
       [&] { fs::hard_link_count(bad); }},
      {"last_write_time",
       bad,
       {},
       [&](error_code& ec) { return fs::last_write_time(bad, ec) == -1; },
       [&] { fs::last_write_time(bad); }},
      {"last_write_time",
       bad,
       {},
       [&](error_code& ec) {
         // The setter returns nothing to compare, so the lambda reports true and the code checked
         // in the loop decides.
         fs::last_write_time(bad, 5, ec);
         return true;
       },
       [&] { fs::last_write_time(bad, 5); }},
      {"permissions",
       bad,
       {},
       [&](error_code& ec) {
         fs::permissions(bad, fs::perms(0), ec);
         return true;
       },
       [&] { fs::permissions(bad, fs::perms(0)); }},
      {"space",
       bad,
       {},
       [&](error_code& ec) {
         const fs::space_info i = fs::space(bad, ec);
         return i.capacity == 0 && i.free == 0 && i.available == 0;
       },
       [&] { fs::space(bad); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    error_code ec;
    EXPECT_TRUE(r.with_code(ec));
    // The expected category is generic, unlike the system category that a path the system cannot
    // find gets in the tests above.
    EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
    EXPECT_TRUE(ThrowsFsError(r.throwing, EINVAL, "generic",
                              std::string("orvex::filesystem::") + r.name, r.p1, r.p2));
  }
  // A count of zero for stat also means that equivalent must reject the bad second path before it
  // queries f, the good first one.
  EXPECT_EQ(fault::calls("stat") + fault::calls("utimensat") + fault::calls("fchmodat") +
                fault::calls("statfs") + fault::calls("statvfs"),
            0);
  // Had permissions acted on the name cut at the NUL, perms(0) would have left f with mode 0.
  EXPECT_EQ(mode_of(f), 0644);
}

}  // namespace

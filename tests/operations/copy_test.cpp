// SPDX-License-Identifier: MIT

// Copying files, directories and links: contents, modes, refusals, and every
// way a copy can fail part-way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
namespace fault = orvex_test::fault;
using fs::copy_option;
using fs::error_code;
using orvex_test::HasError;
using orvex_test::NoDescriptorLeak;
using orvex_test::stale;
using orvex_test::ThrowsFsError;

// Copy tests expect this prefix too: fs::copy on a regular file reports its failure under
// copy_file's name, not its own.
const char copy_file_message[] = "orvex::filesystem::copy_file";

// Reads the raw bytes to the end, so newlines and zero bytes count in comparisons. A file that
// cannot be opened also gives an empty string; where that matters, a test must ask mode_of or
// exists_here as well.
std::string content_of(const fs::path& p) {
  std::ifstream in(p.native(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Looks at the name itself, not at a link's target. The mask keeps the set-id and sticky bits
// along with the permissions, and the -1 for a failed query equals no real mode, so a missing file
// fails the comparison.
int mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Uses lstat so that a dangling link counts as present. Every lstat failure reads as absent, not
// just ENOENT.
bool exists_here(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Bytes that differ from position to position, so a dropped, repeated or
// shifted chunk shows.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The fixed seed makes the bytes repeatable, and a shorter pattern is a prefix of a longer one.
  unsigned x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat quickly. The lowest
    // byte comes round every 256 steps, so two 65536-byte chunks of it would be identical and a
    // swapped or repeated chunk would go unseen. The byte used here repeats only after 2^24 steps.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

class CopyFile : public orvex_test::TempDirTest {};

TEST_F(CopyFile, FailOnExistingLeavesBothFiles) {
  NoDescriptorLeak guard;
  const fs::path from = make_file("from", "new");
  const fs::path to = make_file("to", "old contents");
  error_code ec;
  fs::copy_file(from, to, ec);  // fail_on_existing is the default
  EXPECT_TRUE(HasError(ec, EEXIST, "system"));
  EXPECT_TRUE(ThrowsFsError([&] { fs::copy_file(from, to); }, EEXIST, "system", copy_file_message,
                            from, to));
  EXPECT_EQ(content_of(from), "new");
  EXPECT_EQ(content_of(to), "old contents");
}

// The source has 3 bytes and the old destination 22, so a copy that did not cut the destination
// would leave "xyzuch longer old text". The modes 0644 and 0600 differ so that the last check can
// tell whose mode survived.
TEST_F(CopyFile, OverwriteLeavesExactlyTheSourceBytesAndTheDestinationsMode) {
  NoDescriptorLeak guard;
  const fs::path from = make_file("from", "xyz");
  const fs::path to = make_file("to", "a much longer old text");
  ASSERT_EQ(::chmod(from.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(to.c_str(), 0600), 0);
  // A default-constructed code already holds 0, so starting from stale is what lets the check
  // below show that a successful copy sets the code.
  error_code ec = stale;
  fs::copy_file(from, to, copy_option::overwrite_existing, ec);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_EQ(content_of(to), "xyz");
  EXPECT_EQ(mode_of(to), 0600);
}

// The source is empty, so this also covers a copy that transfers no bytes. The mode works out as
// 0754 less 027: the group's 5 loses nothing to 2, the others' 4 is removed by 7, and 0750
// remains.
TEST_F(CopyFile, NewDestinationTakesTheSourceModeLessTheMask) {
  NoDescriptorLeak guard;
  const fs::path from = make_file("from");
  ASSERT_EQ(::chmod(from.c_str(), 0754), 0);
  // The mask belongs to the whole process. It is put back right after the copy, before any check,
  // so that files made later are not affected.
  const mode_t old_mask = ::umask(027);
  error_code ec = stale;
  fs::copy_file(from, at("to"), ec);
  ::umask(old_mask);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_EQ(content_of(at("to")), "");
  EXPECT_EQ(mode_of(at("to")), 0750);
}

TEST_F(CopyFile, SourcesAroundTheBufferSizeAreCopiedWhole) {
  NoDescriptorLeak guard;
  // One byte short of a 65536-byte buffer, exactly one buffer, one byte over, and three buffers
  // with a remainder. The exact fit matters because the end of the file then shows only in a
  // further read that returns nothing.
  for (const std::size_t n :
       {std::size_t(65535), std::size_t(65536), std::size_t(65537), std::size_t(3 * 65536 + 123)}) {
    SCOPED_TRACE(n);
    const std::string data = pattern(n);
    const fs::path from = make_file("from" + std::to_string(n), data);
    // Each size gets its own destination name, since the default option refuses one that exists.
    const fs::path to = at("to" + std::to_string(n));
    fs::copy_file(from, to);
    EXPECT_EQ(content_of(to), data);
  }
}

TEST_F(CopyFile, ShortWritesAreCompleted) {
  NoDescriptorLeak guard;
  const std::string data = pattern(100000);
  const fs::path from = make_file("from", data);
  fault::limit("write", 777, 1, 1000);
  error_code ec;
  fs::copy_file(from, at("to"), ec);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  // Shows that the limit really took effect. 100000 / 777 is 128 in integer division with 544
  // bytes left over, so writes of at most 777 bytes need more than 128 calls, while an unlimited
  // copy would need only a few.
  EXPECT_GE(fault::calls("write"), 100000 / 777);
  EXPECT_EQ(content_of(at("to")), data);
}

// Each row makes one call of the copy fail and states how much of the source must be in the
// destination afterwards. A failing close comes after all the data has been written, yet it must
// still be reported, because a close can be the first place where a write error appears.
TEST_F(CopyFile, TransferAndCloseFailuresAreReported) {
  struct row {
    const char* call;
    int err;
    int nth;
    std::size_t left_in_destination;  // bytes written before the failure
  };
  // The source spans two buffers. Closes go source first, then destination.
  const row rows[] = {
      {"read", EIO, 1, 0},         {"read", EIO, 2, 65536},  {"write", ENOSPC, 1, 0},
      {"write", EDQUOT, 2, 65536}, {"close", EIO, 1, 70000}, {"close", EIO, 2, 70000},
  };
  // 70000 bytes are one full buffer of 65536 and a second of 4464. A failure in the second read or
  // write therefore leaves exactly 65536 bytes behind.
  const std::string data = pattern(70000);
  const fs::path from = make_file("from", data);
  for (const row& r : rows) {
    for (const bool with_code : {true, false}) {
      SCOPED_TRACE(testing::Message() << r.call << " #" << r.nth << (with_code ? " ec" : ""));
      NoDescriptorLeak guard;
      // The previous round leaves a destination, whole or partial, which the default option would
      // refuse with EEXIST. On the first round there is nothing to remove, and the result of the
      // unlink is ignored.
      const fs::path to = at("to");
      ::unlink(to.c_str());
      fault::fail(r.call, r.err, r.nth);
      if (with_code) {
        error_code ec;
        fs::copy_file(from, to, ec);
        EXPECT_TRUE(HasError(ec, r.err, "system"));
      } else {
        EXPECT_TRUE(ThrowsFsError([&] { fs::copy_file(from, to); }, r.err, "system",
                                  copy_file_message, from, to));
      }
      // Cleared before the destination is read back, so that no leftover failure can hit the
      // check's own calls.
      fault::reset();
      // A partial destination is left as it is.
      EXPECT_EQ(content_of(to), data.substr(0, r.left_in_destination));
    }
  }
}

TEST_F(CopyFile, OpenAndStatFailuresCloseWhatWasOpened) {
  const fs::path from = make_file("from", "abc");
  struct row {
    const char* what;
    fs::path from, to;
    int err;
    const char* fail_call;  // forced failure, or none
  };
  // The two ENOENT rows fail at different steps: the first before anything is open, the second
  // with the source already open, which must then be closed. A directory as destination gives
  // EEXIST because without overwriting any existing name is refused, whatever its kind.
  const row rows[] = {
      {"missing source", at("missing"), at("to"), ENOENT, nullptr},
      {"missing destination directory", from, at("no/to"), ENOENT, nullptr},
      {"destination is a directory", from, make_dir("d"), EEXIST, nullptr},
      {"source stat", from, at("to"), EIO, "stat"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    NoDescriptorLeak guard;
    if (r.fail_call) fault::fail(r.fail_call, r.err);
    error_code ec;
    fs::copy_file(r.from, r.to, ec);
    EXPECT_TRUE(HasError(ec, r.err, "system"));
    // The failure is armed afresh for the throwing form, since the copy above has used up the
    // first one.
    if (r.fail_call) fault::fail(r.fail_call, r.err);
    EXPECT_TRUE(ThrowsFsError([&] { fs::copy_file(r.from, r.to); }, r.err, "system",
                              copy_file_message, r.from, r.to));
  }
  EXPECT_FALSE(exists_here(at("to")));  // the failed stat came before the destination
}

// The pairs name one file in two ways. Emptying the destination before reading the source would
// destroy the data, so the copy has to find out that both are the same file before it changes
// anything.
TEST_F(CopyFile, OntoItselfLeavesTheFileIntact) {
  // Longer than one 65536-byte buffer, so that a copy which loses only what follows the first
  // chunk would be noticed too.
  const std::string data = pattern(100000);
  const std::vector<path_pair> pairs = make_same_file_pairs(data);
  const fs::path f = at("f");
  for (const path_pair& r : pairs) {
    SCOPED_TRACE(r.from.native() + " -> " + r.to.native());
    NoDescriptorLeak guard;
    error_code ec;
    fs::copy_file(r.from, r.to, copy_option::overwrite_existing, ec);
    EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
    EXPECT_TRUE(ThrowsFsError([&] { fs::copy_file(r.from, r.to, copy_option::overwrite_existing); },
                              EINVAL, "generic", copy_file_message, r.from, r.to));
    // Without overwriting it is simply an existing destination.
    fs::copy_file(r.from, r.to, ec);
    EXPECT_TRUE(HasError(ec, EEXIST, "system"));
    // Checked after every pair, so damage is reported under the pair that caused it.
    EXPECT_EQ(content_of(f), data);
  }
}

// Truncating a character device fails with EINVAL on Linux. If the copy cut every overwritten
// destination to length, this call would report that error instead of success.
TEST_F(CopyFile, OverwritingADeviceDoesNotTryToTruncateIt) {
  NoDescriptorLeak guard;
  const fs::path from = make_file("from", "abc");
  error_code ec;
  fs::copy_file(from, "/dev/null", copy_option::overwrite_existing, ec);
  EXPECT_TRUE(HasError(ec, 0, "system"));
}

// Only a regular file (links followed) is copied. Anything else is refused
// before the destination is opened: it is neither created nor touched. An
// alarm ends the test program should an open block on the FIFO.
TEST_F(CopyFile, ASourceThatIsNotARegularFileIsRefusedBeforeTheDestination) {
  const fs::path fifo = at("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path d = make_dir("d");
  make_file("d/member");
  const fs::path swapped = make_file("swapped", "data");
  struct row {
    fs::path from;
    int err;
  };
  // Directories get EISDIR and every other kind EINVAL, whether named directly or through a link.
  // /dev/zero has no end, so a copy that started on it would not finish by itself. The last row
  // passes a check by name and can be caught only by a second check on the opened descriptor.
  const row rows[] = {
      {d, EISDIR},           {make_symlink("d", "to_d"), EISDIR},
      {fifo, EINVAL},        {make_symlink("fifo", "to_fifo"), EINVAL},
      {"/dev/zero", EINVAL}, {swapped, EINVAL}};  // a regular file by name, a FIFO once opened
  // An existing destination also proves the order of the checks: with fail_on_existing it would
  // give EEXIST, but the source's own error is expected, so the source must be examined first.
  const fs::path victim = make_file("victim", "keep me");
  const fs::path fresh = at("fresh");
  ::alarm(10);
  for (const row& r : rows) {
    for (const bool with_code : {true, false}) {
      for (const copy_option option :
           {copy_option::fail_on_existing, copy_option::overwrite_existing}) {
        for (const fs::path& to : {victim, fresh}) {
          SCOPED_TRACE(testing::Message()
                       << r.from.native() << " -> " << to.native() << (with_code ? " ec" : "")
                       << (option == copy_option::overwrite_existing ? " overwrite" : ""));
          NoDescriptorLeak guard;
          if (r.from == swapped) {
            // Between the check by name and the open, the file becomes a FIFO.
            fault::on_call("open", [&](const char* name) {
              // The hook sees every open, so it acts only on the source's name, and it tests for a
              // null name before comparing.
              if (name && swapped == name) {
                ::unlink(swapped.c_str());
                ::mkfifo(swapped.c_str(), 0600);
              }
            });
          }
          if (with_code) {
            error_code ec = stale;
            fs::copy_file(r.from, to, option, ec);
            EXPECT_TRUE(HasError(ec, r.err, "generic"));
          } else {
            EXPECT_TRUE(ThrowsFsError([&] { fs::copy_file(r.from, to, option); }, r.err, "generic",
                                      copy_file_message, r.from, to));
          }
          fault::reset();
          // The swapped source is a FIFO by now. It has to be unlinked before make_file, because
          // opening a FIFO for writing blocks until a reader appears.
          if (r.from == swapped) {
            ::unlink(swapped.c_str());
            make_file("swapped", "data");
          }
          EXPECT_EQ(content_of(victim), "keep me");
          // Holds for every combination, overwriting included: a refused source must not leave
          // even an empty destination behind.
          EXPECT_FALSE(exists_here(fresh));
        }
      }
    }
  }
  ::alarm(0);
  EXPECT_TRUE(exists_here(at("d/member")));
}

// Files of /proc claim a size of 0 but are regular: they are read to their end.
TEST_F(CopyFile, ProcFilesAreCopiedWhole) {
  const fs::path from("/proc/version");
  struct stat st;
  ASSERT_EQ(::stat(from.c_str(), &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode));
  // A precondition for the test to mean anything: with a claimed size of 0, a copy that relied on
  // the size would stop without reading a byte.
  ASSERT_EQ(st.st_size, 0);
  for (const bool with_code : {true, false}) {
    SCOPED_TRACE(with_code);
    const fs::path to = at("version");
    ::unlink(to.c_str());
    if (with_code) {
      error_code ec = stale;
      fs::copy_file(from, to, ec);
      EXPECT_TRUE(HasError(ec, 0, "system"));
    } else {
      fs::copy_file(from, to);
    }
    // Needed besides the comparison below, because two files that both read as empty would compare
    // equal.
    EXPECT_FALSE(content_of(to).empty());
    EXPECT_EQ(content_of(to), content_of(from));
  }
}

// Files of /sys claim 4096 bytes and hold a line: the copy is the line,
// never padded to the size. Their values may change between two reads, so
// lengths and first lines are compared.
TEST_F(CopyFile, SysFilesAreCopiedToTheirBytesNotTheirSize) {
  NoDescriptorLeak guard;
  const fs::path from("/sys/kernel/mm/transparent_hugepage/enabled");
  struct stat st;
  // Not every kernel offers this file, so its absence skips the test instead of failing it.
  if (::stat(from.c_str(), &st) != 0) GTEST_SKIP() << from.native() << " is not here";
  ASSERT_GT(st.st_size, 0);
  for (const bool with_code : {true, false}) {
    SCOPED_TRACE(with_code);
    const fs::path to = at("enabled");
    ::unlink(to.c_str());
    if (with_code) {
      error_code ec = stale;
      fs::copy_file(from, to, ec);
      EXPECT_TRUE(HasError(ec, 0, "system"));
    } else {
      fs::copy_file(from, to);
    }
    const std::string got = content_of(to), want = content_of(from);
    EXPECT_EQ(got.size(), want.size());
    // The file lists its choices and puts brackets around the active one, so a change moves the
    // brackets but keeps the length. If there is no newline, find returns npos and substr takes
    // the whole text.
    EXPECT_EQ(got.substr(0, got.find('\n')), want.substr(0, want.find('\n')));
  }
}

// Run as root, a copy is root's: a set-user-id bit is given back only when
// the copy has the source's owner, a set-group-id bit only with its group.
// An existing destination keeps its own mode.
TEST_F(CopyFile, SetIdBitsOnlyWhereTheCopyHasTheSourcesOwnerOrGroup) {
  // Giving files to another owner with chown requires root, and the expected modes assume that
  // copies belong to user and group 0.
  ASSERT_EQ(::geteuid(), 0u) << "the suite runs as root";
  struct row {
    unsigned uid, gid;
    int mode;
    bool existing;  // the destination exists (mode 0600) and is overwritten
    int want;
  };
  const unsigned other = orvex_test::unprivileged_id;
  // For example, a source of 0:other with mode 06755 matches in owner only: 04000 comes back,
  // 02000 does not, and the copy has 04755. The sticky bit does not depend on ownership, so 07755
  // from a foreign owner and group becomes 01755.
  const row rows[] = {
      {other, other, 06755, false, 0755},  {0, 0, 06755, false, 06755},
      {0, other, 06755, false, 04755},     {other, 0, 06755, false, 02755},
      {0, 0, 04711, false, 04711},         {0, 0, 07755, false, 07755},
      {other, other, 07755, false, 01755}, {0, 0, 06755, true, 0600},
  };
  // Fixed so that the expected modes do not depend on the caller's mask. 022 takes nothing from
  // 0755 or 0711, so any difference in the results comes from the set-id bits.
  const mode_t old_mask = ::umask(022);
  for (const row& r : rows) {
    for (const bool with_code : {true, false}) {
      for (const copy_option option :
           {copy_option::fail_on_existing, copy_option::overwrite_existing}) {
        // This combination is refused with EEXIST and has no resulting mode to check.
        if (r.existing && option == copy_option::fail_on_existing) continue;
        SCOPED_TRACE(testing::Message()
                     << r.uid << ":" << r.gid << " " << std::oct << r.mode
                     << (r.existing ? " onto an existing file" : "") << (with_code ? " ec" : "")
                     << (option == copy_option::overwrite_existing ? " overwrite" : ""));
        const fs::path from = make_file("from", "data");
        ASSERT_EQ(::chown(from.c_str(), r.uid, r.gid), 0);
        // Must come after the chown, because on Linux changing the owner or group of an executable
        // file clears its set-id bits, even for root.
        ASSERT_EQ(::chmod(from.c_str(), static_cast<mode_t>(r.mode)), 0);
        const fs::path to = at("to");
        if (r.existing) {
          make_file("to", "old");
          ASSERT_EQ(::chmod(to.c_str(), 0600), 0);
        }
        if (with_code) {
          error_code ec = stale;
          fs::copy_file(from, to, option, ec);
          EXPECT_TRUE(HasError(ec, 0, "system"));
        } else {
          fs::copy_file(from, to, option);
        }
        struct stat st;
        ASSERT_EQ(::stat(to.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(static_cast<int>(st.st_mode & 07777), r.want) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(content_of(to), "data");
        ::unlink(to.c_str());
        ::unlink(from.c_str());
      }
    }
  }
  ::umask(old_mask);
}

// A signal handler installed without SA_RESTART interrupts opens, reads and
// writes: each is made again and the copy completes. A close is never made
// again: its interruption is reported.
TEST_F(CopyFile, InterruptedCallsAreMadeAgainExceptClose) {
  // Three full buffers and 5 bytes more, so the fourth write in the table below is the short last
  // chunk.
  const std::string data = pattern(3 * 65536 + 5);
  const fs::path from = make_file("from", data);
  struct row {
    const char* call;
    int nth;
    int times;
  };
  // The source is opened first and the destination second. A row such as open, 2, 2 makes the
  // second and third calls fail: the destination's first two attempts are interrupted and the next
  // one succeeds.
  const row rows[] = {{"open", 1, 3}, {"open", 2, 2},  {"read", 1, 2},
                      {"read", 3, 1}, {"write", 1, 3}, {"write", 4, 1}};
  for (const row& r : rows) {
    for (const bool with_code : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << r.call << " #" << r.nth << " x" << r.times << (with_code ? " ec" : ""));
      NoDescriptorLeak guard;
      const fs::path to = at("to");
      ::unlink(to.c_str());
      fault::fail(r.call, EINTR, r.nth, r.times);
      if (with_code) {
        error_code ec = stale;
        fs::copy_file(from, to, ec);
        EXPECT_TRUE(HasError(ec, 0, "system"));
      } else {
        EXPECT_NO_THROW(fs::copy_file(from, to));
      }
      fault::reset();
      EXPECT_EQ(content_of(to), data);
    }
  }
  // On Linux an interrupted close has already released the descriptor, and its number may belong
  // to another file by the time of a second attempt. Repeating the call could therefore close the
  // wrong file.
  for (const int nth : {1, 2}) {
    for (const bool with_code : {true, false}) {
      SCOPED_TRACE(testing::Message() << "close #" << nth << (with_code ? " ec" : ""));
      NoDescriptorLeak guard;
      const fs::path to = at("to");
      ::unlink(to.c_str());
      fault::fail("close", EINTR, nth);
      if (with_code) {
        error_code ec;
        fs::copy_file(from, to, ec);
        EXPECT_TRUE(HasError(ec, EINTR, "system"));
      } else {
        EXPECT_TRUE(ThrowsFsError([&] { fs::copy_file(from, to); }, EINTR, "system",
                                  copy_file_message, from, to));
      }
      // One close for each file: the interrupted one is not repeated, and a failure on the source
      // does not keep the destination from being closed. The count is read before the reset below.
      EXPECT_EQ(fault::calls("close"), 2);
      fault::reset();
      // The error concerns only the close; all the bytes had been written before it.
      EXPECT_EQ(content_of(to), data);
    }
  }
}

// fs::copy picks the operation by the source's own kind, links not followed: copy_file,
// copy_directory or copy_symlink, and ENOSYS for the rest. An exception carries the name of the
// operation that failed, which is why the messages expected in these tests vary.
class Copy : public orvex_test::TempDirTest {};

TEST_F(Copy, RegularFilesAreCopiedButNeverOverwritten) {
  NoDescriptorLeak guard;
  const fs::path from = make_file("from", "data");
  const fs::path to = make_file("to", "old");
  fs::copy(from, at("new"));
  EXPECT_EQ(content_of(at("new")), "data");
  error_code ec;
  fs::copy(from, to, ec);
  EXPECT_TRUE(HasError(ec, EEXIST, "system"));
  EXPECT_TRUE(
      ThrowsFsError([&] { fs::copy(from, to); }, EEXIST, "system", copy_file_message, from, to));
  EXPECT_EQ(content_of(to), "old");
}

TEST_F(Copy, DirectoryIsMadeEmptyWithTheSourcesMode) {
  const fs::path from = make_dir("from");
  make_file("from/member");
  ASSERT_EQ(::chmod(from.c_str(), 0751), 0);
  const fs::path to = at("to");
  error_code ec = stale;
  fs::copy(from, to, ec);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  // Counts on the test program running with the mask 022. That mask shares no bit with 0751, so
  // the copy has the source's mode unchanged.
  EXPECT_EQ(mode_of(to), 0751 & ~022);
  EXPECT_FALSE(exists_here(at("to/member")));

  const char* message = "orvex::filesystem::copy_directory";
  // The directory made by the first copy is now in the way. Copying does not merge into an
  // existing directory but fails with EEXIST.
  fs::copy(from, to, ec);
  EXPECT_TRUE(HasError(ec, EEXIST, "system"));
  EXPECT_TRUE(
      ThrowsFsError([&] { fs::copy_directory(from, to); }, EEXIST, "system", message, from, to));
  const fs::path missing = at("missing");
  EXPECT_TRUE(ThrowsFsError([&] { fs::copy_directory(missing, at("x")); }, ENOENT, "system",
                            message, missing, at("x")));
}

// Both directories hold an x with different contents, so reading through the copied link shows
// which one its text reaches.
TEST_F(Copy, SymlinkGetsTheSameTextNotTheTarget) {
  make_dir("a");
  make_dir("b");
  make_file("a/x", "in a");
  make_file("b/x", "in b");
  const fs::path link = make_symlink("x", "a/link");
  fs::copy(link, at("b/copy"));
  EXPECT_EQ(fs::symlink_status(at("b/copy")).type(), fs::symlink_file);
  EXPECT_EQ(fs::read_symlink(at("b/copy")).native(), "x");
  // The relative text now leads to the new link's neighbour.
  EXPECT_EQ(content_of(at("b/copy")), "in b");

  error_code ec = stale;
  fs::copy_symlink(link, at("b/second"), ec);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_EQ(fs::read_symlink(at("b/second")).native(), "x");
}

// The last step of copying a link is to create a new one, so the exception's first path is the
// text read from the source link, not the path of that link.
TEST_F(Copy, SymlinkFailuresNameTheLinksText) {
  const fs::path link = make_symlink("the/text", "link");
  const fs::path existing = make_file("existing");
  error_code ec;
  fs::copy_symlink(link, existing, ec);
  EXPECT_TRUE(HasError(ec, EEXIST, "system"));
  EXPECT_TRUE(ThrowsFsError([&] { fs::copy(link, existing); }, EEXIST, "system",
                            "orvex::filesystem::create_symlink", fs::path("the/text"), existing));
  // Not a link at all: the read fails.
  EXPECT_TRUE(ThrowsFsError([&] { fs::copy_symlink(existing, at("new")); }, EINVAL, "system",
                            "orvex::filesystem::read_symlink", existing));
  // The text is read before anything is created, so a source that is not a link leaves no trace at
  // the destination.
  EXPECT_FALSE(exists_here(at("new")));
}

TEST_F(Copy, OtherKindsAndMissingSources) {
  const char* message = "orvex::filesystem::copy";
  const fs::path fifo = at("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path to = at("to");
  error_code ec;
  fs::copy(fifo, to, ec);
  EXPECT_TRUE(HasError(ec, ENOSYS, "system"));
  EXPECT_TRUE(ThrowsFsError([&] { fs::copy(fifo, to); }, ENOSYS, "system", message, fifo, to));

  // A missing source: the status query's ENOENT with a code, the copy's
  // refusal without one.
  const fs::path missing = at("missing");
  fs::copy(missing, to, ec);
  EXPECT_TRUE(HasError(ec, ENOENT, "system"));
  EXPECT_TRUE(
      ThrowsFsError([&] { fs::copy(missing, to); }, ENOSYS, "system", message, missing, to));

  // A status query that fails otherwise is reported as that query's failure.
  const fs::path f = make_file("f");
  // The source's kind is asked with lstat, so failing that call stops the copy before it has
  // chosen an operation.
  fault::fail("lstat", EIO);
  fs::copy(f, to, ec);
  EXPECT_TRUE(HasError(ec, EIO, "system"));
  fault::fail("lstat", EIO);
  EXPECT_TRUE(
      ThrowsFsError([&] { fs::copy(f, to); }, EIO, "system", "orvex::filesystem::status", f));
  EXPECT_FALSE(exists_here(to));
}

TEST_F(Copy, NulBytesNeverReachTheSystem) {
  const fs::path f = make_file("f", "abc");
  // A C string ends at the NUL, so if this path reached the system it would name "g". The last
  // check of the test looks for exactly that file.
  const fs::path bad(at("g").native() + std::string(1, '\0') + "x");
  // Starts the call counts afresh, so that the setup above does not count towards the sum at the
  // end.
  fault::reset();
  struct row {
    const char* name;
    // The pointer types select one overload each of the operation's coded and throwing forms, so
    // one loop can drive all the operations.
    void (*with_code)(const fs::path&, const fs::path&, error_code&);
    void (*throwing)(const fs::path&, const fs::path&);
  };
  const row rows[] = {
      {"copy", fs::copy, fs::copy},
      {"copy_file", fs::copy_file,
       [](const fs::path& a, const fs::path& b) { fs::copy_file(a, b); }},
      {"copy_directory", fs::copy_directory, fs::copy_directory},
      {"copy_symlink", fs::copy_symlink, fs::copy_symlink},
  };
  for (const row& r : rows) {
    // The valid file takes the other position, so each operand's check is exercised by itself. A
    // bad destination must be rejected before even the valid source is queried.
    for (const bool bad_first : {false, true}) {
      SCOPED_TRACE(testing::Message() << r.name << (bad_first ? " from" : " to"));
      const fs::path& from = bad_first ? bad : f;
      const fs::path& to = bad_first ? f : bad;
      error_code ec;
      r.with_code(from, to, ec);
      EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
      EXPECT_TRUE(ThrowsFsError([&] { r.throwing(from, to); }, EINVAL, "generic",
                                std::string("orvex::filesystem::") + r.name, from, to));
    }
  }
  // Summed over every operation, both positions and both forms, so a single call that slipped
  // through would show.
  EXPECT_EQ(fault::calls("open") + fault::calls("lstat") + fault::calls("stat") +
                fault::calls("mkdir") + fault::calls("readlink") + fault::calls("symlink"),
            0);
  EXPECT_FALSE(exists_here(at("g")));
}

}  // namespace

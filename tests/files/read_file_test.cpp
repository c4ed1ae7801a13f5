// SPDX-License-Identifier: MIT

// read_file: whole contents at every size around the buffer's edges, into a
// caller's string, files whose status lies about their size (/proc, /sys),
// short and interrupted reads, and the refusals and failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "orvex/filesystem.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
namespace fault = orvex_test::fault;
using fs::error_code;
using orvex_test::HasError;
using orvex_test::NoDescriptorLeak;
using orvex_test::pattern;
using orvex_test::stale;
using orvex_test::ThrowsFsError;

const char message[] = "orvex::filesystem::read_file";

class ReadFile : public orvex_test::TempDirTest {};

TEST_F(ReadFile, GivesTheWholeContentsAtEverySize) {
  NoDescriptorLeak guard;
  for (const std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, (1u << 20) + 3}) {
    SCOPED_TRACE(size);
    const std::string data = pattern(size, static_cast<unsigned>(size));
    const fs::path p = make_file("f" + std::to_string(size), data);
    EXPECT_EQ(fs::read_file(p), data);
    error_code ec = stale;
    EXPECT_EQ(fs::read_file(p, ec), data);
    EXPECT_FALSE(ec);
  }
}

TEST_F(ReadFile, FillsTheCallersStringReusingItsRoom) {
  const fs::path small = make_file("small", "abc");
  const fs::path big = make_file("big", pattern(100000));
  std::string into = "stale contents, longer than the file";
  fs::read_file(small, into);
  EXPECT_EQ(into, "abc");
  fs::read_file(big, into);
  EXPECT_EQ(into, pattern(100000));
  const std::size_t room = into.capacity();
  const char* where = into.data();
  error_code ec = stale;
  fs::read_file(small, into, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(into, "abc");
  EXPECT_EQ(into.capacity(), room);  // no new allocation for a smaller file
  EXPECT_EQ(into.data(), where);
}

// The status of these files gives 0 or a page, not their length: only
// reading to the end gives the exact contents.
TEST_F(ReadFile, ReadsFilesWhoseSizeTheStatusDoesNotTell) {
  for (const char* p :
       {"/proc/self/cmdline", "/proc/self/mountinfo", "/proc/version",
        "/sys/kernel/mm/transparent_hugepage/enabled", "/sys/devices/system/cpu/online"}) {
    SCOPED_TRACE(p);
    if (::access(p, R_OK) != 0) continue;
    const std::string want = orvex_test::content_of(p);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(fs::read_file(p), want);
  }
}

// Bytes added after the status was taken are read too, however many more
// than it said: the buffer grows until the read finds the end.
TEST_F(ReadFile, AFileThatGrowsWhileReadIsReadToItsEnd) {
  const std::string first = pattern(1000, 1), added = pattern(300000, 2);
  const fs::path p = make_file("growing", first);
  fault::scope s;
  bool grown = false;
  fault::on_call("read", [&](const char*) {
    if (grown) return;
    grown = true;
    const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, added.data(), added.size()), static_cast<ssize_t>(added.size()));
    ::close(fd);
  });
  EXPECT_EQ(fs::read_file(p), first + added);
  EXPECT_TRUE(grown);
}

TEST_F(ReadFile, ShortAndInterruptedReadsStillGiveEverything) {
  const std::string data = pattern(20000);
  const fs::path p = make_file("f", data);
  {
    fault::scope s;
    fault::limit("read", 7, 1, 1000000);
    EXPECT_EQ(fs::read_file(p), data);
  }
  {
    // A signal handler without SA_RESTART interrupts a read: made again.
    fault::scope s;
    fault::fail("read", EINTR, 1, 3);
    error_code ec;
    EXPECT_EQ(fs::read_file(p, ec), data);
    EXPECT_FALSE(ec);
  }
  {
    // A regular file that says EAGAIN (opened without blocking, so that no
    // FIFO put in its place could hold the open) is read with blocking on.
    fault::scope s;
    fault::fail("read", EAGAIN, 1, 1);
    EXPECT_EQ(fs::read_file(p), data);
  }
}

// Refused before a byte is read; a FIFO without a writer would block for
// ever, a device may never end.
TEST_F(ReadFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  make_dir("d");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  make_symlink("d", "link_to_dir");
  struct row {
    fs::path p;
    int value;
    const char* category;
  };
  const row rows[] = {
      {at("d"), EISDIR, "generic"},          {at("link_to_dir"), EISDIR, "generic"},
      {at("fifo"), EINVAL, "generic"},       {"/dev/null", EINVAL, "generic"},
      {"/dev/zero", EINVAL, "generic"},      {at("missing"), ENOENT, "system"},
      {at("d/missing/x"), ENOENT, "system"}, {fs::path(std::string("a\0b", 3)), EINVAL, "generic"},
  };
  EXPECT_TRUE(orvex_test::RunInChild([&]() -> std::string {
    ::alarm(10);  // a read that blocks ends the child, and the check fails
    orvex_test::ChildChecks checks;
    for (const row& r : rows) {
      error_code ec = stale;
      std::string into = "stale";
      fs::read_file(r.p, into, ec);
      checks.expect(HasError(ec, r.value, r.category), r.p.native());
      checks.expect(into.empty(), r.p.native() + ": result not empty");
      checks.expect(ThrowsFsError([&] { fs::read_file(r.p); }, r.value, r.category, message, r.p),
                    r.p.native() + " (throwing)");
    }
    return checks.text();
  }));
}

TEST_F(ReadFile, ReportsEveryFailureWithTheFileAndNoPartialResult) {
  const fs::path p = make_file("f", pattern(300000));
  const struct {
    const char* call;
    int value;
    int nth;
  } rows[] = {
      {"open", EMFILE, 1},
      {"fstat", EIO, 1},
      {"read", EIO, 2},
      {"close", EIO, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.call);
    NoDescriptorLeak guard;
    fault::scope s;
    fault::only_under(dir().native());
    fault::fail(r.call, r.value, r.nth);
    error_code ec = stale;
    std::string into = "stale";
    fs::read_file(p, into, ec);
    EXPECT_TRUE(HasError(ec, r.value, "system"));
    EXPECT_TRUE(into.empty());
    fault::fail(r.call, r.value, 1);
    EXPECT_TRUE(ThrowsFsError([&] { fs::read_file(p); }, r.value, "system", message, p));
  }
}

TEST_F(ReadFile, AFileTheCallerMayNotReadIsRefusedByTheSystem) {
  const fs::path p = make_file("secret", "x");
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  EXPECT_TRUE(orvex_test::RunUnprivileged([&]() -> std::string {
    error_code ec;
    if (!fs::read_file(p, ec).empty()) return "read a file it may not";
    return HasError(ec, EACCES, "system") ? "" : "not EACCES: " + ec.message();
  }));
}

}  // namespace

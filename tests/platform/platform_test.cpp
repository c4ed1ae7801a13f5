// SPDX-License-Identifier: MIT

// What differs with the calls a build has (platform/features.hpp): each
// case states what its build must do, on the side where the difference
// shows, and what the other side does instead. Destination directories that
// may be searched but not read, climbs past such directories, listings read
// through streams (records across many reads, a failure after some entries,
// descriptors handed over), sparse copies without SEEK_DATA.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"
#include "platform/features.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
namespace fault = orvex_test::fault;
using fs::copy_options;
using fs::error_code;
using orvex_test::content_of;
using orvex_test::HasError;
using orvex_test::lstat_of;
using orvex_test::NoDescriptorLeak;
using orvex_test::pattern;

// Whether the library opens a directory for lookups alone without read
// permission on it (O_PATH, or POSIX's O_SEARCH); else it opens it for
// reading.
#if ORVEX_FS_HAVE_O_PATH || (defined(O_SEARCH) && !ORVEX_FS_PORTABLE_BUILD)
constexpr bool search_without_read = true;
#else
constexpr bool search_without_read = false;
#endif

class Platform : public orvex_test::TempDirTest {
 protected:
  // A directory the unprivileged user owns, for a check run as that user.
  fs::path work() {
    const fs::path w = make_dir("work");
    EXPECT_EQ(::chown(w.c_str(), orvex_test::unprivileged_id, orvex_test::unprivileged_id), 0);
    return w;
  }
};

std::string made(const std::string& what, int rc) {
  return rc == 0 ? std::string() : what + ": " + std::strerror(errno);
}

// Writes `data` into a new file `p`; "" or what failed.
std::string write_file(const std::string& p, const std::string& data) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return "open " + p + ": " + std::strerror(errno);
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  return ok ? std::string() : "write " + p;
}

// --- directories that may be searched but not read -------------------------------------

// A destination directory with write and search permission but no read
// permission (0300): a place to make things in. Opened for lookups alone it
// takes them; where the platform can only open it for reading, the copy is
// refused with EACCES before anything is made.
TEST_F(Platform, DestinationDirectoryWithoutReadPermission) {
  const fs::path w = work();
  EXPECT_TRUE(orvex_test::RunUnprivileged([&]() -> std::string {
    const std::string base = w.native();
    for (const std::string& e :
         {made("mkdir src", ::mkdir((base + "/src").c_str(), 0755)),
          write_file(base + "/src/f", "f"), write_file(base + "/file", "file"),
          made("mkdir drop", ::mkdir((base + "/drop").c_str(), 0755)),
          made("mkdir merge", ::mkdir((base + "/merge").c_str(), 0755))})
      if (!e.empty()) return e;
    if (::chmod((base + "/drop").c_str(), 0300) != 0 || ::chmod((base + "/merge").c_str(), 0300))
      return std::string("chmod");
    struct row {
      const char* what;
      std::function<void(error_code&)> copy;
      const char* made;  // what the copy makes
    };
    const row rows[] = {
        {"copy_file into it",
         [&](error_code& ec) {
           fs::copy_file(base + "/file", base + "/drop/file", copy_options::none, ec);
         },
         "/drop/file"},
        {"a tree copied into it",
         [&](error_code& ec) {
           fs::copy(base + "/src", base + "/drop/tree", copy_options::recursive, ec);
         },
         "/drop/tree/f"},
        {"a tree merged into it",
         [&](error_code& ec) {
           fs::copy(base + "/src", base + "/merge", copy_options::recursive, ec);
         },
         "/merge/f"},
    };
    orvex_test::ChildChecks checks;
    for (const row& r : rows) {
      error_code ec;
      r.copy(ec);
      const bool there = lstat_of(base + r.made).st_mode != 0;
      if (search_without_read) {
        checks.expect(HasError(ec, 0, "system"), r.what);
        checks.expect(there, std::string(r.what) + ": made");
      } else {
        checks.expect(HasError(ec, EACCES, "system"), r.what);
        checks.expect(!there, std::string(r.what) + ": nothing made");
      }
    }
    ::chmod((base + "/drop").c_str(), 0755);
    ::chmod((base + "/merge").c_str(), 0755);
    return checks.text();
  }));
}

// The copy of a tree climbs from the destination to the root (to refuse a
// copy into the source itself), and a followed link's target is judged by
// a climb from it: both go on past directories that may be searched but
// not read, whichever way the platform opens them.
TEST_F(Platform, ClimbsPassDirectoriesThatMayNotBeRead) {
  const fs::path w = work();
  EXPECT_TRUE(orvex_test::RunUnprivileged([&]() -> std::string {
    const std::string base = w.native();
    for (const std::string& e :
         {made("mkdir hidden", ::mkdir((base + "/hidden").c_str(), 0755)),
          made("mkdir dest", ::mkdir((base + "/hidden/dest").c_str(), 0755)),
          made("mkdir target", ::mkdir((base + "/hidden/target").c_str(), 0755)),
          write_file(base + "/hidden/target/t", "t"),
          made("mkdir src", ::mkdir((base + "/src").c_str(), 0755)),
          write_file(base + "/src/f", "f"),
          made("symlink", ::symlink("../hidden/target", (base + "/src/link").c_str()))})
      if (!e.empty()) return e;
    if (::chmod((base + "/hidden").c_str(), 0100) != 0) return std::string("chmod");
    orvex_test::ChildChecks checks;
    error_code ec;
    fs::copy(base + "/src", base + "/hidden/dest/copy", copy_options::recursive, ec);
    checks.expect(HasError(ec, 0, "system"), "into a tree below an unreadable directory");
    checks.expect(content_of(base + "/hidden/dest/copy/f") == "f", "its file");
    fs::copy(base + "/src", base + "/followed",
             copy_options::recursive | copy_options::follow_links, ec);
    checks.expect(HasError(ec, 0, "system"), "a link followed into an unreadable directory");
    checks.expect(content_of(base + "/followed/link/t") == "t", "its target's file");
    ::chmod((base + "/hidden").c_str(), 0755);
    return checks.text();
  }));
}

// --- listings ---------------------------------------------------------------------------

// Names long enough that a directory's records take many reads, with
// subdirectories among them (each entered while the rest of its parent's
// read waits): every name comes once, in the order asked.
TEST_F(Platform, ListingsThatTakeManyReadsGiveEveryNameOnce) {
  NoDescriptorLeak guard;
  make_dir("r");
  std::set<std::string> want;
  for (int i = 0; i < 1200; ++i) {
    std::string name = std::to_string(i) + "_" + std::string(220, 'n');
    if (i % 100 == 7) {
      make_dir("r/" + name);
      make_file("r/" + name + "/inner");
      want.insert(name + "/inner");
    } else {
      make_file("r/" + name);
    }
    want.insert(name);
  }
  for (const bool sorted : {false, true}) {
    SCOPED_TRACE(sorted ? "sorted" : "in listing order");
    fs::walk_options o;
    o.sorted = sorted;
    std::vector<std::string> got;
    const std::string prefix = at("r").native() + "/";
    fs::walk(
        at("r"), [&](const fs::walk_entry& e) { got.push_back(e.native().substr(prefix.size())); },
        o);
    EXPECT_EQ(got.size(), want.size());
    std::vector<std::string> missing;
    const std::set<std::string> got_set(got.begin(), got.end());
    std::set_difference(want.begin(), want.end(), got_set.begin(), got_set.end(),
                        std::back_inserter(missing));
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing, " << missing.front();
    if (sorted) {
      std::vector<std::string> tops;
      for (const std::string& g : got)
        if (g.find('/') == std::string::npos) tops.push_back(g);
      EXPECT_TRUE(std::is_sorted(tops.begin(), tops.end()));
    }
  }
}

// Through readdir a failure comes after the entries read before it: they
// are visited, then the failure is reported once for the directory.
TEST_F(Platform, AListingThatFailsPartWayGivesWhatCameBefore) {
  if (ORVEX_FS_HAVE_GETDENTS64)
    GTEST_SKIP() << "listings are read by getdents64 here: a failed read gives nothing";
  NoDescriptorLeak guard;
  make_dir("r");
  for (int i = 0; i < 40; ++i) make_file("r/f" + std::to_string(i));
  // The order the stream gives, dots included.
  std::vector<std::string> order;
  DIR* d = ::opendir(at("r").c_str());
  ASSERT_NE(d, nullptr);
  while (const dirent* e = ::readdir(d)) order.push_back(e->d_name);
  ::closedir(d);
  constexpr int failing = 20;  // the call that fails
  std::vector<std::string> want;
  for (int i = 0; i < failing - 1; ++i)
    if (order[static_cast<std::size_t>(i)][0] != '.')
      want.push_back(order[static_cast<std::size_t>(i)]);
  fault::reset();
  fault::fail("readdir", EIO, failing);
  std::vector<std::string> got;
  std::vector<std::string> failures;
  fs::walk(
      at("r"), [&](const fs::walk_entry& e) { got.push_back(e.name()); }, fs::walk_options(),
      [&](const fs::filesystem_error& e) {
        failures.push_back(e.path1().native());
        EXPECT_TRUE(HasError(e.code(), EIO, "system"));
        return fs::walk_action::proceed;
      });
  EXPECT_EQ(got, want);
  EXPECT_EQ(failures, std::vector<std::string>{at("r").native()});
}

// A walk on several threads with post visits hands a directory's
// descriptor to whichever thread makes its post visit; through a stream,
// that takes a duplicate. One that cannot be had is reported (EMFILE), the
// walk goes on, and no descriptor is left open.
TEST_F(Platform, ADescriptorThatCannotBeHandedOverIsReported) {
  if (ORVEX_FS_HAVE_GETDENTS64)
    GTEST_SKIP() << "listings are read by getdents64 here: the level's own descriptor goes";
  NoDescriptorLeak guard;
  make_dir("r");
  for (int i = 0; i < 8; ++i) {
    const std::string top = "r/t" + std::to_string(i);
    make_dir(top);
    for (int j = 0; j < 4; ++j) make_file(top + "/f" + std::to_string(j));
  }
  fs::walk_options o;
  o.threads = 4;
  o.post_order = true;
  std::mutex m;
  std::size_t visits = 0;
  std::vector<int> codes;
  fault::fail("fcntl", EMFILE, 1, 1 << 20);
  fs::walk(
      at("r"),
      [&](const fs::walk_entry&) {
        std::lock_guard<std::mutex> lock(m);
        ++visits;
      },
      o,
      [&](const fs::filesystem_error& e) {
        std::lock_guard<std::mutex> lock(m);
        codes.push_back(e.code().value());
        return fs::walk_action::proceed;
      });
  fault::reset();
  EXPECT_FALSE(codes.empty());
  EXPECT_EQ(std::count(codes.begin(), codes.end(), EMFILE), static_cast<long>(codes.size()));
  // Every entry had its visit before its contents; post visits may be lost.
  EXPECT_GE(visits, 8u * 5u);
}

// --- sparse copies ------------------------------------------------------------------------

// A sparse source whose data holds a run of written zeros: with SEEK_DATA
// the copy takes the source's extents (the zeros written as data); without
// it the holes are found by their bytes, so the written zeros become holes
// too. The bytes read back the same either way.
TEST_F(Platform, WrittenZerosOfASparseSourceBecomeHolesOnlyWithoutSeekData) {
  NoDescriptorLeak guard;
  const fs::path from = at("from");
  const std::string data = pattern(1 << 20);
  const std::string zeros(2 << 20, '\0');
  const int fd = ::open(from.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 1 << 20), static_cast<ssize_t>(zeros.size()));
  ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);  // a hole after: the source is sparse
  ASSERT_EQ(::fsync(fd), 0);
  ASSERT_EQ(::close(fd), 0);
  const struct stat source = lstat_of(from);
  ASSERT_GE(source.st_blocks * 512, 3 << 20) << "the zeros were not written as data here";
  const fs::path to = at("to");
  fault::fail("ioctl", EOPNOTSUPP);  // no shared blocks
  EXPECT_TRUE(fs::copy_file(from, to, copy_options::none));
  fault::reset();
  const struct stat copy = lstat_of(to);
  EXPECT_EQ(copy.st_size, source.st_size);
  if (ORVEX_FS_HAVE_SEEK_DATA) {
    EXPECT_GE(copy.st_blocks * 512, 3 << 20);
  } else {
    EXPECT_LE(copy.st_blocks * 512, (1 << 20) + 65536);
  }
  EXPECT_TRUE(content_of(to) == data + zeros + std::string((8 << 20) - (3 << 20), '\0'))
      << "the copy differs";
}

}  // namespace

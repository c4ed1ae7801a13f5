// SPDX-License-Identifier: MIT

// disk_usage against du and find on the same trees: sparse files, hard
// links inside the tree and to a file outside it, links, a FIFO, a chain
// deeper than the descriptors a walk keeps open, a tmpfs mounted inside
// (in a child's own mount namespace), serial and on threads; the sums per
// directory against du's listing; failures in the three forms; roots of
// every kind; links followed as du -L follows them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
using orvex_test::HasError;
using orvex_test::IsFsError;
using orvex_test::NoDescriptorLeak;

const char du_message[] = "orvex::filesystem::disk_usage";

// The standard output of `sh -c command`.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The first number `du ARGS ROOT` prints.
std::uint64_t du(const std::string& args, const std::string& root) {
  return std::strtoull(output_of("du " + args + " '" + root + "' 2>/dev/null").c_str(), nullptr,
                       10);
}

// A count of lines from `find ROOT FIND_ARGS | PIPE`.
std::uint64_t found(const std::string& root, const std::string& find_args,
                    const std::string& pipe = "") {
  const bool L = find_args.compare(0, 3, "-L ") == 0;
  return std::strtoull(output_of(std::string("find ") + (L ? "-L '" : "'") + root + "' " +
                                 find_args.substr(L ? 3 : 0) + pipe + " | wc -l")
                           .c_str(),
                       nullptr, 10);
}

// What du and find say of the tree at `root` (`x`: staying on its file
// system; `L`: following links).
fs::disk_usage_info peers(const std::string& root, bool x = false, bool L = false) {
  const std::string du_opts = std::string(x ? " -x" : "") + (L ? " -L" : "");
  const std::string find_opts = std::string(L ? "-L " : "") + (x ? "-xdev " : "");
  fs::disk_usage_info u;
  u.allocated = du("-s --block-size=1" + du_opts, root);
  u.apparent = du("-sb" + du_opts, root);
  u.files = found(root, find_opts + "-type f -printf '%D:%i\\n'", " | sort -u");
  u.directories = found(root, find_opts + "-type d -printf '%D:%i\\n'", " | sort -u");
  u.symlinks = found(root, find_opts + "-type l -printf '%D:%i\\n'", " | sort -u");
  u.others = found(root, find_opts + "! -type f ! -type d ! -type l -printf '%D:%i\\n'",
                   " | sort -u");
  return u;
}

std::string shown(const fs::disk_usage_info& u) {
  std::ostringstream s;
  s << "allocated " << u.allocated << ", apparent " << u.apparent << ", files " << u.files
    << ", directories " << u.directories << ", links " << u.symlinks << ", others " << u.others;
  return s.str();
}

class DiskUsage : public orvex_test::TempDirTest {
 protected:
  fs::path root() const { return at("r"); }

  void write_at(const std::string& relative, off_t offset, const std::string& data) {
    const int fd = ::open(at(relative).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }

  void make_tree() {
    for (const char* d : {"r", "r/a", "r/a/b", "r/c", "r/empty"}) make_dir(d);
    make_file("r/zero");
    make_file("r/one", "x");
    make_file("r/a/page", orvex_test::pattern(4096));
    make_file("r/a/b/big", orvex_test::pattern(100000));
    // Sparse: 64 MiB long, two bytes written.
    write_at("r/sparse", 0, "a");
    write_at("r/sparse", 32 << 20, "b");
    ASSERT_EQ(::truncate(at("r/sparse").c_str(), 64 << 20), 0);
    // Hard links: two names inside, one inside with its other name outside.
    make_file("r/a/h1", orvex_test::pattern(10000, 7));
    ASSERT_EQ(::link(at("r/a/h1").c_str(), at("r/c/h2").c_str()), 0);
    make_file("outside", orvex_test::pattern(20000, 9));
    ASSERT_EQ(::link(at("outside").c_str(), at("r/a/b/out").c_str()), 0);
    make_symlink("a", "r/la");
    make_symlink(std::string(300, 'n'), "r/dangling");
    ASSERT_EQ(::mkfifo(at("r/fifo").c_str(), 0600), 0);
    std::string deep = "r/c";
    for (int i = 0; i < 40; ++i) make_dir(deep += "/d");
    make_file(deep + "/leaf", "leaf");
  }
};

TEST_F(DiskUsage, CountsAsDuAndFindCount) {
  make_tree();
  NoDescriptorLeak guard;
  const fs::disk_usage_info want = peers(root().native());
  ASSERT_GT(want.allocated, 0u);
  ASSERT_EQ(want.files, 8u);  // the tree is what this test thinks it is
  for (const unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " thread(s)");
    fs::disk_usage_options o;
    o.threads = threads;
    const fs::disk_usage_info got = fs::disk_usage(root(), o);
    EXPECT_EQ(got, want) << "got:  " << shown(got) << "\nwant: " << shown(want);
    // The sparse file counts its blocks, not its length.
    EXPECT_LT(got.allocated, got.apparent);
  }
}

// The sums per directory, from the same walk, are du's listing: each
// directory with everything below it, after its subdirectories, the root
// last; with several threads in some order, a directory still after all
// below it.
TEST_F(DiskUsage, GivesEachDirectorysSumAsDuListsIt) {
  make_tree();
  std::map<std::string, std::uint64_t> want_allocated, want_apparent;
  for (const auto& pass : {std::make_pair(&want_allocated, std::string("--block-size=1")),
                           std::make_pair(&want_apparent, std::string("-b"))}) {
    std::istringstream lines(output_of("du " + pass.second + " '" + root().native() + "'"));
    std::string line;
    while (std::getline(lines, line)) {
      const std::size_t tab = line.find('\t');
      (*pass.first)[line.substr(tab + 1)] = std::strtoull(line.c_str(), nullptr, 10);
    }
  }
  ASSERT_EQ(want_allocated.size(), 45u);
  for (const unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " thread(s)");
    fs::disk_usage_options o;
    o.threads = threads;
    std::mutex m;
    std::vector<std::string> order;
    std::map<std::string, fs::disk_usage_info> sums;
    const fs::disk_usage_info total = fs::disk_usage(
        root(),
        [&](const fs::disk_usage_entry& d) {
          std::lock_guard<std::mutex> lock(m);
          order.push_back(d.native());
          sums[d.native()] = d.usage();
          std::size_t depth = 0;
          for (std::size_t k = root().native().size(); k < d.native().size(); ++k)
            depth += d.native()[k] == '/';
          EXPECT_EQ(d.depth(), depth) << d.native();
        },
        o);
    ASSERT_EQ(sums.size(), want_allocated.size());
    EXPECT_EQ(order.back(), root().native());
    EXPECT_EQ(sums[root().native()], total);
    for (std::size_t i = 0; i < order.size(); ++i)
      for (std::size_t k = i + 1; k < order.size(); ++k)
        EXPECT_NE(order[k].compare(0, order[i].size() + 1, order[i] + "/"), 0)
            << order[k] << " after " << order[i];
    for (const auto& w : want_allocated) {
      // Which of two hard links to one file counts it is the walk's order:
      // du's for one thread, any for several.
      const bool shared = w.first == at("r/a").native() || w.first == at("r/c").native();
      if (threads > 1 && shared) continue;
      EXPECT_EQ(sums[w.first].allocated, w.second) << w.first;
      EXPECT_EQ(sums[w.first].apparent, want_apparent[w.first]) << w.first;
    }
  }
}

// A tmpfs mounted inside the tree, in a child's own mount namespace: counted
// as du counts it, and left out with its mount point as du -x leaves it.
TEST_F(DiskUsage, CrossesIntoAMountUnlessToldToStayOnOneFileSystem) {
  make_tree();
  make_dir("r/a/mnt");
  const std::string r = root().native(), mnt = at("r/a/mnt").native();
  EXPECT_TRUE(orvex_test::RunInChild([&] {
    orvex_test::ChildChecks checks;
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making mounts private: ") + std::strerror(errno);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16m") != 0)
      return std::string("mount: ") + std::strerror(errno);
    ::mkdir((mnt + "/sub").c_str(), 0755);
    for (const char* f : {"/f1", "/sub/f2"}) {
      FILE* out = std::fopen((mnt + f).c_str(), "w");
      if (!out) return std::string("fopen: ") + std::strerror(errno);
      std::fputs(orvex_test::pattern(50000).c_str(), out);
      std::fclose(out);
    }
    for (const bool stay : {false, true}) {
      fs::disk_usage_info want = peers(r, stay);
      checks.expect(want.files == (stay ? 8u : 10u), "the mount is what the test thinks");
      // find -xdev lists the mount point, which du -x leaves out.
      if (stay) --want.directories;
      for (const unsigned threads : {1u, 8u}) {
        fs::disk_usage_options o;
        o.same_file_system = stay;
        o.threads = threads;
        const fs::disk_usage_info got = fs::disk_usage(r, o);
        checks.expect(got == want, std::string(stay ? "same_file_system, " : "") +
                                       std::to_string(threads) + " thread(s): got " +
                                       shown(got) + ", want " + shown(want));
      }
    }
    return checks.text();
  }));
}

TEST_F(DiskUsage, ReportsAnUnreadableDirectoryInTheThreeForms) {
  make_tree();
  make_dir("r/a/shut");
  make_file("r/a/shut/hidden", orvex_test::pattern(8192));
  ASSERT_EQ(::chmod(at("r/a/shut").c_str(), 0), 0);
  const std::string r = root().native(), shut = at("r/a/shut").native();
  EXPECT_TRUE(orvex_test::RunUnprivileged([&] {
    orvex_test::ChildChecks checks;
    // du, run unprivileged too, counts the directory it cannot read itself.
    const std::uint64_t want = du("-s --block-size=1", r);
    for (const unsigned threads : {1u, 8u}) {
      const std::string trace = std::to_string(threads) + " thread(s): ";
      fs::disk_usage_options o;
      o.threads = threads;
      try {
        fs::disk_usage(r, o);
        checks.expect(false, trace + "nothing thrown");
      } catch (const fs::filesystem_error& e) {
        checks.expect(IsFsError(e, EACCES, "system", du_message, shut), trace + "thrown");
      }
      fs::error_code ec = orvex_test::stale;
      checks.expect(fs::disk_usage(r, o, ec) == fs::disk_usage_info(), trace + "ec: empty");
      checks.expect(HasError(ec, EACCES, "system"), trace + "ec");
      std::vector<std::string> failures;
      const fs::disk_usage_info got = fs::disk_usage(r, o, [&](const fs::filesystem_error& e) {
        failures.push_back(e.path1().native());
        return fs::walk_action::proceed;
      });
      checks.expect(got.allocated == want, trace + "on_error: " + shown(got) + " against du's " +
                                               std::to_string(want));
      checks.expect(failures == std::vector<std::string>{shut}, trace + "on_error: the failure");
      o.skip_denied = true;
      checks.expect(fs::disk_usage(r, o, ec) == got && !ec, trace + "skip_denied");
    }
    return checks.text();
  }));
  fs::error_code ec = orvex_test::stale;
  EXPECT_EQ(fs::disk_usage(at("none"), fs::disk_usage_options(), ec), fs::disk_usage_info());
  EXPECT_TRUE(HasError(ec, ENOENT, "system"));
  EXPECT_TRUE(orvex_test::ThrowsFsError([&] { fs::disk_usage(at("none")); }, ENOENT, "system",
                                        du_message, at("none")));
  fs::disk_usage(fs::path(std::string("r\0x", 3)), fs::disk_usage_options(), ec);
  EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
}

TEST_F(DiskUsage, CountsARootOfAnyKind) {
  make_tree();
  struct stat st;
  ASSERT_EQ(::lstat(at("r/a/b/big").c_str(), &st), 0);
  fs::disk_usage_info file = fs::disk_usage(at("r/a/b/big"));
  EXPECT_EQ(file.files, 1u);
  EXPECT_EQ(file.apparent, 100000u);
  EXPECT_EQ(file.allocated, static_cast<std::uint64_t>(st.st_blocks) * 512);
  const fs::disk_usage_info link = fs::disk_usage(at("r/la"));
  EXPECT_EQ(link.symlinks, 1u);
  EXPECT_EQ(link.apparent, 1u);  // the text "a"
  EXPECT_EQ(link.directories, 0u);
  fs::disk_usage_options follow;
  follow.follow_symlinks = true;
  EXPECT_EQ(fs::disk_usage(at("r/la"), follow), fs::disk_usage(at("r/a"), follow));
  EXPECT_EQ(fs::disk_usage(at("r/fifo")).others, 1u);
  const fs::disk_usage_info empty = fs::disk_usage(at("r/empty"));
  EXPECT_EQ(empty.directories, 1u);
  EXPECT_EQ(empty.allocated, du("-s --block-size=1", at("r/empty").native()));
}

// Following links, as du -L: what a link leads to is counted once, however
// many ways lead to it.
TEST_F(DiskUsage, FollowsLinksAsDuDashLFollowsThem) {
  make_tree();
  make_symlink("../a", "r/c/again");    // a directory met twice
  make_symlink("../one", "r/a/to_one");  // a file met twice
  // A link that leads nowhere is reported by du -L, which counts the rest.
  make_symlink("nowhere", "r/c/dangling");
  const fs::disk_usage_info want = peers(root().native(), false, true);
  for (const unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " thread(s)");
    fs::disk_usage_options o;
    o.follow_symlinks = true;
    o.threads = threads;
    std::mutex mutex;
    std::set<std::string> failed;  // each once, with the code the system gives
    const fs::disk_usage_info got = fs::disk_usage(root(), o, [&](const fs::filesystem_error& e) {
      const std::lock_guard<std::mutex> lock(mutex);
      EXPECT_TRUE(failed.insert(e.path1().native() + ": " + e.code().message()).second);
      return fs::walk_action::proceed;
    });
    EXPECT_EQ(failed, (std::set<std::string>{at("r/c/dangling").native() + ": " + std::strerror(ENOENT),
                                             at("r/dangling").native() + ": " +
                                                 std::strerror(ENAMETOOLONG)}));
    fs::error_code ec;
    fs::disk_usage(root(), o, ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(got.allocated, want.allocated) << shown(got) << "\n" << shown(want);
    EXPECT_EQ(got.apparent, want.apparent) << shown(got) << "\n" << shown(want);
    EXPECT_EQ(got.files, want.files);
    EXPECT_EQ(got.directories, want.directories);
  }
}

TEST_F(DiskUsage, EndsWhenTheCallbackSaysStopOrThrows) {
  make_tree();
  NoDescriptorLeak guard;
  const int guard_count = orvex_test::open_descriptor_count();
  for (const unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " thread(s)");
    fs::disk_usage_options o;
    o.threads = threads;
    std::atomic<int> calls{0};
    fs::disk_usage(
        root(),
        [&](const fs::disk_usage_entry&) {
          ++calls;
          return fs::walk_action::stop;
        },
        o);
    EXPECT_GE(calls.load(), 1);
    EXPECT_LT(calls.load(), 45);

    // Thrown from the first post visit, which with threads is often that of
    // a directory handed to another thread (made by whichever finishes it):
    // repeated so that such a one is met.
    for (int i = 0; i < 20; ++i)
      EXPECT_THROW(fs::disk_usage(
                       root(), [](const fs::disk_usage_entry&) { throw std::runtime_error("no"); },
                       o),
                   std::runtime_error);
    EXPECT_EQ(orvex_test::open_descriptor_count(), guard_count) << "descriptor left open";
  }
}

}  // namespace

// SPDX-License-Identifier: MIT

// Random trees held against the coreutils and the shell: for each seed a
// tree (tests/support/random_tree.hpp) and walk against find, disk_usage
// against du, copy(archive) against cp -a (the whole listing: kinds,
// modes, owners, bytes, times, link texts, attributes, hard links),
// remove_all's count against find's and glob against bash on a few
// patterns. 200 seeds; ORVEX_FS_LONG_SWEEP=1 runs 2000, and
// ORVEX_FS_RANDOM_SEED=N the one seed N, which a failure names.
//
// Each case runs in a child on a tmpfs of its own, mounted without access
// times (a read by one tool would change what the next one copies), where
// the system allows mounts; elsewhere in the scratch directory, comparing
// without access times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvex/filesystem.hpp"
#include "platform/features.hpp"
#include "support/random_tree.hpp"
#include "support/sweep.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
using orvex_test::make_random_tree;

// The seeds to run: ORVEX_FS_RANDOM_SEED alone, else 1 to 200 (2000 in
// the long run).
std::vector<std::uint64_t> seeds() {
  if (const char* one = std::getenv("ORVEX_FS_RANDOM_SEED"))
    return {std::strtoull(one, nullptr, 10)};
  const char* long_run = std::getenv("ORVEX_FS_LONG_SWEEP");
  const std::uint64_t count = long_run && std::string(long_run) == "1" ? 2000 : 200;
  std::vector<std::uint64_t> out;
  for (std::uint64_t s = 1; s <= count; ++s) out.push_back(s);
  return out;
}

// What a program wrote to its standard output, run in `cwd` with LC_ALL=C;
// "" and a failure of the test when it did not exit with 0.
std::string output_of(const std::vector<std::string>& argv, const std::string& cwd = "") {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return std::string();
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::setenv("LC_ALL", "C", 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << " failed (status "
                  << status << ")";
    return std::string();
  }
  return text;
}

// Fields ended by NUL bytes.
std::vector<std::string> split0(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\0', at);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// `text` with every byte outside printable ASCII (and the backslash) as
// \xHH, for messages.
std::string shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

std::string difference(std::vector<std::string> a, std::vector<std::string> b) {
  for (std::string& l : a) l = shown(l);
  for (std::string& l : b) l = shown(l);
  return orvex_test::listing_difference(a, b);
}

// A tmpfs of the child's own at `at`, without access times; false where
// the system allows no mounts.
bool memory_at(const std::string& at) {
  if (::mkdir(at.c_str(), 0755) != 0) return false;
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("orvex-random", at.c_str(), "tmpfs", MS_NOATIME, "size=256m,mode=0755") == 0;
}

class Random : public orvex_test::TempDirTest {
 protected:
  // Runs `check(tree root, scratch, seed)` for every seed in a child, on a
  // tmpfs where it can; each check answers "" or what differs. Stops at
  // the fifth failing seed.
  void each_seed(const std::function<std::string(const fs::path&, const fs::path&,
                                                 const orvex_test::random_tree&)>& check) {
    const ::testing::AssertionResult every_seed = orvex_test::RunInChild([&]() -> std::string {
      const fs::path mem = dir() / "mem";
      m_noatime = memory_at(mem.native());
      const fs::path where = m_noatime ? mem : dir();
      std::string failures;
      int failed = 0;
      for (const std::uint64_t seed : seeds()) {
        const fs::path root = where / "t", scratch = where / "x";
        orvex_test::sweep::wipe(root.native());
        orvex_test::sweep::wipe(scratch.native());
        if (::mkdir(scratch.c_str(), 0755) != 0) return "mkdir scratch";
        // A build without the attribute calls copies none (copy.hpp).
        orvex_test::tree_shape shape;
        shape.xattrs = ORVEX_FS_HAVE_XATTR != 0;
        const orvex_test::random_tree tree = make_random_tree(root, seed, shape);
        const std::string found = check(root, scratch, tree);
        if (!found.empty()) {
          failures += "seed " + std::to_string(seed) + " (" + std::to_string(tree.objects) +
                      " objects; replay with ORVEX_FS_RANDOM_SEED=" + std::to_string(seed) +
                      "): " + found + "\n";
          if (++failed == 5) break;
        }
        if (::testing::Test::HasFailure()) break;
      }
      orvex_test::sweep::wipe((where / "t").native());
      orvex_test::sweep::wipe((where / "x").native());
      return failures;
    });
    EXPECT_TRUE(every_seed);
  }

  orvex_test::listing_options listing() const {
    orvex_test::listing_options o;
    o.access_times = m_noatime;
    return o;
  }

  bool m_noatime = false;
};

char kind_letter(fs::file_type t) {
  switch (t) {
    case fs::regular_file: return 'f';
    case fs::directory_file: return 'd';
    case fs::symlink_file: return 'l';
    case fs::fifo_file: return 'p';
    case fs::socket_file: return 's';
    case fs::character_file: return 'c';
    case fs::block_file: return 'b';
    default: return '?';
  }
}

// Every entry below the root, with its kind, as find prints them.
std::vector<std::string> found_by_find(const fs::path& root) {
  const std::vector<std::string> fields =
      split0(output_of({"find", root.native(), "-mindepth", "1", "-printf", "%P\\0%y\\0"}));
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) out.push_back(fields[i + 1] + " " + fields[i]);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Random, WalkAgainstFind) {
  each_seed([](const fs::path& root, const fs::path&, const orvex_test::random_tree&) {
    const std::vector<std::string> expected = found_by_find(root);
    std::string out;
    for (const unsigned threads : {1u, 3u}) {
      std::vector<std::string> got;
      fs::walk_options o;
      o.threads = threads;
      std::mutex m;
      const std::size_t skip = root.native().size() + 1;
      fs::error_code ec;
      fs::walk(
          root,
          [&](const fs::walk_entry& e) {
            const std::lock_guard<std::mutex> lock(m);
            got.push_back(std::string(1, kind_letter(e.type())) + " " + e.native().substr(skip));
          },
          o, ec);
      if (ec) return "walk on " + std::to_string(threads) + " thread(s) failed: " + ec.message();
      std::sort(got.begin(), got.end());
      if (got != expected)
        out += "walk on " + std::to_string(threads) + " thread(s) (+) and find (-) differ:\n" +
               difference(expected, got);
    }
    return out;
  });
}

// du's figure for `root` under `options`.
std::uint64_t du(const fs::path& root, const std::string& options) {
  const std::string text = output_of({"du", "-s", options, root.native()});
  return std::strtoull(text.c_str(), nullptr, 10);
}

TEST_F(Random, DiskUsageAgainstDu) {
  each_seed([](const fs::path& root, const fs::path&, const orvex_test::random_tree&) {
    fs::error_code ec;
    const fs::disk_usage_info got = fs::disk_usage(root, fs::disk_usage_options(), ec);
    if (ec) return "disk_usage failed: " + ec.message();
    // The kinds of the inodes below, each once (find -printf '%D:%i').
    fs::disk_usage_info counted;
    std::set<std::string> seen;
    const std::vector<std::string> fields =
        split0(output_of({"find", root.native(), "-printf", "%D:%i\\0%y\\0"}));
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
      if (!seen.insert(fields[i]).second) continue;
      const char k = fields[i + 1].empty() ? '?' : fields[i + 1][0];
      (k == 'f' ? counted.files : k == 'd' ? counted.directories : k == 'l' ? counted.symlinks
                                                                          : counted.others)++;
    }
    counted.allocated = du(root, "--block-size=1");
    counted.apparent = du(root, "-b");
    if (got == counted) return std::string();
    const auto line = [](const fs::disk_usage_info& u) {
      return "allocated " + std::to_string(u.allocated) + ", apparent " +
             std::to_string(u.apparent) + ", " + std::to_string(u.files) + " files, " +
             std::to_string(u.directories) + " directories, " + std::to_string(u.symlinks) +
             " links, " + std::to_string(u.others) + " others";
    };
    return "disk_usage gives " + line(got) + "; du and find " + line(counted);
  });
}

TEST_F(Random, CopyArchiveAgainstCpA) {
  each_seed([this](const fs::path& root, const fs::path& scratch, const orvex_test::random_tree&) {
    std::string out;
    const fs::path theirs = scratch / "cp";
    output_of({"cp", "-a", "--", root.native(), theirs.native()});
    const std::vector<std::string> expected = orvex_test::list_tree(theirs, listing());
    for (const unsigned threads : {1u, 3u}) {
      const fs::path ours = scratch / ("copy" + std::to_string(threads));
      fs::copy_settings s;
      s.options = fs::copy_options::archive;
      s.threads = threads;
      fs::error_code ec;
      fs::copy(root, ours, s, ec);
      if (ec) return "copy on " + std::to_string(threads) + " thread(s) failed: " + ec.message();
      const std::vector<std::string> got = orvex_test::list_tree(ours, listing());
      if (got != expected)
        out += "copy on " + std::to_string(threads) + " thread(s) (+) and cp -a (-) differ:\n" +
               difference(expected, got);
    }
    return out;
  });
}

TEST_F(Random, RemoveAllAgainstFind) {
  each_seed([](const fs::path& root, const fs::path&, const orvex_test::random_tree& tree) {
    const std::size_t listed = split0(output_of({"find", root.native(), "-print0"})).size();
    if (listed != tree.objects + 1)
      return "find lists " + std::to_string(listed) + ", the tree was made with " +
             std::to_string(tree.objects + 1);
    // Every other seed on threads.
    const unsigned threads = tree.seed % 2 == 0 ? 3 : 1;
    fs::error_code ec;
    const std::uint64_t removed = fs::remove_all(root, threads, ec);
    if (ec) return "remove_all failed: " + ec.message();
    struct stat st;
    std::string out;
    if (removed != listed)
      out = "remove_all on " + std::to_string(threads) + " thread(s) counts " +
            std::to_string(removed) + ", find | wc -l " + std::to_string(listed);
    if (::lstat(root.c_str(), &st) == 0) out += (out.empty() ? "" : "; ") + std::string("the root is left");
    return out;
  });
}

// Patterns of each kind of element: wildcards, sets, `**`, directories
// only, hidden names written out.
const char* const patterns[] = {"*", "*/*", "**", "**/", "*/", "?*[!a-z]*", "[a-m]*/**",
                                ".*", "**/*[[:punct:]]?", "*/*/*"};

TEST_F(Random, GlobAgainstBash) {
  each_seed([](const fs::path& root, const fs::path&, const orvex_test::random_tree&) {
    // One bash for all the patterns, each one's expansion ended by a field
    // "\x01" (no name of the trees holds that byte). Unquoted, so that bash
    // expands it; set -- keeps an empty expansion empty.
    std::vector<std::string> argv = {
        "bash", "-c",
        "shopt -s globstar nullglob; shopt -u dotglob extglob; for p; do set -- $p; "
        "(($# == 0)) || printf '%s\\0' \"$@\"; printf '\\1\\0'; done",
        "bash"};
    for (const char* pattern : patterns) argv.push_back(pattern);
    const std::vector<std::string> fields = split0(output_of(argv, root.native()));
    std::string out;
    std::size_t at = 0;
    for (const char* pattern : patterns) {
      std::vector<std::string> expected;
      for (; at < fields.size() && fields[at] != "\x01"; ++at) expected.push_back(fields[at]);
      ++at;
      fs::glob_options o;
      o.base = root;
      o.follow_symlinks = true;
      fs::error_code ec;
      const std::vector<fs::path> found = fs::glob(fs::glob_pattern(pattern), o, ec);
      if (ec) return std::string("glob \"") + pattern + "\" failed: " + ec.message();
      std::vector<std::string> got;
      for (const fs::path& p : found) got.push_back(p.native());
      if (got != expected) {
        const std::string diff = difference(expected, got);
        out += std::string("glob \"") + pattern + "\" (+) and bash (-) differ" +
               (diff.empty() ? " in their order" : ":\n" + diff);
      }
    }
    return out;
  });
}

}  // namespace

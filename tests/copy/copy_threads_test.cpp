// SPDX-License-Identifier: MIT

// The copy of a tree on several threads: each form of the call, the same
// tree as the serial copy, directories given their modes only once all of
// their contents are in, callbacks never called at once, a stop or an
// exception that ends every thread, a tree deeper than the descriptor
// limit, and hard links whose names lie in directories other threads copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvex/filesystem.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
using fs::copy_options;
using fs::error_code;
using orvex_test::list_tree;
using orvex_test::listing_difference;
using orvex_test::listing_options;
using orvex_test::lstat_of;
using orvex_test::NoDescriptorLeak;

// --- the forms of the call ----------------------------------------------------------

// Whether copy(path, path, A, B...) may be called.
template <class, class... Args>
struct callable : std::false_type {};
template <class... Args>
struct callable<decltype(void(fs::copy(std::declval<const fs::path&>(),
                                       std::declval<const fs::path&>(), std::declval<Args>()...))),
                Args...> : std::true_type {};
template <class... Args>
constexpr bool callable_with = callable<void, Args...>::value;

auto on_error = [](const fs::filesystem_error&) { return fs::walk_action::proceed; };
auto on_progress = [](const fs::copy_progress&) {};

// A thread count goes in the settings: a number where the error callback
// stands is no callback, so that form is not taken for it.
static_assert(callable_with<copy_options>, "");
static_assert(callable_with<copy_options, error_code&>, "");
static_assert(callable_with<copy_options, decltype(on_error)&>, "");
static_assert(callable_with<copy_options, decltype(on_error)&, decltype(on_progress)&>, "");
static_assert(callable_with<const fs::copy_settings&>, "");
static_assert(callable_with<const fs::copy_settings&, error_code&>, "");
static_assert(!callable_with<copy_options, int>, "");
static_assert(!callable_with<copy_options, unsigned>, "");

class CopyThreads : public orvex_test::TempDirTest {
 protected:
  // `dirs` directories of `files` files each, in two levels, some
  // read-only, with a hard-link group across all of them.
  void make_wide(const std::string& root, int dirs, int files) {
    make_dir(root);
    make_file(root + "/shared", "one file, many names");
    for (int d = 0; d < dirs; ++d) {
      const std::string dir = root + "/d" + std::to_string(d);
      make_dir(dir);
      make_dir(dir + "/inner");
      for (int f = 0; f < files; ++f)
        make_file(dir + (f % 2 ? "/inner/f" : "/f") + std::to_string(f),
                  orvex_test::pattern(static_cast<std::size_t>(f * 37), static_cast<unsigned>(d)));
      ASSERT_EQ(::link(at(root + "/shared").c_str(), at(dir + "/inner/shared").c_str()), 0);
      if (d % 3 == 0) {
        ASSERT_EQ(::chmod(at(dir + "/inner").c_str(), 0555), 0);
      }
      if (d % 5 == 0) {
        ASSERT_EQ(::chmod(at(dir).c_str(), 0500), 0);
      }
    }
  }
  void unlock(const std::string& root) {
    for (const std::string& line : list_tree(at(root), listing_options{false, false, false}))
      if (line[0] == 'd') ::chmod(at(root + "/" + line.substr(2, line.find(' ', 2) - 2)).c_str(), 0755);
  }
};

TEST_F(CopyThreads, EachFormCopies) {
  make_dir("src");
  make_file("src/f", "f");
  error_code ec;
  fs::copy(at("src"), at("a"), copy_options::recursive);
  fs::copy(at("src"), at("b"), copy_options::recursive, ec);
  EXPECT_FALSE(ec);
  fs::copy(at("src"), at("c"), copy_options::recursive, on_error);
  fs::copy(at("src"), at("d"), copy_options::recursive, on_error, on_progress);
  fs::copy_settings s;
  s.options = copy_options::recursive;
  s.threads = 4;
  fs::copy(at("src"), at("e"), s);
  fs::copy(at("src"), at("f"), s, ec);
  EXPECT_FALSE(ec);
  for (const char* to : {"a", "b", "c", "d", "e", "f"})
    EXPECT_EQ(orvex_test::content_of(at(std::string(to) + "/f")), "f") << to;
  // Without on_error the first failure is thrown, or stored.
  EXPECT_THROW(fs::copy(at("src"), at("a"), s), fs::filesystem_error);
  fs::copy(at("src"), at("a"), s, ec);
  EXPECT_TRUE(orvex_test::HasError(ec, EEXIST, "system"));
}

// The same tree as the serial copy, whatever the threads; every directory
// has its mode (read-only ones too), so none was finished before its
// contents were in; the callbacks were never inside at once.
TEST_F(CopyThreads, TheSameTreeAsTheSerialCopy) {
  NoDescriptorLeak guard;
  make_wide("src", 24, 40);
  fs::copy(at("src"), at("serial"), copy_options::archive);
  const listing_options no_atimes{true, false, true};
  const std::vector<std::string> serial = list_tree(at("serial"), no_atimes);
  EXPECT_EQ(serial.size(), 1u + 1 + 24 * (2 + 40 + 1));
  for (unsigned threads : {2u, 8u, 32u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const std::string to = "to" + std::to_string(threads);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::uint64_t last = 0;
    bool in_order = true;
    fs::copy_settings s;
    s.options = copy_options::archive;
    s.threads = threads;
    s.on_progress = [&](const fs::copy_progress& p) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      if (p.entries != last + 1) in_order = false;
      last = p.entries;
      inside.fetch_sub(1);
    };
    fs::copy(at("src"), at(to), s);
    EXPECT_FALSE(overlapped.load());
    EXPECT_TRUE(in_order);
    EXPECT_EQ(last, serial.size());
    const std::vector<std::string> copied = list_tree(at(to), no_atimes);
    EXPECT_EQ(copied, serial) << listing_difference(serial, copied);
    unlock(to);
  }
  unlock("serial");
  unlock("src");
}

// A stop answer, or an exception from a callback, ends every thread: once
// the call is back, nothing more is made, every descriptor is closed, and
// the directories made have their modes.
TEST_F(CopyThreads, AStopOrAnExceptionEndsEveryThread) {
  struct enough : std::runtime_error {
    enough() : std::runtime_error("enough") {}
  };
  make_wide("src", 16, 30);
  NoDescriptorLeak guard;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "stop" : "exception");
    const std::string to = "to" + std::to_string(round);
    make_dir(to);
    if (round == 0) make_file(to + "/shared", "in the way");  // fails without an option for it
    std::atomic<int> made{0};
    fs::copy_settings s;
    s.options = copy_options::recursive;
    s.threads = 8;
    s.on_error = [&](const fs::filesystem_error&) { return fs::walk_action::stop; };
    s.on_progress = [&](const fs::copy_progress& p) {
      ++made;
      if (round == 1 && p.entries == 100) throw enough();
    };
    if (round == 0) {
      fs::copy(at("src"), at(to), s);
    } else {
      EXPECT_THROW(fs::copy(at("src"), at(to), s), enough);
    }
    const std::vector<std::string> after = list_tree(at(to), listing_options{true, false, false});
    ::usleep(20000);
    EXPECT_EQ(list_tree(at(to), listing_options{true, false, false}), after);
    EXPECT_LT(after.size(), 16u * 33);
    for (const std::string& line : after) {
      if (line[0] == 'd') {
        EXPECT_EQ(line.find("mode=0700"), std::string::npos) << line;
      }
    }
    unlock(to);
  }
  unlock("src");
}

// Threads share one descriptor budget: a tree far deeper than the limit,
// with wide directories at the bottom whose parts other threads copy, is
// copied whole.
TEST_F(CopyThreads, DeeperThanTheDescriptorLimit) {
  NoDescriptorLeak guard;
  make_dir("src");
  std::string p = "src";
  for (int i = 0; i < 300; ++i) {
    p += "/d";
    make_dir(p);
  }
  for (int i = 0; i < 20; ++i) {
    make_dir(p + "/w" + std::to_string(i));
    for (int j = 0; j < 5; ++j) make_file(p + "/w" + std::to_string(i) + "/f" + std::to_string(j), "x");
  }
  const fs::path src = at("src"), to = at("to");
  EXPECT_TRUE(orvex_test::RunInChild([&]() -> std::string {
    const rlimit low = {64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit failed";
    std::string wrong;
    fs::copy_settings s;
    s.options = copy_options::recursive;
    s.threads = 8;
    s.on_error = [&](const fs::filesystem_error& e) {
      wrong += std::string(e.what()) + "\n";
      return fs::walk_action::proceed;
    };
    fs::copy(src, to, s);
    std::size_t files = 0;
    fs::walk(to, [&](const fs::walk_entry& e) {
      if (e.type() == fs::regular_file) ++files;
    });
    if (files != 100) wrong += "files: " + std::to_string(files);
    return wrong;
  }));
}

// A thread the system will not start (RLIMIT_NPROC, counted for the user
// with the threads it has) is no failure: the copy is made whole by those
// that started, the caller's thread at least.
TEST_F(CopyThreads, ThreadsTheSystemWillNotStartLeaveTheCopyToThoseThatDid) {
  make_wide("src", 6, 10);
  unlock("src");  // the unprivileged user reads it all
  const listing_options no_atimes{false, false, false};
  const copy_options options = copy_options::recursive | copy_options::keep_times;
  fs::copy(at("src"), at("serial"), options);
  const std::vector<std::string> serial = list_tree(at("serial"), no_atimes);
  const std::string src = at("src").native(), top = dir().native();
  EXPECT_TRUE(orvex_test::RunUnprivileged([&]() -> std::string {
    const int have = orvex_test::tasks_of_user(::getuid());
    if (have < 1) return "cannot count the user's tasks";
    rlimit limit;
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return "getrlimit failed";
    std::string out;
    for (int more : {0, 2}) {
      limit.rlim_cur = static_cast<rlim_t>(have + more);
      if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return "setrlimit failed";
      const std::string to = top + "/more" + std::to_string(more);
      fs::copy_settings s;
      s.options = options;
      s.threads = 16;
      error_code ec;
      fs::copy(src, to, s, ec);
      if (ec) out += std::to_string(more) + " more: " + ec.message() + "\n";
      const std::vector<std::string> copied = list_tree(to, no_atimes);
      if (copied != serial) out += listing_difference(serial, copied);
    }
    return out;
  }));
}

// Directories gone between their listing and their opening take no
// descriptor with them: hundreds of them under a low descriptor limit, each
// with its destination made at its pre visit, are given their modes and
// closed at once.
TEST_F(CopyThreads, DirectoriesGoneBeforeTheyAreOpenedHoldNothing) {
  NoDescriptorLeak guard;
  make_dir("src");
  constexpr int gone = 300;
  for (int i = 0; i < gone; ++i) {
    make_dir("src/g" + std::to_string(i));
    ASSERT_EQ(::chmod(at("src/g" + std::to_string(i)).c_str(), 0751), 0);
  }
  const std::string src = at("src").native();
  const fs::path to = at("to");
  EXPECT_TRUE(orvex_test::RunInChild([&]() -> std::string {
    const rlimit low = {32, 32};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit failed";
    // The copy opens each directory's destination (its first openat of
    // that name), then the engine its source (the second): the source goes
    // in between.
    std::vector<int> opened(gone, 0);
    orvex_test::fault::on_call("openat", [&](const char* name) {
      if (!name || name[0] != 'g') return;
      const int i = std::atoi(name + 1);
      if (i >= 0 && i < gone && ++opened[static_cast<std::size_t>(i)] == 2)
        ::rmdir((src + "/" + name).c_str());
    });
    std::string out;
    fs::copy_settings s;
    s.options = copy_options::recursive;
    s.on_error = [&](const fs::filesystem_error& e) {
      out += std::string(e.what()) + "\n";
      return fs::walk_action::proceed;
    };
    fs::copy(src, to, s);
    orvex_test::fault::reset();
    int modes = 0;
    for (int i = 0; i < gone; ++i)
      modes += (lstat_of(to / ("g" + std::to_string(i))).st_mode & 07777) == 0751;
    if (modes != gone) out += std::to_string(modes) + " directories with their mode\n";
    return out;
  }));
}

}  // namespace

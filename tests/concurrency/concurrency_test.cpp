// SPDX-License-Identifier: MIT

// What the library promises to threads: shared iterator records and
// exception records may be copied and released anywhere, status queries and
// text conversions run side by side, and the lazily built process-wide
// objects (the path locale, the "." and ".." paths, the initial path) come
// out the same whichever thread gets there first. These tests mean most
// under ThreadSanitizer (scripts/test-extra builds them so), which sees a
// race even when the values happen to come out right; CTest runs each test
// in its own process, so the "first use" tests really are first.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvex/filesystem.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
using orvex_test::NoDescriptorLeak;
using orvex_test::open_descriptor_count;

constexpr int thread_count = 4;

// Runs `body(index)` on `thread_count` threads that are released together,
// so that their first steps overlap as much as the scheduler allows.
void run_together(const std::function<void(int)>& body) {
  std::atomic<int> waiting{thread_count};
  std::vector<std::thread> threads;
  for (int i = 0; i < thread_count; ++i) {
    threads.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() != 0) std::this_thread::yield();
      body(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

std::set<std::string> names_from(fs::directory_iterator it) {
  std::set<std::string> names;
  for (; it != fs::directory_iterator(); ++it) names.insert(it->path().filename().native());
  return names;
}

class Concurrency : public orvex_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* name : {"a", "b", "c"}) make_file(name, name);
  }
};

TEST_F(Concurrency, IteratorCopiesShareOneRecordAcrossThreads) {
  NoDescriptorLeak guard;
  fs::directory_iterator it(dir());
  ASSERT_NE(it, fs::directory_iterator());
  const fs::path first = it->path();

  std::atomic<int> mismatches{0};
  run_together([&](int) {
    for (int i = 0; i < 500; ++i) {
      fs::directory_iterator copy(it);
      fs::directory_iterator other;
      other = copy;
      other = it;
      fs::directory_iterator moved(std::move(copy));
      if (!(other == it) || !(moved == it)) mismatches.fetch_add(1);
    }
  });
  EXPECT_EQ(mismatches.load(), 0);

  // The record survived every copy: the walk goes on where it stood.
  EXPECT_EQ(it->path(), first);
  std::set<std::string> names = names_from(it);
  names.insert(first.filename().native());
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c"}));
}

TEST_F(Concurrency, LastCopyReleasedOnAnyThreadClosesTheStream) {
  const int before = open_descriptor_count();
  std::atomic<int> mismatches{0};
  for (int round = 0; round < 20; ++round) {
    std::vector<fs::directory_iterator> copies;
    {
      fs::directory_iterator it(dir());
      ASSERT_NE(it, fs::directory_iterator());
      copies.assign(thread_count, it);
    }
    // Each thread drops its copy after a different amount of work, so any of
    // them may be the last holder, which closes the stream while the others
    // have just read the record (comparing with the end reads its handle).
    run_together([&](int index) {
      fs::directory_iterator mine;
      mine = copies[index];
      copies[index] = fs::directory_iterator();
      for (int i = 0; i < (index + round) % thread_count * 50; ++i) {
        fs::directory_iterator spare(mine);
        if (spare == fs::directory_iterator()) mismatches.fetch_add(1);
      }
    });
    EXPECT_EQ(open_descriptor_count(), before) << "round " << round;
  }
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(Concurrency, IteratorsOverOneDirectoryWalkIndependently) {
  NoDescriptorLeak guard;
  std::vector<std::set<std::string>> seen(thread_count);
  std::vector<int> regular(thread_count, 0);
  run_together([&](int index) {
    for (int round = 0; round < 20; ++round) {
      fs::error_code ec;
      for (fs::directory_iterator it(dir(), ec); it != fs::directory_iterator(); it.increment(ec)) {
        seen[index].insert(it->path().filename().native());
        if (it->status().type() == fs::regular_file) ++regular[index];
      }
      if (ec) seen[index].insert("error: " + ec.message());
    }
  });
  for (int i = 0; i < thread_count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i], (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(regular[i], 3 * 20);
  }
}

TEST_F(Concurrency, FilesystemErrorCopiesAcrossThreads) {
  std::atomic<int> mismatches{0};
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<fs::filesystem_error>> copies;
    std::string text;
    {
      const fs::filesystem_error original("orvex::filesystem::copy_file", at("from"), at("to"),
                                          fs::error_code(EEXIST, orvex::system::system_category()));
      // The text cache is filled without locking, so it is filled before the
      // exception is shared, as a program handing it on would.
      text = original.what();
      for (int i = 0; i < thread_count; ++i)
        copies.push_back(std::make_unique<fs::filesystem_error>(original));
    }
    // Only the threads hold the record now; whichever lets go last frees it.
    run_together([&](int index) {
      std::unique_ptr<fs::filesystem_error> mine = std::move(copies[index]);
      for (int i = 0; i < 20 + (index + round) % thread_count * 50; ++i) {
        fs::filesystem_error copy(*mine);
        fs::filesystem_error assigned = copy;
        assigned = *mine;
        if (text != copy.what() || text != assigned.what() || copy.path2() != at("to") ||
            assigned.code().value() != EEXIST)
          mismatches.fetch_add(1);
      }
    });
  }
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(Concurrency, FailureThrownOnOneThreadHandledOnAnother) {
  const fs::path bad(std::string("bad\0name", 8));
  std::vector<std::exception_ptr> thrown(thread_count);
  run_together([&](int index) {
    try {
      fs::status(bad);
    } catch (...) {
      thrown[index] = std::current_exception();
    }
  });
  for (std::exception_ptr& e : thrown) {
    ASSERT_TRUE(e);
    try {
      std::rethrow_exception(e);
    } catch (const fs::filesystem_error& error) {
      EXPECT_TRUE(
          orvex_test::IsFsError(error, EINVAL, "generic", "orvex::filesystem::status", bad));
    }
    e = nullptr;  // the record is released here, not on the throwing thread
  }
}

TEST_F(Concurrency, StatusQueriesSideBySide) {
  make_dir("d");
  make_symlink("a", "link");
  std::atomic<int> mismatches{0};
  run_together([&](int) {
    for (int i = 0; i < 100; ++i) {
      fs::error_code ec;
      bool right = fs::status(at("a")).type() == fs::regular_file && fs::is_directory(at("d")) &&
                   fs::symlink_status(at("link")).type() == fs::symlink_file &&
                   fs::status(at("link"), ec).type() == fs::regular_file && !ec;
      right &= fs::status(at("missing"), ec).type() == fs::file_not_found && ec.value() == ENOENT;
      fs::directory_entry entry(at("link"));
      right &= entry.symlink_status().type() == fs::symlink_file &&
               entry.status().type() == fs::regular_file;
      if (!right) mismatches.fetch_add(1);
    }
  });
  EXPECT_EQ(mismatches.load(), 0);
}

// The path locale and its facet are built by whichever thread converts
// first; the conversions themselves share the facet.
TEST(ConcurrencyFirstUse, TextConversionsThroughTheDefaultFacet) {
  const std::string narrow = "d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC";  // "déjà/€"
  const std::wstring wide = L"d\u00E9j\u00E0/\u20AC";
  std::atomic<int> mismatches{0};
  std::atomic<int> failures_seen{0};
  run_together([&](int) {
    for (int i = 0; i < 200; ++i) {
      if (fs::path(narrow).wstring() != wide) mismatches.fetch_add(1);
      if (fs::path(wide).native() != narrow) mismatches.fetch_add(1);
      fs::path appended("x");
      appended /= wide;
      if (appended.native() != "x/" + narrow) mismatches.fetch_add(1);
      try {
        (void)fs::path("\x80").wstring();
      } catch (const orvex::system::system_error& e) {
        if (e.code().category() == fs::codecvt_error_category() && e.code().value() == 2)
          failures_seen.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(failures_seen.load(), thread_count * 200);
}

TEST(ConcurrencyFirstUse, SharedDotPaths) {
  std::vector<const fs::path*> dots(thread_count);
  std::vector<const fs::path*> dot_dots(thread_count);
  std::atomic<int> mismatches{0};
  run_together([&](int index) {
    if (fs::path("a/").filename().native() != ".") mismatches.fetch_add(1);
    if (fs::path("a/b/../..").lexically_normal().native() != ".") mismatches.fetch_add(1);
    dots[index] = &fs::detail::dot_path();
    dot_dots[index] = &fs::detail::dot_dot_path();
  });
  EXPECT_EQ(mismatches.load(), 0);
  for (int i = 0; i < thread_count; ++i) {
    EXPECT_EQ(dots[i], dots[0]);
    EXPECT_EQ(dot_dots[i], dot_dots[0]);
  }
  EXPECT_EQ(dots[0]->native(), ".");
  EXPECT_EQ(dot_dots[0]->native(), "..");
}

TEST(ConcurrencyFirstUse, InitialPathFromManyThreads) {
  const fs::path cwd = fs::current_path();
  std::vector<fs::path> seen(thread_count);
  std::vector<fs::error_code> codes(thread_count);
  run_together([&](int index) { seen[index] = fs::initial_path(codes[index]); });
  for (int i = 0; i < thread_count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(codes[i]) << codes[i].message();
    EXPECT_EQ(seen[i].native(), cwd.native());
  }
  EXPECT_EQ(fs::initial_path().native(), cwd.native());
}

}  // namespace

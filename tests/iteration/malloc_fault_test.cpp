// SPDX-License-Identifier: MIT

// Allocation failures inside directory iteration. This program replaces
// malloc, calloc and free themselves (forwarding to the C library's allocator), so
// it cannot run under a sanitizer, whose allocator owns those names; it is
// built only without one. A request is refused only while a test has armed
// it, and only for the size it names: the directory read buffer, the
// iterator's record, or any size from a bound on (the entry's text growing).
//
// Without a sanitizer to count leaks, the replacement also remembers every
// block handed out while a constructor runs, so a test can see that each one
// was given back.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "dir_itr_imp.hpp"  // the library's own record and buffer size
#include "orvex/filesystem.hpp"
#include "support/test_support.hpp"

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void __libc_free(void* block);

namespace {

// The test program is single-threaded; plain statics do.
std::size_t refuse_size = 0;      // 0: nothing armed
std::size_t refuse_at_least = 0;  // 0: nothing armed
int refused = 0;

constexpr int max_tracked = 512;
bool tracking = false;
bool tracking_overflow = false;
void* tracked[max_tracked];
int tracked_count = 0;

void track(void* block) {
  if (tracked_count == max_tracked) {
    tracking_overflow = true;
    return;
  }
  tracked[tracked_count++] = block;
}

void untrack(void* block) {
  for (int i = 0; i < tracked_count; ++i) {
    if (tracked[i] == block) {
      tracked[i] = tracked[--tracked_count];
      return;
    }
  }
}

}  // namespace

extern "C" void* malloc(std::size_t size) noexcept {
  if ((refuse_size != 0 && size == refuse_size) ||
      (refuse_at_least != 0 && size >= refuse_at_least)) {
    refuse_size = 0;
    refuse_at_least = 0;
    ++refused;
    errno = ENOMEM;
    return nullptr;
  }
  void* block = __libc_malloc(size);
  if (block && tracking) track(block);
  return block;
}

// The compiler may turn a malloc followed by zero-filling into calloc, so a
// request can arrive through either.
extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
  if (refuse_size != 0 && size != 0 && count == refuse_size / size && refuse_size % size == 0) {
    refuse_size = 0;
    ++refused;
    errno = ENOMEM;
    return nullptr;
  }
  void* block = __libc_calloc(count, size);
  if (block && tracking) track(block);
  return block;
}

extern "C" void free(void* block) noexcept {
  if (block && tracked_count != 0) untrack(block);
  __libc_free(block);
}

namespace {

namespace fs = orvex::filesystem;
using orvex_test::HasError;
using orvex_test::IsFsError;
using orvex_test::NoDescriptorLeak;

const char construct_message[] = "orvex::filesystem::directory_iterator::construct";

class MallocFault : public orvex_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    make_file("member");
    // Let every one-time initialisation (symbol binding, the unwinder, the
    // error categories) happen before anything is tracked.
    EXPECT_NE(fs::directory_iterator(dir()), fs::directory_iterator());
    try {
      fs::directory_iterator missing(at("missing"));
    } catch (const fs::filesystem_error& e) {
      (void)e.what();
    }
  }
  void TearDown() override {
    refuse_size = 0;
    refuse_at_least = 0;
    tracking = false;
    TempDirTest::TearDown();
  }

  // Arms a refusal of the next request of `size` bytes.
  static void refuse_next(std::size_t size) {
    refused = 0;
    refuse_size = size;
  }

  // Arms a refusal of the next request of `size` bytes or more.
  static void refuse_next_at_least(std::size_t size) {
    refused = 0;
    refuse_at_least = size;
  }

  static void start_tracking() {
    tracked_count = 0;
    tracking_overflow = false;
    tracking = true;
  }

  // Stops tracking and checks that every block handed out since the start
  // was freed again.
  static ::testing::AssertionResult all_returned() {
    tracking = false;
    if (tracking_overflow) return ::testing::AssertionFailure() << "too many blocks to track";
    if (tracked_count != 0)
      return ::testing::AssertionFailure() << tracked_count << " block(s) never freed";
    return ::testing::AssertionSuccess();
  }
};

TEST_F(MallocFault, ReadBufferRefusedThrows) {
  NoDescriptorLeak guard;
  refuse_next(fs::detail::dir_buffer_size);
  start_tracking();
  bool threw = false;
  try {
    fs::directory_iterator it(dir());
  } catch (const fs::filesystem_error& e) {
    tracking = false;  // the checks below allocate
    threw = true;
    EXPECT_TRUE(IsFsError(e, ENOMEM, "system", construct_message, dir()));
  }
  EXPECT_TRUE(all_returned());  // the exception is gone by now
  EXPECT_TRUE(threw);
  EXPECT_EQ(refused, 1) << "no request of " << fs::detail::dir_buffer_size << " bytes was made";
}

TEST_F(MallocFault, ReadBufferRefusedStoresTheCode) {
  NoDescriptorLeak guard;
  refuse_next(fs::detail::dir_buffer_size);
  fs::error_code ec;
  start_tracking();
  fs::directory_iterator it(dir(), ec);
  EXPECT_TRUE(all_returned());
  EXPECT_EQ(refused, 1) << "no request of " << fs::detail::dir_buffer_size << " bytes was made";
  EXPECT_TRUE(HasError(ec, ENOMEM, "system"));
  EXPECT_EQ(it, fs::directory_iterator());
}

// The record itself: the error_code constructor reports ENOMEM in the
// generic category; the throwing one lets std::bad_alloc through.
TEST_F(MallocFault, RecordRefused) {
  NoDescriptorLeak guard;
  refuse_next(sizeof(fs::detail::dir_itr_imp));
  fs::error_code ec;
  start_tracking();
  fs::directory_iterator it(dir(), ec);
  EXPECT_TRUE(all_returned());
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(HasError(ec, ENOMEM, "generic"));
  EXPECT_EQ(it, fs::directory_iterator());

  refuse_next(sizeof(fs::detail::dir_itr_imp));
  start_tracking();
  bool threw = false;
  try {
    fs::directory_iterator thrower(dir());
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  EXPECT_TRUE(all_returned());
  EXPECT_TRUE(threw);
  EXPECT_EQ(refused, 1);
}

// A member whose name does not fit the storage of the entry's text makes
// the step grow it. When that fails the entry stays on the member before;
// the error_code form reports ENOMEM (generic), the throwing one lets
// std::bad_alloc through, and the iterator goes on from there.
TEST_F(MallocFault, GrowingTheEntryRefused) {
  NoDescriptorLeak guard;
  const fs::path d = make_dir("d");
  const std::string long_name(250, 'n');
  make_file("d/" + long_name);
  // A short name the system lists before the long one, so that the walk
  // stands on it when the long one comes.
  std::string short_name;
  for (char c = 'a'; c <= 'z' && short_name.empty(); ++c) {
    const std::string name(1, c);
    make_file("d/" + name);
    fs::directory_iterator it(d);
    if (it->path().filename() == name) {
      short_name = name;
    } else {
      fs::remove(d / name);
    }
  }
  ASSERT_FALSE(short_name.empty()) << "every short name came after the long one";
  const std::string before = d.native() + "/" + short_name;
  const std::size_t grown = d.native().size() + 1 + long_name.size() + 1;

  for (const bool throwing : {false, true}) {
    SCOPED_TRACE(throwing ? "throwing" : "error_code");
    fs::directory_iterator it(d);
    ASSERT_EQ(it->path().native(), before);
    ASSERT_LT(it->path().native().capacity(), grown - 1);
    refuse_next_at_least(grown);
    fs::error_code ec;
    if (throwing) {
      EXPECT_THROW(++it, std::bad_alloc);
    } else {
      it.increment(ec);
      EXPECT_TRUE(HasError(ec, ENOMEM, "generic"));
    }
    EXPECT_EQ(refused, 1);
    ASSERT_NE(it, fs::directory_iterator());
    EXPECT_EQ(it->path().native(), before);
    EXPECT_EQ(it->symlink_status().type(), fs::regular_file);
    it.increment(ec);
    EXPECT_TRUE(HasError(ec, 0, "system"));
    EXPECT_EQ(it, fs::directory_iterator());  // the long name was read
  }
}

}  // namespace

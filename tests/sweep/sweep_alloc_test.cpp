// SPDX-License-Identifier: MIT

// Every allocation of the operations that change trees refused in turn
// (see tests/support/sweep.hpp, AllocationSweeps): each operation ends with
// std::bad_alloc or ENOMEM, or as its clean run, gives back every block and
// descriptor, and keeps its invariants. This program replaces malloc,
// calloc, realloc, the aligned allocations and free (forwarding to the C
// library's allocator, which operator new uses too), so it cannot run under
// a sanitizer, whose allocator owns those names: it is built only without
// one.
#include <execinfo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "sweep/sweep_ops.hpp"

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* block, std::size_t size);
extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);
extern "C" void __libc_free(void* block);

namespace {

// Allocations come from every thread of a walk: the count is atomic, the
// blocks handed out are kept under a spin lock (no allocation of its own).
std::atomic<bool> counting{false};
std::atomic<int> counted{0};
std::atomic<int> refuse_at{0};

std::atomic_flag held = ATOMIC_FLAG_INIT;
constexpr int most_tracked = 1 << 14;
void* tracked[most_tracked];
int tracked_count = 0;
bool tracking_overflow = false;

struct spin {
  spin() {
    while (held.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~spin() { held.clear(std::memory_order_release); }
};

void track(void* block) {
  const spin s;
  if (tracked_count == most_tracked)
    tracking_overflow = true;
  else
    tracked[tracked_count++] = block;
}

// Whether `block` was tracked (it is forgotten).
bool untrack(void* block) {
  const spin s;
  for (int i = tracked_count - 1; i >= 0; --i) {
    if (tracked[i] == block) {
      tracked[i] = tracked[--tracked_count];
      return true;
    }
  }
  return false;
}

// ORVEX_FS_SWEEP_TRACE=allocation:N prints where the N-th allocation is
// refused (a backtrace; `addr2line -f -C -e LIBRARY OFFSET` names the
// places), to find the code a violation points at.
int trace_at() {
  static const int at = [] {
    const char* env = std::getenv("ORVEX_FS_SWEEP_TRACE");
    if (!env || std::strncmp(env, "allocation:", 11) != 0) return 0;
    void* frames[1];
    (void)::backtrace(frames, 1);  // loads what backtrace needs, allocating, now
    return std::atoi(env + 11);
  }();
  return at;
}

// The fault layer's own bookkeeping is not the code under test.
bool refused() {
  if (!counting.load(std::memory_order_relaxed) || orvex_test::fault::in_layer()) return false;
  const int n = counted.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n != refuse_at.load()) return false;
  if (n == trace_at()) {
    void* frames[48];
    const int depth = ::backtrace(frames, 48);
    ::backtrace_symbols_fd(frames, depth, 2);
  }
  return true;
}

void* handed_out(void* block) {
  if (block && counting.load(std::memory_order_relaxed) && !orvex_test::fault::in_layer())
    track(block);
  return block;
}

}  // namespace

extern "C" void* malloc(std::size_t size) noexcept {
  if (refused()) {
    errno = ENOMEM;
    return nullptr;
  }
  return handed_out(__libc_malloc(size));
}

extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
  if (refused()) {
    errno = ENOMEM;
    return nullptr;
  }
  return handed_out(__libc_calloc(count, size));
}

extern "C" void* realloc(void* block, std::size_t size) noexcept {
  if (refused()) {
    errno = ENOMEM;
    return nullptr;
  }
  void* grown = __libc_realloc(block, size);
  // A block of the run's own stays the run's; one from before stays the
  // caller's.
  if (grown && block && tracked_count != 0 && untrack(block)) track(grown);
  else if (grown && !block) handed_out(grown);
  return grown;
}

extern "C" int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (refused()) return ENOMEM;
  void* block = __libc_memalign(alignment, size);
  if (!block) return ENOMEM;
  *out = handed_out(block);
  return 0;
}

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (refused()) {
    errno = ENOMEM;
    return nullptr;
  }
  return handed_out(__libc_memalign(alignment, size));
}

extern "C" void free(void* block) noexcept {
  if (block && tracked_count != 0) untrack(block);
  __libc_free(block);
}

namespace {

using namespace sweep_ops;

sweep::allocator_seam seam() {
  sweep::allocator_seam s;
  s.start = [](int nth) {
    {
      const spin lock;
      tracked_count = 0;
      tracking_overflow = false;
    }
    (void)trace_at();
    counted = 0;
    refuse_at = nth;
  };
  s.counting = [](bool on) { counting = on; };
  s.stop = [] {
    counting = false;
    refuse_at = 0;
    return counted.load();
  };
  s.outstanding = [] {
    const spin lock;
    return tracking_overflow ? -1 : tracked_count;
  };
  return s;
}

class SweepAllocation : public orvex_test::TempDirTest {
 protected:
  void sweep_of(const sweep::operation& op) {
    EXPECT_TRUE(sweep::AllocationSweeps(op, dir(), seam()));
  }
};

TEST_F(SweepAllocation, CopyArchive) {
  copy_case c;
  c.options = copy_options::archive;
  sweep_of(copy_op(c));
}

TEST_F(SweepAllocation, CopyArchiveOnThreads) {
  copy_case c;
  c.options = copy_options::archive;
  c.threads = 3;
  sweep_of(copy_op(c));
}

TEST_F(SweepAllocation, CopyReplacingFollowingLinks) {
  copy_case c;
  c.options = copy_options::recursive | copy_options::replace_existing | copy_options::follow_links;
  c.parts = plain_tree();
  c.parts.dangling = false;
  c.existing = true;
  sweep_of(copy_op(c));
}

TEST_F(SweepAllocation, CopyFile) {
  copy_case c;
  c.options = copy_options::replace_existing | copy_options::keep_xattrs | copy_options::keep_owner;
  c.parts = plain_tree();
  c.existing = true;
  c.one_file = true;
  sweep_of(copy_op(c));
}

TEST_F(SweepAllocation, RemoveAll) { sweep_of(remove_all_op(1)); }

TEST_F(SweepAllocation, RemoveAllOnThreads) { sweep_of(remove_all_op(3)); }

TEST_F(SweepAllocation, WriteFile) { sweep_of(write_op(write_case())); }

TEST_F(SweepAllocation, MoveAcrossFileSystems) { sweep_of(move_op(move_case())); }

TEST_F(SweepAllocation, RenameInTwoSteps) {
  rename_case c;
  c.two_steps = true;
  sweep_of(rename_op(c));
}

TEST_F(SweepAllocation, CreateDirectories) { sweep_of(create_directories_op()); }

}  // namespace

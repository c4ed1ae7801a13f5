// SPDX-License-Identifier: MIT

// Tree walks side by side, on generated trees of about 100,000 and 1,000,000
// entries (directories of 200 files, 50 to a parent) and on chains of 1,000
// and 100,000 nested directories:
// - names only: orvex::filesystem::walk against a bare loop making the same
//   listing calls (openat relative to the parent, getdents64 with a 64 KiB
//   buffer, the kind from d_type) and against
//   std::filesystem::recursive_directory_iterator;
// - one status per entry: walk asking each entry's status against a bare
//   readdir + fstatat loop;
// - the walk on T = min(8, cores) threads against the serial one;
// - the curve of the walk of the 1M tree against threads (1, 2, 4, 8 and
//   every usable CPU), names only and with one status per entry, beside a
//   bare parallel floor (threads listing the directories handed out through
//   one shared queue, with the engine's calls) and, with status, beside
//   gdu run as a process (benchmarks/walk_scaling.sh runs these rows alone
//   and prints the speedups);
// - peak memory of a walk of each tree, each in a process of its own (its
//   VmHWM), beside a child that walks an empty directory;
// - the cost per level of a chain, walked under a descriptor limit of 64;
// - removal of the 100k tree: remove_all, remove_all on T threads, `rm -rf`
//   (the tree rebuilt before each run, outside the timed region).
// Every tree is built once, outside the timed regions, under a fresh
// directory in $TMPDIR (or /tmp), and removed at the end (`rm -rf`), unless
// ORVEX_FS_BENCH_TREES names a directory to keep the walked trees in across
// runs. Times are wall-clock (the parallel walks spend them on several
// threads).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "orvex/filesystem.hpp"

namespace {

namespace ofs = orvex::filesystem;
namespace sfs = std::filesystem;

using bench::die;
using bench::peak_kib;
using bench::run_program;

const std::string& scratch() {
  static const std::string dir = bench::make_scratch("walk");
  return dir;
}

// --- the trees ----------------------------------------------------------------

struct shape {
  const char* name;
  int tops, mids, files;
  long entries() const { return tops + static_cast<long>(tops) * mids * (1 + files); }
};
const shape shapes[] = {{"100k", 10, 50, 200}, {"1M", 100, 50, 200}};

int open_dir(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) die(std::string("openat ") + name);
  return fd;
}

void make_tree(const std::string& root, const shape& s) {
  if (::mkdir(root.c_str(), 0755) != 0) die("mkdir " + root);
  const int rfd = open_dir(AT_FDCWD, root.c_str());
  for (int i = 0; i < s.tops; ++i) {
    const std::string top = "t" + std::to_string(i);
    if (::mkdirat(rfd, top.c_str(), 0755) != 0) die("mkdirat " + top);
    const int tfd = open_dir(rfd, top.c_str());
    for (int j = 0; j < s.mids; ++j) {
      const std::string mid = "m" + std::to_string(j);
      if (::mkdirat(tfd, mid.c_str(), 0755) != 0) die("mkdirat " + mid);
      const int mfd = open_dir(tfd, mid.c_str());
      for (int k = 0; k < s.files; ++k) {
        const std::string f = "file-" + std::to_string(k);
        const int fd = ::openat(mfd, f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) die("openat " + f);
        ::close(fd);
      }
      ::close(mfd);
    }
    ::close(tfd);
  }
  ::close(rfd);
}

// The trees are made in the run's scratch directory, or, when
// ORVEX_FS_BENCH_TREES names a directory, kept there across runs (the 1M
// tree takes a while to build): a tree is reused once its marker file says
// it was finished, else made again.
const std::string& tree(int which) {
  static std::string made[2];
  if (made[which].empty()) {
    const char* keep = std::getenv("ORVEX_FS_BENCH_TREES");
    const std::string name = std::string("/tree-") + shapes[which].name;
    if (keep && *keep) {
      const std::string root = keep + name;
      const std::string marker = root + ".done";
      if (::access(marker.c_str(), F_OK) != 0) {
        if (::access(root.c_str(), F_OK) == 0 && run_program({"/bin/rm", "-rf", "--", root}) != 0)
          die("rm -rf " + root);
        make_tree(root, shapes[which]);
        ::sync();
        const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) die("open " + marker);
        ::close(fd);
      }
      made[which] = root;
    } else {
      made[which] = scratch() + name;
      make_tree(made[which], shapes[which]);
      ::sync();
    }
  }
  return made[which];
}

// A chain "d/d/d/..." made with relative calls (its paths outgrow PATH_MAX).
const std::string& chain(long levels) {
  static std::string made[2];
  const int which = levels > 1000;
  if (made[which].empty()) {
    made[which] = scratch() + "/chain-" + std::to_string(levels);
    if (::mkdir(made[which].c_str(), 0755) != 0) die("mkdir " + made[which]);
    int fd = open_dir(AT_FDCWD, made[which].c_str());
    for (long i = 0; i < levels; ++i) {
      if (::mkdirat(fd, "d", 0755) != 0) die("mkdirat chain");
      const int next = open_dir(fd, "d");
      ::close(fd);
      fd = next;
    }
    ::close(fd);
    ::sync();
  }
  return made[which];
}

// --- the bare loops ------------------------------------------------------------

constexpr std::size_t buffer_size = 64 * 1024;

// Names only: getdents64 into one 64 KiB buffer per depth, d_type for kinds.
long bare_names(int fd, std::vector<std::unique_ptr<char[]>>& buffers, std::size_t depth) {
  if (buffers.size() <= depth) buffers.emplace_back(new char[buffer_size]);
  char* buf = buffers[depth].get();
  long count = 0;
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, buffer_size);
    if (n <= 0) break;
    for (ssize_t pos = 0; pos < n;) {
      const struct dirent64* r = reinterpret_cast<const struct dirent64*>(buf + pos);
      pos += r->d_reclen;
      const char* name = r->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      ++count;
      if (r->d_type == DT_DIR) {
        const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        count += bare_names(sub, buffers, depth + 1);
        ::close(sub);
      }
    }
  }
  return count;
}

// One status per entry: readdir, and fstatat relative to the listing.
long bare_status(int fd) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return 0;
  }
  long count = 0;
  while (const dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++count;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) count += bare_status(sub);
    }
  }
  ::closedir(d);
  return count;
}

// The parallel floor: `threads` threads (the caller's among them) share one
// queue of open directories. Each takes a directory, lists it with
// getdents64 into a 64 KiB buffer of its own, opens every subdirectory
// relative to it (the engine's calls and flags) and queues it; with status,
// one fstatat per entry relative to the listing. A full queue (more
// directories open than a walk should hold) makes the lister go into the
// subdirectory itself. The walk is over when the queue is empty and every
// thread waits.
class parallel_floor {
 public:
  parallel_floor(bool with_status, unsigned threads) : m_status(with_status), m_threads(threads) {}

  long walk(const std::string& root) {
    give(open_dir(AT_FDCWD, root.c_str()));
    std::vector<std::thread> others;
    for (unsigned i = 1; i < m_threads; ++i) others.emplace_back([this] { serve(); });
    serve();
    for (std::thread& t : others) t.join();
    return m_count;
  }

 private:
  static constexpr std::size_t queue_cap = 1024;

  void serve() {
    std::vector<std::unique_ptr<char[]>> buffers;
    long count = 0;
    for (int fd; (fd = take()) >= 0;) {
      count += list(fd, buffers, 0);
      ::close(fd);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_count += count;
  }

  long list(int fd, std::vector<std::unique_ptr<char[]>>& buffers, std::size_t depth) {
    if (buffers.size() <= depth) buffers.emplace_back(new char[buffer_size]);
    char* buf = buffers[depth].get();
    long count = 0;
    for (;;) {
      const ssize_t n = ::getdents64(fd, buf, buffer_size);
      if (n <= 0) break;
      for (ssize_t pos = 0; pos < n;) {
        const struct dirent64* r = reinterpret_cast<const struct dirent64*>(buf + pos);
        pos += r->d_reclen;
        const char* name = r->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        bool dir = r->d_type == DT_DIR;
        if (m_status) {
          struct stat st;
          if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          dir = S_ISDIR(st.st_mode);
        }
        ++count;
        if (!dir) continue;
        const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        if (!give(sub)) {
          count += list(sub, buffers, depth + 1);
          ::close(sub);
        }
      }
    }
    return count;
  }

  bool give(int fd) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_queue.size() >= queue_cap) return false;
      m_queue.push_back(fd);
    }
    m_wake.notify_one();
    return true;
  }

  // A directory to list, or -1 when the walk is over.
  int take() {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_idle;
    for (;;) {
      if (!m_queue.empty()) {
        const int fd = m_queue.front();
        m_queue.pop_front();
        --m_idle;
        return fd;
      }
      if (m_done || m_idle == m_threads) {
        m_done = true;
        lock.unlock();
        m_wake.notify_all();
        return -1;
      }
      m_wake.wait(lock);
    }
  }

  const bool m_status;
  const unsigned m_threads;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<int> m_queue;
  unsigned m_idle = 0;
  bool m_done = false;
  long m_count = 0;
};

// --- what is timed --------------------------------------------------------------

// Entries counted by several threads without sharing a cache line: each
// thread takes a cell of its own the first time it counts for a walk.
std::atomic<long> walks{0};
struct counter {
  struct alignas(64) cell {
    long n = 0;
  };
  static constexpr int cells_count = 64;
  cell cells[cells_count];
  std::atomic<int> next{0};
  const long walk = walks++;
  long& mine() {
    thread_local long counted_walk = -1;
    thread_local int slot = 0;
    if (counted_walk != walk) {
      slot = next++;
      counted_walk = walk;
      if (slot >= cells_count) std::abort();
    }
    return cells[slot].n;
  }
  long total() const {
    long t = 0;
    for (const cell& c : cells) t += c.n;
    return t;
  }
};

long orvex_walk(const std::string& root, bool with_status, unsigned threads) {
  counter c;
  ofs::walk_options o;
  o.threads = threads;
  ofs::walk(
      root,
      [&](const ofs::walk_entry& e) {
        if (with_status) benchmark::DoNotOptimize(e.status());
        ++c.mine();
      },
      o);
  return c.total();
}

long std_walk(const std::string& root) {
  long n = 0;
  for (const sfs::directory_entry& e : sfs::recursive_directory_iterator(root)) {
    benchmark::DoNotOptimize(&e);
    ++n;
  }
  return n;
}

void check(benchmark::State& state, long got, long want) {
  if (got != want) state.SkipWithError(("counted " + std::to_string(got)).c_str());
  state.SetItemsProcessed(state.iterations() * want);
}

enum class peer {
  orvex,
  orvex_status,
  orvex_parallel,
  orvex_parallel_status,
  bare,
  bare_status,
  std_iter
};

void BM_tree(benchmark::State& state, int which, peer who, unsigned threads) {
  const std::string& root = tree(which);
  const long want = shapes[which].entries();
  long got = 0;
  for (auto _ : state) {
    switch (who) {
      case peer::orvex:
        got = orvex_walk(root, false, 1);
        break;
      case peer::orvex_status:
        got = orvex_walk(root, true, 1);
        break;
      case peer::orvex_parallel:
        got = orvex_walk(root, false, threads);
        break;
      case peer::orvex_parallel_status:
        got = orvex_walk(root, true, threads);
        break;
      case peer::bare: {
        std::vector<std::unique_ptr<char[]>> buffers;
        const int fd = open_dir(AT_FDCWD, root.c_str());
        got = bare_names(fd, buffers, 0);
        ::close(fd);
        break;
      }
      case peer::bare_status:
        got = bare_status(open_dir(AT_FDCWD, root.c_str()));
        break;
      case peer::std_iter:
        got = std_walk(root);
        break;
    }
  }
  check(state, got, want);
}

// The walk of a chain, under a descriptor limit of 64.
void BM_chain(benchmark::State& state, long levels) {
  const std::string& root = chain(levels);
  struct rlimit saved;
  ::getrlimit(RLIMIT_NOFILE, &saved);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  long got = 0;
  for (auto _ : state) {
    ::setrlimit(RLIMIT_NOFILE, &low);
    got = orvex_walk(root, false, 1);
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  check(state, got, levels);
}

// Removal of a freshly built 100k tree; `who`: 0 remove_all, 1 remove_all
// on `threads` threads, 2 `rm -rf`.
void BM_remove(benchmark::State& state, int who, unsigned threads) {
  const std::string root = scratch() + "/removal";
  const long want = shapes[0].entries() + 1;
  long got = 0;
  for (auto _ : state) {
    state.PauseTiming();
    make_tree(root, shapes[0]);
    ::sync();
    state.ResumeTiming();
    if (who == 2) {
      if (run_program({"/bin/rm", "-rf", "--", root}) != 0) state.SkipWithError("rm failed");
      got = ::access(root.c_str(), F_OK) != 0 ? want : 0;
    } else {
      got = static_cast<long>(who == 0 ? ofs::remove_all(root) : ofs::remove_all(root, threads));
    }
  }
  check(state, got, want);
}

// The walk of the 1M tree on `threads` threads, for the curve of time
// against threads: the walker, the parallel floor, and gdu, run as a process
// (it asks every entry's status, so it stands beside the status rows only).
enum class scaled { orvex, floor, gdu };
std::string gdu_path;

void BM_scale(benchmark::State& state, scaled who, bool with_status, unsigned threads) {
  if (who == scaled::gdu && gdu_path.empty()) {
    state.SkipWithError("gdu not found: install the Debian package gdu");
    return;
  }
  const std::string& root = tree(1);
  const long want = shapes[1].entries();
  const std::string cores = std::to_string(threads);
  long got = 0;
  for (auto _ : state) {
    switch (who) {
      case scaled::orvex:
        got = orvex_walk(root, with_status, threads);
        break;
      case scaled::floor:
        got = parallel_floor(with_status, threads).walk(root);
        break;
      case scaled::gdu: {
        std::string out;
        if (run_program({gdu_path, "-n", "-s", "-c", "-p", "--no-prefix", "-m", cores, root}, &out) !=
            0)
          state.SkipWithError("gdu failed");
        got = want;
        break;
      }
    }
  }
  check(state, got, want);
}

// gdu's own cost: a walk of an empty directory.
void BM_gdu_empty(benchmark::State& state) {
  if (gdu_path.empty()) {
    state.SkipWithError("gdu not found: install the Debian package gdu");
    return;
  }
  const std::string root = scratch() + "/empty";
  ::mkdir(root.c_str(), 0755);
  for (auto _ : state) {
    std::string out;
    if (run_program({gdu_path, "-n", "-s", "-c", "-p", "--no-prefix", "-m", "1", root}, &out) != 0)
      state.SkipWithError("gdu failed");
  }
}

// The CPUs this process may run on.
unsigned usable_cpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string self_path;

// Peak resident memory of a child walking `root` (an empty directory for the
// baseline), in KiB, as the child itself reads it after the walk.
void BM_peak(benchmark::State& state, int which) {
  std::string root = scratch() + "/empty";
  if (which >= 0) {
    root = tree(which);
  } else {
    ::mkdir(root.c_str(), 0755);
  }
  long entries = -1, kib = -1;
  for (auto _ : state) {
    std::string out;
    if (run_program({self_path, "--walk-once", root}, &out) != 0 ||
        std::sscanf(out.c_str(), "%ld %ld", &entries, &kib) != 2)
      state.SkipWithError("child failed");
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["peak_KiB"] = static_cast<double>(kib);
}

}  // namespace

int main(int argc, char** argv) {
  // The child of the memory benchmark: one walk, nothing else.
  if (argc == 3 && std::strcmp(argv[1], "--walk-once") == 0) {
    const long entries = orvex_walk(argv[2], false, 1);
    std::printf("%ld %ld\n", entries, peak_kib());
    return 0;
  }
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) die("readlink /proc/self/exe");
  self_path.assign(exe, static_cast<std::size_t>(n));

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned threads = std::min(8u, cores);
  for (int which = 0; which < 2; ++which) {
    const std::string s = shapes[which].name;
    const std::string t = std::to_string(threads);
    struct row {
      std::string name;
      peer who;
    };
    const row rows[] = {
        {"names/orvex_walk/" + s, peer::orvex},
        {"names/bare_getdents64/" + s, peer::bare},
        {"names/std_recursive_directory_iterator/" + s, peer::std_iter},
        {"status/orvex_walk/" + s, peer::orvex_status},
        {"status/bare_readdir_fstatat/" + s, peer::bare_status},
        {"parallel_names/orvex_walk_" + t + "_threads/" + s, peer::orvex_parallel},
        {"parallel_status/orvex_walk_" + t + "_threads/" + s, peer::orvex_parallel_status},
    };
    for (const row& r : rows)
      benchmark::RegisterBenchmark(r.name.c_str(), BM_tree, which, r.who, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  }
  for (long levels : {1000L, 100000L})
    benchmark::RegisterBenchmark(("chain/orvex_walk/" + std::to_string(levels)).c_str(), BM_chain,
                                 levels)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  const std::string t = std::to_string(threads);
  benchmark::RegisterBenchmark("remove/orvex_remove_all/100k", BM_remove, 0, 1u)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(("remove/orvex_remove_all_" + t + "_threads/100k").c_str(),
                               BM_remove, 1, threads)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("remove/rm_rf/100k", BM_remove, 2, 1u)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // The curve: 1, 2, 4, 8 threads and every usable CPU.
  gdu_path = bench::find_program("gdu");
  const unsigned cpus = usable_cpus();
  std::vector<unsigned> counts;
  for (unsigned c : {1u, 2u, 4u, 8u, cpus})
    if (c <= cpus && std::find(counts.begin(), counts.end(), c) == counts.end()) counts.push_back(c);
  for (unsigned c : counts) {
    const std::string tc = std::to_string(c);
    struct row {
      std::string name;
      scaled who;
      bool with_status;
    };
    const row rows[] = {
        {"scale_names/orvex_walk/1M/" + tc, scaled::orvex, false},
        {"scale_names/parallel_floor/1M/" + tc, scaled::floor, false},
        {"scale_status/orvex_walk/1M/" + tc, scaled::orvex, true},
        {"scale_status/parallel_floor/1M/" + tc, scaled::floor, true},
        {"scale_status/gdu/1M/" + tc, scaled::gdu, true},
    };
    for (const row& r : rows)
      benchmark::RegisterBenchmark(r.name.c_str(), BM_scale, r.who, r.with_status, c)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  }
  benchmark::RegisterBenchmark("scale_status/gdu/empty_directory", BM_gdu_empty)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  benchmark::RegisterBenchmark("peak_memory/empty", BM_peak, -1)->Iterations(1);
  benchmark::RegisterBenchmark("peak_memory/100k", BM_peak, 0)->Iterations(1);
  benchmark::RegisterBenchmark("peak_memory/1M", BM_peak, 1)->Iterations(1);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  run_program({"/bin/rm", "-rf", "--", scratch()});
  return 0;
}

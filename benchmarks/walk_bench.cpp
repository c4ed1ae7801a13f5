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
// - peak memory of a walk of each tree, each in a process of its own (its
//   VmHWM), beside a child that walks an empty directory;
// - the cost per level of a chain, walked under a descriptor limit of 64;
// - removal of the 100k tree: remove_all, remove_all on T threads, `rm -rf`
//   (the tree rebuilt before each run, outside the timed region).
// Every tree is built once, outside the timed regions, under a fresh
// directory in $TMPDIR (or /tmp), and removed at the end (`rm -rf`). Times
// are wall-clock (the parallel walk spends them on several threads).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "orvex/filesystem.hpp"

namespace {

namespace ofs = orvex::filesystem;
namespace sfs = std::filesystem;

using bench::die;
using bench::run_program;

const std::string& scratch() {
  static const std::string dir = bench::make_scratch("walk");
  return dir;
}

// The peak resident memory of this process's own image (VmHWM), in KiB. The
// rusage of a child would also count what it shared with its parent before
// exec.
long peak_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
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

const std::string& tree(int which) {
  static std::string made[2];
  if (made[which].empty()) {
    made[which] = scratch() + "/tree-" + shapes[which].name;
    make_tree(made[which], shapes[which]);
    ::sync();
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
  benchmark::RegisterBenchmark("peak_memory/empty", BM_peak, -1)->Iterations(1);
  benchmark::RegisterBenchmark("peak_memory/100k", BM_peak, 0)->Iterations(1);
  benchmark::RegisterBenchmark("peak_memory/1M", BM_peak, 1)->Iterations(1);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  run_program({"/bin/rm", "-rf", "--", scratch()});
  return 0;
}

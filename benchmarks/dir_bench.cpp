// SPDX-License-Identifier: MIT

// Directory iteration: a flat directory of 100,000 members and a tree of about
// 200,000 entries, asking every entry's symlink status, against
// std::filesystem doing the same queries and against a bare readdir + lstat
// loop in C style; and the flat directory listed as paths alone, against
// std::filesystem and two bare loops (readdir, and the iterator's own calls). The fixtures are made
// once per process under TMPDIR (or /tmp) and removed at exit.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "orvex/filesystem.hpp"

namespace {

namespace ofs = orvex::filesystem;
namespace sfs = std::filesystem;

constexpr int flat_members = 100000;
// 20 directories of 20 directories of 499 files: 200,020 entries.
constexpr int tree_fanout = 20;
constexpr int tree_files = 499;
constexpr long tree_entries = tree_fanout + tree_fanout * tree_fanout * (1L + tree_files);

void die(const char* what, const std::string& p) {
  std::fprintf(stderr, "dir_bench: %s %s: %s\n", what, p.c_str(), std::strerror(errno));
  std::exit(1);
}

void make_dir(const std::string& p) {
  if (::mkdir(p.c_str(), 0755) != 0) die("mkdir", p);
}

void make_files(const std::string& dir, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string p = dir + "/member-" + std::to_string(i);
    const int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) die("create", p);
    ::close(fd);
  }
}

int remove_one(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

class fixtures {
 public:
  static const fixtures& get() {
    static const fixtures made;
    return made;
  }
  fixtures(const fixtures&) = delete;
  fixtures& operator=(const fixtures&) = delete;
  ~fixtures() {
    if (::nftw(root_.c_str(), remove_one, 64, FTW_DEPTH | FTW_PHYS) != 0)
      std::fprintf(stderr, "dir_bench: could not remove %s\n", root_.c_str());
  }

  std::string flat;
  std::string tree;

 private:
  fixtures() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvex-dir-bench-XXXXXX";
    if (::mkdtemp(&templ[0]) == nullptr) die("mkdtemp", templ);
    root_ = templ;
    flat = root_ + "/flat";
    tree = root_ + "/tree";
    make_dir(flat);
    make_files(flat, flat_members);
    make_dir(tree);
    for (int i = 0; i < tree_fanout; ++i) {
      const std::string top = tree + "/dir-" + std::to_string(i);
      make_dir(top);
      for (int j = 0; j < tree_fanout; ++j) {
        const std::string mid = top + "/sub-" + std::to_string(j);
        make_dir(mid);
        make_files(mid, tree_files);
      }
    }
    // Write the new inodes back now, so that writeback does not land inside
    // whichever benchmark happens to run first.
    ::sync();
  }

  std::string root_;
};

void check_count(benchmark::State& state, long got, long want) {
  if (got != want) state.SkipWithError("wrong number of entries");
  state.SetItemsProcessed(state.iterations() * want);
}

// --- one directory ----------------------------------------------------------

void BM_flat_orvex(benchmark::State& state) {
  const ofs::path dir = fixtures::get().flat;
  long n = 0;
  for (auto _ : state) {
    n = 0;
    for (const ofs::directory_entry& e : ofs::directory_iterator(dir)) {
      benchmark::DoNotOptimize(e.symlink_status());
      ++n;
    }
  }
  check_count(state, n, flat_members);
}

void BM_flat_std(benchmark::State& state) {
  const sfs::path dir = fixtures::get().flat;
  long n = 0;
  for (auto _ : state) {
    n = 0;
    for (const sfs::directory_entry& e : sfs::directory_iterator(dir)) {
      benchmark::DoNotOptimize(e.symlink_status());
      ++n;
    }
  }
  check_count(state, n, flat_members);
}

void BM_flat_bare(benchmark::State& state) {
  const std::string& dir = fixtures::get().flat;
  long n = 0;
  for (auto _ : state) {
    n = 0;
    char buf[PATH_MAX];
    std::memcpy(buf, dir.c_str(), dir.size());
    buf[dir.size()] = '/';
    char* name_at = buf + dir.size() + 1;
    DIR* d = ::opendir(dir.c_str());
    while (struct dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      std::strcpy(name_at, name);
      struct stat st;
      benchmark::DoNotOptimize(::lstat(buf, &st));
      benchmark::DoNotOptimize(st.st_mode);
      ++n;
    }
    ::closedir(d);
  }
  check_count(state, n, flat_members);
}

// --- one directory, paths only ---------------------------------------------
// Every member's path as one std::string `dir/name`, nothing asked about the
// member: the per-entry work of the iterator itself. The bare loops keep one
// string, cut it after "dir/" and append each name, which is what the
// iterator does with its entry.

// Lists the flat directory with `Iterator`, reading each entry's path.
template <class Iterator, class Path>
void iterator_paths(benchmark::State& state) {
  const Path dir = fixtures::get().flat;
  long n = 0;
  for (auto _ : state) {
    n = 0;
    for (const auto& e : Iterator(dir)) {
      benchmark::DoNotOptimize(e.path().native());
      ++n;
    }
  }
  check_count(state, n, flat_members);
}

void BM_paths_orvex(benchmark::State& state) {
  iterator_paths<ofs::directory_iterator, ofs::path>(state);
}

void BM_paths_std(benchmark::State& state) {
  iterator_paths<sfs::directory_iterator, sfs::path>(state);
}

// Lists the flat directory with `read`, which gives the next name or null at
// the end, keeping every member's path in one string cut after "dir/".
template <class Read>
void bare_paths(benchmark::State& state, Read read) {
  const std::string& dir = fixtures::get().flat;
  long n = 0;
  for (auto _ : state) {
    n = 0;
    std::string p = dir + '/';
    const std::size_t cut = p.size();
    DIR* d = ::opendir(dir.c_str());
    while (const char* name = read(d)) {
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      p.resize(cut);
      p.append(name);
      benchmark::DoNotOptimize(p);
      ++n;
    }
    ::closedir(d);
  }
  check_count(state, n, flat_members);
}

// readdir, as a program would list a directory.
void BM_paths_readdir(benchmark::State& state) {
  bare_paths(state, [](DIR* d) -> const char* {
    const struct dirent* e = ::readdir(d);
    return e ? e->d_name : nullptr;
  });
}

// The calls the iterator must make: sysconf(_SC_THREAD_SAFE_FUNCTIONS) and
// readdir_r into a buffer of one dirent with a PATH_MAX name, for each read.
void BM_paths_readdir_r(benchmark::State& state) {
  alignas(struct dirent) static char buffer[offsetof(struct dirent, d_name) + PATH_MAX + 1];
  bare_paths(state, [&state](DIR* d) -> const char* {
    errno = 0;
    if (::sysconf(_SC_THREAD_SAFE_FUNCTIONS) < 0) {
      state.SkipWithError("no thread-safe functions");
      return nullptr;
    }
    struct dirent* result = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (::readdir_r(d, reinterpret_cast<struct dirent*>(buffer), &result) != 0) return nullptr;
#pragma GCC diagnostic pop
    return result ? result->d_name : nullptr;
  });
}

// --- a tree -----------------------------------------------------------------

void BM_tree_orvex(benchmark::State& state) {
  const ofs::path dir = fixtures::get().tree;
  long n = 0;
  for (auto _ : state) {
    n = 0;
    for (const ofs::directory_entry& e : ofs::recursive_directory_iterator(dir)) {
      benchmark::DoNotOptimize(e.symlink_status());
      ++n;
    }
  }
  check_count(state, n, tree_entries);
}

void BM_tree_std(benchmark::State& state) {
  const sfs::path dir = fixtures::get().tree;
  long n = 0;
  for (auto _ : state) {
    n = 0;
    for (const sfs::directory_entry& e : sfs::recursive_directory_iterator(dir)) {
      benchmark::DoNotOptimize(e.symlink_status());
      ++n;
    }
  }
  check_count(state, n, tree_entries);
}

// Lists the directory named by buf[0, len), which has room for PATH_MAX bytes.
void bare_walk(char* buf, std::size_t len, long& n) {
  DIR* d = ::opendir(buf);
  if (d == nullptr) return;
  buf[len] = '/';
  while (struct dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    const std::size_t name_len = std::strlen(name);
    std::memcpy(buf + len + 1, name, name_len + 1);
    struct stat st;
    if (::lstat(buf, &st) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode)) bare_walk(buf, len + 1 + name_len, n);
  }
  ::closedir(d);
  buf[len] = '\0';
}

void BM_tree_bare(benchmark::State& state) {
  const std::string& dir = fixtures::get().tree;
  long n = 0;
  for (auto _ : state) {
    n = 0;
    char buf[PATH_MAX];
    std::memcpy(buf, dir.c_str(), dir.size() + 1);
    bare_walk(buf, dir.size(), n);
  }
  check_count(state, n, tree_entries);
}

BENCHMARK(BM_flat_orvex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_flat_std)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_flat_bare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_paths_orvex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_paths_std)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_paths_readdir)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_paths_readdir_r)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_tree_orvex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_tree_std)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_tree_bare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

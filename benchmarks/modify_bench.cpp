// SPDX-License-Identifier: MIT

// Removal of a large tree and copying of large files, against the standard
// library and the plain tools.
//
// remove_all: a generated tree of 100,110 entries (10 directories of 10
// directories of 1000 empty files) removed by orvex::filesystem::remove_all,
// by std::filesystem::remove_all and by `rm -rf` (fork and exec of /bin/rm,
// waited for). The tree is rebuilt before each iteration, outside the timed
// region.
//
// copy_file: a 256 MiB file of random bytes copied to a new name by
// orvex::filesystem::copy_file (the plain one, and the one with
// copy_options), by a bare loop of 64 KiB reads and writes, by a bare
// copy_file_range loop, by std::filesystem::copy_file and by `cp` (fork,
// exec and wait, as a user runs it); and onto an existing copy, replaced by
// copy_options::replace_existing or written into by `cp`.
//
// Tree copy: 10 x 10 directories of 100 files of 100 bytes to 8 KiB (10,000
// files) copied to a new name by orvex::filesystem::copy with
// copy_options::recursive, by `cp -r` (fork, exec, wait), by
// std::filesystem::copy with its recursive option, and by a bare loop of
// getdents64, mkdirat, openat and copy_file_range; the copy before is
// removed and written back (sync) outside the timed region.
//
// Sparse copy: a 1 GiB file holding 1 MiB of data (16 pieces of 64 KiB
// spread over it), copied by copy_file with options, by `cp`, by a bare loop
// of SEEK_DATA, SEEK_HOLE and copy_file_range, and by the plain copy_file,
// which reads and writes every hole as zeros.
//
// The destination is removed (or made afresh, for the copies onto an
// existing file) before each iteration, outside the timed region.
// Everything happens under a fresh directory in $TMPDIR (or /tmp), removed
// at the end.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "orvex/filesystem.hpp"

namespace {

namespace ofs = orvex::filesystem;
namespace sfs = std::filesystem;
using clock_type = std::chrono::steady_clock;

using bench::die;

// The scratch directory of this run, removed by main.
const std::string& scratch() {
  static const std::string dir = bench::make_scratch("modify");
  return dir;
}

constexpr int top_dirs = 10;
constexpr int mid_dirs = 10;
constexpr int files_per_dir = 1000;
constexpr std::int64_t tree_entries =
    top_dirs + top_dirs * mid_dirs + top_dirs * mid_dirs * files_per_dir;

// Builds a tree of top_dirs x mid_dirs directories of `files` files each
// under `root` with plain system calls: empty files, or, given `random`,
// files of 100 bytes to 8 KiB of random bytes.
void build_tree(const std::string& root, int files, std::mt19937_64* random) {
  if (::mkdir(root.c_str(), 0755) != 0) die("mkdir " + root);
  std::string p;
  std::vector<std::uint64_t> bytes(8192 / sizeof(std::uint64_t));
  for (int i = 0; i < top_dirs; ++i) {
    const std::string top = root + "/d" + std::to_string(i);
    if (::mkdir(top.c_str(), 0755) != 0) die("mkdir " + top);
    for (int j = 0; j < mid_dirs; ++j) {
      const std::string mid = top + "/e" + std::to_string(j);
      if (::mkdir(mid.c_str(), 0755) != 0) die("mkdir " + mid);
      for (int k = 0; k < files; ++k) {
        p = mid + "/file-" + std::to_string(k);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) die("open " + p);
        if (random) {
          for (auto& word : bytes) word = (*random)();
          const std::size_t n = 100 + (*random)() % (8192 - 100);
          if (::write(fd, bytes.data(), n) != static_cast<ssize_t>(n)) die("write " + p);
        }
        ::close(fd);
      }
    }
  }
}

// The tree a removal starts from, rebuilt before each; returns its root.
std::string make_tree() {
  const std::string root = scratch() + "/tree";
  build_tree(root, files_per_dir, nullptr);
  return root;
}

void finish_removal(benchmark::State& state, const std::string& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) == 0) {
    state.SkipWithError("the tree is still there");
    std::error_code ec;
    sfs::remove_all(root, ec);
  }
}

template <class Remove>
void run_removal(benchmark::State& state, Remove remove) {
  for (auto _ : state) {
    const std::string root = make_tree();
    const auto start = clock_type::now();
    remove(root);
    const auto stop = clock_type::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    finish_removal(state, root);
  }
  state.SetItemsProcessed(state.iterations() * tree_entries);
}

void BM_RemoveAll_Orvex(benchmark::State& state) {
  run_removal(state, [&](const std::string& root) {
    ofs::error_code ec;
    const std::uint64_t n = ofs::remove_all(ofs::path(root), ec);
    if (ec || n != static_cast<std::uint64_t>(tree_entries) + 1)
      state.SkipWithError("orvex remove_all failed");
  });
}

void BM_RemoveAll_StdFilesystem(benchmark::State& state) {
  run_removal(state, [&](const std::string& root) {
    std::error_code ec;
    sfs::remove_all(root, ec);
    if (ec) state.SkipWithError("std::filesystem::remove_all failed");
  });
}


void BM_RemoveAll_RmRf(benchmark::State& state) {
  run_removal(state, [&](const std::string& root) {
    if (bench::run_program({"/bin/rm", "-rf", "--", root}) != 0)
      state.SkipWithError("rm -rf failed");
  });
}

constexpr std::int64_t copy_size = std::int64_t(256) << 20;
constexpr std::int64_t sparse_size = std::int64_t(1) << 30;
constexpr std::int64_t sparse_piece = 65536;
constexpr int sparse_pieces = 16;

void write_at(int fd, const char* data, std::size_t n, off_t at, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, data, n, at);
    if (w <= 0) die("write " + path);
    data += w;
    at += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A source, made once per run: all random bytes, or random pieces with
// holes between them.
std::string make_source(const char* name, bool sparse) {
  const std::string path = scratch() + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) die("open " + path);
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
  const char* data = reinterpret_cast<const char*>(block.data());
  if (sparse) {
    for (auto& word : block) word = random();
    for (int i = 0; i < sparse_pieces; ++i)
      write_at(fd, data, sparse_piece, static_cast<off_t>(i * (sparse_size / sparse_pieces)),
               path);
    if (::ftruncate(fd, sparse_size) != 0) die("ftruncate " + path);
  } else {
    for (std::int64_t done = 0; done < copy_size; done += 1 << 20) {
      for (auto& word : block) word = random();
      write_at(fd, data, 1 << 20, static_cast<off_t>(done), path);
    }
  }
  // On disk before any copy is timed, so no write-back of the source
  // competes with the first copies.
  if (::fsync(fd) != 0) die("fsync " + path);
  if (::close(fd) != 0) die("close " + path);
  return path;
}

const std::string& copy_source() {
  static const std::string p = make_source("source", false);
  return p;
}

const std::string& sparse_source() {
  static const std::string p = make_source("sparse", true);
  return p;
}

void nothing(const std::string&) {}

// Times `copy(from, to)`; `prepare(to)` runs before it, untimed.
template <class Prepare, class Copy>
void run_copy(benchmark::State& state, const std::string& from, std::int64_t size,
              Prepare prepare, Copy copy) {
  const std::string to = scratch() + "/copy";
  for (auto _ : state) {
    ::unlink(to.c_str());
    prepare(to);
    const auto start = clock_type::now();
    copy(from, to);
    const auto stop = clock_type::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    struct stat st;
    if (::stat(to.c_str(), &st) != 0 || st.st_size != size)
      state.SkipWithError("the copy is incomplete");
  }
  ::unlink(to.c_str());
  state.SetBytesProcessed(state.iterations() * size);
}

template <class Copy>
void run_copy(benchmark::State& state, Copy copy) {
  run_copy(state, copy_source(), copy_size, nothing, copy);
}

// The old destination of a copy onto an existing file, made untimed.
void make_old(benchmark::State& state, const std::string& to) {
  std::error_code ec;
  sfs::copy_file(copy_source(), to, ec);
  if (ec) state.SkipWithError("making the old destination failed");
}

void plain_copy_file(benchmark::State& state, const std::string& from, const std::string& to) {
  ofs::error_code ec;
  ofs::copy_file(ofs::path(from), ofs::path(to), ec);
  if (ec) state.SkipWithError("orvex copy_file failed");
}

void copy_with_options(benchmark::State& state, const std::string& from, const std::string& to,
                       ofs::copy_options options) {
  ofs::error_code ec;
  if (!ofs::copy_file(ofs::path(from), ofs::path(to), options, ec) || ec)
    state.SkipWithError("orvex copy_file with options failed");
}

void run_cp(benchmark::State& state, const std::string& from, const std::string& to) {
  if (bench::run_program({"/usr/bin/cp", "--", from, to}) != 0)
    state.SkipWithError("cp failed");
}

// copy_file_range from the current offsets: `length` bytes, or to the end
// for -1.
bool range_loop(int in, int out, std::int64_t length) {
  while (length != 0) {
    const std::size_t ask = length < 0 || length > (1 << 30) ? std::size_t(1) << 30
                                                              : static_cast<std::size_t>(length);
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, ask, 0);
    if (n < 0) return false;
    if (n == 0) return true;
    if (length > 0) length -= n;
  }
  return true;
}

// The whole file, or by data extents and then cut to size.
void bare_range(benchmark::State& state, const std::string& from, const std::string& to,
                bool by_extents) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) die("open");
  bool ok = true;
  if (by_extents) {
    off_t pos = 0;
    for (;;) {
      const off_t data = ::lseek(in, pos, SEEK_DATA);
      if (data < 0) break;
      const off_t hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0 || ::lseek(in, data, SEEK_SET) < 0 || ::lseek(out, data, SEEK_SET) < 0 ||
          !range_loop(in, out, hole - data)) {
        ok = false;
        break;
      }
      pos = hole;
    }
    if (ok && ::ftruncate(out, sparse_size) != 0) ok = false;
  } else {
    ok = range_loop(in, out, -1);
  }
  ::close(in);
  if (::close(out) != 0 || !ok) state.SkipWithError("copy_file_range loop failed");
}

void BM_CopyFile_Orvex(benchmark::State& state) {
  run_copy(state, [&](const std::string& from, const std::string& to) {
    plain_copy_file(state, from, to);
  });
}

void BM_CopyFile_BareLoop64KiB(benchmark::State& state) {
  run_copy(state, [&](const std::string& from, const std::string& to) {
    constexpr std::size_t buffer_size = 65536;
    std::unique_ptr<char[]> buffer(new char[buffer_size]);
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) die("open");
    for (;;) {
      const ssize_t n = ::read(in, buffer.get(), buffer_size);
      if (n < 0) die("read");
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out, buffer.get() + done, static_cast<std::size_t>(n - done));
        if (w <= 0) die("write");
        done += w;
      }
    }
    ::close(in);
    if (::close(out) != 0) die("close");
  });
}

void BM_CopyFile_StdFilesystem(benchmark::State& state) {
  run_copy(state, [&](const std::string& from, const std::string& to) {
    std::error_code ec;
    sfs::copy_file(from, to, ec);
    if (ec) state.SkipWithError("std::filesystem::copy_file failed");
  });
}

void BM_CopyFile_OrvexOptions(benchmark::State& state) {
  run_copy(state, [&](const std::string& from, const std::string& to) {
    copy_with_options(state, from, to, ofs::copy_options::none);
  });
}

void BM_CopyFile_Cp(benchmark::State& state) {
  run_copy(state, [&](const std::string& from, const std::string& to) { run_cp(state, from, to); });
}

void BM_CopyFile_BareCopyFileRange(benchmark::State& state) {
  run_copy(state, [&](const std::string& from, const std::string& to) {
    bare_range(state, from, to, false);
  });
}

void BM_CopyFileOntoExisting_OrvexReplace(benchmark::State& state) {
  run_copy(
      state, copy_source(), copy_size, [&](const std::string& to) { make_old(state, to); },
      [&](const std::string& from, const std::string& to) {
        copy_with_options(state, from, to, ofs::copy_options::replace_existing);
      });
}

void BM_CopyFileOntoExisting_Cp(benchmark::State& state) {
  run_copy(
      state, copy_source(), copy_size, [&](const std::string& to) { make_old(state, to); },
      [&](const std::string& from, const std::string& to) { run_cp(state, from, to); });
}

void BM_SparseCopy_OrvexOptions(benchmark::State& state) {
  run_copy(state, sparse_source(), sparse_size, nothing,
           [&](const std::string& from, const std::string& to) {
             copy_with_options(state, from, to, ofs::copy_options::none);
           });
}

void BM_SparseCopy_Cp(benchmark::State& state) {
  run_copy(state, sparse_source(), sparse_size, nothing,
           [&](const std::string& from, const std::string& to) { run_cp(state, from, to); });
}

void BM_SparseCopy_BareSeekDataCopyFileRange(benchmark::State& state) {
  run_copy(state, sparse_source(), sparse_size, nothing,
           [&](const std::string& from, const std::string& to) {
             bare_range(state, from, to, true);
           });
}

void BM_SparseCopy_PlainCopyFile64KiB(benchmark::State& state) {
  run_copy(state, sparse_source(), sparse_size, nothing,
           [&](const std::string& from, const std::string& to) {
             plain_copy_file(state, from, to);
           });
}

// --- copying a tree ------------------------------------------------------------

constexpr int small_files_per_dir = 100;
constexpr std::int64_t small_tree_entries =
    top_dirs + top_dirs * mid_dirs + top_dirs * mid_dirs * small_files_per_dir;

// 10 x 10 directories of 100 small files: 10,000 files, 10,110 entries, made
// once per run and written back before anything is timed.
const std::string& small_tree() {
  static const std::string root = [] {
    const std::string r = scratch() + "/small-tree";
    std::mt19937_64 random(7);
    build_tree(r, small_files_per_dir, &random);
    ::sync();
    return r;
  }();
  return root;
}

// Times `copy(from, to)` of the small tree to a new name; the copy of the
// run before is removed and written back first, untimed.
template <class Copy>
void run_tree_copy(benchmark::State& state, Copy copy) {
  const std::string& from = small_tree();
  const std::string to = scratch() + "/tree-copy";
  const std::string last = "/d9/e9/file-99";
  struct stat want;
  if (::stat((from + last).c_str(), &want) != 0) die("stat " + from + last);
  for (auto _ : state) {
    std::error_code ec;
    sfs::remove_all(to, ec);
    ::sync();
    const auto start = clock_type::now();
    copy(from, to);
    const auto stop = clock_type::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    struct stat st;
    if (::stat((to + last).c_str(), &st) != 0 || st.st_size != want.st_size)
      state.SkipWithError("the copy is incomplete");
  }
  std::error_code ec;
  sfs::remove_all(to, ec);
  state.SetItemsProcessed(state.iterations() * small_tree_entries);
}

void BM_CopyTree_Orvex(benchmark::State& state) {
  run_tree_copy(state, [&](const std::string& from, const std::string& to) {
    ofs::error_code ec;
    ofs::copy(ofs::path(from), ofs::path(to), ofs::copy_options::recursive, ec);
    if (ec) state.SkipWithError("orvex copy failed");
  });
}

void BM_CopyTree_CpR(benchmark::State& state) {
  run_tree_copy(state, [&](const std::string& from, const std::string& to) {
    if (bench::run_program({"/usr/bin/cp", "-r", "--", from, to}) != 0)
      state.SkipWithError("cp -r failed");
  });
}

void BM_CopyTree_StdFilesystem(benchmark::State& state) {
  run_tree_copy(state, [&](const std::string& from, const std::string& to) {
    std::error_code ec;
    sfs::copy(from, to, sfs::copy_options::recursive, ec);
    if (ec) state.SkipWithError("std::filesystem::copy failed");
  });
}

// The least a copy of this tree can do: each directory listed once
// (getdents64) and made relative to its parent, each file opened on both
// sides and moved by copy_file_range until it ends.
void bare_tree_copy(int from, int to) {
  std::vector<char> buffer(65536);
  for (;;) {
    const long n = ::syscall(SYS_getdents64, from, buffer.data(), buffer.size());
    if (n < 0) die("getdents64");
    if (n == 0) return;
    for (long pos = 0; pos < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buffer.data() + pos);
      pos += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (e->d_type == DT_DIR) {
        if (::mkdirat(to, name, 0755) != 0) die("mkdirat");
        const int in = ::openat(from, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int out = ::openat(to, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (in < 0 || out < 0) die("openat");
        bare_tree_copy(in, out);
        ::close(in);
        ::close(out);
      } else {
        const int in = ::openat(from, name, O_RDONLY | O_CLOEXEC);
        const int out = ::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (in < 0 || out < 0 || !range_loop(in, out, -1)) die("copy of a file");
        ::close(in);
        if (::close(out) != 0) die("close");
      }
    }
  }
}

void BM_CopyTree_BareLoop(benchmark::State& state) {
  run_tree_copy(state, [&](const std::string& from, const std::string& to) {
    if (::mkdir(to.c_str(), 0755) != 0) die("mkdir " + to);
    const int in = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (in < 0 || out < 0) die("open");
    bare_tree_copy(in, out);
    ::close(in);
    ::close(out);
  });
}

BENCHMARK(BM_RemoveAll_Orvex)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveAll_StdFilesystem)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveAll_RmRf)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFile_Orvex)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFile_BareLoop64KiB)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFile_StdFilesystem)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFile_OrvexOptions)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFile_Cp)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFile_BareCopyFileRange)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFileOntoExisting_OrvexReplace)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFileOntoExisting_Cp)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparseCopy_OrvexOptions)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparseCopy_Cp)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparseCopy_BareSeekDataCopyFileRange)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
// The plain copy_file writes all of the sparse file's 1 GiB: two runs.
BENCHMARK(BM_SparseCopy_PlainCopyFile64KiB)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyTree_Orvex)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyTree_CpR)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyTree_StdFilesystem)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyTree_BareLoop)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  sfs::remove_all(scratch(), ec);
  return 0;
}

// Removal of a large tree and copying of a large file, against the standard
// library and the plain tools.
//
// remove_all: a generated tree of 100,110 entries (10 directories of 10
// directories of 1000 empty files) removed by orvex::filesystem::remove_all,
// by std::filesystem::remove_all and by `rm -rf` (fork and exec of /bin/rm,
// waited for). The tree is rebuilt before each iteration, outside the timed
// region.
//
// copy_file: a 256 MiB file of random bytes copied by
// orvex::filesystem::copy_file, by a bare loop of 64 KiB reads and writes,
// and by std::filesystem::copy_file (which may use sendfile or
// copy_file_range, so it is a different kind of copy). The destination is
// removed before each iteration, outside the timed region.
//
// Everything happens under a fresh directory in $TMPDIR (or /tmp), removed
// at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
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

#include "orvex/filesystem.hpp"

namespace {

namespace ofs = orvex::filesystem;
namespace sfs = std::filesystem;
using clock_type = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

// The scratch directory of this run, removed by main.
const std::string& scratch() {
  static const std::string dir = [] {
    const char* env = std::getenv("TMPDIR");
    std::string templ = std::string(env && *env ? env : "/tmp") + "/orvex-modify-bench-XXXXXX";
    if (!::mkdtemp(&templ[0])) die("mkdtemp");
    return templ;
  }();
  return dir;
}

constexpr int top_dirs = 10;
constexpr int mid_dirs = 10;
constexpr int files_per_dir = 1000;
constexpr std::int64_t tree_entries =
    top_dirs + top_dirs * mid_dirs + top_dirs * mid_dirs * files_per_dir;

// Builds the tree with plain system calls; returns its root.
std::string make_tree() {
  const std::string root = scratch() + "/tree";
  if (::mkdir(root.c_str(), 0755) != 0) die("mkdir " + root);
  std::string p;
  for (int i = 0; i < top_dirs; ++i) {
    const std::string top = root + "/d" + std::to_string(i);
    if (::mkdir(top.c_str(), 0755) != 0) die("mkdir " + top);
    for (int j = 0; j < mid_dirs; ++j) {
      const std::string mid = top + "/e" + std::to_string(j);
      if (::mkdir(mid.c_str(), 0755) != 0) die("mkdir " + mid);
      for (int k = 0; k < files_per_dir; ++k) {
        p = mid + "/file-" + std::to_string(k);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) die("open " + p);
        ::close(fd);
      }
    }
  }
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
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      ::execl("/bin/rm", "rm", "-rf", "--", root.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      state.SkipWithError("rm -rf failed");
  });
}

constexpr std::size_t copy_size = std::size_t(256) << 20;

// The source, made once per run.
const std::string& copy_source() {
  static const std::string p = [] {
    const std::string path = scratch() + "/source";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("open " + path);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
    for (std::size_t done = 0; done < copy_size; done += block.size() * sizeof(std::uint64_t)) {
      for (auto& word : block) word = random();
      const char* data = reinterpret_cast<const char*>(block.data());
      std::size_t left = block.size() * sizeof(std::uint64_t);
      while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n <= 0) die("write " + path);
        data += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    // On disk before any copy is timed, so no write-back of the source
    // competes with the first copies.
    if (::fsync(fd) != 0) die("fsync " + path);
    if (::close(fd) != 0) die("close " + path);
    return path;
  }();
  return p;
}

template <class Copy>
void run_copy(benchmark::State& state, Copy copy) {
  const std::string& from = copy_source();
  const std::string to = scratch() + "/copy";
  for (auto _ : state) {
    ::unlink(to.c_str());
    const auto start = clock_type::now();
    copy(from, to);
    const auto stop = clock_type::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    struct stat st;
    if (::stat(to.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) != copy_size)
      state.SkipWithError("the copy is incomplete");
  }
  ::unlink(to.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(copy_size));
}

void BM_CopyFile_Orvex(benchmark::State& state) {
  run_copy(state, [&](const std::string& from, const std::string& to) {
    ofs::error_code ec;
    ofs::copy_file(ofs::path(from), ofs::path(to), ec);
    if (ec) state.SkipWithError("orvex copy_file failed");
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

BENCHMARK(BM_RemoveAll_Orvex)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveAll_StdFilesystem)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveAll_RmRf)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFile_Orvex)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFile_BareLoop64KiB)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFile_StdFilesystem)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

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

// Copying one file with copy_file under copy_options, against `cp`, the
// standard library, the plain copy_file (its 64 KiB read/write loop) and
// bare system-call loops.
//
// Dense: a 256 MiB file of random bytes, on disk and in the page cache,
// copied to a new name by orvex::filesystem::copy_file(from, to,
// copy_options::none), by /usr/bin/cp (fork, exec and wait, as a user runs
// it), by std::filesystem::copy_file, by a bare copy_file_range loop and by
// the plain copy_file; and replaced (the destination exists) by
// copy_options::replace_existing and, writing into it, by `cp`.
//
// Sparse: a 1 GiB file holding 1 MiB of data (16 pieces of 64 KiB spread
// over it), copied by copy_file with options, by `cp`, by a bare loop of
// SEEK_DATA, SEEK_HOLE and copy_file_range, and by the plain copy_file,
// which reads and writes every hole as zeros.
//
// The destination is removed (or, for the replacement, made afresh) before
// each iteration, outside the timed region. Everything happens under a
// fresh directory in $TMPDIR (or /tmp), removed at the end.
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

const std::string& scratch() {
  static const std::string dir = [] {
    const char* env = std::getenv("TMPDIR");
    std::string templ = std::string(env && *env ? env : "/tmp") + "/orvex-copy-bench-XXXXXX";
    if (!::mkdtemp(&templ[0])) die("mkdtemp");
    return templ;
  }();
  return dir;
}

constexpr std::int64_t dense_size = std::int64_t(256) << 20;
constexpr std::int64_t sparse_size = std::int64_t(1) << 30;
constexpr std::int64_t piece = 65536;
constexpr int pieces = 16;

void write_at(int fd, const std::vector<std::uint64_t>& block, off_t at, std::size_t n,
              const std::string& path) {
  const char* data = reinterpret_cast<const char*>(block.data());
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, data, n, at);
    if (w <= 0) die("write " + path);
    data += w;
    at += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Made once per run; fsync'ed so no write-back of the sources competes
// with the copies.
std::string make_source(const char* name, bool sparse) {
  const std::string path = scratch() + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) die("open " + path);
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
  if (sparse) {
    for (auto& word : block) word = random();
    for (int i = 0; i < pieces; ++i)
      write_at(fd, block, static_cast<off_t>(i * (sparse_size / pieces)), piece, path);
    if (::ftruncate(fd, sparse_size) != 0) die("ftruncate " + path);
  } else {
    for (std::int64_t done = 0; done < dense_size; done += 1 << 20) {
      for (auto& word : block) word = random();
      write_at(fd, block, static_cast<off_t>(done), 1 << 20, path);
    }
  }
  if (::fsync(fd) != 0) die("fsync " + path);
  if (::close(fd) != 0) die("close " + path);
  return path;
}

const std::string& dense_source() {
  static const std::string p = make_source("dense", false);
  return p;
}

const std::string& sparse_source() {
  static const std::string p = make_source("sparse", true);
  return p;
}

// Runs `copy(from, to)` timed, `prepare(to)` before it untimed.
template <class Prepare, class Copy>
void run(benchmark::State& state, const std::string& from, std::int64_t size, Prepare prepare,
         Copy copy) {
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

void nothing(const std::string&) {}

void copy_with_options(benchmark::State& state, const std::string& from, const std::string& to,
                       ofs::copy_options options) {
  ofs::error_code ec;
  if (!ofs::copy_file(ofs::path(from), ofs::path(to), options, ec) || ec)
    state.SkipWithError("orvex copy_file with options failed");
}

void plain_copy_file(benchmark::State& state, const std::string& from, const std::string& to) {
  ofs::error_code ec;
  ofs::copy_file(ofs::path(from), ofs::path(to), ec);
  if (ec) state.SkipWithError("orvex copy_file failed");
}

void run_cp(benchmark::State& state, const std::string& from, const std::string& to) {
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::execl("/usr/bin/cp", "cp", "--", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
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

void BM_Dense_OrvexOptions(benchmark::State& state) {
  run(state, dense_source(), dense_size, nothing,
      [&](const std::string& f, const std::string& t) {
        copy_with_options(state, f, t, ofs::copy_options::none);
      });
}

// The old destination of a replacement: a copy made outside the timed
// region.
void make_old(benchmark::State& state, const std::string& to) {
  std::error_code ec;
  sfs::copy_file(dense_source(), to, ec);
  if (ec) state.SkipWithError("making the old destination failed");
}

void BM_Dense_OrvexReplace(benchmark::State& state) {
  run(
      state, dense_source(), dense_size, [&](const std::string& t) { make_old(state, t); },
      [&](const std::string& f, const std::string& t) {
        copy_with_options(state, f, t, ofs::copy_options::replace_existing);
      });
}

// cp truncates the old file and writes into it.
void BM_Dense_CpOverExisting(benchmark::State& state) {
  run(
      state, dense_source(), dense_size, [&](const std::string& t) { make_old(state, t); },
      [&](const std::string& f, const std::string& t) { run_cp(state, f, t); });
}

void BM_Dense_Cp(benchmark::State& state) {
  run(state, dense_source(), dense_size, nothing,
      [&](const std::string& f, const std::string& t) { run_cp(state, f, t); });
}

void BM_Dense_StdFilesystem(benchmark::State& state) {
  run(state, dense_source(), dense_size, nothing, [&](const std::string& f, const std::string& t) {
    std::error_code ec;
    sfs::copy_file(f, t, ec);
    if (ec) state.SkipWithError("std::filesystem::copy_file failed");
  });
}

void BM_Dense_BareCopyFileRange(benchmark::State& state) {
  run(state, dense_source(), dense_size, nothing,
      [&](const std::string& f, const std::string& t) { bare_range(state, f, t, false); });
}

void BM_Dense_PlainCopyFile64KiB(benchmark::State& state) {
  run(state, dense_source(), dense_size, nothing,
      [&](const std::string& f, const std::string& t) { plain_copy_file(state, f, t); });
}

void BM_Sparse_OrvexOptions(benchmark::State& state) {
  run(state, sparse_source(), sparse_size, nothing,
      [&](const std::string& f, const std::string& t) {
        copy_with_options(state, f, t, ofs::copy_options::none);
      });
}

void BM_Sparse_Cp(benchmark::State& state) {
  run(state, sparse_source(), sparse_size, nothing,
      [&](const std::string& f, const std::string& t) { run_cp(state, f, t); });
}

void BM_Sparse_BareSeekDataCopyFileRange(benchmark::State& state) {
  run(state, sparse_source(), sparse_size, nothing,
      [&](const std::string& f, const std::string& t) { bare_range(state, f, t, true); });
}

void BM_Sparse_PlainCopyFile64KiB(benchmark::State& state) {
  run(state, sparse_source(), sparse_size, nothing,
      [&](const std::string& f, const std::string& t) { plain_copy_file(state, f, t); });
}

BENCHMARK(BM_Dense_OrvexOptions)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dense_OrvexReplace)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dense_CpOverExisting)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dense_Cp)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dense_StdFilesystem)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dense_BareCopyFileRange)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dense_PlainCopyFile64KiB)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sparse_OrvexOptions)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sparse_Cp)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sparse_BareSeekDataCopyFileRange)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sparse_PlainCopyFile64KiB)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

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

// SPDX-License-Identifier: MIT

// Whole files: read and saved.
//
// read_file: a 4 KiB and a 64 MiB file of random bytes (in the page cache
// after the first read) read whole by orvex::filesystem::read_file into a
// new std::string, by read_file into one std::string kept across
// iterations, by std::ifstream into a std::string (the size from seekg and
// tellg, one read: the quick form of the idiom), and by a bare loop: open,
// fstat, a buffer of that size plus one from malloc, reads to the end,
// close, free.
//
// write_file: a 4 KiB and a 1 MiB file replaced by orvex::filesystem::
// write_file (durable, and not durable: the new file flushed before its
// rename either way, the directory after it only when durable) and by a
// bare sequence doing the same: open of a new temporary name (O_CREAT,
// O_EXCL), write, fsync, close, rename over the file, and when durable
// open, fsync and close of the directory. write_file also takes the old
// file's owner, group and mode and makes the file without a name first;
// the bare sequence does neither.
//
// Everything happens under a fresh directory in $TMPDIR (or /tmp), removed
// at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "orvex/filesystem.hpp"

namespace {

namespace ofs = orvex::filesystem;
namespace sfs = std::filesystem;
using bench::die;

const std::string& scratch() {
  static const std::string dir = bench::make_scratch("files");
  return dir;
}

std::string random_bytes(std::size_t n) {
  std::mt19937_64 random(n);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t r = random();
    std::memcpy(&s[i], &r, 8);
  }
  return s;
}

// The file of `size` bytes to read, made once.
const std::string& source_of(std::size_t size) {
  static std::vector<std::pair<std::size_t, std::string>> made;
  for (const auto& m : made)
    if (m.first == size) return m.second;
  const std::string p = scratch() + "/read-" + std::to_string(size);
  const std::string bytes = random_bytes(size);
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::close(fd) != 0)
    die("write " + p);
  made.emplace_back(size, p);
  return made.back().second;
}

void BM_ReadFile_Orvex(benchmark::State& state) {
  const std::string& p = source_of(static_cast<std::size_t>(state.range(0)));
  const ofs::path path(p);
  for (auto _ : state) {
    std::string bytes = ofs::read_file(path);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ReadFile_OrvexIntoKeptString(benchmark::State& state) {
  const std::string& p = source_of(static_cast<std::size_t>(state.range(0)));
  const ofs::path path(p);
  std::string bytes;
  for (auto _ : state) {
    ofs::read_file(path, bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ReadFile_Ifstream(benchmark::State& state) {
  const std::string& p = source_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::ifstream in(p, std::ios::binary);
    in.seekg(0, std::ios::end);
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0, std::ios::beg);
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    if (!in) die("ifstream");
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ReadFile_BareLoop(benchmark::State& state) {
  const std::string& p = source_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) die("open");
    const std::size_t room = static_cast<std::size_t>(st.st_size) + 1;
    char* buffer = static_cast<char*>(std::malloc(room));
    std::size_t n = 0;
    ssize_t got;
    while ((got = ::read(fd, buffer + n, room - n)) > 0) n += static_cast<std::size_t>(got);
    if (got < 0) die("read");
    ::close(fd);
    benchmark::DoNotOptimize(buffer);
    std::free(buffer);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// --- saves -----------------------------------------------------------------------

const std::string& bytes_of(std::size_t size) {
  static std::vector<std::pair<std::size_t, std::string>> made;
  for (const auto& m : made)
    if (m.first == size) return m.second;
  made.emplace_back(size, random_bytes(size));
  return made.back().second;
}

// The file each save replaces, one per benchmark, existing before the first.
std::string target(const char* tag, std::size_t size) {
  const std::string p = scratch() + "/" + tag + "-" + std::to_string(size);
  ofs::write_file(p, "old");
  return p;
}

void BM_WriteFile_Orvex(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const bool durable = state.range(1) != 0;
  const std::string p = target(durable ? "orvex-durable" : "orvex", size);
  const ofs::path path(p);
  const std::string& bytes = bytes_of(size);
  ofs::write_options o;
  o.durable = durable;
  for (auto _ : state) ofs::write_file(path, bytes, o);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_WriteFile_BareSequence(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const bool durable = state.range(1) != 0;
  const std::string p = target(durable ? "bare-durable" : "bare", size);
  const std::string tmp = p + ".tmp";
  const std::string& bytes = bytes_of(size);
  for (auto _ : state) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("open " + tmp);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), p.c_str()) != 0)
      die("save " + p);
    if (durable) {
      const int dir = ::open(scratch().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0 || ::fsync(dir) != 0 || ::close(dir) != 0) die("fsync " + scratch());
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

constexpr std::int64_t small = 4 << 10;
constexpr std::int64_t large = 64 << 20;

BENCHMARK(BM_ReadFile_Orvex)->Arg(small)->Arg(large)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFile_OrvexIntoKeptString)->Arg(small)->Arg(large)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFile_Ifstream)->Arg(small)->Arg(large)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFile_BareLoop)->Arg(small)->Arg(large)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteFile_Orvex)
    ->ArgsProduct({{4 << 10, 1 << 20}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteFile_BareSequence)
    ->ArgsProduct({{4 << 10, 1 << 20}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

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

// SPDX-License-Identifier: MIT

// The tree queries side by side with their peers, in one run:
// - glob("**/*.h") over a copy of /usr/include, against `find -name '*.h'`,
//   Python's glob.glob('**/*.h', recursive=True) (timed by Python itself,
//   so that starting the interpreter is not counted; its `**` enters links
//   to directories, so it finds more) and a bare walk on the
//   tree engine (fs::walk) testing each name with fnmatch(3); serial, and
//   the glob on 8 threads;
// - disk_usage over a tree of 100,510 entries (10 × 50 directories of 200
//   files of 100 bytes, every tenth with a second hard link in the same
//   directory), serial and on 8 threads, against `du -s`, `gdu -n -s`
//   (which uses every core), a bare readdir + fstatat loop summing blocks
//   (hard links not told apart) and the tool's `orvex-fs du -s -j 8` (the
//   same count through disk_usage, in a process of its own), when its path
//   is given as ORVEX_FS_TOOL.
// Every tree is made (or copied) once, outside the timed regions, under a
// fresh directory in $TMPDIR (or /tmp), and removed at the end. Before the
// timings, each result is checked against its peer's (the paths found, the
// bytes counted). Times are wall-clock. scripts/bench-queries builds and
// runs it with the peers installed.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "orvex/filesystem.hpp"

namespace {

namespace fs = orvex::filesystem;

using bench::die;
using bench::run_program;

const std::string& scratch() {
  static const std::string dir = bench::make_scratch("query");
  return dir;
}

// The first program of that name on the PATH ("" when there is none).
std::string program(const char* name) { return bench::find_program(name); }

// --- the trees ------------------------------------------------------------------

// A copy of /usr/include.
const std::string& headers() {
  static std::string made;
  if (made.empty()) {
    made = scratch() + "/include";
    if (run_program({"/bin/cp", "-a", "/usr/include", made}) != 0) die("cp -a /usr/include");
    ::sync();
  }
  return made;
}

// 10 × 50 directories of 200 files of 100 bytes; every tenth file has a
// second name.
const std::string& usage_tree() {
  static std::string made;
  if (!made.empty()) return made;
  made = scratch() + "/usage";
  const std::string data(100, 'x');
  if (::mkdir(made.c_str(), 0755) != 0) die("mkdir " + made);
  for (int i = 0; i < 10; ++i) {
    const std::string top = made + "/t" + std::to_string(i);
    if (::mkdir(top.c_str(), 0755) != 0) die("mkdir " + top);
    for (int j = 0; j < 50; ++j) {
      const std::string mid = top + "/m" + std::to_string(j);
      if (::mkdir(mid.c_str(), 0755) != 0) die("mkdir " + mid);
      for (int k = 0; k < 200; k += 1) {
        const std::string f = mid + "/file-" + std::to_string(k);
        if (k % 10 == 9) {
          if (::link((mid + "/file-" + std::to_string(k - 1)).c_str(), f.c_str()) != 0)
            die("link " + f);
          continue;
        }
        const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, data.data(), data.size()) != 100) die("write " + f);
        ::close(fd);
      }
    }
  }
  ::sync();
  return made;
}

std::uint64_t first_number(const std::string& text) {
  return std::strtoull(text.c_str(), nullptr, 10);
}

// --- glob -------------------------------------------------------------------------

std::size_t glob_count(unsigned threads) {
  fs::glob_options o;
  o.base = headers();
  o.threads = threads;
  return fs::glob("**/*.h", o).size();
}

// The bare engine walk: every entry, fnmatch on each name that is not a
// directory's (as `**/*.h` would, hidden names left out).
std::size_t bare_walk_fnmatch() {
  std::size_t n = 0;
  fs::walk_options o;
  fs::walk(
      headers(),
      [&](const fs::walk_entry& e) {
        if (e.name()[0] == '.') return fs::walk_action::skip;
        if (e.type() != fs::directory_file && ::fnmatch("*.h", e.name(), FNM_PERIOD) == 0) ++n;
        return fs::walk_action::proceed;
      },
      o);
  return n;
}

std::size_t find_count() {
  std::string out;
  if (run_program({program("find"), headers(), "-name", "*.h"}, &out) != 0) die("find");
  return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
}

// Python times its own glob; the seconds it took, and how many it found.
const char python_script[] =
    "import glob, sys, time\n"
    "t = time.perf_counter()\n"
    "n = len(glob.glob('**/*.h', root_dir=sys.argv[1], recursive=True))\n"
    "print(time.perf_counter() - t, n)\n";

void python_glob(double& seconds, std::size_t& count) {
  std::string out;
  if (run_program({program("python3"), "-c", python_script, headers()}, &out) != 0)
    die("python3");
  std::istringstream s(out);
  s >> seconds >> count;
}

void BM_glob(benchmark::State& state) {
  const unsigned threads = static_cast<unsigned>(state.range(0));
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = glob_count(threads));
  state.counters["matches"] = static_cast<double>(n);
}

void BM_glob_bare_walk_fnmatch(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = bare_walk_fnmatch());
  state.counters["matches"] = static_cast<double>(n);
}

void BM_glob_find(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = find_count());
  state.counters["matches"] = static_cast<double>(n);
}

void BM_glob_python(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    double seconds = 0;
    python_glob(seconds, n);
    state.SetIterationTime(seconds);
  }
  state.counters["matches"] = static_cast<double>(n);
}

// --- disk usage -----------------------------------------------------------------

void BM_disk_usage(benchmark::State& state) {
  fs::disk_usage_options o;
  o.threads = static_cast<unsigned>(state.range(0));
  std::uint64_t bytes = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bytes = fs::disk_usage(usage_tree(), o).allocated);
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The bare loop: readdir, one fstatat per entry relative to its listing,
// the blocks summed (no hard link told apart).
std::uint64_t bare_blocks(int fd) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return 0;
  }
  std::uint64_t bytes = 0;
  while (const dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) bytes += bare_blocks(sub);
    }
  }
  ::closedir(d);
  return bytes;
}

void BM_disk_usage_bare(benchmark::State& state) {
  std::uint64_t bytes = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        bytes = bare_blocks(::open(usage_tree().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_disk_usage_du(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (run_program({program("du"), "-s", "--block-size=1", usage_tree()}, &out) != 0) die("du");
  }
  state.counters["bytes"] = static_cast<double>(first_number(out));
}

void BM_disk_usage_gdu(benchmark::State& state) {
  std::string out;  // gdu's output, read and dropped
  for (auto _ : state) {
    out.clear();
    if (run_program({program("gdu"), "-n", "-s", usage_tree()}, &out) != 0) die("gdu");
  }
}

void BM_disk_usage_tool(benchmark::State& state) {
  const char* tool = std::getenv("ORVEX_FS_TOOL");
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (run_program({tool, "du", "-s", "-j", "8", usage_tree()}, &out) != 0) die("orvex-fs du");
  }
}

// Each result against its peer's before anything is timed.
void check_results() {
  const std::size_t g = glob_count(1), g8 = glob_count(8), bare = bare_walk_fnmatch(),
                    f = find_count();
  double seconds;
  std::size_t py;
  python_glob(seconds, py);
  std::fprintf(stderr, "**/*.h: glob %zu (8 threads %zu), bare walk %zu, find %zu, python %zu\n",
               g, g8, bare, f, py);
  // Python's `**` enters links to directories (/usr/include has some), so it
  // finds more; the others agree exactly.
  if (g != g8 || g != bare || g != f || py < g) die("the searches disagree");
  std::string out;
  run_program({program("du"), "-s", "--block-size=1", usage_tree()}, &out);
  const std::uint64_t du = first_number(out);
  out.clear();
  run_program({program("du"), "-sb", usage_tree()}, &out);
  const std::uint64_t dub = first_number(out);
  fs::disk_usage_options o;
  const fs::disk_usage_info serial = fs::disk_usage(usage_tree(), o);
  o.threads = 8;
  const fs::disk_usage_info parallel = fs::disk_usage(usage_tree(), o);
  std::fprintf(stderr,
               "usage tree: disk_usage %llu allocated, %llu apparent (8 threads %llu, %llu); "
               "du -s %llu, du -sb %llu\n",
               static_cast<unsigned long long>(serial.allocated),
               static_cast<unsigned long long>(serial.apparent),
               static_cast<unsigned long long>(parallel.allocated),
               static_cast<unsigned long long>(parallel.apparent),
               static_cast<unsigned long long>(du), static_cast<unsigned long long>(dub));
  if (serial.allocated != du || parallel.allocated != du || serial.apparent != dub ||
      parallel.apparent != dub)
    die("disk_usage disagrees with du");
}

}  // namespace

BENCHMARK(BM_glob)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_glob_bare_walk_fnmatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_glob_find)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_glob_python)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_disk_usage)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_disk_usage_bare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_disk_usage_du)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  check_results();
  if (!program("gdu").empty())
    benchmark::RegisterBenchmark("BM_disk_usage_gdu", BM_disk_usage_gdu)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  else
    std::fprintf(stderr, "gdu not found: its benchmark is left out (apt-get install gdu)\n");
  if (std::getenv("ORVEX_FS_TOOL"))
    benchmark::RegisterBenchmark("BM_disk_usage_tool_j8", BM_disk_usage_tool)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  run_program({"/bin/rm", "-rf", scratch()});
  return 0;
}

// SPDX-License-Identifier: MIT

// What the benchmark programs that build trees and run the command-line
// peers share: a fatal-error exit, a scratch directory of their own, a
// program found on the PATH, and a way to run a program and wait for it.
#ifndef ORVEX_FS_BENCHMARKS_BENCH_SUPPORT_HPP
#define ORVEX_FS_BENCHMARKS_BENCH_SUPPORT_HPP

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// A benchmark whose fixture cannot be built measures nothing: it stops.
[[noreturn]] inline void die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

// A new directory under $TMPDIR (or /tmp) named after `tag`, for the fixtures
// of one run; the program removes it at the end.
inline std::string make_scratch(const char* tag) {
  const char* env = std::getenv("TMPDIR");
  std::string templ = std::string(env && *env ? env : "/tmp") + "/orvex-" + tag + "-bench-XXXXXX";
  if (!::mkdtemp(&templ[0])) die("mkdtemp");
  return templ;
}

// The full path of the program `name` on the PATH; empty when there is none.
inline std::string find_program(const std::string& name) {
  const char* env = std::getenv("PATH");
  const std::string dirs = env && *env ? env : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::string();
}

// Runs the program `args[0]` (a full path) with `args` and waits for it; its
// standard output goes into `out` when given. Returns its exit status, or -1
// when it did not exit normally.
inline int run_program(const std::vector<std::string>& args, std::string* out = nullptr) {
  int fds[2] = {-1, -1};
  if (out && ::pipe(fds) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    if (out) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (out) {
    ::close(fds[1]);
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) die("waitpid");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The peak resident memory of this process's own image (VmHWM), in KiB. The
// rusage of a child would also count what it shared with its parent before
// exec.
inline long peak_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// The first program of that name on the PATH ("" when there is none).
inline std::string find_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// The first program of that name on the PATH, which must be there.
inline std::string program(const char* name) {
  std::string p = find_program(name);
  if (p.empty()) die(std::string("no ") + name + " on the PATH");
  return p;
}

// The load averages of /proc/loadavg, as "1m 5m 15m".
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline int open_dir(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) die(std::string("openat ") + name);
  return fd;
}

// The trees of the tool's whole-process benchmarks, made at `root`: `tops`
// directories of `mids` directories of `files` files (walk_bench's shapes);
// every tenth file holds 100 bytes, every twentieth is a second name of its
// neighbour. Synced, so that no writeback of it falls on a timing.
inline void make_tool_tree(const std::string& root, int tops, int mids, int files) {
  if (::mkdir(root.c_str(), 0755) != 0) die("mkdir " + root);
  const int rfd = open_dir(AT_FDCWD, root.c_str());
  const std::string data(100, 'x');
  for (int i = 0; i < tops; ++i) {
    const std::string top = "t" + std::to_string(i);
    if (::mkdirat(rfd, top.c_str(), 0755) != 0) die("mkdirat " + top);
    const int tfd = open_dir(rfd, top.c_str());
    for (int j = 0; j < mids; ++j) {
      const std::string mid = "m" + std::to_string(j);
      if (::mkdirat(tfd, mid.c_str(), 0755) != 0) die("mkdirat " + mid);
      const int mfd = open_dir(tfd, mid.c_str());
      for (int k = 0; k < files; ++k) {
        const std::string f = "file-" + std::to_string(k);
        if (k % 20 == 19) {
          const std::string first = "file-" + std::to_string(k - 1);
          if (::linkat(mfd, first.c_str(), mfd, f.c_str(), 0) != 0) die("linkat " + f);
          continue;
        }
        const int fd = ::openat(mfd, f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) die("openat " + f);
        if (k % 10 == 0 && ::write(fd, data.data(), data.size()) != 100) die("write " + f);
        ::close(fd);
      }
      ::close(mfd);
    }
    ::close(tfd);
  }
  ::close(rfd);
  ::sync();
}

// One repetition a round: each hands Google Benchmark the contender's next
// measured time.
template <class Contender>
void report_round(benchmark::State& state, Contender* c) {
  for (auto _ : state) state.SetIterationTime(c->times[c->reported++ % c->times.size()]);
}

// Reports the rounds measured for each contender (a `name`, its `times`, a
// count `reported`) through Google Benchmark, with the program's flags
// less its own --rounds=N.
template <class Contender>
void report_rounds(std::vector<Contender>& all, int rounds, int argc, char** argv) {
  for (Contender& c : all)
    benchmark::RegisterBenchmark(c.name.c_str(), report_round<Contender>, &c)
        ->Iterations(1)
        ->Repetitions(rounds)
        ->ReportAggregatesOnly(true)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) != 0) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

}  // namespace bench

#endif  // ORVEX_FS_BENCHMARKS_BENCH_SUPPORT_HPP

// SPDX-License-Identifier: MIT

// The tool's cp and rm as a shell user runs them, whole processes side by
// side with GNU's, on a tree of about 100,000 entries (tool_bench's 100k
// shape: directories of 200 files, 50 to a parent; every tenth file holds
// 100 bytes, every twentieth is a second name of its neighbour):
// - `orvex-fs rm -r T` and `orvex-fs rm -r -j 8 T` against `rm -rf T`, and
//   a bare loop in a process of its own (this program run again: readdir
//   and unlinkat, depth first, on one thread);
// - `orvex-fs cp -a T C` and `orvex-fs cp -a -j 8 T C` against `cp -a T C`.
// Before each run the tree it removes is made anew (`cp -a` of the source,
// then sync) and the copy it makes is removed (then sync), outside the
// timing, so that every run starts from the same state with the page cache
// warm. The runs are interleaved: each round runs every command once, in
// turn, and each figure is the median of its rounds; the load average is
// printed before and after. A first round, left out, checks each command's
// result (the tree gone; a copy with as many entries as the source).
//
//   tool_change_bench [--rounds=N] [benchmark flags]   ORVEX_FS_TOOL: the tool
//
// The timings go through Google Benchmark with manual time, one repetition
// per round (the aggregates give the median), and as a table of medians and
// ratios on stderr.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"

namespace {

using bench::die;

// --- the bare loop (this program, run again) ---------------------------------------

void bare_remove(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) die("fdopendir");
  std::vector<std::pair<std::string, bool>> names;
  while (const dirent* d = ::readdir(dir)) {
    const char* n = d->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    names.emplace_back(n, d->d_type == DT_DIR);
  }
  for (const auto& entry : names) {
    if (entry.second) {
      bare_remove(bench::open_dir(::dirfd(dir), entry.first.c_str()));
      if (::unlinkat(::dirfd(dir), entry.first.c_str(), AT_REMOVEDIR) != 0) die("unlinkat");
    } else if (::unlinkat(::dirfd(dir), entry.first.c_str(), 0) != 0) {
      die("unlinkat");
    }
  }
  ::closedir(dir);
}

int bare_main(const char* root) {
  bare_remove(bench::open_dir(AT_FDCWD, root));
  if (::rmdir(root) != 0) die("rmdir");
  return 0;
}

// --- running ------------------------------------------------------------------------

std::uint64_t count_entries(const std::string& find, const std::string& root) {
  std::string out;
  if (bench::run_program({find, root}, &out) != 0) die("find " + root);
  return static_cast<std::uint64_t>(std::count(out.begin(), out.end(), '\n'));
}

struct contender {
  std::string name;
  std::vector<std::string> args;
  std::string target;  // what the command removes, made anew before each run,
  bool removes;        // or the copy it makes, removed before each run
  std::vector<double> times;
  std::size_t reported = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--bare-rm") == 0) return bare_main(argv[2]);
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) die("readlink /proc/self/exe");
  const std::string self(exe, static_cast<std::size_t>(n));
  const char* tool_env = std::getenv("ORVEX_FS_TOOL");
  if (!tool_env || !*tool_env) {
    std::fprintf(stderr, "tool_change_bench: set ORVEX_FS_TOOL to the orvex-fs to measure\n");
    return 1;
  }
  const std::string tool = tool_env;
  int rounds = 7;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
  const std::string rm = bench::program("rm"), cp = bench::program("cp");
  const std::string find = bench::program("find");

  const std::string scratch = bench::make_scratch("tool-change");
  const std::string source = scratch + "/source";
  bench::make_tool_tree(source, 10, 50, 200);
  const std::uint64_t entries = count_entries(find, source);
  auto at = [&](const char* name) { return scratch + "/" + name; };
  std::vector<contender> all = {
      {"rm/rm_rf", {rm, "-rf", at("v1")}, at("v1"), true, {}},
      {"rm/orvex-fs_rm_r", {tool, "rm", "-r", at("v2")}, at("v2"), true, {}},
      {"rm/orvex-fs_rm_r_j8", {tool, "rm", "-r", "-j", "8", at("v3")}, at("v3"), true, {}},
      {"rm/bare_unlinkat", {self, "--bare-rm", at("v4")}, at("v4"), true, {}},
      {"cp_a/cp_a", {cp, "-a", source, at("c1")}, at("c1"), false, {}},
      {"cp_a/orvex-fs_cp_a", {tool, "cp", "-a", source, at("c2")}, at("c2"), false, {}},
      {"cp_a/orvex-fs_cp_a_j8", {tool, "cp", "-a", "-j", "8", source, at("c3")}, at("c3"), false,
       {}},
  };

  // One run: the state made ready outside the timing, then the command timed.
  auto run = [&](const contender& c) {
    if (c.removes) {
      if (bench::run_program({cp, "-a", source, c.target}) != 0) die("cp -a " + c.target);
    } else if (::access(c.target.c_str(), F_OK) == 0 &&
               bench::run_program({rm, "-rf", c.target}) != 0) {
      die("rm -rf " + c.target);
    }
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    if (bench::run_program(c.args) != 0) die(c.name + " failed");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  for (const contender& c : all) {
    run(c);
    if (c.removes && ::access(c.target.c_str(), F_OK) == 0) die(c.name + " left its tree");
    if (!c.removes && count_entries(find, c.target) != entries)
      die(c.name + " copied another number of entries");
  }
  std::fprintf(stderr, "the source holds %llu entries; each command checked\n",
               static_cast<unsigned long long>(entries));

  const std::string load_before = bench::load_average();
  for (int round = 0; round < rounds; ++round)
    for (contender& c : all) c.times.push_back(run(c));
  const std::string load_after = bench::load_average();

  std::fprintf(stderr, "\n%d rounds, interleaved; load average before %s, after %s; %ld CPUs\n",
               rounds, load_before.c_str(), load_after.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
  std::map<std::string, double> m;
  for (const contender& c : all) m[c.name] = bench::median(c.times);
  const double rf = m["rm/rm_rf"], ca = m["cp_a/cp_a"];
  std::fprintf(stderr,
               "rm -rf %.1f ms; rm -r %.1f ms (%.2fx, target <= 1.1x), rm -r -j 8 %.1f ms "
               "(%.2fx, target <= 0.3x), bare %.1f ms\n",
               rf * 1e3, m["rm/orvex-fs_rm_r"] * 1e3, m["rm/orvex-fs_rm_r"] / rf,
               m["rm/orvex-fs_rm_r_j8"] * 1e3, m["rm/orvex-fs_rm_r_j8"] / rf,
               m["rm/bare_unlinkat"] * 1e3);
  std::fprintf(stderr,
               "cp -a %.1f ms; cp -a %.1f ms (%.2fx, target <= 1.1x), cp -a -j 8 %.1f ms "
               "(%.2fx, target <= 0.4x)\n",
               ca * 1e3, m["cp_a/orvex-fs_cp_a"] * 1e3, m["cp_a/orvex-fs_cp_a"] / ca,
               m["cp_a/orvex-fs_cp_a_j8"] * 1e3, m["cp_a/orvex-fs_cp_a_j8"] / ca);

  bench::report_rounds(all, rounds, argc, argv);
  bench::run_program({rm, "-rf", "--", scratch});
  return 0;
}

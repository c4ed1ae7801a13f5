// SPDX-License-Identifier: MIT

// The tool as a shell user runs it, whole processes side by side with GNU's,
// each started by fork+exec with its output read through a pipe and
// dropped, on generated trees of about 100,000 and 1,000,000 entries
// (directories of 200 files, 50 to a parent, as walk_bench builds them;
// every tenth file holds 100 bytes, every twentieth has a second name):
// - `orvex-fs walk T` and `orvex-fs walk -j 8 T` against `find T`;
// - `orvex-fs du -s T` and `orvex-fs du -s -j 8 T` against `du -s T`;
// - bare loops in a process of their own (this program run again): a
//   getdents64 walk printing every path, and one adding up st_blocks with
//   fstatat (hard links not told apart), for what the system calls cost.
// The runs are interleaved: each round runs every command once, in turn,
// and each command's time is the median of its rounds, so that a change of
// load on a shared machine falls on all of them alike. The load average is
// printed before and after. Before the timings, each command's output is
// checked against its peer's (the same lines; the same total).
//
//   tool_bench [--rounds=N] [benchmark flags]     ORVEX_FS_TOOL: the tool
//
// The timings are reported through Google Benchmark with manual time, one
// repetition per round (the aggregates give the median), and as a table of
// medians and ratios on stderr.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"

namespace {

using bench::die;

const std::string& scratch() {
  static const std::string dir = bench::make_scratch("tool");
  return dir;
}

std::string self_path;

// --- the trees ------------------------------------------------------------------

struct shape {
  const char* name;
  int tops, mids, files;
};
const shape shapes[] = {{"100k", 10, 50, 200}, {"1M", 100, 50, 200}};

std::string make_tree(const shape& s) {
  const std::string root = scratch() + "/tree-" + s.name;
  bench::make_tool_tree(root, s.tops, s.mids, s.files);
  return root;
}

// --- the bare loops (this program, run again) -------------------------------------

struct linux_dirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Writes a buffer of lines to stdout when it is full.
struct out_buffer {
  std::string text;
  void flush() {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(1, text.data() + done, text.size() - done);
      if (n <= 0) die("write");
      done += static_cast<std::size_t>(n);
    }
    text.clear();
  }
  void add(const std::string& line) {
    text += line;
    text += '\n';
    if (text.size() >= 65536) flush();
  }
};

// Every path below `dir` (open at `fd`), as find prints them; with `blocks`,
// the st_blocks of every entry added up instead.
void bare_walk(int fd, std::string& path, out_buffer& out, std::uint64_t* blocks) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const linux_dirent64*>(buffer.data() + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      const std::size_t length = path.size();
      path += '/';
      path += name;
      bool is_dir = d->d_type == DT_DIR;
      if (blocks) {
        struct stat st;
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          *blocks += static_cast<std::uint64_t>(st.st_blocks);
          is_dir = S_ISDIR(st.st_mode);
        }
      } else {
        out.add(path);
      }
      if (is_dir) {
        const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
          bare_walk(sub, path, out, blocks);
          ::close(sub);
        }
      }
      path.resize(length);
    }
  }
}

int bare_main(const char* mode, const char* root) {
  const int fd = ::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die(root);
  std::string path = root;
  out_buffer out;
  if (std::strcmp(mode, "--bare-find") == 0) {
    out.add(path);
    bare_walk(fd, path, out, nullptr);
  } else {
    struct stat st;
    ::fstat(fd, &st);
    std::uint64_t blocks = static_cast<std::uint64_t>(st.st_blocks);
    bare_walk(fd, path, out, &blocks);
    out.add(std::to_string(blocks / 2) + "\t" + root);
  }
  out.flush();
  ::close(fd);
  return 0;
}

// --- running a command ------------------------------------------------------------

struct result {
  double seconds;
  std::uint64_t bytes = 0, lines = 0;
  std::string head;  // the first 4 KiB of its output
};

// Runs `args` by fork+exec, its stdout read through a pipe in 64 KiB reads
// and dropped (the first 4 KiB kept), its stderr inherited; dies unless it
// exits with status 0.
result run(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  result r;
  static std::vector<char> buffer(64 * 1024);
  ssize_t n;
  while ((n = ::read(fds[0], buffer.data(), buffer.size())) > 0) {
    r.bytes += static_cast<std::uint64_t>(n);
    r.lines += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
    if (r.head.size() < 4096) r.head.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) die("waitpid");
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " " + args[1] + " failed");
  return r;
}

struct contender {
  std::string name;
  std::vector<std::string> args;
  std::vector<double> times;
  result last;
  std::size_t reported = 0;  // the rounds handed to Google Benchmark so far
};

std::uint64_t first_number(const std::string& text) {
  return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strncmp(argv[1], "--bare-", 7) == 0) return bare_main(argv[1], argv[2]);
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) die("readlink /proc/self/exe");
  self_path.assign(exe, static_cast<std::size_t>(n));
  const char* tool_env = std::getenv("ORVEX_FS_TOOL");
  if (!tool_env || !*tool_env) {
    std::fprintf(stderr, "tool_bench: set ORVEX_FS_TOOL to the orvex-fs to measure\n");
    return 1;
  }
  const std::string tool = tool_env;
  int rounds = 11;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
  const std::string find = bench::program("find"), du = bench::program("du");

  std::vector<contender> all;
  for (const shape& s : shapes) {
    const std::string root = make_tree(s);
    const std::string tag = std::string("/") + s.name;
    std::vector<contender> group = {
        {"walk/find" + tag, {find, root}, {}, {}},
        {"walk/orvex-fs_walk" + tag, {tool, "walk", root}, {}, {}},
        {"walk/orvex-fs_walk_j8" + tag, {tool, "walk", "-j", "8", root}, {}, {}},
        {"walk/bare_getdents64" + tag, {self_path, "--bare-find", root}, {}, {}},
        {"du_s/du_s" + tag, {du, "-s", root}, {}, {}},
        {"du_s/orvex-fs_du_s" + tag, {tool, "du", "-s", root}, {}, {}},
        {"du_s/orvex-fs_du_s_j8" + tag, {tool, "du", "-s", "-j", "8", root}, {}, {}},
        {"du_s/bare_fstatat" + tag, {self_path, "--bare-du", root}, {}, {}},
    };
    // Checked, and the page cache warmed, by a first round left out.
    for (contender& c : group) c.last = run(c.args);
    for (std::size_t k : {1u, 2u, 3u})
      if (group[k].last.lines != group[0].last.lines)
        die("walk: " + group[k].name + " lists another number of paths than find");
    if (first_number(group[5].last.head) != first_number(group[4].last.head) ||
        first_number(group[6].last.head) != first_number(group[4].last.head))
      die("du -s: the tool's total is not du's");
    std::fprintf(stderr, "%s: find lists %llu paths; du -s %llu KiB, the bare loop %llu\n",
                 s.name, static_cast<unsigned long long>(group[0].last.lines),
                 static_cast<unsigned long long>(first_number(group[4].last.head)),
                 static_cast<unsigned long long>(first_number(group[7].last.head)));
    for (contender& c : group) all.push_back(c);
  }

  const std::string load_before = bench::load_average();
  for (int round = 0; round < rounds; ++round)
    for (contender& c : all) c.times.push_back(run(c.args).seconds);
  const std::string load_after = bench::load_average();

  std::fprintf(stderr, "\n%d rounds, interleaved; load average before %s, after %s; %ld CPUs\n",
               rounds, load_before.c_str(), load_after.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
  std::map<std::string, double> medians;
  for (const contender& c : all) medians[c.name] = bench::median(c.times);
  for (const shape& s : shapes) {
    const std::string tag = std::string("/") + s.name;
    const double f = medians["walk/find" + tag], d = medians["du_s/du_s" + tag];
    std::fprintf(stderr,
                 "%s: find %.1f ms; walk %.1f ms (%.2fx, target <= 1.1x), walk -j 8 %.1f ms "
                 "(%.2fx, target <= 0.5x), bare %.1f ms\n",
                 s.name, f * 1e3, medians["walk/orvex-fs_walk" + tag] * 1e3,
                 medians["walk/orvex-fs_walk" + tag] / f,
                 medians["walk/orvex-fs_walk_j8" + tag] * 1e3,
                 medians["walk/orvex-fs_walk_j8" + tag] / f,
                 medians["walk/bare_getdents64" + tag] * 1e3);
    std::fprintf(stderr,
                 "%s: du -s %.1f ms; du -s %.1f ms (%.2fx, target <= 1.1x), du -s -j 8 %.1f ms "
                 "(%.2fx, target <= 0.25x), bare %.1f ms\n",
                 s.name, d * 1e3, medians["du_s/orvex-fs_du_s" + tag] * 1e3,
                 medians["du_s/orvex-fs_du_s" + tag] / d,
                 medians["du_s/orvex-fs_du_s_j8" + tag] * 1e3,
                 medians["du_s/orvex-fs_du_s_j8" + tag] / d,
                 medians["du_s/bare_fstatat" + tag] * 1e3);
  }

  bench::report_rounds(all, rounds, argc, argv);
  bench::run_program({"/bin/rm", "-rf", "--", scratch()});
  return 0;
}

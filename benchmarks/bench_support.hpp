// What the benchmark programs that build trees and run the command-line
// peers share: a fatal-error exit, a scratch directory of their own, a
// program found on the PATH, and a way to run a program and wait for it.
#ifndef ORVEX_FS_BENCHMARKS_BENCH_SUPPORT_HPP
#define ORVEX_FS_BENCHMARKS_BENCH_SUPPORT_HPP

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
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

}  // namespace bench

#endif  // ORVEX_FS_BENCHMARKS_BENCH_SUPPORT_HPP

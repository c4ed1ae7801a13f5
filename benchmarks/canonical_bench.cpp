// SPDX-License-Identifier: MIT

// canonical of 10,000 existing paths, each passing through two symbolic links
// (one with a relative text, one with an absolute text) and, for half of
// them, a '..', against three peers:
//
//   - realpath(3);
//   - std::filesystem::canonical;
//   - a bare loop in C style that makes exactly the system calls the
//     library's algorithm makes: one stat of the whole path, one lstat per
//     element appended, one readlink per link, and a restart from the first
//     element after each link. It is the floor for that algorithm; realpath
//     makes fewer calls and so is not a like-for-like target.
//
// The tree, made under the temporary directory and removed afterwards:
//
//   d<i>/s<j>/f<k>   files, i, j < 10, k < 100
//   l<i>          -> d<i>                           (relative text)
//   d<i>/s<j>/x   -> <root>/d<(i+1)%10>/s<j>        (absolute text)
//
// and the paths <root>/l<i>/s<j>/x/f<k>, or <root>/l<i>/s<j>/../s<j>/x/f<k>
// for odd k.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"

namespace {

namespace fs = orvex::filesystem;

constexpr int dirs = 10;
constexpr int subdirs = 10;
constexpr int files = 100;

std::string root;
std::vector<std::string> texts;
std::vector<fs::path> orvex_paths;
std::vector<std::filesystem::path> std_paths;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "canonical_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::string name(const char* prefix, int n) { return prefix + std::to_string(n); }

void build_tree() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvex-canonical-bench-XXXXXX";
  if (!::mkdtemp(&templ[0])) die("mkdtemp");
  char* resolved = ::realpath(templ.c_str(), nullptr);
  if (!resolved) die("realpath " + templ);
  root = resolved;
  std::free(resolved);

  for (int i = 0; i < dirs; ++i) {
    const std::string d = root + "/" + name("d", i);
    if (::mkdir(d.c_str(), 0777) != 0) die("mkdir " + d);
    const std::string l = root + "/" + name("l", i);
    if (::symlink(name("d", i).c_str(), l.c_str()) != 0) die("symlink " + l);
    for (int j = 0; j < subdirs; ++j) {
      const std::string s = d + "/" + name("s", j);
      if (::mkdir(s.c_str(), 0777) != 0) die("mkdir " + s);
      const std::string target = root + "/" + name("d", (i + 1) % dirs) + "/" + name("s", j);
      if (::symlink(target.c_str(), (s + "/x").c_str()) != 0) die("symlink " + s + "/x");
      for (int k = 0; k < files; ++k) {
        const std::string f = s + "/" + name("f", k);
        const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0) die("open " + f);
        ::close(fd);
      }
    }
  }

  for (int i = 0; i < dirs; ++i)
    for (int j = 0; j < subdirs; ++j)
      for (int k = 0; k < files; ++k) {
        std::string p = root + "/" + name("l", i) + "/" + name("s", j);
        if (k % 2 == 1) p += "/../" + name("s", j);
        p += "/x/" + name("f", k);
        texts.push_back(p);
        orvex_paths.emplace_back(p);
        std_paths.emplace_back(p);
      }
}

void remove_tree() {
  for (int i = 0; i < dirs; ++i) {
    const std::string d = root + "/" + name("d", i);
    for (int j = 0; j < subdirs; ++j) {
      const std::string s = d + "/" + name("s", j);
      for (int k = 0; k < files; ++k) ::unlink((s + "/" + name("f", k)).c_str());
      ::unlink((s + "/x").c_str());
      ::rmdir(s.c_str());
    }
    ::rmdir(d.c_str());
    ::unlink((root + "/" + name("l", i)).c_str());
  }
  ::rmdir(root.c_str());
}

// --- the bare loop ---------------------------------------------------------------

constexpr int max_restarts = 40;

// Cuts `out` (of length `len`) back to its parent; the root stays.
std::size_t parent_length(const char* out, std::size_t len) {
  while (len > 1 && out[len - 1] != '/') --len;
  if (len > 1) --len;
  return len;
}

// The canonical form of the absolute path `p` into `out` (PATH_MAX bytes), by
// the library's algorithm; -1 with errno on failure.
int bare_canonical(const char* p, char* out) {
  struct stat st;
  if (::stat(p, &st) != 0) return -1;
  char sources[2][PATH_MAX];
  std::size_t plen = std::strlen(p);
  if (plen >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(sources[0], p, plen + 1);
  int current = 0;
  for (int restarts = 0;;) {
    const char* s = sources[current];
    // The root directory is the first element appended.
    out[0] = '/';
    out[1] = '\0';
    std::size_t len = 1;
    if (::lstat(out, &st) != 0) return -1;
    while (*s == '/') ++s;
    bool restarted = false;
    while (*s != '\0') {
      const char* e = s;
      while (*e != '\0' && *e != '/') ++e;
      const std::size_t n = static_cast<std::size_t>(e - s);
      if (n == 2 && s[0] == '.' && s[1] == '.') {
        len = parent_length(out, len);
        out[len] = '\0';
      } else if (!(n == 1 && s[0] == '.')) {
        if (len > 1) out[len++] = '/';
        std::memcpy(out + len, s, n);
        len += n;
        out[len] = '\0';
        if (::lstat(out, &st) != 0) return -1;
        if (S_ISLNK(st.st_mode)) {
          if (restarts++ == max_restarts) {
            errno = ELOOP;
            return -1;
          }
          char link[PATH_MAX];
          const ssize_t r = ::readlink(out, link, sizeof link - 1);
          if (r < 0) return -1;
          link[r] = '\0';
          len = parent_length(out, len);
          out[len] = '\0';
          char* next = sources[current ^ 1];
          std::size_t nlen = 0;
          if (link[0] != '/') {
            std::memcpy(next, out, len);
            nlen = len;
            if (nlen > 1) next[nlen++] = '/';
          }
          std::memcpy(next + nlen, link, static_cast<std::size_t>(r));
          nlen += static_cast<std::size_t>(r);
          const std::size_t rest = std::strlen(e);
          if (nlen + rest >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return -1;
          }
          std::memcpy(next + nlen, e, rest + 1);
          current ^= 1;
          restarted = true;
          break;
        }
      }
      s = e;
      while (*s == '/') ++s;
    }
    if (!restarted) return 0;
  }
}

// Every peer must agree on every path before anything is timed.
void check_agreement() {
  char buffer[PATH_MAX];
  char real[PATH_MAX];
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!::realpath(texts[i].c_str(), real)) die("realpath " + texts[i]);
    if (bare_canonical(texts[i].c_str(), buffer) != 0) die("bare loop " + texts[i]);
    const std::string mine = fs::canonical(orvex_paths[i]).native();
    const std::string theirs = std::filesystem::canonical(std_paths[i]).native();
    if (mine != real || theirs != real || std::strcmp(buffer, real) != 0) {
      std::fprintf(stderr, "canonical_bench: results differ for %s: %s, %s, %s, %s\n",
                   texts[i].c_str(), mine.c_str(), theirs.c_str(), buffer, real);
      std::exit(1);
    }
  }
}

// --- benchmarks ------------------------------------------------------------------

void BM_orvex_canonical(benchmark::State& state) {
  for (auto _ : state) {
    for (const fs::path& p : orvex_paths) {
      fs::error_code ec;
      fs::path result = fs::canonical(p, ec);
      benchmark::DoNotOptimize(result);
      if (ec) state.SkipWithError("canonical failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(orvex_paths.size()));
}

void BM_bare_loop(benchmark::State& state) {
  char out[PATH_MAX];
  for (auto _ : state) {
    for (const std::string& p : texts) {
      if (bare_canonical(p.c_str(), out) != 0) state.SkipWithError("bare loop failed");
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}

void BM_realpath(benchmark::State& state) {
  char out[PATH_MAX];
  for (auto _ : state) {
    for (const std::string& p : texts) {
      if (!::realpath(p.c_str(), out)) state.SkipWithError("realpath failed");
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}

void BM_std_filesystem_canonical(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::filesystem::path& p : std_paths) {
      std::error_code ec;
      std::filesystem::path result = std::filesystem::canonical(p, ec);
      benchmark::DoNotOptimize(result);
      if (ec) state.SkipWithError("std::filesystem::canonical failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(std_paths.size()));
}

// The machine's noise (a virtual machine's system calls vary by several per
// cent from one second to the next) is larger than the gap being measured,
// so the ratio to the bare loop is also taken in alternating blocks of 500
// paths, each block timed for both, and reported as a counter.
void BM_orvex_over_bare_loop(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  constexpr std::size_t block = 500;
  char out[PATH_MAX];
  clock::duration orvex_time{};
  clock::duration bare_time{};
  for (auto _ : state) {
    for (std::size_t first = 0; first < texts.size(); first += block) {
      const std::size_t last = std::min(first + block, texts.size());
      const clock::time_point t0 = clock::now();
      for (std::size_t i = first; i < last; ++i) {
        fs::error_code ec;
        fs::path result = fs::canonical(orvex_paths[i], ec);
        benchmark::DoNotOptimize(result);
      }
      const clock::time_point t1 = clock::now();
      for (std::size_t i = first; i < last; ++i) {
        bare_canonical(texts[i].c_str(), out);
        benchmark::DoNotOptimize(out);
      }
      const clock::time_point t2 = clock::now();
      orvex_time += t1 - t0;
      bare_time += t2 - t1;
    }
  }
  state.counters["ratio"] = std::chrono::duration<double>(orvex_time).count() /
                            std::chrono::duration<double>(bare_time).count();
}

BENCHMARK(BM_orvex_canonical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bare_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_realpath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_filesystem_canonical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_orvex_over_bare_loop)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  build_tree();
  check_agreement();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove_tree();
  return 0;
}

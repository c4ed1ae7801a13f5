// SPDX-License-Identifier: MIT

// The copy of whole trees as cp -a makes them: `copy` with
// copy_options::archive on one, 4 and 8 threads, beside `cp -a` and
// `rsync -a` (each run as a process, as a user runs it) and a bare serial
// loop making the calls the copy makes. Two trees, built once: 10,000
// files of 0 to 64 KiB (100 directories of 100, 10 x 10) and 100,000 empty
// files (100 directories of 1000). The source is read once before the
// rounds (a warm page cache); before each round the destination is removed
// and the removal written back (sync), outside the timed region.
//
// Also the peak resident memory of one archive copy of each tree, each in a
// process of its own.
//
// Needs rsync (Debian's rsync): without it the program stops and says so.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <linux/fs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "orvex/filesystem.hpp"

namespace {

namespace ofs = orvex::filesystem;
using bench::die;
using bench::peak_kib;
using bench::run_program;

const std::string& scratch() {
  static const std::string dir = bench::make_scratch("copy");
  return dir;
}

// --- the trees -------------------------------------------------------------------

struct shape {
  const char* name;
  int tops, mids, files;
  bool sized;  // files of 0 to 64 KiB, else empty
};
const shape shapes[] = {{"10k", 10, 10, 100, true}, {"100k", 10, 10, 1000, false}};

int open_dir(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die(std::string("open ") + name);
  return fd;
}

void make_tree(const std::string& root, const shape& s) {
  if (::mkdir(root.c_str(), 0755) != 0) die("mkdir " + root);
  const int rfd = open_dir(AT_FDCWD, root.c_str());
  std::vector<char> data(64 * 1024);
  std::uint64_t x = 88172645463325252ull;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  for (int i = 0; i < s.tops; ++i) {
    const std::string top = "t" + std::to_string(i);
    if (::mkdirat(rfd, top.c_str(), 0755) != 0) die("mkdirat " + top);
    const int tfd = open_dir(rfd, top.c_str());
    for (int j = 0; j < s.mids; ++j) {
      const std::string mid = "m" + std::to_string(j);
      if (::mkdirat(tfd, mid.c_str(), 0755) != 0) die("mkdirat " + mid);
      const int mfd = open_dir(tfd, mid.c_str());
      for (int k = 0; k < s.files; ++k) {
        const std::string f = "file-" + std::to_string(k);
        const int fd = ::openat(mfd, f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) die("openat " + f);
        if (s.sized) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          const std::size_t n = static_cast<std::size_t>(x % (64 * 1024 + 1));
          if (::write(fd, data.data(), n) != static_cast<ssize_t>(n)) die("write " + f);
        }
        ::close(fd);
      }
      ::close(mfd);
    }
    ::close(tfd);
  }
  ::close(rfd);
}

// Reads every file once, so that the rounds find the source in the cache.
void warm(const std::string& root) {
  std::vector<char> buffer(1 << 16);
  ofs::walk(root, [&](const ofs::walk_entry& e) {
    if (e.type() != ofs::regular_file) return;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  });
}

const std::string& tree(int which) {
  static std::string made[2];
  if (made[which].empty()) {
    made[which] = scratch() + "/tree-" + shapes[which].name;
    make_tree(made[which], shapes[which]);
    ::sync();
    warm(made[which]);
  }
  return made[which];
}

std::string destination() { return scratch() + "/copy"; }

void clear_destination() {
  ofs::error_code ec;
  ofs::remove_all(destination(), 8, ec);
  if (ec) die("remove_all " + destination());
  ::sync();
}

// --- the bare loop: the calls the archive copy makes, and nothing else -------------

void bare_copy_file(int from_dir, int to_dir, const char* name) {
  const int in = ::openat(from_dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) die("open source");
  struct stat st;
  if (::fstat(in, &st) != 0 || ::fcntl(in, F_SETFL, 0) != 0) die("fstat source");
  const int out = ::openat(to_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) die("create copy");
  struct stat own;
  if (::fstat(out, &own) != 0) die("fstat copy");
  if (st.st_size > 0) {
    if (::ioctl(out, FICLONE, in) != 0) {
      while (::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0) > 0) {
      }
    }
  } else {
    char b[1];
    if (::read(in, b, sizeof b) != 0) die("read");
  }
  char names[256];
  if (::flistxattr(in, names, sizeof names) < 0 && errno != ENOTSUP) die("flistxattr");
  if (::fchmod(out, st.st_mode & 07777) != 0) die("fchmod");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, times) != 0) die("futimens");
  ::close(out);
  ::close(in);
}

void bare_copy_dir(int from_parent, int to_parent, const char* name) {
  struct stat st;
  if (::fstatat(from_parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) die("fstatat");
  if (::mkdirat(to_parent, name, 0700) != 0) die("mkdirat");
  const int to = ::openat(to_parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int from = ::openat(from_parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (to < 0 || from < 0) die("open directory");
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::getdents64(from, buffer.data(), buffer.size());
    if (n < 0) die("getdents64");
    if (n == 0) break;
    for (ssize_t pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer.data() + pos);
      pos += d->d_reclen;
      if (d->d_name[0] == '.' && (d->d_name[1] == 0 || (d->d_name[1] == '.' && d->d_name[2] == 0)))
        continue;
      if (d->d_type == DT_DIR)
        bare_copy_dir(from, to, d->d_name);
      else
        bare_copy_file(from, to, d->d_name);
    }
  }
  ::close(from);
  struct stat own;
  if (::fstat(to, &own) != 0) die("fstat directory");
  const int attrs = ::openat(from_parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat again;
  char names[256];
  if (attrs < 0 || ::fstat(attrs, &again) != 0) die("open for attributes");
  if (::flistxattr(attrs, names, sizeof names) < 0 && errno != ENOTSUP) die("flistxattr");
  ::close(attrs);
  if (::fchmod(to, st.st_mode & 07777) != 0) die("fchmod directory");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(to, times) != 0) die("futimens directory");
  ::close(to);
}

// --- the benchmarks ------------------------------------------------------------------

enum class peer { orvex, cp, rsync, bare };

void copy_once(peer who, int which, unsigned threads) {
  const std::string& src = tree(which);
  switch (who) {
    case peer::orvex: {
      ofs::copy_settings s;
      s.options = ofs::copy_options::archive;
      s.threads = threads;
      ofs::copy(src, destination(), s);
      break;
    }
    case peer::cp:
      if (run_program({"/bin/cp", "-a", src, destination()}) != 0) die("cp -a");
      break;
    case peer::rsync:
      if (run_program({"/usr/bin/rsync", "-a", src + "/", destination()}) != 0) die("rsync -a");
      break;
    case peer::bare:
      break;  // timed apart, in BM_copy
  }
}

void BM_copy(benchmark::State& state, peer who, int which, unsigned threads) {
  for (auto _ : state) {
    clear_destination();
    const auto start = std::chrono::steady_clock::now();
    if (who == peer::bare) {
      // The loop copies the tree under its own name into a directory of
      // its own; the rename to the destination's name is not timed.
      const std::string stage = scratch() + "/stage";
      ::mkdir(stage.c_str(), 0755);
      const std::string& src = tree(which);
      const int from = open_dir(AT_FDCWD, (src + "/..").c_str());
      const int to = open_dir(AT_FDCWD, stage.c_str());
      const std::string name = src.substr(src.rfind('/') + 1);
      bare_copy_dir(from, to, name.c_str());
      ::close(from);
      ::close(to);
      const auto end = std::chrono::steady_clock::now();
      state.SetIterationTime(std::chrono::duration<double>(end - start).count());
      if (::rename((stage + "/" + name).c_str(), destination().c_str()) != 0) die("rename");
      ::rmdir(stage.c_str());
      continue;
    }
    copy_once(who, which, threads);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

std::string self_path;

void BM_peak(benchmark::State& state, int which) {
  const std::string src = tree(which);
  long kib = -1;
  for (auto _ : state) {
    clear_destination();
    std::string out;
    if (run_program({self_path, "--copy-once", src, destination()}, &out) != 0 ||
        std::sscanf(out.c_str(), "%ld", &kib) != 1)
      state.SkipWithError("child failed");
  }
  state.counters["peak_KiB"] = static_cast<double>(kib);
}

}  // namespace

int main(int argc, char** argv) {
  // The child of the memory benchmark: one archive copy, nothing else.
  if (argc == 4 && std::strcmp(argv[1], "--copy-once") == 0) {
    ofs::copy(argv[2], argv[3], ofs::copy_options::archive);
    std::printf("%ld\n", peak_kib());
    return 0;
  }
  if (::access("/usr/bin/rsync", X_OK) != 0) {
    std::fprintf(stderr, "copy_bench needs rsync (Debian: apt-get install rsync)\n");
    return 1;
  }
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) die("readlink /proc/self/exe");
  self_path.assign(exe, static_cast<std::size_t>(n));

  struct row {
    const char* name;
    peer who;
    unsigned threads;
  };
  const row rows[] = {{"archive", peer::orvex, 1},          {"archive_4_threads", peer::orvex, 4},
                      {"archive_8_threads", peer::orvex, 8}, {"cp_a", peer::cp, 1},
                      {"rsync_a", peer::rsync, 1},          {"bare_loop", peer::bare, 1}};
  for (int which = 0; which < 2; ++which)
    for (const row& r : rows)
      benchmark::RegisterBenchmark(
          ("copy/" + std::string(shapes[which].name) + "/" + r.name).c_str(), BM_copy, r.who,
          which, r.threads)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
  benchmark::RegisterBenchmark("peak_memory/10k", BM_peak, 0)->Iterations(1);
  benchmark::RegisterBenchmark("peak_memory/100k", BM_peak, 1)->Iterations(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  clear_destination();
  ofs::remove_all(scratch(), 8);
  return 0;
}

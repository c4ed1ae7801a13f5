// SPDX-License-Identifier: MIT

// The fault layer's definitions: the armed plans and counts, and the C
// library calls the test programs define in place of the real ones (see
// fault.hpp).
#include "support/fault.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvex_test {
namespace fault {

namespace {

struct plan {
  int err = 0;            // errno to fail with, 0 for none
  std::size_t limit = 0;  // maximum bytes, 0 for none
  bool fill = false;      // pretend the whole buffer was filled
  bool supply = false;    // return `data` instead of reading
  std::string data;
  bool pretend = false;  // return `result` without running the call
  long result = 0;
  int first = 0;  // the count at which it starts firing
  int times = 0;  // how many calls it fires for
};

struct state {
  std::mutex mutex;
  std::map<std::string, int> counts;
  std::map<std::string, std::vector<plan>> plans;
  std::map<std::string, std::function<void(const char*)>> hooks;
  std::string prefix;
  struct opened {
    int flags;
    std::string path;
  };
  std::map<int, opened> open_flags;  // descriptors the interposed opens gave
  closed_kind last_failed_close = closed_kind::unknown;
  std::string last_fired;  // the path of the call a fault failed last
  std::function<void()> fire_hook;
};

state& the_state() {
  static state* s = new state();  // never destroyed: calls may come during exit
  return *s;
}

thread_local bool in_hook = false;
thread_local int layer_depth = 0;

// Marks the layer's own bookkeeping on this thread (see in_layer).
struct layer_scope {
  layer_scope() noexcept { ++layer_depth; }
  ~layer_scope() { --layer_depth; }
  layer_scope(const layer_scope&) = delete;
  layer_scope& operator=(const layer_scope&) = delete;
};

}  // namespace

std::atomic<bool> sysconf_armed{false};

namespace {
std::atomic<bool> kinds_hidden{false};
}  // namespace

namespace {

struct verdict {
  int err = 0;
  std::size_t limit = 0;
  bool fill = false;
  bool supply = false;
  std::string data;
  bool pretend = false;
  long result = 0;
};

// Counts the call and decides whether it fails. Runs the hook first.
verdict intercept(const char* call, const char* path, int fd = -1) {
  verdict v;
  if (in_hook) return v;
  state& s = the_state();
  std::function<void(const char*)> hook;
  std::function<void()> fired;
  {
    const layer_scope own;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (path && !s.prefix.empty() && std::strncmp(path, s.prefix.c_str(), s.prefix.size()) != 0)
      return v;
    const int n = ++s.counts[call];
    auto it = s.plans.find(call);
    if (it != s.plans.end()) {
      for (const plan& p : it->second) {
        if (n >= p.first && n < p.first + p.times) {
          v.err = p.err;
          v.limit = p.limit;
          v.fill = p.fill;
          v.supply = p.supply;
          v.data = p.data;
          v.pretend = p.pretend;
          v.result = p.result;
        }
      }
    }
    if (v.err) {
      const auto o = path ? s.open_flags.end() : s.open_flags.find(fd);
      s.last_fired = path ? path : o != s.open_flags.end() ? o->second.path : std::string();
      fired = s.fire_hook;
    }
    auto h = s.hooks.find(call);
    if (h != s.hooks.end()) hook = h->second;
  }
  if (fired) {
    in_hook = true;
    fired();
    in_hook = false;
  }
  if (hook) {
    in_hook = true;
    hook(path);
    in_hook = false;
  }
  return v;
}

template <class F>
F next(const char* name) {
  void* sym = ::dlsym(RTLD_NEXT, name);
  if (!sym) {
    std::fprintf(stderr, "fault: no real %s\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(sym);
}

}  // namespace

namespace {

// Arms `p` for the `nth` call of `call` from now on and the `times` - 1
// after it.
void arm(const std::string& call, plan p, int nth, int times) {
  state& s = the_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  p.first = s.counts[call] + nth;
  p.times = times;
  s.plans[call].push_back(std::move(p));
}

}  // namespace

void fail(const std::string& call, int err, int nth, int times) {
  if (call == "sysconf") sysconf_armed = true;
  plan p;
  p.err = err;
  arm(call, std::move(p), nth, times);
}

void limit(const std::string& call, std::size_t max_bytes, int nth, int times) {
  plan p;
  p.limit = max_bytes;
  arm(call, std::move(p), nth, times);
}

void fill(const std::string& call, int nth, int times) {
  plan p;
  p.fill = true;
  arm(call, std::move(p), nth, times);
}

void supply(const std::string& call, const std::string& bytes, int nth, int times) {
  plan p;
  p.supply = true;
  p.data = bytes;
  arm(call, std::move(p), nth, times);
}

void pretend(const std::string& call, long result, int nth, int times) {
  plan p;
  p.pretend = true;
  p.result = result;
  arm(call, std::move(p), nth, times);
}

void on_call(const std::string& call, std::function<void(const char* path)> hook) {
  state& s = the_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.hooks[call] = std::move(hook);
}

void only_under(const std::string& prefix) {
  state& s = the_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.prefix = prefix;
}

int calls(const std::string& call) {
  state& s = the_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.counts.find(call);
  return it == s.counts.end() ? 0 : it->second;
}

bool in_layer() noexcept { return layer_depth > 0; }

std::map<std::string, int> all_calls() {
  state& s = the_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.counts;
}

closed_kind failed_close() {
  state& s = the_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.last_failed_close;
}

namespace {

void note_open(int fd, int flags, const char* path) {
  if (fd < 0) return;
  const layer_scope own;
  state& s = the_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.open_flags[fd] = state::opened{flags, path ? path : ""};
}

// What the descriptor `fd`, about to be closed, was opened for; forgotten.
closed_kind note_close(int fd, bool failing) {
  const layer_scope own;
  state& s = the_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  closed_kind kind = closed_kind::unknown;
  const auto it = s.open_flags.find(fd);
  if (it != s.open_flags.end()) {
    const int flags = it->second.flags;
    kind = (flags & O_ACCMODE) == O_RDONLY && (flags & O_CREAT) == 0 &&
                   (flags & O_TMPFILE) != O_TMPFILE
               ? closed_kind::read_only
               : closed_kind::written;
    s.open_flags.erase(it);
  }
  if (failing) s.last_failed_close = kind;
  return kind;
}

}  // namespace

void hide_kinds() { kinds_hidden = true; }

void reset() {
  sysconf_armed = false;
  kinds_hidden = false;
  state& s = the_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.counts.clear();
  s.plans.clear();
  s.hooks.clear();
  s.prefix.clear();
  s.last_failed_close = closed_kind::unknown;
  s.last_fired.clear();
  s.fire_hook = nullptr;
}

void on_fire(std::function<void()> hook) {
  state& s = the_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fire_hook = std::move(hook);
}

std::string fired_at() {
  state& s = the_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.last_fired;
}

}  // namespace fault
}  // namespace orvex_test

using orvex_test::fault::intercept;
using orvex_test::fault::note_close;
using orvex_test::fault::note_open;
using orvex_test::fault::next;
using orvex_test::fault::verdict;

// Each definition below replaces the C library's for the whole test program.
// A fault returns the call's failure value with errno set; otherwise the
// real call runs (with a shortened count where a limit applies).

#define ORVEX_FAULT_PATH_CALL(ret, name, alias, fail_value, params, args, path_arg, attrs) \
  extern "C" ret name params attrs {                                                       \
    using fn = ret(*) params;                                                              \
    static const fn real = next<fn>(#name);                                                \
    const verdict v = intercept(alias, path_arg);                                          \
    if (v.err) {                                                                           \
      errno = v.err;                                                                       \
      return fail_value;                                                                   \
    }                                                                                      \
    return real args;                                                                      \
  }

#define ORVEX_NOTHROW noexcept

ORVEX_FAULT_PATH_CALL(int, stat, "stat", -1, (const char* p, struct stat* b), (p, b), p,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, stat64, "stat", -1, (const char* p, struct stat64* b), (p, b), p,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, lstat, "lstat", -1, (const char* p, struct stat* b), (p, b), p,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, lstat64, "lstat", -1, (const char* p, struct stat64* b), (p, b), p,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, fstatat, "fstatat", -1, (int d, const char* p, struct stat* b, int f),
                      (d, p, b, f), p, ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, fstatat64, "fstatat", -1,
                      (int d, const char* p, struct stat64* b, int f), (d, p, b, f), p,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(DIR*, fdopendir, "fdopendir", nullptr, (int d), (d), nullptr, )
ORVEX_FAULT_PATH_CALL(int, mkdir, "mkdir", -1, (const char* p, mode_t m), (p, m), p, ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, mkdirat, "mkdirat", -1, (int d, const char* p, mode_t m), (d, p, m), p,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, rmdir, "rmdir", -1, (const char* p), (p), p, ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, unlink, "unlink", -1, (const char* p), (p), p, ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, unlinkat, "unlinkat", -1, (int d, const char* p, int f), (d, p, f), p,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, symlink, "symlink", -1, (const char* t, const char* p), (t, p), p,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, link, "link", -1, (const char* e, const char* p), (e, p), p,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, rename, "rename", -1, (const char* f, const char* t), (f, t), f,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, truncate, "truncate", -1, (const char* p, off_t n), (p, n), p,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, truncate64, "truncate", -1, (const char* p, off64_t n), (p, n), p,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, chdir, "chdir", -1, (const char* p), (p), p, ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, utimensat, "utimensat", -1,
                      (int d, const char* p, const struct timespec t[2], int f), (d, p, t, f), p,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, fchmodat, "fchmodat", -1, (int d, const char* p, mode_t m, int f),
                      (d, p, m, f), p, ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, statfs, "statfs", -1, (const char* p, struct statfs* b), (p, b), p,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, statfs64, "statfs", -1, (const char* p, struct statfs64* b), (p, b), p,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, statvfs, "statvfs", -1, (const char* p, struct statvfs* b), (p, b), p,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, statvfs64, "statvfs", -1, (const char* p, struct statvfs64* b), (p, b),
                      p, ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(char*, getcwd, "getcwd", nullptr, (char* b, size_t n), (b, n), nullptr,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, renameat, "renameat", -1, (int od, const char* o, int nd, const char* n),
                      (od, o, nd, n), o, ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, fchownat, "fchownat", -1,
                      (int d, const char* p, uid_t u, gid_t g, int f), (d, p, u, g, f), p,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, mknodat, "mknodat", -1, (int d, const char* p, mode_t m, dev_t r),
                      (d, p, m, r), p, ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(ssize_t, llistxattr, "llistxattr", -1, (const char* p, char* b, size_t n),
                      (p, b, n), p, ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(ssize_t, lgetxattr, "lgetxattr", -1,
                      (const char* p, const char* a, void* b, size_t n), (p, a, b, n), p,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, lsetxattr, "lsetxattr", -1,
                      (const char* p, const char* a, const void* b, size_t n, int f),
                      (p, a, b, n, f), p, ORVEX_NOTHROW)

// Calls on a descriptor: besides failing they may pretend, returning a
// result without running.
#define ORVEX_FAULT_FD_CALL(ret, name, alias, params, args, attrs) \
  extern "C" ret name params attrs {                               \
    using fn = ret(*) params;                                      \
    static const fn real = next<fn>(#name);                        \
    const verdict v = intercept(alias, nullptr, d);                \
    if (v.err) {                                                   \
      errno = v.err;                                               \
      return -1;                                                   \
    }                                                              \
    if (v.pretend) return static_cast<ret>(v.result);              \
    return real args;                                              \
  }

ORVEX_FAULT_FD_CALL(int, fstat, "fstat", (int d, struct stat* b), (d, b), ORVEX_NOTHROW)
ORVEX_FAULT_FD_CALL(int, fstat64, "fstat", (int d, struct stat64* b), (d, b), ORVEX_NOTHROW)
ORVEX_FAULT_FD_CALL(off_t, lseek, "lseek", (int d, off_t o, int w), (d, o, w), ORVEX_NOTHROW)
ORVEX_FAULT_FD_CALL(off64_t, lseek64, "lseek", (int d, off64_t o, int w), (d, o, w), ORVEX_NOTHROW)
ORVEX_FAULT_FD_CALL(int, ftruncate, "ftruncate", (int d, off_t n), (d, n), ORVEX_NOTHROW)
ORVEX_FAULT_FD_CALL(int, ftruncate64, "ftruncate", (int d, off64_t n), (d, n), ORVEX_NOTHROW)
ORVEX_FAULT_FD_CALL(int, fchmod, "fchmod", (int d, mode_t m), (d, m), ORVEX_NOTHROW)
ORVEX_FAULT_FD_CALL(ssize_t, flistxattr, "flistxattr", (int d, char* b, size_t n), (d, b, n),
                    ORVEX_NOTHROW)
ORVEX_FAULT_FD_CALL(ssize_t, fgetxattr, "fgetxattr", (int d, const char* a, void* b, size_t n),
                    (d, a, b, n), ORVEX_NOTHROW)
ORVEX_FAULT_FD_CALL(int, fsetxattr, "fsetxattr",
                    (int d, const char* a, const void* b, size_t n, int f), (d, a, b, n, f),
                    ORVEX_NOTHROW)
ORVEX_FAULT_FD_CALL(int, futimens, "futimens", (int d, const struct timespec t[2]), (d, t),
                    ORVEX_NOTHROW)

// ioctl: the third argument, when there is one, is passed on as a word.
namespace {
using ioctl_fn = int (*)(int, unsigned long, ...);
int ioctl_common(ioctl_fn real, int d, unsigned long request, void* arg) {
  const verdict v = intercept("ioctl", nullptr, d);
  if (v.err) {
    errno = v.err;
    return -1;
  }
  if (v.pretend) return static_cast<int>(v.result);
  return real(d, request, arg);
}
}  // namespace

extern "C" int ioctl(int d, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  static const ioctl_fn real = next<ioctl_fn>("ioctl");
  return ioctl_common(real, d, request, arg);
}

// On 32-bit glibc, code built with _TIME_BITS=64 (there the library and the
// tests are) calls these in place of the calls that take or give a time;
// they count and fail as those calls do. This file is built without that
// definition, so the definitions above keep their own names (the calls of
// 32-bit time) and these are defined beside them. Their structures are
// passed on untouched: void pointers stand for them.
#if defined(__GLIBC__) && defined(__TIMESIZE) && __TIMESIZE == 32
ORVEX_FAULT_PATH_CALL(int, __stat64_time64, "stat", -1, (const char* p, void* b), (p, b), p,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, __lstat64_time64, "lstat", -1, (const char* p, void* b), (p, b), p,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, __fstatat64_time64, "fstatat", -1,
                      (int d, const char* p, void* b, int f), (d, p, b, f), p, ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, __utimensat64, "utimensat", -1,
                      (int d, const char* p, const void* t, int f), (d, p, t, f), p, ORVEX_NOTHROW)
ORVEX_FAULT_FD_CALL(int, __fstat64_time64, "fstat", (int d, void* b), (d, b), ORVEX_NOTHROW)
ORVEX_FAULT_FD_CALL(int, __futimens64, "futimens", (int d, const void* t), (d, t), ORVEX_NOTHROW)

extern "C" int __ioctl_time64(int d, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  static const ioctl_fn real = next<ioctl_fn>("__ioctl_time64");
  return ioctl_common(real, d, request, arg);
}
#endif

// The in-kernel copies: a limit shortens the count asked for.
extern "C" ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t n,
                                   unsigned int flags) {
  using fn = ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int);
  static const fn real = next<fn>("copy_file_range");
  const verdict v = intercept("copy_file_range", nullptr, out);
  if (v.err) {
    errno = v.err;
    return -1;
  }
  if (v.pretend) return static_cast<ssize_t>(v.result);
  if (v.limit && n > v.limit) n = v.limit;
  return real(in, in_off, out, out_off, n, flags);
}

namespace {
template <class Offset>
ssize_t send_common(const char* name, int out, int in, Offset* off, size_t n) {
  using fn = ssize_t (*)(int, int, Offset*, size_t);
  static const fn real = next<fn>(name);
  const verdict v = intercept("sendfile", nullptr, out);
  if (v.err) {
    errno = v.err;
    return -1;
  }
  if (v.pretend) return static_cast<ssize_t>(v.result);
  if (v.limit && n > v.limit) n = v.limit;
  return real(out, in, off, n);
}
}  // namespace

extern "C" ssize_t sendfile(int out, int in, off_t* off, size_t n) noexcept {
  return send_common("sendfile", out, in, off, n);
}

extern "C" ssize_t sendfile64(int out, int in, off64_t* off, size_t n) noexcept {
  return send_common("sendfile64", out, in, off, n);
}

// opendir opens its descriptor inside the C library, out of the layer's
// sight: it is noted here, for what a failure on the stream names and
// what a failed closedir closed.
extern "C" DIR* opendir(const char* p) {
  using fn = DIR* (*)(const char*);
  static const fn real = next<fn>("opendir");
  const verdict v = intercept("opendir", p);
  if (v.err) {
    errno = v.err;
    return nullptr;
  }
  DIR* d = real(p);
  if (d) note_open(::dirfd(d), O_RDONLY | O_DIRECTORY, p);
  return d;
}

// A failing close still releases the descriptor, as it does on Linux, so the
// faulted calls run the real one and then report the failure.
extern "C" int closedir(DIR* d) {
  using fn = int (*)(DIR*);
  static const fn real = next<fn>("closedir");
  const verdict v = intercept("closedir", nullptr, ::dirfd(d));
  note_close(::dirfd(d), v.err != 0);
  const int rc = real(d);
  if (v.err) {
    errno = v.err;
    return -1;
  }
  return rc;
}

extern "C" int close(int d) {
  using fn = int (*)(int);
  static const fn real = next<fn>("close");
  const verdict v = intercept("close", nullptr, d);
  note_close(d, v.err != 0);
  const int rc = real(d);
  if (v.err) {
    errno = v.err;
    return -1;
  }
  return rc;
}

// sysconf: a fault answers -1, "not supported", for the name asked. The
// sanitizers' runtimes call sysconf while they start, before anything else
// may run, so nothing is looked up or locked until a test arms a fault.
// ThreadSanitizer's runtime calls it before it can record a function entry,
// so the function is left uninstrumented and reads the flag with the bare
// builtin (the member function would be an instrumented call); the
// instrumented faulting path runs only once a test has armed it.
extern "C" long __sysconf(int name);
namespace {
static_assert(sizeof(std::atomic<bool>) == sizeof(bool), "the flag is a plain bool inside");
__attribute__((noinline)) bool sysconf_faulted() { return intercept("sysconf", nullptr).err != 0; }
}  // namespace
extern "C" __attribute__((no_sanitize("thread"))) long sysconf(int name) noexcept {
  const bool armed = __atomic_load_n(
      reinterpret_cast<const bool*>(&orvex_test::fault::sysconf_armed), __ATOMIC_RELAXED);
  if (armed && sysconf_faulted()) return -1;
  return __sysconf(name);
}

// readdir: a fault returns null with errno set, a read failure; hidden
// kinds rewrite the entry's d_type to DT_UNKNOWN (the stream's own copy).
extern "C" struct dirent* readdir(DIR* d) {
  using fn = struct dirent* (*)(DIR*);
  static const fn real = next<fn>("readdir");
  const verdict v = intercept("readdir", nullptr, ::dirfd(d));
  if (v.err) {
    errno = v.err;
    return nullptr;
  }
  struct dirent* got = real(d);
  if (got && orvex_test::fault::kinds_hidden) got->d_type = DT_UNKNOWN;
  return got;
}

extern "C" struct dirent64* readdir64(DIR* d) {
  using fn = struct dirent64* (*)(DIR*);
  static const fn real = next<fn>("readdir64");
  const verdict v = intercept("readdir", nullptr, ::dirfd(d));
  if (v.err) {
    errno = v.err;
    return nullptr;
  }
  struct dirent64* got = real(d);
  if (got && orvex_test::fault::kinds_hidden) got->d_type = DT_UNKNOWN;
  return got;
}

// readdir_r reports failure by its result, not by errno alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
extern "C" int readdir_r(DIR* d, struct dirent* entry, struct dirent** result) {
  using fn = int (*)(DIR*, struct dirent*, struct dirent**);
  static const fn real = next<fn>("readdir_r");
  const verdict v = intercept("readdir_r", nullptr);
  if (v.err) {
    errno = v.err;
    *result = nullptr;
    return v.err;
  }
  return real(d, entry, result);
}

extern "C" int readdir64_r(DIR* d, struct dirent64* entry, struct dirent64** result) {
  using fn = int (*)(DIR*, struct dirent64*, struct dirent64**);
  static const fn real = next<fn>("readdir64_r");
  const verdict v = intercept("readdir_r", nullptr);
  if (v.err) {
    errno = v.err;
    *result = nullptr;
    return v.err;
  }
  return real(d, entry, result);
}
#pragma GCC diagnostic pop

// getdents64: a fault fails the read; hidden kinds rewrite every record's
// d_type to DT_UNKNOWN.
extern "C" ssize_t getdents64(int d, void* b, size_t n) {
  using fn = ssize_t (*)(int, void*, size_t);
  static const fn real = next<fn>("getdents64");
  const verdict v = intercept("getdents64", nullptr, d);
  if (v.err) {
    errno = v.err;
    return -1;
  }
  const ssize_t got = real(d, b, n);
  if (got > 0 && orvex_test::fault::kinds_hidden) {
    char* p = static_cast<char*>(b);
    for (ssize_t pos = 0; pos < got;) {
      struct dirent64* r = reinterpret_cast<struct dirent64*>(p + pos);
      r->d_type = DT_UNKNOWN;
      pos += r->d_reclen;
    }
  }
  return got;
}

namespace {
template <class Real>
ssize_t transfer(const char* name, Real real, int d, void* b, size_t n) {
  const verdict v = intercept(name, nullptr, d);
  if (v.err) {
    errno = v.err;
    return -1;
  }
  if (v.supply) {
    if (n > v.data.size()) n = v.data.size();
    std::memcpy(b, v.data.data(), n);
    return static_cast<ssize_t>(n);
  }
  if (v.limit && n > v.limit) n = v.limit;
  return real(d, b, n);
}
}  // namespace

extern "C" ssize_t read(int d, void* b, size_t n) {
  using fn = ssize_t (*)(int, void*, size_t);
  static const fn real = next<fn>("read");
  return transfer("read", real, d, b, n);
}

extern "C" ssize_t write(int d, const void* b, size_t n) {
  using fn = ssize_t (*)(int, const void*, size_t);
  static const fn real = next<fn>("write");
  const verdict v = intercept("write", nullptr, d);
  if (v.err) {
    errno = v.err;
    return -1;
  }
  if (v.limit && n > v.limit) n = v.limit;
  return real(d, b, n);
}

extern "C" ssize_t readlink(const char* p, char* b, size_t n) noexcept {
  using fn = ssize_t (*)(const char*, char*, size_t);
  static const fn real = next<fn>("readlink");
  const verdict v = intercept("readlink", p);
  if (v.err) {
    errno = v.err;
    return -1;
  }
  if (v.fill) {
    std::memset(b, 'z', n);
    return static_cast<ssize_t>(n);
  }
  if (v.limit && n > v.limit) n = v.limit;
  return real(p, b, n);
}

namespace {
// Whether an open fails by a fault (errno is set then). A file without a
// name (O_TMPFILE) is its own call, so that it can fail apart from the opens
// around it.
bool open_faulted(const char* call, const char* p, int flags) {
  const verdict v = intercept((flags & O_TMPFILE) == O_TMPFILE ? "open_tmpfile" : call, p);
  if (!v.err) return false;
  errno = v.err;
  return true;
}

mode_t mode_arg(int flags, va_list ap) {
  if (flags & (O_CREAT | O_TMPFILE)) return static_cast<mode_t>(va_arg(ap, int));
  return 0;
}

using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
}  // namespace

// Each runs the C library's call of its own name: on 32-bit targets open64
// and openat64 open files past 2 GiB, which open and openat refuse.
extern "C" int open(const char* p, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  static const open_fn real = next<open_fn>("open");
  if (open_faulted("open", p, flags)) return -1;
  const int fd = real(p, flags, mode);
  note_open(fd, flags, p);
  return fd;
}

extern "C" int open64(const char* p, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  static const open_fn real = next<open_fn>("open64");
  if (open_faulted("open", p, flags)) return -1;
  const int fd = real(p, flags, mode);
  note_open(fd, flags, p);
  return fd;
}

extern "C" int openat(int d, const char* p, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  static const openat_fn real = next<openat_fn>("openat");
  if (open_faulted("openat", p, flags)) return -1;
  const int fd = real(d, p, flags, mode);
  note_open(fd, flags, p);
  return fd;
}

extern "C" int openat64(int d, const char* p, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  static const openat_fn real = next<openat_fn>("openat64");
  if (open_faulted("openat", p, flags)) return -1;
  const int fd = real(d, p, flags, mode);
  note_open(fd, flags, p);
  return fd;
}

// --- whole files, temporaries, renames and moves -------------------------------
// The flushes, the change of owner, the links and renames by directory
// descriptor, and mkdtemp, for the saves, temporaries and moves; the open of
// a file without a name (O_TMPFILE) counts and fails as "open_tmpfile" (see
// open_faulted).

// getrandom, which the temporary names draw on (a failure: the time, the
// process and a counter instead).
extern "C" ssize_t getrandom(void* b, size_t n, unsigned int f) {
  using fn = ssize_t (*)(void*, size_t, unsigned int);
  static const fn real = next<fn>("getrandom");
  const verdict v = intercept("getrandom", nullptr);
  if (v.err) {
    errno = v.err;
    return -1;
  }
  return real(b, n, f);
}

// pthread_create answers with the error number itself (EAGAIN: no thread
// started). Not under ThreadSanitizer, whose runtime must see every thread
// start through its own.
#if !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVEX_FAULT_NO_PTHREAD_CREATE 1
#endif
#endif
#if !defined(ORVEX_FAULT_NO_PTHREAD_CREATE)
extern "C" int pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*start)(void*),
                              void* arg) {
  using fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const fn real = next<fn>("pthread_create");
  const verdict v = intercept("pthread_create", nullptr);
  if (v.err) return v.err;
  return real(t, a, start, arg);
}
#endif
#endif

ORVEX_FAULT_FD_CALL(int, fsync, "fsync", (int d), (d), )
ORVEX_FAULT_FD_CALL(int, fdatasync, "fdatasync", (int d), (d), )
ORVEX_FAULT_FD_CALL(int, fchown, "fchown", (int d, uid_t u, gid_t g), (d, u, g), ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, linkat, "linkat", -1,
                      (int od, const char* o, int nd, const char* n, int f), (od, o, nd, n, f), n,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, renameat2, "renameat2", -1,
                      (int od, const char* o, int nd, const char* n, unsigned int f),
                      (od, o, nd, n, f), o, ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(char*, mkdtemp, "mkdtemp", nullptr, (char* t), (t), t, ORVEX_NOTHROW)

// --- calls the tree copies make beyond those above ------------------------------
// Links, FIFOs and link texts relative to a directory, access (a probe of
// /proc before a file without a name is linked), the status by statx,
// the attribute calls that follow links, and fcntl (a descriptor duplicated,
// status flags set), so that a sweep of every call of an operation reaches
// them too.

ORVEX_FAULT_PATH_CALL(int, access, "access", -1, (const char* p, int m), (p, m), p, ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, symlinkat, "symlinkat", -1, (const char* t, int d, const char* p),
                      (t, d, p), p, ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(int, mkfifoat, "mkfifoat", -1, (int d, const char* p, mode_t m), (d, p, m), p,
                      ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(ssize_t, listxattr, "listxattr", -1, (const char* p, char* b, size_t n),
                      (p, b, n), p, ORVEX_NOTHROW)
ORVEX_FAULT_PATH_CALL(ssize_t, getxattr, "getxattr", -1,
                      (const char* p, const char* a, void* b, size_t n), (p, a, b, n), p,
                      ORVEX_NOTHROW)

extern "C" ssize_t readlinkat(int d, const char* p, char* b, size_t n) noexcept {
  using fn = ssize_t (*)(int, const char*, char*, size_t);
  static const fn real = next<fn>("readlinkat");
  const verdict v = intercept("readlinkat", p);
  if (v.err) {
    errno = v.err;
    return -1;
  }
  if (v.fill) {
    std::memset(b, 'z', n);
    return static_cast<ssize_t>(n);
  }
  if (v.limit && n > v.limit) n = v.limit;
  return real(d, p, b, n);
}

// statx's structure has 64-bit times on every target: one definition.
extern "C" int statx(int d, const char* p, int f, unsigned int m, struct statx* b) noexcept {
  using fn = int (*)(int, const char*, int, unsigned int, struct statx*);
  static const fn real = next<fn>("statx");
  const verdict v = intercept("statx", p);
  if (v.err) {
    errno = v.err;
    return -1;
  }
  return real(d, p, f, m, b);
}

// fcntl takes a word or a pointer as its third argument, passed on as a
// word; the large-file name (fcntl64, what code with a 64-bit off_t calls
// on 32-bit targets) counts as the same call.
using orvex_test::fault::state;
using orvex_test::fault::the_state;

namespace {
using fcntl_fn = int (*)(int, int, ...);
int fcntl_common(const char* name, int d, int cmd, void* arg) {
  static const fcntl_fn real_fcntl = next<fcntl_fn>("fcntl");
  const verdict v = intercept("fcntl", nullptr, d);
  if (v.err) {
    errno = v.err;
    return -1;
  }
  int rc;
  if (std::strcmp(name, "fcntl64") == 0) {
    static const fcntl_fn real64 = next<fcntl_fn>("fcntl64");
    rc = real64(d, cmd, arg);
  } else if (std::strcmp(name, "__fcntl_time64") == 0) {
    static const fcntl_fn real_time64 = next<fcntl_fn>("__fcntl_time64");
    rc = real_time64(d, cmd, arg);
  } else {
    rc = real_fcntl(d, cmd, arg);
  }
  // A duplicate is opened for what its original was.
  if (rc >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)) {
    const orvex_test::fault::layer_scope own;
    state& s = the_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.open_flags.find(d);
    if (it != s.open_flags.end()) {
      const state::opened o = it->second;
      s.open_flags[rc] = o;
    }
  }
  return rc;
}
}  // namespace

extern "C" int fcntl(int d, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fcntl_common("fcntl", d, cmd, arg);
}

extern "C" int fcntl64(int d, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fcntl_common("fcntl64", d, cmd, arg);
}

// What 32-bit glibc calls for fcntl with a 64-bit time_t.
extern "C" int __fcntl_time64(int d, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fcntl_common("__fcntl_time64", d, cmd, arg);
}

// SPDX-License-Identifier: MIT

// Fault injection for the test suite. The test programs define the C
// library's file-system calls themselves (see fault.cpp); because the library
// is a separate shared object, its calls resolve to these definitions, which
// forward to the real ones unless a test has armed a fault. Nothing of this
// is part of the installed library.
//
// Calls are named by their C names ("stat", "opendir", "readdir", "write",
// "linkat", "fchownat", "mknodat", "symlinkat", "mkfifoat", "readlinkat",
// "statx", "fcntl", "access", "lsetxattr", "listxattr", ...); the 64-bit aliases
// ("stat64", "readdir64", ...) and, on 32-bit systems, the 64-bit-time ones
// ("__stat64_time64", "__utimensat64", ...) count as the same call. An open
// (or openat) of a file without a name (O_TMPFILE) is the call
// "open_tmpfile". Every test starts with nothing armed (TempDirTest resets
// it).
#ifndef ORVEX_FS_TESTS_SUPPORT_FAULT_HPP
#define ORVEX_FS_TESTS_SUPPORT_FAULT_HPP

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace orvex_test {
namespace fault {

// Makes the `nth` call of `call` from now on (1 = the next one) and the
// `times` - 1 calls after it fail with `err` ("fcntl": every command). A failing "close" or
// "closedir" still releases the descriptor, as the real calls do. Calls that take a path count
// only when the path lies under the prefix set by `only_under` (if any).
void fail(const std::string& call, int err, int nth = 1, int times = 1);

// Makes the `nth` call of `call` ("read", "write", "readlink",
// "copy_file_range", "sendfile") transfer at most `max_bytes`, as a short
// count the real call could give.
void limit(const std::string& call, std::size_t max_bytes, int nth = 1, int times = 1);

// Makes the `nth` call of "read" (and the `times` - 1 after it) return
// `bytes` (at most the count asked for) without reading; empty `bytes` give
// an end of file.
void supply(const std::string& call, const std::string& bytes, int nth = 1, int times = 1);

// Makes the `nth` call of "readlink" (and the `times` - 1 after it) report
// a text that fills the whole buffer, as a link too long for it would.
void fill(const std::string& call, int nth = 1, int times = 1);

// Makes the `nth` call of a descriptor call ("ioctl", "copy_file_range",
// "sendfile", "lseek", "ftruncate", "fchmod", "futimens", "fstat", "fsync",
// "fdatasync", "fchown", "flistxattr", "fgetxattr", "fsetxattr") and the
// `times` - 1 after it return `result` without running, as if it had done
// its work: ("ioctl", 0) is a clone that succeeded, ("copy_file_range", 0)
// an in-kernel copy that moved nothing.
void pretend(const std::string& call, long result, int nth = 1, int times = 1);

// Runs `hook` with the call's path (or null for descriptor calls) just
// before every call of `call`, until reset. Calls the hook makes itself are
// neither counted nor faulted.
void on_call(const std::string& call, std::function<void(const char* path)> hook);

// Makes every "getdents64" and "readdir" listing from now on (until reset)
// say DT_UNKNOWN for every entry, as file systems that do not record kinds
// do.
void hide_kinds();

// Counts only calls whose path begins with `prefix` ("" counts all). The
// names given to the "...at" calls are usually relative: set no prefix when
// counting those.
void only_under(const std::string& prefix);

// How many calls of `call` were made since the last reset (path filter
// applied).
int calls(const std::string& call);

// Every call counted since the last reset, by name (path filter applied):
// what a run made, for a sweep to fail each of them in turn.
std::map<std::string, int> all_calls();

// What the descriptor was opened for whose close a fault failed last
// (since the last reset): only read or searched through (O_RDONLY, O_PATH,
// without O_CREAT), written (or created), or not known (opened by a call
// the layer does not see).
enum class closed_kind { unknown, read_only, written };
closed_kind failed_close();

// The path of the call a fault failed last (since the last reset): the
// path it was given (as given: a name relative to a directory for the
// "...at" calls), or for a call on a descriptor the path that descriptor
// was opened with ("" when not known).
std::string fired_at();

// Runs `hook` on the thread of each call a fault fails, just before it
// returns, until reset (to see where it was made).
void on_fire(std::function<void()> hook);

// Whether the calling thread is inside the layer's own bookkeeping, whose
// allocations a failing allocator leaves alone (they are not the code
// under test's).
bool in_layer() noexcept;

// Whether a "sysconf" fault is armed (read without locking by the
// interposed call).
extern std::atomic<bool> sysconf_armed;

// Disarms everything and zeroes the counts.
void reset();

// Resets on construction and destruction.
class scope {
 public:
  scope() { reset(); }
  ~scope() { reset(); }
  scope(const scope&) = delete;
  scope& operator=(const scope&) = delete;
};

}  // namespace fault
}  // namespace orvex_test

#endif  // ORVEX_FS_TESTS_SUPPORT_FAULT_HPP

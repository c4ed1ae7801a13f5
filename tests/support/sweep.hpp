// SPDX-License-Identifier: MIT

// The failure sweep: an operation that changes a tree is run once on a
// fresh fixture while the fault layer counts every call it makes; then, for
// every call kind, every position up to its count and each errno that call
// can give, it runs again on a fresh fixture with that one call failing,
// and after each run the operation's invariants are checked. Every run
// checks what all operations promise (the failure reported, or passed over
// or retried only where that is documented, and then with the clean run's
// result; no descriptor left open; no temporary name left); the operation
// adds its own (the source unchanged, each destination entry absent, old
// or complete, ...).
//
// The fixtures are made with plain system calls and fixed times, so that
// two fresh fixtures list alike (list_tree) and a run can be compared with
// the clean one.
#ifndef ORVEX_FS_TESTS_SUPPORT_SWEEP_HPP
#define ORVEX_FS_TESTS_SUPPORT_SWEEP_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"

namespace orvex_test {
namespace sweep {

namespace fs = orvex::filesystem;

// The two reporting forms of an operation.
enum class form { code, exception };

// What one run of the operation gave.
struct result {
  bool failed = false;  // a failure reported: the code set, or filesystem_error thrown
  fs::error_code code;
  bool thrown = false;  // the exception form threw filesystem_error
  std::string what;
  fs::path path1, path2;
  std::string other;       // the what() of any other exception (std::bad_alloc among them)
  bool out_of_memory = false;  // in an allocation sweep: std::bad_alloc, as `failed` with ENOMEM
  std::uint64_t value = 0;  // what the operation returned (a count, a bool)
};

// Runs `call` in the form `f`: with a code (given to `call`), or without
// one (null), catching what it throws.
result capture(form f, const std::function<std::uint64_t(fs::error_code*)>& call);

// One failure: the `nth` call of `call` fails with `err`. An empty `call`
// is the clean run.
struct point {
  std::string call;
  int nth = 0;
  int err = 0;
};
std::string describe(const point& p);

// What an interrupted call (EINTR) must give, by the operation's rule.
enum class eintr {
  reported,  // every such call is made once: the failure is reported
  retried,   // every such call loops: the operation ends as the clean run
  either,    // the operation makes it at places of each kind
};

// One run, for the operation's invariants.
struct view {
  const fs::path& root;  // the scratch directory the fixture is in
  const point& fault;
  bool fired;  // the call was made at least `nth` times
  const std::string& at;  // the path of the call that failed (fault::fired_at)
  form how;
  const result& got;
  const std::vector<std::string>& before;  // list_tree(root) before the run
  const std::vector<std::string>& after;   // and after it
  const std::vector<std::string>& clean;   // after the clean run
};

// An operation under test, its fixture and its invariants.
class operation {
 public:
  virtual ~operation() = default;
  // Makes the fixture in `root`, an empty directory.
  virtual void make(const fs::path& root) const = 0;
  // Runs the operation on the fixture in `root`.
  virtual result run(const fs::path& root, form f) const = 0;
  // The operation's own invariants after a run: "" when they hold, else
  // what is wrong.
  virtual std::string check(const view& v) const = 0;
  // Whether the failure `p`, of a call on `at` (fault::fired_at), may be
  // passed over as documented (the operation then succeeds; its own
  // invariants say what may differ).
  virtual bool passes_over(const point& p, const std::string& at) const {
    (void)p;
    (void)at;
    return false;
  }
  // The rule for EINTR from `call`.
  virtual eintr interrupted(const std::string& call) const {
    (void)call;
    return eintr::reported;
  }
  // A listing line as two runs compare it: what differs between two clean
  // runs (the times of what a run makes) left out.
  virtual std::string comparable(const std::string& line) const { return line; }
  // Whether the `nth` call of `call` is swept (not one the operation fails
  // itself, say).
  virtual bool sweeps(const std::string& call, int nth) const {
    (void)call;
    (void)nth;
    return true;
  }
  // On several threads the n-th call is not the same call from run to run.
  virtual bool threaded() const { return false; }
};

// How far a sweep goes: the longer one (ORVEX_FS_LONG_SWEEP=1) fails each
// call with every errno of its table and checks both forms at each of
// them; the ordinary one with the errnos its table marks as the core ones
// (those the code treats apart, and one ordinary failure) and the
// exception form with the first of them; under a sanitizer fewer still
// (see errnos_of).
struct coverage {
  bool long_sweep = false;
  bool reduced = false;
};
coverage coverage_in_force();

// The errnos a sweep fails `call` with, the core ones first.
std::vector<int> errnos_of(const std::string& call, const coverage& c);

// What a sweep found: one line per violation, and its figures.
struct outcome {
  std::vector<std::string> violations;
  int runs = 0;
  int kinds = 0;
  std::map<std::string, int> calls;  // of the clean run
};

// Sweeps `op` in the scratch directory `dir` (which must exist; runs are
// made in dir/run). Stops collecting after 40 violations.
outcome run_sweep(const operation& op, const fs::path& dir);

// Runs the sweep of `op` in a forked child (the fault layer's counts and
// any failure stay there), on a tmpfs of its own mounted at dir/mem where
// the system allows mounts and the tmpfs holds user attributes (a disk's
// directory operations cost several times more), else in `dir` itself.
// Prints its figures; fails with the violations, one per line.
::testing::AssertionResult Sweeps(const operation& op, const fs::path& dir);

// --- allocations ----------------------------------------------------------------------

// The failing allocator of a program that replaces malloc (built without
// sanitizers): `start(n)` arms it to refuse the n-th allocation (0: none)
// counted from now on; `counting(on)` opens and closes the window in which
// allocations are counted (capture opens it around the operation's call
// alone, so that the test's own paths and texts are left out); `stop()`
// ends it and returns the count; `outstanding()` the blocks handed out in
// the window and not yet freed.
struct allocator_seam {
  std::function<void(int nth)> start;
  std::function<void(bool on)> counting;
  std::function<int()> stop;
  std::function<int()> outstanding;
};

// As Sweeps, failing each allocation of the operation in turn, in both
// forms: the failure is std::bad_alloc or ENOMEM (or the operation ends as
// the clean run), every block and descriptor is given back, no temporary
// is left, and the operation's invariants hold.
::testing::AssertionResult AllocationSweeps(const operation& op, const fs::path& dir,
                                            const allocator_seam& seam);

// --- listings ------------------------------------------------------------------------

// The listing options of the sweeps: no access times (reading a file sets
// them).
std::vector<std::string> listing(const fs::path& root);

// The path of a listing line (the fixtures' names hold no space).
std::string path_of(const std::string& line);
char kind_of(const std::string& line);

// `line` without the fields `names` (" mtime=...", " group=...").
std::string without(const std::string& line, const std::vector<std::string>& names);

// The lines of `listing` for `prefix` and everything below it, by their
// paths relative to it ("." for `prefix` itself).
std::map<std::string, std::string> below(const std::vector<std::string>& listing,
                                         const std::string& prefix);

// The paths of `listing` whose last name has the form of a temporary
// (".NAME.<16 hex digits>~").
std::vector<std::string> temporaries(const std::vector<std::string>& listing);

// --- fixtures ---------------------------------------------------------------------------

// What a source tree holds besides its files, directories and links.
struct tree_parts {
  bool specials = true;   // a socket and a character device
  bool dangling = true;   // a link that leads nowhere
  bool xattrs = true;     // user attributes on a file and a directory
  bool foreign = true;    // a file owned by another user and group
  bool fifo = true;
};

// Makes the source tree at `dir` (which must not exist):
//   f (6 bytes, 0640, user.k, owned by 65534), empty, sparse (data, a hole,
//   data), h1 and a/h2 (one file), ln -> f, dangling -> nowhere, fifo,
//   sock, null (1:3), a/x1, a/b/x2, a/b/c/deep (a chain of three levels),
//   e/ (empty), each with its own mode and fixed times.
void make_source(const fs::path& dir, const tree_parts& parts = tree_parts());

// Makes an existing destination at `dir` for a copy of the source: f (old
// bytes), a/ with a/x1 (old bytes), a/h2 (a file of its own), ln as a
// regular file, old-only (a file the source does not have).
void make_old_destination(const fs::path& dir);

// Gives every entry below `dir`, and `dir`, fixed times (bottom up).
void fix_times(const fs::path& dir);

// Removes `p` and everything below it with plain system calls.
void wipe(const std::string& p);

}  // namespace sweep
}  // namespace orvex_test

#endif  // ORVEX_FS_TESTS_SUPPORT_SWEEP_HPP

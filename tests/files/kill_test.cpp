// SPDX-License-Identifier: MIT

// Atomicity under SIGKILL: a child saving a 4 MiB file, and a child moving a
// tree from a tmpfs to the scratch disk, killed at the n-th file-system call
// of the operation for every n (a hook of the fault layer counts the calls
// and raises SIGKILL), and at random moments. After every kill the file
// holds exactly the old bytes or exactly the new ones, the source of the
// move is whole or its destination complete, and at most one temporary name
// is left. (A kill shows atomicity only: durability needs a power cut.)
//
// The random kills are bounded in number and time; ORVEX_FS_LONG_KILL_TESTS=1
// runs many more of them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "files/files_support.hpp"
#include "orvex/filesystem.hpp"
#include "platform/features.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
namespace fault = orvex_test::fault;
using files_test::snapshot;
using files_test::temporaries_in;
using orvex_test::content_of;
using orvex_test::lstat_of;
using clock_type = std::chrono::steady_clock;

// Every call of the file system the fault layer sees.
const char* const counted_calls[] = {
    "open",     "openat",    "open_tmpfile", "read",
    "write",    "fstat",     "fstatat",      "lstat",
    "stat",     "close",     "fsync",        "fdatasync",
    "fchmod",   "fchown",    "futimens",     "utimensat",
    "linkat",   "link",      "renameat",     "renameat2",
    "rename",   "unlink",    "unlinkat",     "mkdir",
    "mkdirat",  "rmdir",     "getdents64",   "copy_file_range",
    "sendfile", "ioctl",     "lseek",        "ftruncate",
    "readlink", "fdopendir", "opendir",      "closedir",
    "readdir",  "symlink",   "truncate",     "fchmodat",
    "statfs",   "mkdtemp",
};

std::atomic<int> calls_seen{0};
int kill_at = 0;  // 0: count only

// From now on, counts every call and kills the process at the `n`-th.
void arm_kill(int n) {
  calls_seen = 0;
  kill_at = n;
  for (const char* call : counted_calls)
    fault::on_call(call, [](const char*) {
      if (++calls_seen == kill_at) ::raise(SIGKILL);
    });
}

// Runs `operation` in a child killed at its `n`-th call (never with 0);
// true when it was killed.
bool run_killed_at(int n, const std::function<void()>& operation) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    arm_kill(n);
    try {
      operation();
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The number of calls `operation` makes, counted in a child. The count
// comes back through memory shared with the child, not a descriptor: the
// child must hold the same descriptors as the children killed, since a walk
// on a mirrored or threaded tree lists them (/proc/self/fd), and through
// readdir that takes a call per descriptor.
int count_calls(const std::function<void()>& operation) {
  void* shared =
      ::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return -1;
  int* const result = static_cast<int*>(shared);
  *result = -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    arm_kill(0);
    try {
      operation();
    } catch (...) {
      ::_exit(2);
    }
    const int n = calls_seen;
    fault::reset();
    *result = n;
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const int n = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? *result : -1;
  ::munmap(shared, sizeof(int));
  return n;
}

// Runs `operation` in a child killed after a random delay below `span`.
void run_killed_after(std::chrono::microseconds delay, const std::function<void()>& operation) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    operation();
    ::_exit(0);
  }
  const struct timespec t = {static_cast<time_t>(delay.count() / 1000000),
                             static_cast<long>(delay.count() % 1000000) * 1000};
  ::nanosleep(&t, nullptr);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool long_run() {
  const char* v = std::getenv("ORVEX_FS_LONG_KILL_TESTS");
  return v && *v && std::string(v) != "0";
}

// How many random kills, and for how long at most.
int random_kills() { return long_run() ? 3000 : 300; }
std::chrono::seconds random_budget() { return std::chrono::seconds(long_run() ? 600 : 8); }
// The kills made whatever the budget says: a loaded machine makes each run
// slower, never the trial smaller than this.
constexpr int least_random_kills = 30;

void force_named() { fault::fail("open_tmpfile", EOPNOTSUPP, 1, 1000000); }

class KillDuringSave : public orvex_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_old = orvex_test::pattern(4 << 20, 1);
    m_new = orvex_test::pattern(4 << 20, 2);
    m_p = at("f");
    fs::write_file(m_p, "warm-up");  // the source of temporary names, read once, is inherited
  }

  void restore() {
    for (const std::string& t : temporaries_in(dir())) ::unlink(at(t).c_str());
    if (content_of(m_p) != m_old) {
      ASSERT_TRUE(files_test::put(m_p.native(), m_old));
    }
    ::chmod(m_p.c_str(), 0640);
  }

  // "" when the save left an acceptable state; notes which.
  std::string check(const std::string& where) {
    const std::string now = content_of(m_p);
    if (now == m_old)
      ++m_olds;
    else if (now == m_new)
      ++m_news;
    else
      return where + ": torn file of " + std::to_string(now.size()) + " bytes";
    if (orvex_test::mode_of(m_p) != 0640) return where + ": mode changed";
    const std::size_t left = temporaries_in(dir()).size();
    if (left > 1) return where + ": " + std::to_string(left) + " temporaries left";
    return "";
  }

  std::function<void()> save(bool named) {
    return [this, named] {
      if (named) force_named();
      fs::write_file(m_p, m_new);
    };
  }

  std::string m_old, m_new;
  fs::path m_p;
  int m_olds = 0, m_news = 0;
};

TEST_F(KillDuringSave, AtEveryCallTheFileIsOldOrNew) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    restore();
    const int n_calls = count_calls(save(named));
    ASSERT_GT(n_calls, 5);
    m_olds = m_news = 0;
    for (int n = 1; n <= n_calls + 1; ++n) {
      restore();
      const bool killed = run_killed_at(n, save(named));
      EXPECT_EQ(killed, n <= n_calls) << "at call " << n;
      const std::string verdict = check("killed at call " + std::to_string(n));
      ASSERT_EQ(verdict, "");
    }
    // The last kills come after the rename.
    EXPECT_GT(m_olds, 0);
    EXPECT_GT(m_news, 0);
  }
}

TEST_F(KillDuringSave, AtRandomMomentsTheFileIsOldOrNew) {
  restore();
  const auto started = clock_type::now();
  run_killed_at(0, save(false));
  const auto span =
      std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - started);
  std::mt19937 random(12345);
  const auto deadline = clock_type::now() + random_budget();
  int kills = 0;
  for (; kills < random_kills() && (kills < least_random_kills || clock_type::now() < deadline);
       ++kills) {
    restore();
    const bool named = kills % 2 == 1;
    const std::chrono::microseconds delay(random() % (span.count() + 1));
    run_killed_after(delay, save(named));
    const std::string verdict = check("killed after " + std::to_string(delay.count()) + " us");
    ASSERT_EQ(verdict, "");
  }
  RecordProperty("random_kills", kills);
}

// --- a move across file systems ------------------------------------------------------------

// Restores `root` as the snapshot `t` with plain system calls: the
// directories get their modes once their contents are in.
void restore_tree(const std::string& root, const files_test::tree& t) {
  files_test::remove_tree(root);
  for (const auto& entry : t) {
    const std::string p = root + entry.first;
    const files_test::node& n = entry.second;
    switch (n.kind) {
      case 'd':
        ::mkdir(p.c_str(), 0700);
        break;
      case 'l':
        ::symlink(n.bytes.c_str(), p.c_str());
        break;
      case 'p':
        ::mkfifo(p.c_str(), static_cast<mode_t>(n.mode));
        break;
      case 'f': {
        files_test::put(p, n.bytes);
        ::chmod(p.c_str(), static_cast<mode_t>(n.mode));
        const struct timespec times[2] = {{0, UTIME_OMIT},
                                          {static_cast<time_t>(n.mtime_ns / 1000000000),
                                           static_cast<long>(n.mtime_ns % 1000000000)}};
        ::utimensat(AT_FDCWD, p.c_str(), times, 0);
        break;
      }
    }
  }
  for (auto it = t.rbegin(); it != t.rend(); ++it)
    if (it->second.kind == 'd')
      ::chmod((root + it->first).c_str(), static_cast<mode_t>(it->second.mode));
}

// The tree moved: directories, files of several sizes and modes, links, a
// FIFO.
files_test::tree make_source(const std::string& root) {
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/a").c_str(), 0750);
  ::mkdir((root + "/a/b").c_str(), 0755);
  ::mkdir((root + "/empty").c_str(), 0700);
  files_test::put(root + "/one", orvex_test::pattern(100, 1));
  files_test::put(root + "/a/two", orvex_test::pattern(70000, 2));
  files_test::put(root + "/a/b/three", orvex_test::pattern(300000, 3));
  files_test::put(root + "/a/b/four", "");
  files_test::put(root + "/a/five", orvex_test::pattern(4096, 5));
  ::chmod((root + "/a/two").c_str(), 0600);
  ::symlink("a/two", (root + "/link").c_str());
  ::symlink("../nowhere", (root + "/a/dangling").c_str());
  ::mkfifo((root + "/fifo").c_str(), 0640);
  return snapshot(root);
}

class KillDuringMove : public orvex_test::TempDirTest {
 protected:
  // Runs `check` in a child with a tmpfs of its own at mnt, holding the
  // source; passes where the system allows no mounts.
  void in_mount(const std::function<std::string(const std::string& source, const std::string& dest,
                                                const files_test::tree& want)>& body) {
    const fs::path mnt = make_dir("mnt");
    const fs::path dest_dir = make_dir("dest");
    EXPECT_TRUE(orvex_test::RunInChild([&]() -> std::string {
      if (!files_test::mount_own_tmpfs(mnt.native())) return "";  // no mounts here
      fs::write_file(mnt / "warm-up", "x");  // the source of temporary names, inherited
      ::unlink((mnt / "warm-up").c_str());
      const files_test::tree want = make_source((mnt / "tree").native());
      return body((mnt / "tree").native(), (dest_dir / "tree").native(), want);
    }));
  }

  static std::function<void()> mover(const std::string& source, const std::string& dest) {
    return [source, dest] { fs::move(source, dest); };
  }

  // "" when the move left the source whole or the destination complete,
  // with at most one temporary beside it; counts which.
  std::string check(const std::string& source, const std::string& dest,
                    const files_test::tree& want, const std::string& where) {
    struct stat st;
    if (::lstat(dest.c_str(), &st) == 0) {
      if (!(snapshot(dest) == want)) return where + ": the destination is there, not complete";
      ++m_complete;
    } else {
      if (!(snapshot(source) == want))
        return where + ": no destination, and the source is not whole";
      ++m_whole;
    }
    const std::size_t left = temporaries_in(fs::path(dest).parent_path()).size();
    if (left > 1) return where + ": " + std::to_string(left) + " temporaries left";
    return "";
  }

  void restore(const std::string& source, const std::string& dest, const files_test::tree& want) {
    files_test::remove_tree(dest);
    const fs::path dest_dir = fs::path(dest).parent_path();
    for (const std::string& t : temporaries_in(dest_dir))
      files_test::remove_tree((dest_dir / t).native());
    if (!(snapshot(source) == want)) restore_tree(source, want);
  }

  int m_whole = 0, m_complete = 0;
};

TEST_F(KillDuringMove, AtEveryCallTheSourceIsWholeOrTheDestinationComplete) {
  in_mount([&](const std::string& source, const std::string& dest,
               const files_test::tree& want) -> std::string {
    const int n_calls = count_calls(mover(source, dest));
    restore(source, dest, want);
    if (n_calls < 20) return "too few calls counted: " + std::to_string(n_calls);
    for (int n = 1; n <= n_calls + 1; ++n) {
      const bool killed = run_killed_at(n, mover(source, dest));
      if (killed != (n <= n_calls))
        return "at call " + std::to_string(n) + ": killed " + (killed ? "yes" : "no");
      const std::string verdict = check(source, dest, want, "killed at call " + std::to_string(n));
      if (!verdict.empty()) return verdict;
      restore(source, dest, want);
    }
    if (m_whole == 0 || m_complete == 0) return "never whole, or never complete";
    return "";
  });
}

TEST_F(KillDuringMove, AtRandomMomentsTheSourceIsWholeOrTheDestinationComplete) {
  in_mount([&](const std::string& source, const std::string& dest,
               const files_test::tree& want) -> std::string {
    const auto started = clock_type::now();
    run_killed_at(0, mover(source, dest));
    const auto span =
        std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - started);
    restore(source, dest, want);
    std::mt19937 random(54321);
    const auto deadline = clock_type::now() + random_budget();
    int kills = 0;
    for (; kills < random_kills() &&
           (kills < least_random_kills || clock_type::now() < deadline);
         ++kills) {
      const std::chrono::microseconds delay(random() % (span.count() + 1));
      run_killed_after(delay, mover(source, dest));
      const std::string verdict =
          check(source, dest, want, "killed after " + std::to_string(delay.count()) + " us");
      if (!verdict.empty()) return verdict;
      restore(source, dest, want);
    }
    return "";
  });
}

}  // namespace

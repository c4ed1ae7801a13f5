// SPDX-License-Identifier: MIT

// The shared test helpers: the temporary-directory fixture, the failure
// assertions, file contents, descriptor counting and the children that run
// checks apart.
#include "support/test_support.hpp"

#include "support/fault.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <utility>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace orvex_test {

namespace {

// Removes a tree with plain system calls, so cleaning up never depends on the
// code under test. Restores search and write permission on the way, since
// tests make unreadable directories.
void remove_tree(const std::string& p) {
  // lstat does not follow a link, so a symbolic link counts as a non-directory and is unlinked
  // itself; what it points to stays. A path that is already gone is passed over without complaint.
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(p.c_str(), 0700);
    if (DIR* d = ::opendir(p.c_str())) {
      while (dirent* e = ::readdir(d)) {
        // Without this test the recursion would enter the directory itself, or climb into its
        // parent and remove that.
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        remove_tree(p + "/" + e->d_name);
      }
      ::closedir(d);
    }
    ::rmdir(p.c_str());
  } else {
    ::unlink(p.c_str());
  }
}

// An empty TMPDIR counts as unset: taken literally it would put the fixture directly below the
// root directory.
std::string base_temp_dir() {
  const char* env = std::getenv("TMPDIR");
  return env && *env ? env : "/tmp";
}

}  // namespace

const fs::error_code stale(EIO, orvex::system::system_category());

void TempDirTest::SetUp() {
  fault::reset();
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and afterwards
  // the string holds the real name. If it fails, the assertion leaves SetUp before dir_ is set,
  // and TearDown then finds dir_ empty and removes nothing.
  std::string templ = base_temp_dir() + "/orvex-fs-test-XXXXXX";
  ASSERT_NE(::mkdtemp(&templ[0]), nullptr) << std::strerror(errno);
  // Children that drop privileges must be able to reach the directory.
  ::chmod(templ.c_str(), 0777);
  dir_ = templ;
}

void TempDirTest::TearDown() {
  fault::reset();
  if (!dir_.empty()) remove_tree(dir_.native());
}

fs::path TempDirTest::at(const std::string& relative) const {
  fs::path p = dir_;
  p /= relative;
  return p;
}

// Content is written in binary mode, so the bytes land as given, and a file that already exists is
// truncated first. A failure is recorded with EXPECT, not ASSERT, because the function has to
// return a path in either case.
fs::path TempDirTest::make_file(const std::string& relative, const std::string& content) {
  const fs::path p = at(relative);
  std::ofstream out(p.native(), std::ios::binary);
  out << content;
  EXPECT_TRUE(out.good()) << "cannot write " << p.native();
  return p;
}

// The mode is reduced by the process's umask, and a name that already exists fails the
// expectation.
fs::path TempDirTest::make_dir(const std::string& relative) {
  const fs::path p = at(relative);
  EXPECT_EQ(::mkdir(p.c_str(), 0777), 0) << p.native() << ": " << std::strerror(errno);
  return p;
}

// The target text is stored as given and need not exist. A relative target is resolved from the
// directory that holds the link, not from the current directory.
fs::path TempDirTest::make_symlink(const std::string& target, const std::string& relative) {
  const fs::path p = at(relative);
  EXPECT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p.native() << ": " << std::strerror(errno);
  return p;
}

// Makes one file with a second hard name, an absolute link and a relative link to it, and pairs
// them: the file with itself, with its hard link and with the absolute link in both orders, and
// the two links with each other. The names f, hard, to_f and rel_to_f must still be free in the
// fixture.
std::vector<TempDirTest::path_pair> TempDirTest::make_same_file_pairs(const std::string& data) {
  const fs::path f = make_file("f", data);
  EXPECT_EQ(::link(f.c_str(), at("hard").c_str()), 0) << std::strerror(errno);
  make_symlink(f.native(), "to_f");
  make_symlink("f", "rel_to_f");
  return {{f, f},          {f, at("hard")}, {at("hard"), f},
          {f, at("to_f")}, {at("to_f"), f}, {at("rel_to_f"), at("to_f")}};
}

::testing::AssertionResult HasError(const fs::error_code& ec, int value,
                                    const std::string& category) {
  // The category is compared by the text of its name, not by address. The failed flag must agree
  // with the value as well, so expecting value 0 asserts that the code reports success.
  if (ec.value() == value && category == ec.category().name() && ec.failed() == (value != 0))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "expected " << category << ":" << value << " (" << std::strerror(value) << "), got "
         << ec.category().name() << ":" << ec.value() << " (" << ec.message() << ")";
}

// Builds the text piece by piece, leaving out empty parts with their separators. With message
// "copy", ENOENT, and paths /a and /b it gives: copy: No such file or directory: "/a", "/b". With
// no message and no paths only the error text remains.
std::string expected_what(const std::string& message, int value, const fs::path& p1,
                          const fs::path& p2) {
  std::string text = message;
  if (!text.empty()) text += ": ";
  text += std::strerror(value);
  if (!p1.empty()) text += ": \"" + p1.native() + "\"";
  if (!p2.empty()) text += ", \"" + p2.native() + "\"";
  return text;
}

::testing::AssertionResult IsFsError(const fs::filesystem_error& e, int value,
                                     const std::string& category, const std::string& message,
                                     const fs::path& p1, const fs::path& p2) {
  ::testing::AssertionResult code = HasError(e.code(), value, category);
  // The code is compared first, so a wrong errno is reported as such and not as a difference in
  // the longer what() text.
  if (!code) return code;
  const std::string want = expected_what(message, value, p1, p2);
  // what() is a C string: a path holding a NUL byte is cut there.
  if (std::string(want.c_str()) != e.what())
    return ::testing::AssertionFailure()
           << "what() is '" << e.what() << "', expected '" << want << "'";
  if (e.path1().native() != p1.native() || e.path2().native() != p2.native())
    return ::testing::AssertionFailure()
           << "paths are '" << e.path1().native() << "', '" << e.path2().native() << "'";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ThrowsFsError(const std::function<void()>& call, int value,
                                         const std::string& category, const std::string& message,
                                         const fs::path& p1, const fs::path& p2) {
  // The specific handler has to stand before the general one. Something thrown that does not
  // derive from std::exception is not caught here and passes on to the caller.
  try {
    call();
  } catch (const fs::filesystem_error& e) {
    return IsFsError(e, value, category, message, p1, p2);
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "threw another exception: " << e.what();
  }
  return ::testing::AssertionFailure() << "nothing was thrown";
}

// Returns the whole file as bytes; a file that cannot be opened gives an empty string, the same as
// an empty file.
std::string content_of(const fs::path& p) {
  std::ifstream in(p.native(), std::ios::binary);
  std::string text;
  std::vector<char> piece(1 << 20);
  // The last, short read sets the stream's fail state though it delivered bytes, so gcount decides
  // as well. A file of 1.5 MiB gives one full piece of 1 MiB, then a failed read with 524288 bytes
  // that are still appended, then a read of 0 bytes that ends the loop.
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
    text.append(piece.data(), static_cast<std::size_t>(in.gcount()));
  return text;
}

// Names come in the order readdir gives them, which is not sorted, so a caller that compares them
// has to sort first. A directory that cannot be opened gives an empty list.
std::vector<std::string> listing_of(const fs::path& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

// Describes a link itself, not its target. On failure the mode is 0, which matches no file type,
// so a caller can recognise a missing path by st_mode alone.
struct stat lstat_of(const fs::path& p) {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  if (::lstat(p.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

// The mask keeps the set-user-ID, set-group-ID and sticky bits beside the nine permission bits. A
// missing path gives 0, just as a file with no permissions does.
int mode_of(const fs::path& p) { return static_cast<int>(lstat_of(p).st_mode & 07777); }

// Makes n bytes that depend on the seed alone, so a test can build the same content again for
// comparison. The unsigned arithmetic wraps by definition. Bits 16 to 23 of the state are used
// because the lowest bits of such a generator repeat after a short period. Seed 0 gives the states
// 12345 and 3554416254, hence the bytes 00 and dc.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::string real_path(const fs::path& p) {
  // Given a null buffer, realpath allocates the result, which has to be released with free once it
  // is copied.
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::string();
  std::string text(r);
  std::free(r);
  return text;
}

// Counts this process's open descriptors, or gives -1 when /proc cannot be read. With 0, 1 and 2
// open, the listing shows those and its own descriptor, 4 names, and the result is 3.
int open_descriptor_count() {
  int count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(d);
  return count - 1;  // the descriptor of the listing itself
}

namespace {

// Runs `check` in a forked child once `enter` has set the child up (an
// empty string from `enter` means it did; otherwise the child exits at once
// with that text, and `check` never runs). The child's text comes back
// through a pipe; `what` names the kind of child in a failure.
::testing::AssertionResult run_in_child(const char* what, const std::function<std::string()>& enter,
                                        const std::function<std::string()>& check) {
  int fds[2];
  if (::pipe(fds) != 0) return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
  }
  if (pid == 0) {
    ::close(fds[0]);
    // From here on the child works on its own copy of memory: a gtest expectation that fails
    // inside it is not seen by the parent. Only the returned text and the exit status get across.
    std::string result = enter();
    if (result.empty()) {
      try {
        result = check();
      } catch (const std::exception& e) {
        result = std::string("unexpected exception: ") + e.what();
      }
    }
    const char* data = result.data();
    std::size_t left = result.size();
    // A write to a pipe may take only part of the text, so the rest is sent until nothing is left.
    // The child then leaves with _exit, which skips exit handlers and does not flush stdio buffers
    // copied from the parent a second time.
    while (left > 0) {
      const ssize_t n = ::write(fds[1], data, left);
      if (n <= 0) break;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(result.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  // The parent has to give up its own write end before it reads: while that stays open, read would
  // never report the end of the text.
  std::string message;
  char buffer[512];
  ssize_t n;
  // The pipe is drained before the child is waited for. A text larger than the pipe's buffer would
  // otherwise leave the child blocked in write and the parent blocked in waitpid.
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    message.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // A child ended by a signal has not exited normally and so counts as failed too, perhaps with an
  // empty message.
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " check failed: " << message;
}

// Reads errno when it is called, so it must directly follow the failed call, before anything else
// can change errno.
std::string failed_call(const char* call) {
  return std::string(call) + ": " + std::strerror(errno);
}

}  // namespace

// Nests directories named d below the one open as `top`: 3 levels give d/d/d. Each step is made
// relative to a descriptor, so the depth is not bound by the longest path the system accepts. On
// failure the levels already made stay in place.
bool make_chain(int top, int levels) {
  // The loop closes each descriptor it leaves behind; working on a duplicate keeps the caller's
  // `top` open.
  int fd = ::dup(top);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    if (::mkdirat(fd, "d", 0755) != 0) {
      ::close(fd);
      return false;
    }
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  // A failed openat ends the loop through its condition and is told from success here, by the
  // negative descriptor.
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Goes down to the deepest d while counting the steps, then climbs back and removes one level per
// step. The order matters because only an empty directory can be removed. For d/d/d the depth
// reaches 3, and three climbs end at `top`, which itself stays.
void remove_chain(int top) {
  int fd = ::dup(top);
  int depth = 0;
  for (;;) {
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) break;
    ::close(fd);
    fd = next;
    ++depth;
  }
  for (; depth > 0; --depth) {
    // The directory to remove is named from its parent, so the climb through ".." comes before the
    // removal.
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = parent;
    ::unlinkat(fd, "d", AT_REMOVEDIR);
  }
  ::close(fd);
}

// Makes c0, c1 and so on in `top`, each holding a chain of its own: 2 chains of 3 levels are 8
// directories. It stops at the first failure and leaves what was made.
bool make_chains(int top, int chains, int levels) {
  for (int i = 0; i < chains; ++i) {
    const std::string name = "c" + std::to_string(i);
    if (::mkdirat(top, name.c_str(), 0755) != 0) return false;
    const int c = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (c < 0) return false;
    const bool made = make_chain(c, levels);
    ::close(c);
    if (!made) return false;
  }
  return true;
}

// Runs `job` on a new thread with the given stack size and waits for it. The context lives in this
// function's frame, which is valid for the thread because the join comes before the return.
std::string RunOnStack(std::size_t stack_bytes, const std::function<std::string()>& job) {
  struct context {
    const std::function<std::string()>& job;
    std::string result;
  } c{job, "not run"};
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return "pthread_attr_init failed";
  pthread_t thread;
  // A size the system refuses, such as one below its minimum, skips the creation of the thread, so
  // `thread` is joined only if it was started.
  const bool started = ::pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                       ::pthread_create(
                           &thread, &attr,
                           [](void* p) -> void* {
                             context& cx = *static_cast<context*>(p);
                             // An exception that left the thread's function would end the whole
                             // process, so it is turned into the result text.
                             try {
                               cx.result = cx.job();
                             } catch (const std::exception& e) {
                               cx.result = std::string("exception: ") + e.what();
                             }
                             return nullptr;
                           },
                           &c) == 0;
  ::pthread_attr_destroy(&attr);
  if (!started) return "cannot start a thread with that stack";
  ::pthread_join(thread, nullptr);
  return c.result;
}

::testing::AssertionResult RunInChild(const std::function<std::string()>& check) {
  return run_in_child(
      "forked", [] { return std::string(); }, check);
}

::testing::AssertionResult RunUnprivileged(const std::function<std::string()>& check) {
  return run_in_child(
      "unprivileged",
      [] {
        // The supplementary groups go first, while the child may still drop
        // them: kept, they would leave it in root's groups (group root among
        // them) and group permission bits would let it in.
        if (::setgroups(0, nullptr) != 0 || ::setgid(unprivileged_id) != 0 ||
            ::setuid(unprivileged_id) != 0)
          return std::string("cannot drop privileges: ") + std::strerror(errno);
        // With a size of 0, getgroups writes nothing and only returns the number of supplementary
        // groups.
        const int groups = ::getgroups(0, nullptr);
        if (groups < 0) return failed_call("getgroups");
        if (groups != 0) return "still in " + std::to_string(groups) + " supplementary groups";
        // The group had to be changed before the user, since a process that is no longer root may
        // not choose its group. Real and effective ids are both checked, as either one left at
        // root would still matter.
        if (::getuid() != unprivileged_id || ::geteuid() != unprivileged_id ||
            ::getgid() != unprivileged_id || ::getegid() != unprivileged_id)
          return std::string("still privileged");
        return std::string();
      },
      check);
}

::testing::AssertionResult RunUnprivilegedInGroups(const std::vector<unsigned>& groups,
                                                   const std::function<std::string()>& check) {
  return run_in_child(
      "unprivileged",
      [&] {
        std::vector<gid_t> ids(groups.begin(), groups.end());
        if (::setgroups(ids.size(), ids.data()) != 0 || ::setgid(unprivileged_id) != 0 ||
            ::setuid(unprivileged_id) != 0)
          return std::string("cannot drop privileges: ") + std::strerror(errno);
        // There is room for 64 groups; with more than that getgroups fails and the child reports
        // it.
        std::vector<gid_t> now(64);
        const int n = ::getgroups(static_cast<int>(now.size()), now.data());
        if (n < 0) return failed_call("getgroups");
        now.resize(static_cast<std::size_t>(n));
        // The system need not give the groups back in the order they were set, so both lists are
        // sorted before they are compared.
        std::sort(now.begin(), now.end());
        std::sort(ids.begin(), ids.end());
        if (now != ids) return std::string("not in exactly the groups asked for");
        if (::geteuid() != unprivileged_id || ::getegid() != unprivileged_id)
          return std::string("still privileged");
        return std::string();
      },
      check);
}

::testing::AssertionResult RunInDirectory(const fs::path& dir,
                                          const std::function<std::string()>& check) {
  // The current directory belongs to the whole process, so it is changed in the child, and the
  // parent's relative paths keep their meaning.
  return run_in_child(
      "in-directory",
      [&] { return ::chdir(dir.c_str()) == 0 ? std::string() : failed_call("chdir"); }, check);
}

::testing::AssertionResult RunConfined(const fs::path& dir,
                                       const std::function<std::string()>& check) {
  return run_in_child(
      "confined",
      [&] {
        if (::chroot(dir.c_str()) != 0) return failed_call("chroot");
        // chroot does not move the current directory. Without this step it would stay outside the
        // new root, and relative paths would resolve there.
        return ::chdir("/") == 0 ? std::string() : failed_call("chdir");
      },
      check);
}

// Counts threads, not processes: one process of the user with four threads adds 4. The result is
// -1 if /proc cannot be opened. Tasks may come and go during the walk, so the figure is a
// snapshot.
int tasks_of_user(unsigned uid) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  int count = 0;
  while (dirent* p = ::readdir(proc)) {
    // Entries of /proc that start with a digit are processes; the others describe the system.
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string tasks = std::string("/proc/") + p->d_name + "/task";
    DIR* t = ::opendir(tasks.c_str());
    if (!t) continue;  // gone meanwhile
    while (dirent* e = ::readdir(t)) {
      if (e->d_name[0] == '.') continue;
      // If the thread has ended in the meantime the file does not open, getline fails at once and
      // the thread is not counted.
      std::ifstream status(tasks + "/" + e->d_name + "/status");
      std::string line;
      while (std::getline(status, line)) {
        unsigned real = 0;
        // The first number on the Uid line is the real user id; the effective, saved and
        // filesystem ids follow it. The space in the format also matches the tab that stands
        // there.
        if (std::sscanf(line.c_str(), "Uid: %u", &real) == 1) {
          if (real == uid) ++count;
          break;
        }
      }
    }
    ::closedir(t);
  }
  ::closedir(proc);
  return count;
}

// Failures are collected, not thrown, so the checks after a failed one still run. Nothing is added
// for a success: the text stays empty as long as all holds, which is how run_in_child recognises a
// pass.
void ChildChecks::expect(const ::testing::AssertionResult& result, const std::string& where) {
  if (!result) text_ += where + ": " + result.message() + "\n";
}

void ChildChecks::expect(bool ok, const std::string& where) {
  if (!ok) text_ += where + "\n";
}

// --- listings of trees -------------------------------------------------------------

namespace {

std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte above 127 in a signed char would give a negative index. Each
  // byte gives two digits, so 0x0a becomes "0a".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A 64-bit FNV-1a hash, each byte mixed in before the multiplication, which wraps modulo 2^64. It
// keeps a listing line short whatever the file's size. The buffer holds 16 digits and the final
// NUL.
std::string hash_of(const std::string& bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// Nanoseconds are padded to nine digits: 5 ns after second 1 reads 1.000000005, where an unpadded
// 1.5 would look like half a second.
std::string time_of(const struct timespec& t) {
  char text[48];
  std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(t.tv_sec), t.tv_nsec);
  return text;
}

// Gives name:hexvalue pairs joined by commas, so user.k with the value "v1" reads user.k:7631. The
// calls act on a link itself. A filesystem without attributes gives an empty text, and other
// failures appear in angle brackets.
std::string xattrs_of(const std::string& p) {
  std::vector<char> names(65536);
  const ssize_t n = ::llistxattr(p.c_str(), names.data(), names.size());
  if (n < 0) return errno == ENOTSUP ? "" : std::string("<list: ") + std::strerror(errno) + ">";
  std::vector<std::string> sorted;
  // The names stand one after another, each ended by a NUL. For user.a and user.b n is 14, and pos
  // goes 0, 7, 14.
  for (ssize_t pos = 0; pos < n;) {
    sorted.emplace_back(names.data() + pos);
    pos += static_cast<ssize_t>(sorted.back().size()) + 1;
  }
  // The order in which names are listed is up to the filesystem; sorting lets equal sets give
  // equal text.
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const std::string& name : sorted) {
    std::vector<char> value(65536);
    const ssize_t v = ::lgetxattr(p.c_str(), name.c_str(), value.data(), value.size());
    out += (out.empty() ? "" : ",") + name + ":" +
           (v < 0 ? std::string("<") + std::strerror(errno) + ">"
                  : hex_of(std::string(value.data(), static_cast<std::size_t>(v))));
  }
  return out;
}

struct listed {
  std::string line;  // all but the group
  // Set for an entry other than a directory that has more than one hard link.
  bool shares = false;
  // The device is needed beside the inode number, which is unique only within one filesystem.
  std::pair<dev_t, ino_t> id;
};

// Opens what a listing reads without changing its access time, where the
// caller may (its owner, or root): a listing leaves the tree as it was.
int open_unseen(const std::string& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_NOATIME | O_CLOEXEC);
  // O_NOATIME is refused with EPERM to a caller that is neither the owner nor privileged. Only
  // then is the open tried again without it; other errors are returned as they are.
  if (fd >= 0 || errno != EPERM) return fd;
  return ::open(p.c_str(), flags | O_CLOEXEC);
}

std::string bytes_of(const std::string& p) {
  const int fd = open_unseen(p, O_RDONLY);
  // The error text stands in for the content and is hashed like it, so the listing goes on.
  if (fd < 0) return std::string("<open: ") + std::strerror(errno) + ">";
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Builds one line such as "f a/x1 mode=0644 ... size=6 data=... mtime=...", with fields in a fixed
// order so that lines can be compared as text. `st` was taken before the content is read here, so
// the times shown are those from before the reading.
std::string describe(const std::string& p, const std::string& r, const struct stat& st,
                     const listing_options& options) {
  const char kind = S_ISREG(st.st_mode)    ? 'f'
                    : S_ISDIR(st.st_mode)  ? 'd'
                    : S_ISLNK(st.st_mode)  ? 'l'
                    : S_ISFIFO(st.st_mode) ? 'p'
                    : S_ISSOCK(st.st_mode) ? 's'
                    : S_ISCHR(st.st_mode)  ? 'c'
                    : S_ISBLK(st.st_mode)  ? 'b'
                                           : '?';
  std::string line = std::string(1, kind) + " " + r;
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  // A link's own permission bits carry no meaning on Linux, so they are left out.
  if (kind != 'l') line += std::string(" mode=") + mode;
  if (options.owners)
    line += " uid=" + std::to_string(st.st_uid) + " gid=" + std::to_string(st.st_gid);
  if (kind == 'f') line += " size=" + std::to_string(st.st_size) + " data=" + hash_of(bytes_of(p));
  line += " mtime=" + time_of(st.st_mtim);
  if (options.access_times) line += " atime=" + time_of(st.st_atim);
  if (kind == 'l') {
    char text[4096];
    // readlink does not end the text with a NUL, so the string is built from the returned length.
    const ssize_t n = ::readlink(p.c_str(), text, sizeof text);
    line += " link=" + (n < 0 ? std::string("?") : std::string(text, static_cast<std::size_t>(n)));
  }
  if (kind == 'c' || kind == 'b')
    line += " rdev=" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  if (options.xattrs) {
    const std::string x = xattrs_of(p);
    if (!x.empty()) line += " xattr=" + x;
  }
  return line;
}

void list_below(const std::string& root, const std::string& rel, const listing_options& options,
                std::map<std::string, listed>& out) {
  const std::string here = rel.empty() ? root : root + "/" + rel;
  const int fd = open_unseen(here, O_RDONLY | O_DIRECTORY);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  // Once fdopendir succeeds, closedir also closes the descriptor; only when it fails is it still
  // this function's to close.
  if (fd >= 0 && !d) ::close(fd);
  if (!d) {
    // The added slash makes a key different from the entry's own, so the line that describes the
    // directory is kept beside this one.
    out[rel + "/"].line = "? " + rel + "/ opendir: " + std::strerror(errno);
    return;
  }
  // The names are gathered and the directory closed before going deeper, so a deep tree does not
  // hold one descriptor open per level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string r = rel.empty() ? name : rel + "/" + name;
    const std::string p = root + "/" + r;
    struct stat st;
    listed& l = out[r];
    if (::lstat(p.c_str(), &st) != 0) {
      l.line = "? " + r + " lstat: " + std::strerror(errno);
      continue;
    }
    l.line = describe(p, r, st, options);
    const char kind = l.line[0];
    // A directory is left out because its link count may exceed 1 merely through its
    // subdirectories.
    l.shares = kind != 'd' && st.st_nlink > 1;
    l.id = {st.st_dev, st.st_ino};
    if (kind == 'd') list_below(root, r, options, out);
  }
}

}  // namespace

std::vector<std::string> list_tree(const fs::path& root, const listing_options& options) {
  std::map<std::string, listed> entries;
  struct stat st;
  if (::lstat(root.c_str(), &st) == 0)
    entries["."].line = describe(root.native(), ".", st, options);
  else
    entries["."].line = std::string("? . lstat: ") + std::strerror(errno);
  list_below(root.native(), "", options, entries);
  // A group is named by its first name; a file of several links whose
  // other names lie outside the tree shares nothing here.
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> groups;
  // The map is walked in key order, so each group's names come out sorted and the first is the
  // same on each run. If h1 and a/h2 are one file, both lines end in group=a/h2.
  for (const auto& e : entries)
    if (e.second.shares) groups[e.second.id].push_back(e.first);
  std::vector<std::string> lines;
  for (const auto& e : entries) {
    std::string group = "-";
    if (e.second.shares) {
      const std::vector<std::string>& names = groups[e.second.id];
      if (names.size() > 1) group = names.front();
    }
    lines.push_back(e.second.line + " group=" + group);
  }
  return lines;
}

// Compares without regard to order: set_difference needs sorted input, so copies are sorted. A
// changed entry shows as a "-" line with its old form and a "+" line with its new one; listings
// with the same lines give an empty text.
std::string listing_difference(const std::vector<std::string>& a,
                               const std::vector<std::string>& b) {
  std::vector<std::string> sa(a), sb(b), only_a, only_b;
  std::sort(sa.begin(), sa.end());
  std::sort(sb.begin(), sb.end());
  std::set_difference(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(only_a));
  std::set_difference(sb.begin(), sb.end(), sa.begin(), sa.end(), std::back_inserter(only_b));
  std::string out;
  for (const std::string& l : only_a) out += "- " + l + "\n";
  for (const std::string& l : only_b) out += "+ " + l + "\n";
  return out;
}

}  // namespace orvex_test

// SPDX-License-Identifier: MIT

// Shared helpers of the test suite: a fresh temporary directory per test,
// one assertion for reported failures, file contents, descriptor counting,
// and ways to run a check in a child without root's privileges, in a given
// working directory, or confined to a directory.
#ifndef ORVEX_FS_TESTS_SUPPORT_TEST_SUPPORT_HPP
#define ORVEX_FS_TESTS_SUPPORT_TEST_SUPPORT_HPP

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"

namespace orvex_test {

namespace fs = orvex::filesystem;

// Gives each test a new empty directory (absolute path) and removes it with
// everything inside afterwards, whatever the test left there.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The test's directory, and a path inside it.
  const fs::path& dir() const { return dir_; }
  fs::path at(const std::string& relative) const;

  // Small builders for fixtures; each fails the test on error.
  fs::path make_file(const std::string& relative, const std::string& content = "");
  fs::path make_dir(const std::string& relative);
  fs::path make_symlink(const std::string& target, const std::string& relative);

  // Makes "f" holding `data`, a second hard link "hard", and links "to_f"
  // (absolute) and "rel_to_f" (relative) to it; returns the (from, to)
  // pairs that name one file twice: the same name, either hard link, a link
  // either way, both links.
  struct path_pair {
    fs::path from, to;
  };
  std::vector<path_pair> make_same_file_pairs(const std::string& data);

 private:
  fs::path dir_;
};

// A code no operation under test produces (EIO, system category). Stored in
// a code before a call, it shows whether the call cleared the code or left
// it alone.
extern const fs::error_code stale;

// Checks that `ec` holds `value` in a category named `category`
// ("system", "generic", "codecvt").
::testing::AssertionResult HasError(const fs::error_code& ec, int value,
                                    const std::string& category);

// Checks a thrown `filesystem_error`: code value and category name, and the
// exact what() text (operation message, system text and quoted paths).
::testing::AssertionResult IsFsError(const fs::filesystem_error& e, int value,
                                     const std::string& category, const std::string& message,
                                     const fs::path& p1 = fs::path(),
                                     const fs::path& p2 = fs::path());

// Runs `call`, which must throw `filesystem_error`, and checks it as
// IsFsError does.
::testing::AssertionResult ThrowsFsError(const std::function<void()>& call, int value,
                                         const std::string& category, const std::string& message,
                                         const fs::path& p1 = fs::path(),
                                         const fs::path& p2 = fs::path());

// The what() text the library composes for a message, a code and paths.
std::string expected_what(const std::string& message, int value, const fs::path& p1 = fs::path(),
                          const fs::path& p2 = fs::path());

// The whole content of the file at `p` ("" when it cannot be read), read
// in large pieces.
std::string content_of(const fs::path& p);

// The names in the directory `dir`, "." and ".." left out, in the order
// its listing gives them (the order a walk of it meets them in); none when
// it cannot be listed.
std::vector<std::string> listing_of(const fs::path& dir);

// lstat(2) of `p`, with st_mode 0 when it fails; the permission bits it
// gives.
struct stat lstat_of(const fs::path& p);
int mode_of(const fs::path& p);

// `n` bytes that differ from position to position, so that a dropped,
// repeated or shifted piece of a copy shows; `seed` gives another series.
std::string pattern(std::size_t n, unsigned seed = 12345);

// realpath(3) of `p`, or "" when it fails: the system's own answer to
// compare resolved paths against.
std::string real_path(const fs::path& p);

// The number of descriptors open in this process.
int open_descriptor_count();

// A chain of `levels` directories "d/d/d/..." under the directory open as
// `top`, made with relative calls only (its paths may outgrow PATH_MAX);
// false when a call failed. remove_chain removes whatever chain is there,
// climbing back through "..".
bool make_chain(int top, int levels);
void remove_chain(int top);

// `chains` directories "c0", "c1", ... under `top`, each holding a chain of
// `levels` as make_chain makes it: `chains` * (`levels` + 1) directories.
bool make_chains(int top, int chains, int levels);

// Runs `job` on a thread of its own whose stack is `stack_bytes` long, and
// returns what it returns (the text of an exception it throws; a text
// saying so when the thread cannot be started).
std::string RunOnStack(std::size_t stack_bytes, const std::function<std::string()>& job);

// Runs `check` in a forked child (for checks that change the process: its
// limits, its mounts). The check returns an empty string on success or a
// description of what went wrong.
::testing::AssertionResult RunInChild(const std::function<std::string()>& check);

// Runs `check` in a forked child that has dropped to an unprivileged user
// and group with no supplementary groups (so permission bits apply even when
// the suite runs as root, group bits included); the child fails before the
// check if any supplementary group is left. The check returns an empty
// string on success or a description of what went wrong.
::testing::AssertionResult RunUnprivileged(const std::function<std::string()>& check);

// As RunUnprivileged, with the supplementary groups `groups` kept (the
// child checks it is in those alone): for checks that need an unprivileged
// member of some group.
::testing::AssertionResult RunUnprivilegedInGroups(const std::vector<unsigned>& groups,
                                                   const std::function<std::string()>& check);

// Runs `check` in a forked child whose working directory is `dir`; the
// child exits at once if it cannot go there. For removals that, were they
// broken, would reach beyond the test's directory through '.' or '..'.
::testing::AssertionResult RunInDirectory(const fs::path& dir,
                                          const std::function<std::string()>& check);

// Runs `check` in a forked child confined by chroot to `dir`, which is also
// its working directory; the child exits at once if chroot fails. For
// refusals that, were they broken, would reach the real root.
::testing::AssertionResult RunConfined(const fs::path& dir,
                                       const std::function<std::string()>& check);

// Gathers what went wrong in a forked child, where the test's assertions do
// not reach; `text()` is what the child's check returns (empty: all went
// well).
class ChildChecks {
 public:
  void expect(const ::testing::AssertionResult& result, const std::string& where);
  void expect(bool ok, const std::string& where);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The unprivileged user and group the child runs as.
constexpr unsigned unprivileged_id = 65534;

// What list_tree shows of each entry.
struct listing_options {
  bool owners = true;        // uid and gid
  bool access_times = true;  // atime (a copy reads its source, so a source on a mount
                             // without noatime has other access times after it)
  bool xattrs = true;        // every extended attribute listed, with its value
};

// `root` itself (as ".") and every entry below it, one line each in byte
// order of their paths, as system calls of its own see them (lstat, the
// extended-attribute calls by path; nothing of the library):
//   KIND PATH mode=OOOO [uid=U gid=G] size=N data=HASH mtime=S.NNNNNNNNN
//   [atime=S.NNNNNNNNN] [link=TEXT] [rdev=MAJ:MIN] [xattr=NAME:HEX,...] group=NAME
// KIND is f, d, l, p, s, c, b; size and data (a 64-bit hash of the bytes)
// only for files and links (a link's data is its text); mode not for
// links; group, for a non-directory some other name below `root` shares
// (the same device and inode), is the first such name in byte order, else
// "-". Two trees hold the same entries, attributes and hard links exactly
// when their listings are equal. An entry that cannot be read shows as
// "? PATH" and what failed.
std::vector<std::string> list_tree(const fs::path& root,
                                   const listing_options& options = listing_options());

// The lines where two listings differ, "-" for `a`'s and "+" for `b`'s,
// for a failure message ("" when they are equal).
std::string listing_difference(const std::vector<std::string>& a,
                               const std::vector<std::string>& b);

// The processes and threads whose real user is `uid`, as RLIMIT_NPROC
// counts them (from /proc; -1 when it cannot be read). A check that lowers
// that limit sets it relative to this.
int tasks_of_user(unsigned uid);

// Gives every test descriptor counting around it: fails a test that leaves
// more descriptors open than it found.
class NoDescriptorLeak {
 public:
  NoDescriptorLeak() : before_(open_descriptor_count()) {}
  ~NoDescriptorLeak() { EXPECT_EQ(open_descriptor_count(), before_) << "descriptor leaked"; }

 private:
  int before_;
};

}  // namespace orvex_test

#endif  // ORVEX_FS_TESTS_SUPPORT_TEST_SUPPORT_HPP

// SPDX-License-Identifier: MIT

// Copies of anything under copy_options, whole trees above all: each option
// on a tree with files, empty directories and links of every sort, trailing
// separators, merging into an existing directory, kinds that disagree, the
// copy into its own subtree, links at the destination, failures part-way,
// the error callback's answers, FIFOs and sockets, read-only sources, depth
// beyond PATH_MAX under few descriptors, and the result beside `cp -a`.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"
#include "platform/features.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
namespace fault = orvex_test::fault;
using fs::copy_options;
using fs::error_code;
using orvex_test::content_of;
using orvex_test::HasError;
using orvex_test::IsFsError;
using orvex_test::listing_of;
using orvex_test::lstat_of;
using orvex_test::mode_of;
using orvex_test::NoDescriptorLeak;
using orvex_test::pattern;
using orvex_test::ThrowsFsError;

const char message[] = "orvex::filesystem::copy";

// --- what a tree holds ---------------------------------------------------------------

// One entry as the comparisons see it: its kind, permission bits (not for
// links), a file's bytes or a link's text.
struct node {
  char kind;  // 'f' file, 'd' directory, 'l' link, 'p' FIFO, '?' anything else
  int mode;
  std::string data;
  bool operator==(const node& o) const {
    return kind == o.kind && mode == o.mode && data == o.data;
  }
};

std::ostream& operator<<(std::ostream& os, const node& n) {
  os << n.kind << ' ' << std::oct << n.mode << std::dec;
  if (n.kind == 'l') os << " -> " << n.data;
  if (n.kind == 'f') os << ", " << n.data.size() << " bytes";
  return os;
}

using tree_map = std::map<std::string, node>;  // path relative to the root -> entry

bool exists_here(const fs::path& p) { return lstat_of(p).st_mode != 0; }

// Every entry below `root` (not the root itself), found by a small walker of
// the test's own (listings and lstat on built paths: the trees here are
// shallow).
void gather(const std::string& root, const std::string& rel, tree_map& out) {
  for (const std::string& name : listing_of(root + rel)) {
    const std::string r = rel + "/" + name;
    const struct stat st = lstat_of(root + r);
    node n{'?', static_cast<int>(st.st_mode & 07777), ""};
    if (S_ISREG(st.st_mode)) {
      n.kind = 'f';
      n.data = content_of(root + r);
    } else if (S_ISDIR(st.st_mode)) {
      n.kind = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      n.kind = 'l';
      n.mode = 0;
      n.data = fs::read_symlink(root + r).native();
    } else if (S_ISFIFO(st.st_mode)) {
      n.kind = 'p';
    }
    out[r.substr(1)] = n;
    if (n.kind == 'd') gather(root, r, out);
  }
}

tree_map snapshot(const fs::path& root) {
  tree_map out;
  gather(root.native(), "", out);
  return out;
}

std::set<std::string> names_in(const fs::path& dir) {
  const std::vector<std::string> names = listing_of(dir);
  return std::set<std::string>(names.begin(), names.end());
}

// Runs a program (fork, exec, wait); true when it exits with 0.
bool run_program(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A failure as the error callback saw it.
struct failure_seen {
  std::string from, to;
  int value;
  std::string category;
  bool operator<(const failure_seen& o) const { return from < o.from; }
  bool operator==(const failure_seen& o) const {
    return from == o.from && to == o.to && value == o.value && category == o.category;
  }
};

std::ostream& operator<<(std::ostream& os, const failure_seen& f) {
  return os << f.from << " -> " << f.to << ": " << std::strerror(f.value) << " (" << f.category
            << ")";
}

// Copies with the error callback answering `answer` to every failure;
// returns the failures in the order they came.
std::vector<failure_seen> copy_seeing(const fs::path& from, const fs::path& to,
                                      copy_options options,
                                      fs::walk_action answer = fs::walk_action::proceed) {
  std::vector<failure_seen> seen;
  fs::copy(from, to, options, [&](const fs::filesystem_error& e) {
    seen.push_back({e.path1().native(), e.path2().native(), e.code().value(),
                    e.code().category().name()});
    EXPECT_STREQ(std::string(e.what()).substr(0, sizeof message - 1).c_str(), message);
    return answer;
  });
  return seen;
}

// A bound on what a refusal may make, so that a broken refusal of a copy
// into itself ends at once instead of filling the disk.
struct too_much : std::runtime_error {
  too_much() : std::runtime_error("the copy made entries it should not have") {}
};
void copy_at_most(const fs::path& from, const fs::path& to, copy_options options,
                  std::vector<failure_seen>& seen, std::uint64_t most = 0) {
  fs::copy(
      from, to, options,
      [&](const fs::filesystem_error& e) {
        seen.push_back({e.path1().native(), e.path2().native(), e.code().value(),
                        e.code().category().name()});
        return fs::walk_action::proceed;
      },
      [&](const fs::copy_progress& p) {
        if (p.entries > most) throw too_much();
      });
}

class CopyTree : public orvex_test::TempDirTest {
 protected:
  // The tree the copies start from, under `root`:
  //   f (0640), exec (0755), empty (0600, no bytes), sub/ (0750) with
  //   sub/inner (0444) and sub/deeper/ (0700) with sub/deeper/leaf,
  //   hollow/ (0711, empty), links: to_f -> f, to_sub -> sub (a
  //   directory), dangling -> nowhere, sub/up -> ../f (relative, upwards).
  void make_source(const std::string& root) {
    make_dir(root);
    make_file(root + "/f", pattern(5000));
    make_file(root + "/exec", "#!/bin/sh\n");
    make_file(root + "/empty");
    make_dir(root + "/sub");
    make_file(root + "/sub/inner", pattern(70000, 7));
    make_dir(root + "/sub/deeper");
    make_file(root + "/sub/deeper/leaf", "leaf");
    make_dir(root + "/hollow");
    make_symlink("f", root + "/to_f");
    make_symlink("sub", root + "/to_sub");
    make_symlink("nowhere", root + "/dangling");
    make_symlink("../f", root + "/sub/up");
    for (const auto& m : std::vector<std::pair<std::string, int>>{{"/f", 0640},
                                                                   {"/exec", 0755},
                                                                   {"/empty", 0600},
                                                                   {"/sub", 0750},
                                                                   {"/sub/inner", 0444},
                                                                   {"/sub/deeper", 0700},
                                                                   {"/sub/deeper/leaf", 0644},
                                                                   {"/hollow", 0711}})
      ASSERT_EQ(::chmod(at(root + m.first).c_str(), static_cast<mode_t>(m.second)), 0);
  }
};

// --- each option on a tree ---------------------------------------------------------

tree_map without(const tree_map& t, const std::function<bool(const std::string&, const node&)>& drop) {
  tree_map out;
  for (const auto& e : t)
    if (!drop(e.first, e.second)) out.insert(e);
  return out;
}

TEST_F(CopyTree, EachOptionOnATreeWithOrWithoutTrailingSeparators) {
  make_source("src");
  const tree_map source = snapshot(at("src"));
  ASSERT_EQ(source.size(), 12u);
  const fs::path src = at("src");

  // Followed: links become what they lead to; the dangling one is a failure.
  tree_map followed = without(source, [](const std::string&, const node& n) { return n.kind == 'l'; });
  followed["to_f"] = source.at("f");
  followed["sub/up"] = source.at("f");
  for (const auto& e : source)
    if (e.first.compare(0, 4, "sub/") == 0 && e.first != "sub/up")
      followed["to_sub/" + e.first.substr(4)] = e.second;
  followed["to_sub/up"] = source.at("f");
  followed["to_sub"] = source.at("sub");

  struct row {
    const char* what;
    copy_options options;
    tree_map want;
    std::vector<std::string> failing;  // sources, relative to the tree
  };
  const row rows[] = {
      {"recursive", copy_options::recursive, source, {}},
      {"links skipped", copy_options::recursive | copy_options::skip_links,
       without(source, [](const std::string&, const node& n) { return n.kind == 'l'; }),
       {}},
      {"links followed", copy_options::recursive | copy_options::follow_links, followed,
       {"dangling"}},
      {"directories only", copy_options::only_directories,
       without(source, [](const std::string&, const node& n) { return n.kind != 'd'; }),
       {}},
      {"directories only, recursive too", copy_options::only_directories | copy_options::recursive,
       without(source, [](const std::string&, const node& n) { return n.kind != 'd'; }),
       {}},
      {"the directory alone", copy_options::none, tree_map(), {}},
  };
  int n = 0;
  for (const row& r : rows) {
    for (const char* tail : {"", "/", "//"}) {
      SCOPED_TRACE(std::string(r.what) + ", source \"src" + tail + "\"");
      NoDescriptorLeak guard;
      const fs::path to = at("copy" + std::to_string(n++));
      const fs::path from = src.native() + tail;
      const std::vector<failure_seen> failures = copy_seeing(from, to, r.options);
      std::vector<failure_seen> want_failures;
      for (const std::string& rel : r.failing)
        want_failures.push_back({src.native() + "/" + rel, to.native() + "/" + rel, ENOENT,
                                 "system"});
      EXPECT_EQ(failures, want_failures);
      EXPECT_EQ(snapshot(to), r.want);
      EXPECT_EQ(mode_of(to), mode_of(src)) << "the root's own mode";
    }
  }
  EXPECT_EQ(snapshot(src), source) << "the source changed";
}

TEST_F(CopyTree, KeepTimesGivesEveryKindItsTimesToTheNanosecond) {
  NoDescriptorLeak guard;
  make_source("src");
  const struct timespec atime = {1000000000, 123456789}, mtime = {1200000000, 987654321};
  const struct timespec times[2] = {atime, mtime};
  // Directories last: setting a member's times leaves its directory's alone,
  // but making the links and files above did not.
  for (const char* rel : {"src/f", "src/to_f", "src/dangling", "src/sub/deeper/leaf",
                          "src/sub/deeper", "src/hollow", "src/sub", "src"})
    ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  fs::copy(at("src/"), at("copy"), copy_options::recursive | copy_options::keep_times);
  for (const char* rel : {"", "/f", "/to_f", "/dangling", "/sub", "/sub/deeper", "/sub/deeper/leaf",
                          "/hollow"}) {
    SCOPED_TRACE(rel);
    const struct stat st = lstat_of(at(std::string("copy") + rel));
    EXPECT_EQ(st.st_mtim.tv_sec, mtime.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, mtime.tv_nsec);
    EXPECT_EQ(st.st_atim.tv_sec, atime.tv_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, atime.tv_nsec);
  }
}

// One entry, by its kind (no tree).
TEST_F(CopyTree, OneEntryByItsKind) {
  make_source("src");
  const tree_map source = snapshot(at("src"));
  ASSERT_EQ(::mkfifo(at("src/fifo").c_str(), 0604), 0);
  ASSERT_EQ(::chmod(at("src/fifo").c_str(), 0604), 0);
  struct row {
    const char* from;
    copy_options options;
    const char* want_kind;  // "" when nothing is made
    int want_mode;
    std::string want_data;
  };
  const std::string f = pattern(5000);
  const row rows[] = {
      {"src/f", copy_options::none, "f", 0640, f},
      {"src/f", copy_options::recursive, "f", 0640, f},
      {"src/to_f", copy_options::none, "l", 0, "f"},
      {"src/to_f/", copy_options::none, "l", 0, "f"},  // a link, separators or not
      {"src/to_sub//", copy_options::recursive, "l", 0, "sub"},
      {"src/to_f", copy_options::skip_links, "", 0, ""},
      {"src/to_f", copy_options::follow_links, "f", 0640, f},
      {"src/dangling", copy_options::none, "l", 0, "nowhere"},
      {"src/fifo", copy_options::none, "p", 0604, ""},
      {"src/sub", copy_options::none, "d", 0750, ""},  // itself alone
      {"src/hollow/", copy_options::keep_existing, "d", 0711, ""},
  };
  int n = 0;
  const mode_t old_mask = ::umask(077);  // the copy's modes are the source's all the same
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.from) + " with options " +
                 std::to_string(static_cast<unsigned>(r.options)));
    NoDescriptorLeak guard;
    const fs::path to = at("one" + std::to_string(n++));
    error_code ec = orvex_test::stale;
    fs::copy(at(r.from), to, r.options, ec);
    EXPECT_TRUE(HasError(ec, 0, "system"));
    tree_map got = snapshot(dir());
    if (!*r.want_kind) {
      EXPECT_FALSE(exists_here(to));
      continue;
    }
    ASSERT_TRUE(got.count(to.filename().native()));
    const node want{r.want_kind[0], r.want_mode, r.want_data};
    EXPECT_EQ(got.at(to.filename().native()), want);
    EXPECT_EQ(snapshot(to), tree_map()) << "nothing inside";
  }
  ::umask(old_mask);
  // A directory followed through a link, recursively: the tree it leads to.
  NoDescriptorLeak guard;
  fs::copy(at("src/to_sub"), at("followed"), copy_options::recursive | copy_options::follow_links);
  tree_map sub = snapshot(at("src/sub"));
  sub["up"] = source.at("f");
  EXPECT_EQ(snapshot(at("followed")), sub);
  EXPECT_EQ(mode_of(at("followed")), 0750);
  EXPECT_EQ(snapshot(at("src")).size(), source.size() + 1) << "the source changed";
}

// --- merging, kinds that disagree ----------------------------------------------------

TEST_F(CopyTree, MergesIntoAnExistingDirectoryUnderEachChoiceForExistingFiles) {
  struct row {
    const char* what;
    copy_options options;
    bool destination_newer;
    const char* clash_after;  // the old file's content after the copy
    int clash_error;          // 0, or the failure for the clashing file
  };
  const row rows[] = {
      {"none", copy_options::none, false, "old", EEXIST},
      {"keep existing", copy_options::keep_existing, false, "old", 0},
      {"replace existing", copy_options::replace_existing, true, "new", 0},
      {"replace older, older destination", copy_options::replace_older, false, "new", 0},
      {"replace older, newer destination", copy_options::replace_older, true, "old", 0},
  };
  make_dir("src");
  make_file("src/clash", "new");
  make_file("src/fresh", "fresh");
  make_dir("src/sub");
  make_file("src/sub/member", "member");
  ASSERT_EQ(::chmod(at("src/sub").c_str(), 0700), 0);
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    NoDescriptorLeak guard;
    const std::string to = "to" + std::to_string(n++);
    make_dir(to);
    make_file(to + "/clash", "old");
    make_file(to + "/mine", "mine");
    make_dir(to + "/sub");
    ASSERT_EQ(::chmod(at(to + "/sub").c_str(), 0755), 0);
    const struct timespec older[2] = {{1000, 0}, {1000, 0}}, newer[2] = {{4000000000, 0},
                                                                          {4000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(to + "/clash").c_str(),
                          r.destination_newer ? newer : older, 0),
              0);
    const std::vector<failure_seen> failures =
        copy_seeing(at("src"), at(to), copy_options::recursive | r.options);
    std::vector<failure_seen> want;
    if (r.clash_error)
      want.push_back({at("src/clash").native(), at(to + "/clash").native(), r.clash_error,
                      "system"});
    EXPECT_EQ(failures, want);
    EXPECT_EQ(content_of(at(to + "/clash")), r.clash_after);
    EXPECT_EQ(content_of(at(to + "/fresh")), "fresh");
    EXPECT_EQ(content_of(at(to + "/mine")), "mine") << "what only the destination has stays";
    EXPECT_EQ(content_of(at(to + "/sub/member")), "member");
    EXPECT_EQ(mode_of(at(to + "/sub")), 0755) << "an existing directory keeps its mode";
    EXPECT_EQ(names_in(at(to)), (std::set<std::string>{"clash", "fresh", "mine", "sub"}))
        << "merged, never nested, no temporary left";
  }
}

TEST_F(CopyTree, KindsThatDisagreeAreReportedNeverReplaced) {
  make_dir("src");
  make_dir("src/was_dir");  // a file at the destination
  make_file("src/was_dir/member");
  make_file("src/was_file", "new");  // a directory at the destination
  make_symlink("x", "src/link");     // a directory at the destination
  struct row {
    copy_options options;
    int file_error;  // for the file and the link onto directories
    const char* file_category;
  };
  const row rows[] = {
      {copy_options::none, EEXIST, "system"},
      {copy_options::keep_existing, 0, ""},
      {copy_options::replace_existing, EISDIR, "generic"},
      {copy_options::replace_older, EISDIR, "generic"},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(static_cast<unsigned>(r.options));
    NoDescriptorLeak guard;
    const std::string to = "to" + std::to_string(n++);
    make_dir(to);
    make_file(to + "/was_dir", "old");
    make_dir(to + "/was_file");
    make_dir(to + "/link");
    std::vector<failure_seen> failures =
        copy_seeing(at("src"), at(to), copy_options::recursive | r.options);
    std::sort(failures.begin(), failures.end());
    std::vector<failure_seen> want;
    if (r.file_error) {
      want.push_back({at("src/link").native(), at(to + "/link").native(), r.file_error,
                      r.file_category});
    }
    want.push_back({at("src/was_dir").native(), at(to + "/was_dir").native(), ENOTDIR,
                    "generic"});
    if (r.file_error) {
      want.push_back({at("src/was_file").native(), at(to + "/was_file").native(), r.file_error,
                      r.file_category});
    }
    EXPECT_EQ(failures, want);
    EXPECT_EQ(content_of(at(to + "/was_dir")), "old");
    EXPECT_TRUE(S_ISDIR(lstat_of(at(to + "/was_file")).st_mode));
    EXPECT_TRUE(S_ISDIR(lstat_of(at(to + "/link")).st_mode));
    EXPECT_EQ(snapshot(at(to)).size(), 3u) << "nothing inside what disagreed";
  }
}

// --- refusals ----------------------------------------------------------------------

TEST_F(CopyTree, RefusalsBeforeAnythingIsMade) {
  make_source("src");
  make_symlink("src", "link_to_src");
  make_file("file");
  const tree_map before = snapshot(dir());
  struct row {
    fs::path from, to;
    copy_options options;
    int err;
  };
  const std::string nul("a\0b", 3);
  const row rows[] = {
      // Into itself, however the destination is spelt: judged by device and inode.
      {at("src"), at("src"), copy_options::recursive, EINVAL},
      {at("src"), at("src/new"), copy_options::recursive, EINVAL},
      {at("src"), at("src/sub/deeper/new"), copy_options::only_directories, EINVAL},
      {at("src"), at("src/hollow/../sub/x"), copy_options::recursive, EINVAL},
      {at("src/"), at("link_to_src/new"), copy_options::recursive, EINVAL},
      {at("link_to_src"), at("src/new"), copy_options::recursive | copy_options::follow_links,
       EINVAL},
      {at("src/sub"), at("src/sub/deeper"), copy_options::recursive, EINVAL},
      // Options of one group twice, NUL bytes.
      {at("src"), at("new"),
       copy_options::recursive | copy_options::keep_existing | copy_options::replace_existing,
       EINVAL},
      {at("src"), at("new"), copy_options::skip_links | copy_options::follow_links, EINVAL},
      {at("src"), fs::path(at("new").native() + nul), copy_options::recursive, EINVAL},
      {fs::path(at("src").native() + nul), at("new"), copy_options::recursive, EINVAL},
      // Destinations that cannot name a file.
      {at("file"), fs::path(""), copy_options::none, ENOENT},
      {at("file"), fs::path(at("new").native() + "/"), copy_options::none, EISDIR},
      {at("file"), at("."), copy_options::replace_existing, EISDIR},
      {at("src/to_f"), at(".."), copy_options::none, EISDIR},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.from.native() + " -> " + r.to.native());
    NoDescriptorLeak guard;
    std::vector<failure_seen> seen;
    copy_at_most(r.from, r.to, r.options, seen);
    const std::vector<failure_seen> want = {{r.from.native(), r.to.native(), r.err, "generic"}};
    EXPECT_EQ(seen, want);
    EXPECT_TRUE(ThrowsFsError([&] { fs::copy(r.from, r.to, r.options); }, r.err, "generic",
                              message, r.from, r.to));
    error_code ec;
    fs::copy(r.from, r.to, r.options, ec);
    EXPECT_TRUE(HasError(ec, r.err, "generic"));
  }
  EXPECT_EQ(snapshot(dir()), before) << "something was made";

  // Not inside, though the text begins alike.
  NoDescriptorLeak guard;
  std::vector<failure_seen> seen;
  copy_at_most(at("src"), at("src2"), copy_options::recursive, seen, 100);
  EXPECT_EQ(seen, std::vector<failure_seen>());
  EXPECT_EQ(snapshot(at("src2")), snapshot(at("src")));
}

// Followed, a link may lead into the copy or to what holds it: entered, it
// would have the copy copy itself into itself until the disk is full.
// Each such link is reported (ELOOP) and not entered, wherever below the
// destination it leads, and the copy goes on; links elsewhere are
// followed. The copies run in a child on a small file system of its own
// (blocks and inodes both bounded: empty directories take no blocks) and
// under an alarm, so that a copy that does enter ends soon.
TEST_F(CopyTree, AFollowedLinkIntoTheCopyOrWhatHoldsItIsNotEntered) {
  const std::string mnt = make_dir("mnt").native();
  EXPECT_TRUE(orvex_test::RunInChild([mnt]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("orvex-test", mnt.c_str(), "tmpfs", 0, "size=4m,nr_inodes=4096") != 0)
      return "";  // no mounts here: nothing to check
    ::alarm(60);
    const int descriptors = orvex_test::open_descriptor_count();
    const std::string src = mnt + "/src", dst = mnt + "/dst";
    const auto put = [](const std::string& p, const char* data) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      return fd >= 0 && ::write(fd, data, std::strlen(data)) == static_cast<ssize_t>(std::strlen(data)) &&
             ::close(fd) == 0;
    };
    // src: f, x/f, a/b/c/; dst/old/o made before the copy; out/g beside both.
    const auto make_fixture = [&](const std::string& link, const std::string& target) {
      for (const char* d : {"/src", "/dst", "/out"}) fs::remove_all(mnt + d);
      for (const char* d : {"/src/x", "/src/a/b/c", "/dst/old", "/out"})
        fs::create_directories(mnt + d);
      return put(src + "/f", "f") && put(src + "/x/f", "x") && put(dst + "/old/o", "o") &&
             put(mnt + "/out/g", "g") && ::symlink(target.c_str(), (src + "/" + link).c_str()) == 0;
    };
    struct row {
      const char* what;
      std::string link, target;
      const char* through;  // a file the copy has through the link when followed, else null
    };
    const row rows[] = {
        {"to where its own directory is copied", "x/l", "../../dst/x", nullptr},
        {"to the destination root", "l", "../dst", nullptr},
        {"below the root, not made by the copy", "l", "../dst/old", nullptr},
        {"deep on the copy's own branch", "a/b/c/l", "../../../../dst/a/b", nullptr},
        {"to what holds the destination", "l", "..", nullptr},
        {"to the root of the file system", "l", "/", nullptr},
        {"out of both trees", "l", "../out", "g"},
        {"to a sibling in the source", "l", "x", "f"},
    };
    const copy_options o = copy_options::recursive | copy_options::follow_links;
    orvex_test::ChildChecks checks;
    for (const row& r : rows) {
      const std::string from = src + "/" + r.link, to = dst + "/" + r.link;
      for (int form = 0; form < 3; ++form) {
        const std::string where = std::string(r.what) + ", form " + std::to_string(form);
        if (!make_fixture(r.link, r.target)) return where + ": cannot make the fixture";
        if (form == 0) {
          std::vector<failure_seen> seen;
          try {
            copy_at_most(src, dst, o, seen, 40);
          } catch (const too_much&) {
            checks.expect(false, where + ": the copy went on into itself");
          }
          std::vector<failure_seen> want;
          if (!r.through) want.push_back({from, to, ELOOP, "system"});
          checks.expect(seen == want, where + ": the failures reported");
          // The rest is copied all the same.
          checks.expect(content_of(dst + "/f") == "f" && content_of(dst + "/x/f") == "x" &&
                            S_ISDIR(lstat_of(dst + "/a/b/c").st_mode) &&
                            content_of(dst + "/old/o") == "o",
                        where + ": the rest of the copy");
        } else if (form == 1) {
          error_code ec;
          fs::copy(src, dst, o, ec);
          checks.expect(r.through ? HasError(ec, 0, "system") : HasError(ec, ELOOP, "system"),
                        where);
        } else if (r.through) {
          fs::copy(src, dst, o);
        } else {
          checks.expect(ThrowsFsError([&] { fs::copy(src, dst, o); }, ELOOP, "system", message,
                                      from, to),
                        where);
        }
        if (r.through)
          checks.expect(content_of(to + "/" + r.through) == content_of(from + "/" + r.through),
                        where + ": followed");
        else
          checks.expect(!exists_here(to), where + ": entered");
      }
    }
    // The link changed between its judgement and the walk's open of it
    // (the open after the destination's): what was opened is judged again
    // from its own descriptor, before anything of it is copied.
    for (int form = 0; form < 2; ++form) {
      const std::string where = "a link changed into the copy, form " + std::to_string(form);
      if (!make_fixture("l", "../out")) return where + ": cannot make the fixture";
      int opens = 0;
      fault::on_call("openat", [&](const char* name) {
        if (!name || std::strcmp(name, "l") != 0 || ++opens != 2) return;
        if (::symlink("../dst", (src + "/new").c_str()) != 0 ||
            ::rename((src + "/new").c_str(), (src + "/l").c_str()) != 0)
          opens = -100;
      });
      const std::string from = src + "/l", to = dst + "/l";
      if (form == 0) {
        std::vector<failure_seen> seen;
        try {
          copy_at_most(src, dst, o, seen, 40);
        } catch (const too_much&) {
          checks.expect(false, where + ": the copy went on into itself");
        }
        const std::vector<failure_seen> want = {{from, to, ELOOP, "system"}};
        checks.expect(seen == want, where + ": the failures reported");
      } else {
        error_code ec;
        fs::copy(src, dst, o, ec);
        checks.expect(HasError(ec, ELOOP, "system"), where);
      }
      fault::reset();
      checks.expect(opens >= 2, where + ": the link was not changed");
      checks.expect(listing_of(to).empty(), where + ": something copied through it");
    }
    for (const char* d : {"/src", "/dst", "/out"}) fs::remove_all(mnt + d);
    checks.expect(orvex_test::open_descriptor_count() == descriptors, "descriptor leaked");
    return checks.text();
  }));
}

// Judging where a followed link leads costs a climb of "..": once up to
// the first directory whose standing is known, then, for links that lead
// near one another, a step each; never a climb to "/" per link.
TEST_F(CopyTree, JudgingFollowedLinksClimbsOnceNotPerLink) {
  NoDescriptorLeak guard;
  constexpr int links = 40, depth = 30;
  std::string bottom = "far";
  for (int i = 0; i < depth; ++i) bottom += "/d";
  fs::create_directories(at(bottom));
  make_dir("src");
  for (int i = 0; i < links; ++i) {
    const std::string n = std::to_string(i);
    make_dir(bottom + "/t" + n);
    make_symlink("../" + bottom + "/t" + n, "src/l" + n);
  }
  // A step up: a status or an open of a name ending in "..".
  int climbs = 0;
  const auto count = [&](const char* name) {
    const std::size_t n = name ? std::strlen(name) : 0;
    if (n >= 2 && std::strcmp(name + n - 2, "..") == 0) ++climbs;
  };
  fault::on_call("openat", count);
  fault::on_call("fstatat", count);
  fs::copy(at("src"), at("links"), copy_options::recursive);
  const int without = climbs;
  climbs = 0;
  fs::copy(at("src"), at("followed"), copy_options::recursive | copy_options::follow_links);
  fault::reset();
  EXPECT_EQ(names_in(at("followed")).size(), static_cast<std::size_t>(links));
  EXPECT_TRUE(S_ISDIR(lstat_of(at("followed/l7")).st_mode));
  // One climb of `depth` steps (a status and an open each), then a status
  // per link; per link to "/" it would be links * depth.
  EXPECT_LE(climbs - without, 2 * depth + links + 8);
}

// --- links at the destination ------------------------------------------------------

TEST_F(CopyTree, ALinkAtTheDestinationIsNeverWrittenThrough) {
  make_dir("decoy");
  make_file("decoy/file", "decoy");
  make_dir("decoy/dir");
  make_dir("src");
  make_file("src/f", "new");
  make_dir("src/sub");
  make_file("src/sub/member", "member");
  const tree_map decoy = snapshot(at("decoy"));
  const copy_options choices[] = {copy_options::none, copy_options::keep_existing,
                                  copy_options::replace_existing, copy_options::replace_older};
  int n = 0;
  for (const copy_options choice : choices) {
    SCOPED_TRACE(static_cast<unsigned>(choice));
    NoDescriptorLeak guard;
    const std::string to = "to" + std::to_string(n++);
    make_dir(to);
    make_symlink(at("decoy/file").native(), to + "/f");
    make_symlink(at("decoy/dir").native(), to + "/sub");
    const struct timespec long_ago[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(to + "/f").c_str(), long_ago, AT_SYMLINK_NOFOLLOW), 0);
    std::vector<failure_seen> failures =
        copy_seeing(at("src"), at(to), copy_options::recursive | choice);
    std::sort(failures.begin(), failures.end());
    const bool replaces = choice == copy_options::replace_existing ||
                          choice == copy_options::replace_older;  // the link is older
    std::vector<failure_seen> want;
    if (choice == copy_options::none)
      want.push_back({at("src/f").native(), at(to + "/f").native(), EEXIST, "system"});
    want.push_back({at("src/sub").native(), at(to + "/sub").native(), ENOTDIR, "generic"});
    EXPECT_EQ(failures, want);
    if (replaces) {
      EXPECT_TRUE(S_ISREG(lstat_of(at(to + "/f")).st_mode)) << "the link is replaced";
      EXPECT_EQ(content_of(at(to + "/f")), "new");
    } else {
      EXPECT_TRUE(S_ISLNK(lstat_of(at(to + "/f")).st_mode));
    }
    EXPECT_TRUE(S_ISLNK(lstat_of(at(to + "/sub")).st_mode));
    EXPECT_EQ(snapshot(at("decoy")), decoy) << "written through a link";
  }

  // `to` itself a link to a directory: not a place to copy into, but for
  // the name that goes through it.
  NoDescriptorLeak guard;
  make_symlink(at("decoy/dir").native(), "to_link");
  const std::vector<failure_seen> failures =
      copy_seeing(at("src"), at("to_link"), copy_options::recursive);
  const std::vector<failure_seen> want = {
      {at("src").native(), at("to_link").native(), ENOTDIR, "generic"}};
  EXPECT_EQ(failures, want);
  EXPECT_EQ(snapshot(at("decoy")), decoy);
  fs::copy(at("src"), at("to_link/."), copy_options::recursive);
  EXPECT_EQ(content_of(at("decoy/dir/sub/member")), "member");
}

// --- failures part-way -------------------------------------------------------------

TEST_F(CopyTree, AFailedReplacementMidTreeLeavesTheOldFileWhole) {
  struct row {
    const char* what;
    const char* call;
    int err;
  };
  const row rows[] = {
      {"full disk in the data", ORVEX_FS_HAVE_COPY_FILE_RANGE ? "copy_file_range" : "write",
       ENOSPC},
      {"mode of the copy", "fchmod", EIO},
      {"rename over the old file", "renameat", EIO},
  };
  make_dir("src");
  make_dir("src/sub");
  for (const char* name : {"a", "b", "c"}) make_file(std::string("src/sub/") + name, pattern(9000));
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    NoDescriptorLeak guard;
    const std::string to = "to" + std::to_string(n++);
    make_dir(to);
    make_dir(to + "/sub");
    for (const char* name : {"a", "b", "c"}) make_file(to + "/sub/" + name, "old");
    // The copy of b fails at `call`: armed when b's source is opened.
    fault::on_call("openat", [&](const char* name) {
      if (name && std::strcmp(name, "b") == 0) fault::fail(r.call, r.err);
    });
    const std::vector<failure_seen> failures =
        copy_seeing(at("src"), at(to), copy_options::recursive | copy_options::replace_existing);
    fault::reset();
    const std::vector<failure_seen> want = {
        {at("src/sub/b").native(), at(to + "/sub/b").native(), r.err, "system"}};
    EXPECT_EQ(failures, want);
    EXPECT_EQ(content_of(at(to + "/sub/b")), "old");
    EXPECT_EQ(content_of(at(to + "/sub/a")), pattern(9000));
    EXPECT_EQ(content_of(at(to + "/sub/c")), pattern(9000)) << "the copy went on";
    EXPECT_EQ(names_in(at(to + "/sub")), (std::set<std::string>{"a", "b", "c"}))
        << "a temporary was left";
  }
}

TEST_F(CopyTree, TheErrorCallbackAnswersProceedSkipAndStop) {
  // y holds two members that fail (a directory where the destination has a
  // file, a file the destination has already) among three that do not; z
  // is copied whole unless the copy has stopped before it.
  make_dir("src");
  make_dir("src/y");
  make_file("src/y/a", "a");
  make_dir("src/y/b_dir");
  make_file("src/y/c", "new");
  make_file("src/y/d", "d");
  make_dir("src/y/ro");
  make_file("src/y/ro/f", "f");
  ASSERT_EQ(::chmod(at("src/y/ro").c_str(), 0555), 0);
  make_dir("src/z");
  make_file("src/z/f", "z");
  const std::set<std::string> failing = {"b_dir", "c"};
  const std::vector<std::string> order = listing_of(at("src/y"));
  const std::vector<std::string> root_order = listing_of(at("src"));
  std::set<std::string> before_first_failure;
  for (const std::string& name : order) {
    if (failing.count(name)) break;
    before_first_failure.insert(name);
  }
  const bool z_first = root_order.front() == "z";
  const std::string first_failing =
      *std::find_if(order.begin(), order.end(), [&](const std::string& n) { return failing.count(n) > 0; });

  const fs::walk_action answers[] = {fs::walk_action::proceed, fs::walk_action::skip,
                                     fs::walk_action::stop};
  int n = 0;
  for (const fs::walk_action answer : answers) {
    SCOPED_TRACE(static_cast<int>(answer));
    NoDescriptorLeak guard;
    const std::string to = "to" + std::to_string(n++);
    make_dir(to);
    make_dir(to + "/y");
    make_file(to + "/y/b_dir", "old");
    make_file(to + "/y/c", "old");
    std::vector<failure_seen> failures = copy_seeing(at("src"), at(to), copy_options::recursive, answer);
    std::sort(failures.begin(), failures.end());
    const failure_seen dir_failure = {at("src/y/b_dir").native(), at(to + "/y/b_dir").native(),
                                      ENOTDIR, "generic"};
    const failure_seen file_failure = {at("src/y/c").native(), at(to + "/y/c").native(), EEXIST,
                                       "system"};
    std::vector<failure_seen> want;
    std::set<std::string> want_in_y = {"b_dir", "c"};  // the old files
    if (answer == fs::walk_action::proceed) {
      want = {dir_failure, file_failure};
      want_in_y.insert({"a", "d", "ro"});
    } else {
      want = {first_failing == "c" ? file_failure : dir_failure};
      want_in_y.insert(before_first_failure.begin(), before_first_failure.end());
    }
    EXPECT_EQ(failures, want);
    EXPECT_EQ(names_in(at(to + "/y")), want_in_y);
    const bool z_copied = answer != fs::walk_action::stop || z_first;
    EXPECT_EQ(content_of(at(to + "/z/f")), z_copied ? "z" : "");
    EXPECT_EQ(content_of(at(to + "/y/c")), "old");
    // Every directory made has its source's mode, the read-only one too,
    // whichever answer ended the copy.
    for (const auto& e : snapshot(at(to))) {
      if (e.second.kind == 'd') {
        EXPECT_EQ(e.second.mode, mode_of(at("src/" + e.first))) << e.first;
      }
    }
  }

  // Without a callback, the first failure ends the copy: thrown, or in `ec`.
  NoDescriptorLeak guard;
  make_dir("thrown");
  make_file("thrown/z");
  make_dir("src2");
  make_file("src2/z", "z");
  EXPECT_TRUE(ThrowsFsError([&] { fs::copy(at("src2"), at("thrown"), copy_options::recursive); },
                            EEXIST, "system", message, at("src2/z"), at("thrown/z")));
  error_code ec;
  fs::copy(at("src2"), at("thrown"), copy_options::recursive, ec);
  EXPECT_TRUE(HasError(ec, EEXIST, "system"));
}

// --- kinds in a tree -----------------------------------------------------------------

TEST_F(CopyTree, FifosAreRecreatedSocketsAreLeftOutAndReported) {
  make_dir("src");
  ASSERT_EQ(::mkfifo(at("src/fifo").c_str(), 0640), 0);
  ASSERT_EQ(::chmod(at("src/fifo").c_str(), 0640), 0);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = at("src/sock").native();
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  make_dir("src/later");
  make_file("src/later/f", "f");
  // Members listed after the socket, so that going on past it shows.
  int fillers = 0;
  while (listing_of(at("src")).back() == "sock" && fillers < 50)
    make_file("src/filler" + std::to_string(fillers++), "x");
  ASSERT_NE(listing_of(at("src")).back(), "sock");
  ASSERT_EQ(::chmod(at("src").c_str(), 0555), 0);
  NoDescriptorLeak guard;

  const std::vector<failure_seen> failures = copy_seeing(at("src"), at("a"), copy_options::recursive);
  const std::vector<failure_seen> want = {
      {at("src/sock").native(), at("a/sock").native(), ENOTSUP, "generic"}};
  EXPECT_EQ(failures, want);
  tree_map expected = {{"fifo", {'p', 0640, ""}},
                       {"later", {'d', mode_of(at("src/later")), ""}},
                       {"later/f", {'f', mode_of(at("src/later/f")), "f"}}};
  for (int i = 0; i < fillers; ++i)
    expected["filler" + std::to_string(i)] = {'f', mode_of(at("src/filler0")), "x"};
  EXPECT_EQ(snapshot(at("a")), expected);
  EXPECT_EQ(mode_of(at("a")), 0555);

  // Without a callback the copy goes on past it and reports it at the end.
  error_code ec;
  fs::copy(at("src"), at("b"), copy_options::recursive, ec);
  EXPECT_TRUE(HasError(ec, ENOTSUP, "generic"));
  EXPECT_EQ(snapshot(at("b")), expected);
  EXPECT_TRUE(ThrowsFsError([&] { fs::copy(at("src"), at("c"), copy_options::recursive); },
                            ENOTSUP, "generic", message, at("src/sock"), at("c/sock")));
  EXPECT_EQ(snapshot(at("c")), expected);
  // A callback that stops there: the directory made, still open then, gets
  // its mode all the same.
  EXPECT_EQ(copy_seeing(at("src"), at("s"), copy_options::recursive, fs::walk_action::stop),
            (std::vector<failure_seen>{
                {at("src/sock").native(), at("s/sock").native(), ENOTSUP, "generic"}}));
  EXPECT_EQ(mode_of(at("s")), 0555);
  // Only directories: neither is anything to copy.
  EXPECT_EQ(copy_seeing(at("src"), at("d"), copy_options::only_directories),
            std::vector<failure_seen>());
  // The FIFO replaced under the replacing option; the copy never opened it
  // for writing.
  EXPECT_EQ(copy_seeing(at("src"), at("a"),
                        copy_options::recursive | copy_options::replace_existing),
            want);
  EXPECT_TRUE(S_ISFIFO(lstat_of(at("a/fifo")).st_mode));
}

TEST_F(CopyTree, ReadOnlySourceDirectoriesCopyForAnyUser) {
  NoDescriptorLeak guard;
  const fs::path work = make_dir("work");
  ASSERT_EQ(::chown(work.c_str(), orvex_test::unprivileged_id, orvex_test::unprivileged_id), 0);
  EXPECT_TRUE(orvex_test::RunUnprivileged([&]() -> std::string {
    const std::string src = work.native() + "/src";
    if (::mkdir(src.c_str(), 0755) != 0 || ::mkdir((src + "/ro").c_str(), 0755) != 0 ||
        ::mkdir((src + "/ro/locked").c_str(), 0755) != 0)
      return "cannot make the source";
    const int fd = ::open((src + "/ro/locked/f").c_str(), O_WRONLY | O_CREAT, 0444);
    if (fd < 0 || ::write(fd, "f", 1) != 1) return "cannot write the source";
    ::close(fd);
    if (::chmod((src + "/ro/locked").c_str(), 0500) != 0 || ::chmod((src + "/ro").c_str(), 0555))
      return "chmod failed";
    error_code ec;
    const std::string to = work.native() + "/copy";
    fs::copy(src, to, copy_options::recursive, ec);
    if (ec) return "copy failed: " + ec.message();
    std::string got;
    for (const char* rel : {"/ro", "/ro/locked", "/ro/locked/f"})
      got += std::to_string(mode_of(to + rel)) + " ";
    const std::string want =
        std::to_string(0555) + " " + std::to_string(0500) + " " + std::to_string(0444) + " ";
    if (got != want) return "modes " + got;
    if (content_of(to + "/ro/locked/f") != "f") return "content";
    // Made writable again so that the scratch directory can go.
    for (const std::string& d : {src + "/ro", src + "/ro/locked", to + "/ro", to + "/ro/locked"})
      ::chmod(d.c_str(), 0755);
    return "";
  }));
}

// --- depth ---------------------------------------------------------------------------

// A chain of directories deeper than PATH_MAX, with a file at the bottom,
// copied under a descriptor limit far below its depth: every level comes
// with its mode, also the levels the copy had to leave and re-enter.
TEST_F(CopyTree, DeeperThanPathMaxUnderALowDescriptorLimit) {
  NoDescriptorLeak guard;
  constexpr int levels = 2500;
  const fs::path top = make_dir("chain");
  const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(orvex_test::make_chain(fd, levels));
  {
    int here = ::dup(fd);
    for (int i = 0; i < levels && here >= 0; ++i) {
      ::fchmodat(here, "d", i % 2 ? 0750 : 0705, 0);
      const int next = ::openat(here, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(here);
      here = next;
    }
    ASSERT_GE(here, 0);
    const int f = ::openat(here, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, "bottom", 6), 6);
    ::close(f);
    ::close(here);
  }
  const fs::path copy = at("copy");
  EXPECT_TRUE(orvex_test::RunInChild([top, copy]() -> std::string {
    const rlimit low = {48, 48};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit failed";
    error_code ec;
    fs::copy(top, copy, copy_options::recursive | copy_options::keep_times, ec);
    if (ec) return "copy failed: " + ec.message();
    // The copy, walked: every level, each with its source's mode.
    std::size_t dirs = 0, files = 0, longest = 0;
    std::string wrong;
    fs::walk(copy, [&](const fs::walk_entry& e) {
      longest = std::max(longest, e.native().size());
      if (e.type() == fs::regular_file) {
        ++files;
        return;
      }
      ++dirs;
      const int want = e.depth() % 2 ? 0705 : 0750;
      if (static_cast<int>(e.status().permissions()) != want && wrong.empty())
        wrong = "mode at depth " + std::to_string(e.depth());
    });
    if (dirs != levels || files != 1) return "dirs " + std::to_string(dirs);
    if (longest <= PATH_MAX) return "paths no longer than PATH_MAX";
    return wrong;
  }));
  ::close(fd);
  fs::remove_all(top);
  fs::remove_all(copy);
}

// A destination directory the copy had to leave (more levels below it
// than it keeps open) moved away meanwhile: ".." from its child leads
// elsewhere, so the copy reports ESTALE for each level it can no longer
// reach rather than write the rest of them there.
TEST_F(CopyTree, AnEvictedDestinationDirectoryMovedMeanwhileIsNotWrittenInto) {
  NoDescriptorLeak guard;
  make_dir("src");
  make_dir("to");
  make_dir("elsewhere");
  std::string p = "src";
  for (int i = 0; i < 24; ++i) {
    p += "/d" + std::to_string(i);
    make_dir(p);
    // Siblings on each level, some listed after the way down.
    for (int k = 0; k < 8; ++k) make_file(p + "/f" + std::to_string(k), "f");
  }
  bool moved = false;
  const std::string from = at("to/d0/d1/d2/d3/d4").native(), away = at("elsewhere/d4").native();
  fault::on_call("openat", [&](const char* name) {
    if (moved || !name || std::strcmp(name, "d23") != 0) return;
    moved = true;
    ASSERT_EQ(::rename(from.c_str(), away.c_str()), 0);
  });
  const std::vector<failure_seen> failures = copy_seeing(at("src"), at("to"), copy_options::recursive);
  fault::reset();
  ASSERT_TRUE(moved);
  // The levels above the one moved: d0/d1/d2/d3, d0/d1/d2, d0/d1, d0, the root.
  std::vector<failure_seen> want;
  std::string rel = "/d0/d1/d2/d3";
  for (;;) {
    want.push_back({at("src").native() + rel, at("to").native() + rel, ESTALE, "system"});
    if (rel.empty()) break;
    rel.resize(rel.rfind('/'));
  }
  EXPECT_EQ(failures, want);
  EXPECT_EQ(names_in(at("elsewhere")), (std::set<std::string>{"d4"}));
  EXPECT_EQ(names_in(at("elsewhere/d4")).size(), 9u) << "d4 itself is whole";
}

// --- beside cp -a --------------------------------------------------------------------

TEST_F(CopyTree, TheSameTreeAsCpA) {
  NoDescriptorLeak guard;
  make_source("src");
  make_dir("src/sticky");
  ASSERT_EQ(::chmod(at("src/sticky").c_str(), 01777), 0);
  make_dir("src/shared");
  ASSERT_EQ(::chmod(at("src/shared").c_str(), 02750), 0);
  make_file("src/shared/tool", "tool");
  ASSERT_EQ(::chmod(at("src/shared/tool").c_str(), 04755), 0);
  make_file("src/name with spaces \xff", "odd");
  make_symlink("/nonexistent/absolute", "src/absolute");
  ASSERT_EQ(::mkfifo(at("src/fifo").c_str(), 0620), 0);
  ASSERT_EQ(::chmod(at("src/fifo").c_str(), 0620), 0);
  ASSERT_EQ(::chmod(at("src/sub").c_str(), 0555), 0);  // read-only, with members

  ASSERT_TRUE(run_program({"/bin/cp", "-a", at("src").native(), at("by_cp").native()}));
  const mode_t old_mask = ::umask(027);
  fs::copy(at("src"), at("by_orvex"), copy_options::recursive | copy_options::keep_times);
  ::umask(old_mask);
  const tree_map by_cp = snapshot(at("by_cp"));
  EXPECT_EQ(by_cp.size(), 18u);
  EXPECT_EQ(snapshot(at("by_orvex")), by_cp);
  EXPECT_EQ(mode_of(at("by_orvex")), mode_of(at("by_cp")));
  for (const auto& e : by_cp) {
    SCOPED_TRACE(e.first);
    const struct stat a = lstat_of(at("by_cp/" + e.first)), b = lstat_of(at("by_orvex/" + e.first));
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
  }
  for (const char* d : {"src/sub", "by_cp/sub", "by_orvex/sub"}) ::chmod(at(d).c_str(), 0755);
}

// --- progress ------------------------------------------------------------------------

TEST_F(CopyTree, ProgressCountsWhatIsMadeAndMayEndTheCopy) {
  NoDescriptorLeak guard;
  make_source("src");
  std::vector<fs::copy_progress> seen;
  fs::copy(
      at("src"), at("to"), copy_options::recursive,
      [](const fs::filesystem_error&) { return fs::walk_action::proceed; },
      [&](const fs::copy_progress& p) { seen.push_back(p); });
  // The root, 12 entries below it; bytes: f, exec, sub/inner, sub/deeper/leaf.
  ASSERT_EQ(seen.size(), 13u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].entries, i + 1);
  EXPECT_EQ(seen.back().bytes, 5000u + 10u + 70000u + 4u);

  // An exception from it ends the copy and comes through, nothing left open.
  std::vector<failure_seen> failures;
  EXPECT_THROW(copy_at_most(at("src"), at("to2"), copy_options::recursive, failures, 3), too_much);
  EXPECT_EQ(failures, std::vector<failure_seen>());
  EXPECT_EQ(snapshot(at("to2")).size(), 3u);
}

// --- descriptors -----------------------------------------------------------------

// A chain far deeper than the descriptor limit, under the limit a walk of
// it needs (32): the copy's two sides keep one bound together, so it is
// copied whole, nothing reported, in each reporting form.
TEST_F(CopyTree, AChainUnderTheDescriptorLimitOfAWalk) {
  NoDescriptorLeak guard;
  constexpr int levels = 3000;
  const fs::path top = make_dir("chain");
  const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(orvex_test::make_chain(fd, levels));
  ::close(fd);
  const fs::path to = at("copy");
  EXPECT_TRUE(orvex_test::RunInChild([top, to]() -> std::string {
    const rlimit low = {32, 32};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit failed";
    std::string wrong;
    for (int form = 0; form < 3 && wrong.empty(); ++form) {
      const std::string row = form == 0 ? "code: " : form == 1 ? "callback: " : "thrown: ";
      try {
        if (form == 0) {
          error_code ec;
          fs::copy(top, to, copy_options::recursive, ec);
          if (ec) wrong = row + ec.message();
        } else if (form == 1) {
          const std::vector<failure_seen> failures = copy_seeing(top, to, copy_options::recursive);
          if (!failures.empty()) wrong = row + std::strerror(failures[0].value);
        } else {
          fs::copy(top, to, copy_options::recursive);
        }
      } catch (const std::exception& e) {
        wrong = row + e.what();
      }
      std::size_t dirs = 0;
      fs::walk(to, [&](const fs::walk_entry&) { ++dirs; });
      if (wrong.empty() && dirs != levels) wrong = row + "levels " + std::to_string(dirs);
      fs::remove_all(to);
    }
    return wrong;
  }));
  EXPECT_FALSE(exists_here(to));
  fs::remove_all(top);
}

// An exception from the progress callback or the error callback, deep in a
// tree the copy must leave and re-enter levels of on both sides, comes
// through with every descriptor of either side closed.
TEST_F(CopyTree, AThrowingCallbackLeavesNoDescriptorOpen) {
  struct stop_here : std::runtime_error {
    stop_here() : std::runtime_error("from the callback") {}
  };
  // 40 levels, each with two files; the destination has the files of
  // level 30 already, which fail unless replaced.
  make_dir("src");
  make_dir("to_base");
  std::string p = "src", q = "to_base";
  for (int i = 0; i < 40; ++i) {
    p += "/d";
    q += "/d";
    make_dir(p);
    make_dir(q);
    make_file(p + "/a", "a");
    make_file(p + "/b", "b");
    if (i == 30) make_file(q + "/a", "old");
  }
  NoDescriptorLeak guard;
  const int before = orvex_test::open_descriptor_count();
  for (int nth : {1, 5, 40, 80, 110}) {
    SCOPED_TRACE("progress " + std::to_string(nth));
    int calls = 0;
    EXPECT_THROW(fs::copy(
                     at("src"), at("to"), copy_options::recursive,
                     [](const fs::filesystem_error&) { return fs::walk_action::proceed; },
                     [&](const fs::copy_progress&) {
                       if (++calls == nth) throw stop_here();
                     }),
                 stop_here);
    EXPECT_EQ(orvex_test::open_descriptor_count(), before);
    fs::remove_all(at("to"));
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("error callback");
    ASSERT_TRUE(run_program({"/bin/cp", "-a", at("to_base").native(), at("to").native()}));
    EXPECT_THROW(
        fs::copy(at("src"), at("to"), copy_options::recursive,
                 [](const fs::filesystem_error&) -> fs::walk_action { throw stop_here(); }),
        stop_here);
    EXPECT_EQ(orvex_test::open_descriptor_count(), before);
    fs::remove_all(at("to"));
  }
}

}  // namespace

// SPDX-License-Identifier: MIT

// Copies as faithful as `cp -a`: hard links, extended attributes and ACLs,
// owners, sockets and devices, each option on its own and all of them as
// copy_options::archive beside `cp -a` of the same tree (as root and as a
// user without privilege, serially and on threads), a destination that
// holds no attributes, and the failures each option reports or passes over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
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
using orvex_test::list_tree;
using orvex_test::listing_difference;
using orvex_test::listing_options;
using orvex_test::lstat_of;
using orvex_test::NoDescriptorLeak;
using orvex_test::pattern;

constexpr uid_t other_uid = 1234;
constexpr gid_t other_gid = 5678;
constexpr unsigned nobody = orvex_test::unprivileged_id;

// Built without the system's attribute calls (ORVEX_FS_PORTABLE), the
// library copies no extended attribute: the comparisons with cp -a leave
// them out, and the copies are checked to have none.
constexpr bool attributes_copied = ORVEX_FS_HAVE_XATTR != 0;
const listing_options compared{true, true, attributes_copied};

std::string has_no_attributes(const std::vector<std::string>& listing) {
  std::string out;
  if (attributes_copied) return out;
  for (const std::string& line : listing)
    if (line.find(" xattr=") != std::string::npos) out += "an attribute copied: " + line + "\n";
  return out;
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

// A POSIX ACL as the kernel takes it in system.posix_acl_access or
// system.posix_acl_default: version 2, then (tag, permissions, id) per
// entry, in tag order. Made here so that no ACL tool is needed.
std::string acl_blob(unsigned owner, unsigned named_uid, unsigned named, unsigned group,
                     unsigned mask, unsigned other) {
  std::string b;
  auto put32 = [&](std::uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](std::uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); };
  auto entry = [&](std::uint16_t tag, unsigned perm, std::uint32_t id) {
    put16(tag);
    put16(static_cast<std::uint16_t>(perm));
    put32(id);
  };
  put32(2);
  entry(0x01, owner, 0xFFFFFFFFu);  // the owner
  entry(0x02, named, named_uid);    // a named user
  entry(0x04, group, 0xFFFFFFFFu);  // the owning group
  entry(0x10, mask, 0xFFFFFFFFu);   // the mask
  entry(0x20, other, 0xFFFFFFFFu);  // others
  return b;
}

std::string set_xattr(const std::string& p, const std::string& name, const std::string& value) {
  if (::lsetxattr(p.c_str(), name.c_str(), value.data(), value.size(), 0) == 0) return "";
  return "setxattr " + name + " on " + p + ": " + std::strerror(errno) + "\n";
}

std::string bind_socket(const std::string& p) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  if (p.size() >= sizeof a.sun_path) return "socket path too long\n";
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  const bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) ::close(s);
  return ok ? "" : "bind " + p + ": " + std::strerror(errno) + "\n";
}

class CopyArchive : public orvex_test::TempDirTest {
 protected:
  // What cp -a keeps, under `root`, with `outside` (beside it) holding the
  // other name of a file linked into the tree:
  //   plain files of several modes, an empty one, a sparse one (1 MiB hole,
  //   data, hole at the end); a hard-link group of three names in three
  //   directories, one of two FIFOs, one whose other name is outside;
  //   user xattrs (text and binary); an ACL with a named user on a file and
  //   a directory, and a default ACL set after its members were made; files
  //   and a directory of another owner and group, a set-user-ID file of
  //   another owner, a link of another owner; a FIFO, a socket, and (with
  //   `device`) a character device; links absolute, relative, dangling and
  //   to a directory; a read-only directory with members. Times to the
  //   nanosecond, set last.
  // With `for_all`, every file and directory may be read by anyone, for a
  // copy made without privilege.
  std::string make_archive_tree(const std::string& root, const std::string& outside, bool device,
                                bool for_all = false) {
    const unsigned o = for_all ? 5 : 0;
    std::string wrong;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) wrong += what + ": " + std::strerror(errno) + "\n";
    };
    const std::string r = at(root).native();
    make_dir(root);
    make_dir(root + "/sub");
    make_dir(root + "/sub/deep");
    make_dir(root + "/acl_dir");
    make_dir(root + "/owned_dir");
    make_dir(root + "/readonly");
    make_file(root + "/plain", pattern(5000));
    make_file(root + "/exec", "#!/bin/sh\n");
    make_file(root + "/empty");
    make_file(root + "/a", pattern(9000, 2));
    check(::link((r + "/a").c_str(), (r + "/sub/a_again").c_str()) == 0, "link a");
    check(::link((r + "/a").c_str(), (r + "/sub/deep/a_third").c_str()) == 0, "link a 2");
    make_file(outside, "shared with the outside");
    check(::link(at(outside).c_str(), (r + "/from_outside").c_str()) == 0, "link outside");
    {
      const int fd = ::open((r + "/sparse").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      check(fd >= 0, "sparse");
      const std::string data = pattern(70000, 3);
      check(::pwrite(fd, data.data(), data.size(), 1 << 20) == static_cast<ssize_t>(data.size()),
            "sparse data");
      check(::ftruncate(fd, 3 << 20) == 0, "sparse end");
      ::close(fd);
    }
    make_file(root + "/x_attrs", "attributes");
    wrong += set_xattr(r + "/x_attrs", "user.text", "a value");
    wrong += set_xattr(r + "/x_attrs", "user.binary", std::string("\0\1\2\377", 4));
    wrong += set_xattr(r + "/sub", "user.on_a_directory", "d");
    make_file(root + "/acl_file", "acl");
    wrong +=
        set_xattr(r + "/acl_file", "system.posix_acl_access", acl_blob(6, 4321, 6, 4, 6, o & 4));
    make_file(root + "/acl_dir/member", "no acl of its own");
    wrong +=
        set_xattr(r + "/acl_dir", "system.posix_acl_access", acl_blob(7, 4321, 5, 5, 7, o | 1));
    wrong += set_xattr(r + "/acl_dir", "system.posix_acl_default", acl_blob(7, 4321, 7, 5, 7, 0));
    make_file(root + "/owned", "theirs");
    check(::chown((r + "/owned").c_str(), other_uid, other_gid) == 0, "chown");
    make_file(root + "/owned_dir/inside", "theirs too");
    check(::chown((r + "/owned_dir/inside").c_str(), other_uid, other_gid) == 0, "chown");
    check(::chown((r + "/owned_dir").c_str(), other_uid, other_gid) == 0, "chown dir");
    make_file(root + "/setuid", "#!/bin/sh\n");
    check(::chown((r + "/setuid").c_str(), other_uid, other_gid) == 0, "chown setuid");
    check(::chmod((r + "/setuid").c_str(), 06755) == 0, "chmod setuid");
    make_symlink("plain", root + "/to_plain");
    make_symlink("/nonexistent/absolute", root + "/absolute");
    make_symlink("nowhere", root + "/dangling");
    make_symlink("sub", root + "/to_sub");
    make_symlink("../plain", root + "/sub/up");
    check(::lchown((r + "/to_plain").c_str(), other_uid, other_gid) == 0, "lchown");
    check(::mkfifo((r + "/fifo").c_str(), 0640) == 0, "mkfifo");
    check(::link((r + "/fifo").c_str(), (r + "/sub/fifo_again").c_str()) == 0, "link fifo");
    wrong += bind_socket(r + "/sock");
    if (device) check(::mknod((r + "/null").c_str(), S_IFCHR | 0620, makedev(1, 3)) == 0, "mknod");
    make_file(root + "/readonly/member", "read me");
    for (const auto& m : std::vector<std::pair<std::string, mode_t>>{{"/plain", 0640},
                                                                     {"/exec", 0755},
                                                                     {"/empty", 0600},
                                                                     {"/sub", 0750},
                                                                     {"/fifo", 0640},
                                                                     {"/readonly/member", 0444}})
      check(::chmod((r + m.first).c_str(),
                    m.second | (for_all ? (m.second & 0100 ? 05 : 04) : 0)) == 0,
            "chmod " + m.first);
    // Times last, deepest first, every directory's after its members.
    long long ns = 123456789;  // below 10^9 - 7, in 64 bits on every target
    std::vector<std::string> names;
    for (const std::string& line : list_tree(at(root), listing_options{false, false, false}))
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      struct timespec times[2];
      times[0].tv_sec = static_cast<std::time_t>(1600000000 + ns % 1000);
      times[0].tv_nsec = static_cast<long>(ns);
      times[1].tv_sec = 1500000000;
      times[1].tv_nsec = static_cast<long>(ns + 7);
      ns = (ns * 7 + 13) % 999999990;
      check(::utimensat(AT_FDCWD, (r + "/" + *it).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0,
            "times of " + *it);
    }
    check(::chmod((r + "/readonly").c_str(), 0555) == 0, "chmod readonly");
    return wrong;
  }
};

// Reads of the source change its access times, so the comparisons run in
// a mount namespace of their own where the source is bound onto itself
// without them (noatime): the copies made first and last see the same
// source.
std::string without_access_times(const std::string& dir) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_NOATIME, nullptr) != 0)
    return std::string("a noatime mount of the source: ") + std::strerror(errno);
  return "";
}

fs::copy_settings archive_on(unsigned threads) {
  fs::copy_settings s;
  s.options = copy_options::archive;
  s.threads = threads;
  return s;
}

// --- beside cp -a ----------------------------------------------------------------------

TEST_F(CopyArchive, TheSameTreeAsCpASeriallyAndOnThreads) {
  const std::string wrong = make_archive_tree("src", "outside", true);
  ASSERT_EQ(wrong, "");
  const std::string src = at("src").native();
  const std::string top = dir().native();
  EXPECT_TRUE(orvex_test::RunInChild([&]() -> std::string {
    const std::string mounted = without_access_times(src);
    if (!mounted.empty()) return mounted;
    if (!run_program({"/bin/cp", "-a", src, top + "/by_cp"})) return "cp -a failed";
    const std::vector<std::string> source = list_tree(src, compared),
                                   by_cp = list_tree(top + "/by_cp", compared);
    std::string out;
    if (source.size() < 30) out += "a source of " + std::to_string(source.size()) + " entries\n";
    // What cp -a keeps, the copy keeps: the listing of the source is the
    // copy's, hard links, ACLs and owners included.
    if (by_cp != source)
      out += "cp -a differs from the source:\n" + listing_difference(source, by_cp);
    for (unsigned threads : {1u, 8u}) {
      const std::string to = top + "/by_orvex" + std::to_string(threads);
      error_code ec;
      fs::copy(src, to, archive_on(threads), ec);
      if (ec) out += std::to_string(threads) + " threads: " + ec.message() + "\n";
      const std::vector<std::string> copied = list_tree(to, compared);
      if (copied != by_cp)
        out += std::to_string(threads) + " threads, beside cp -a:\n" +
               listing_difference(by_cp, copied);
      out += has_no_attributes(list_tree(to));
    }
    return out;
  }));
  ::chmod(at("src/readonly").c_str(), 0755);
}

// Without privilege the owner cannot be given away, and a device cannot be
// made: the owner and group are the caller's, but for a group the caller
// belongs to, as with cp -a.
TEST_F(CopyArchive, TheSameTreeAsCpAWithoutPrivilege) {
  const std::string wrong = make_archive_tree("src", "outside", false, true);
  ASSERT_EQ(wrong, "");
  ASSERT_EQ(::mknod(at("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  const std::string src = at("src").native();
  const std::string top = dir().native();
  EXPECT_TRUE(orvex_test::RunInChild([&]() -> std::string {
    const std::string mounted = without_access_times(src);
    if (!mounted.empty()) return mounted;
    const ::testing::AssertionResult r =
        orvex_test::RunUnprivilegedInGroups({other_gid}, [&]() -> std::string {
          std::string out;
          run_program({"/bin/cp", "-a", src, top + "/by_cp"});
          std::vector<std::string> by_cp = list_tree(top + "/by_cp", compared);
          // cp -a tries a link's owner and group together, once, and
          // so leaves it the caller's group; the copy gives a link the
          // group where the caller belongs to it, as it does every kind.
          for (std::string& line : by_cp) {
            const std::size_t at_gid = line.find(" gid=65534 ");
            if (line.compare(0, 11, "l to_plain ") == 0 && at_gid != std::string::npos)
              line.replace(at_gid, 11, " gid=" + std::to_string(other_gid) + " ");
          }
          for (unsigned threads : {1u, 8u}) {
            const std::string to = top + "/by_orvex" + std::to_string(threads);
            fs::copy_settings s = archive_on(threads);
            std::vector<std::string> failures;
            s.on_error = [&](const fs::filesystem_error& e) {
              failures.push_back(e.what());
              return fs::walk_action::proceed;
            };
            fs::copy(src, to, s);
            for (const std::string& f : failures) out += "reported: " + f + "\n";
            const std::vector<std::string> copied = list_tree(to, compared);
            out += has_no_attributes(list_tree(to));
            if (copied != by_cp)
              out += std::to_string(threads) + " threads, beside cp -a:\n" +
                     listing_difference(by_cp, copied);
          }
          // What the copy could not keep, as cp -a: the other owner.
          const struct stat theirs = lstat_of(top + "/by_orvex1/owned");
          if (theirs.st_uid != nobody || theirs.st_gid != other_gid)
            out += "owned: " + std::to_string(theirs.st_uid) + ":" + std::to_string(theirs.st_gid) +
                   "\n";
          // A device is a failure of its own; the copy goes on.
          std::vector<int> codes;
          fs::copy_settings one;
          one.options = copy_options::archive;
          one.on_error = [&](const fs::filesystem_error& e) {
            codes.push_back(e.code().value());
            return fs::walk_action::proceed;
          };
          fs::copy(top + "/null", top + "/null_copy", one);
          if (codes != std::vector<int>{EPERM}) out += "a device made without privilege\n";
          return out;
        });
    return r ? std::string() : std::string(r.message());
  }));
  ::chmod(at("src/readonly").c_str(), 0755);
}

// A destination that holds no extended attributes at all (ramfs; tmpfs
// holds them) takes the copy all the same, and nothing is said about the
// attributes it refuses, as with cp -a.
// A source directory the caller may not open is one failure, however many
// of its parts (its contents, its attributes) the copy would have read.
TEST_F(CopyArchive, AnUnreadableDirectoryIsReportedOnce) {
  NoDescriptorLeak guard;
  const fs::path work = make_dir("work");
  ASSERT_EQ(::chown(work.c_str(), orvex_test::unprivileged_id, orvex_test::unprivileged_id), 0);
  EXPECT_TRUE(orvex_test::RunUnprivileged([&]() -> std::string {
    const std::string src = work.native() + "/src";
    if (::mkdir(src.c_str(), 0755) != 0 || ::mkdir((src + "/shut").c_str(), 0755) != 0 ||
        ::mkdir((src + "/shut/in").c_str(), 0755) != 0 || ::chmod((src + "/shut").c_str(), 0) != 0)
      return "cannot make the source";
    for (const unsigned threads : {1u, 4u}) {
      fs::copy_settings s;
      s.options = copy_options::archive;
      s.threads = threads;
      std::vector<std::string> seen;
      s.on_error = [&](const fs::filesystem_error& e) {
        seen.push_back(e.path1().native() + " " + std::to_string(e.code().value()));
        return fs::walk_action::proceed;
      };
      const std::string to = work.native() + "/copy" + std::to_string(threads);
      fs::copy(src, to, s);
      if (seen != std::vector<std::string>{src + "/shut " + std::to_string(EACCES)})
        return std::to_string(threads) + " threads: " + std::to_string(seen.size()) + " reports";
      if (orvex_test::lstat_of(to + "/shut").st_mode != (S_IFDIR | 0))
        return "the copy of the shut directory has not its mode";
    }
    ::chmod((src + "/shut").c_str(), 0755);
    return "";
  }));
}

TEST_F(CopyArchive, ADestinationWithoutAttributesTakesTheCopySilently) {
  make_dir("src");
  make_dir("src/sub");
  make_file("src/f", "attributes");
  ASSERT_EQ(set_xattr(at("src/f").native(), "user.text", "a value"), "");
  ASSERT_EQ(set_xattr(at("src/sub").native(), "system.posix_acl_default",
                      acl_blob(7, 4321, 7, 5, 7, 0)),
            "");
  make_dir("ram");
  const std::string src = at("src").native(), ram = at("ram").native();
  EXPECT_TRUE(orvex_test::RunInChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("orvex-test", ram.c_str(), "ramfs", 0, nullptr) != 0)
      return std::string("a ramfs: ") + std::strerror(errno);
    std::string out;
    if (::lsetxattr(ram.c_str(), "user.probe", "x", 1, 0) == 0 || errno != EOPNOTSUPP)
      out += "ramfs holds extended attributes here\n";
    std::vector<std::string> failures;
    fs::copy_settings s;
    s.options = copy_options::archive;
    s.on_error = [&](const fs::filesystem_error& e) {
      failures.push_back(e.what());
      return fs::walk_action::proceed;
    };
    fs::copy(src, ram + "/copy", s);
    for (const std::string& f : failures) out += "reported: " + f + "\n";
    if (!run_program({"/bin/cp", "-a", src, ram + "/by_cp"})) out += "cp -a failed\n";
    // Each copy reads the source, so its access times are left out.
    const listing_options no_atimes{true, false, attributes_copied};
    const std::vector<std::string> copied = list_tree(ram + "/copy", no_atimes),
                                   by_cp = list_tree(ram + "/by_cp", no_atimes);
    if (copied != by_cp) out += listing_difference(by_cp, copied);
    if (copied.size() != 3 || copied[1].find("xattr=") != std::string::npos)
      out += "the copy: " + copied[1] + "\n";
    return out;
  }));
}

// --- each option alone -------------------------------------------------------------------

bool same_inode(const fs::path& a, const fs::path& b) {
  const struct stat x = lstat_of(a), y = lstat_of(b);
  return x.st_mode != 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

TEST_F(CopyArchive, HardLinksWithinTheTreeShareOneCopy) {
  NoDescriptorLeak guard;
  make_dir("src");
  make_dir("src/sub");
  make_dir("src/sub/deep");
  make_file("src/a", "shared");
  ASSERT_EQ(::link(at("src/a").c_str(), at("src/sub/b").c_str()), 0);
  ASSERT_EQ(::link(at("src/a").c_str(), at("src/sub/deep/c").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("src/p").c_str(), 0600), 0);
  ASSERT_EQ(::link(at("src/p").c_str(), at("src/sub/q").c_str()), 0);
  make_file("outside", "also elsewhere");
  ASSERT_EQ(::link(at("outside").c_str(), at("src/from_outside").c_str()), 0);
  const copy_options links = copy_options::recursive | copy_options::keep_hard_links;

  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const fs::path to = at("to" + std::to_string(threads));
    fs::copy_settings s;
    s.options = links;
    s.threads = threads;
    std::vector<fs::copy_progress> made;
    s.on_progress = [&](const fs::copy_progress& p) { made.push_back(p); };
    fs::copy(at("src"), to, s);
    EXPECT_TRUE(same_inode(to / "a", to / "sub/b"));
    EXPECT_TRUE(same_inode(to / "a", to / "sub/deep/c"));
    EXPECT_TRUE(same_inode(to / "p", to / "sub/q"));
    EXPECT_EQ(lstat_of(to / "a").st_nlink, 3u);
    EXPECT_EQ(lstat_of(to / "from_outside").st_nlink, 1u) << "only names inside the tree count";
    EXPECT_FALSE(same_inode(to / "a", at("src/a")));
    // Each name is an entry made; the bytes are counted once.
    ASSERT_EQ(made.size(), 9u);
    EXPECT_EQ(made.back().bytes, 6u + 14u);
  }
  // Without the option, every name is a file of its own, as before.
  fs::copy(at("src"), at("apart"), copy_options::recursive);
  EXPECT_FALSE(same_inode(at("apart/a"), at("apart/sub/b")));
  EXPECT_EQ(lstat_of(at("apart/a")).st_nlink, 1u);
}

// A group whose first name meets an existing destination that is left
// alone is never linked to that old file: the next name is copied, and
// the names after it share that copy. Which name is met first depends on
// the listings, so each name in turn is the one that exists. A replacing
// option replaces existing names by links.
TEST_F(CopyArchive, AHardLinkIsNeverMadeToAnOldFileLeftAlone) {
  make_dir("src");
  make_dir("src/sub");
  make_file("src/a", "new");
  ASSERT_EQ(::link(at("src/a").c_str(), at("src/sub/b").c_str()), 0);
  ASSERT_EQ(::link(at("src/a").c_str(), at("src/sub/c").c_str()), 0);
  const std::vector<std::string> names = {"a", "sub/b", "sub/c"};
  for (const std::string& old : names) {
    SCOPED_TRACE("kept: " + old);
    fs::remove_all(at("to"));
    make_dir("to");
    make_dir("to/sub");
    make_file("to/" + old, "old");
    fs::copy(at("src"), at("to"),
             copy_options::recursive | copy_options::keep_hard_links | copy_options::keep_existing);
    EXPECT_EQ(orvex_test::content_of(at("to/" + old)), "old");
    std::vector<std::string> others;
    for (const std::string& n : names)
      if (n != old) others.push_back(n);
    EXPECT_EQ(orvex_test::content_of(at("to/" + others[0])), "new");
    EXPECT_TRUE(same_inode(at("to/" + others[0]), at("to/" + others[1])));
    EXPECT_FALSE(same_inode(at("to/" + old), at("to/" + others[0])));
  }
  fs::remove_all(at("to"));
  make_dir("to");
  make_dir("to/sub");
  make_file("to/sub/b", "old");
  make_file("to/sub/c", "old");
  fs::copy(at("src"), at("to"),
           copy_options::recursive | copy_options::keep_hard_links | copy_options::replace_existing);
  EXPECT_EQ(orvex_test::content_of(at("to/sub/b")), "new");
  EXPECT_TRUE(same_inode(at("to/a"), at("to/sub/b")));
  EXPECT_TRUE(same_inode(at("to/a"), at("to/sub/c")));
}

TEST_F(CopyArchive, AHardLinkThatCannotBeMadeIsReportedForItsName) {
  NoDescriptorLeak guard;
  make_dir("src");
  make_dir("src/sub");
  make_file("src/a", "shared");
  ASSERT_EQ(::link(at("src/a").c_str(), at("src/sub/b").c_str()), 0);
  make_file("src/z", "more");
  fault::fail("linkat", EMLINK);
  std::vector<std::string> seen;
  fs::copy(at("src"), at("to"), copy_options::recursive | copy_options::keep_hard_links,
           [&](const fs::filesystem_error& e) {
             seen.push_back(e.path1().native() + " " + e.path2().native() + " " +
                            std::to_string(e.code().value()));
             return fs::walk_action::proceed;
           });
  // Whichever name came first is the copy; the other is the failure.
  ASSERT_EQ(seen.size(), 1u);
  const bool a_first = lstat_of(at("to/a")).st_mode != 0;
  const std::string failed = a_first ? "sub/b" : "a";
  EXPECT_EQ(seen[0], at("src/" + failed).native() + " " + at("to/" + failed).native() + " " +
                         std::to_string(EMLINK));
  EXPECT_EQ(lstat_of(at("to/" + failed)).st_mode, 0u);
  EXPECT_EQ(orvex_test::content_of(at("to/z")), "more");
}

// Attributes the destination refuses as unsupported are passed over;
// an attribute gone since it was listed too; any other failure is the
// entry's, whose copy is then not left behind.
TEST_F(CopyArchive, AttributeFailuresAreReportedOrPassedOver) {
  NoDescriptorLeak guard;
  make_file("f", "attributes");
  ASSERT_EQ(set_xattr(at("f").native(), "user.one", "1"), "");
  ASSERT_EQ(set_xattr(at("f").native(), "user.two", "2"), "");
  if (!attributes_copied) {
    // Without the calls, none is asked for and none is copied.
    fs::copy(at("f"), at("to"), copy_options::keep_xattrs);
    EXPECT_EQ(fault::calls("flistxattr"), 0);
    EXPECT_EQ(has_no_attributes(list_tree(at("to"))), "");
    return;
  }
  struct row {
    const char* call;
    int err;
    int reported;        // 0: none
    const char* copied;  // the attributes the copy has ("-": no copy)
  };
  for (const row& r : {row{"fsetxattr", EOPNOTSUPP, 0, "user.two:32"},
                       row{"fsetxattr", ENOTSUP, 0, "user.two:32"},
                       row{"fgetxattr", ENODATA, 0, "user.two:32"},
                       row{"flistxattr", ENOTSUP, 0, ""},
                       row{"fsetxattr", EPERM, EPERM, "-"},
                       row{"fgetxattr", EIO, EIO, "-"}}) {
    SCOPED_TRACE(std::string(r.call) + " " + std::strerror(r.err));
    fault::reset();
    fs::remove_all(at("to"));
    // The first of the two attributes, in the order they are listed.
    fault::fail(r.call, r.err);
    error_code ec;
    fs::copy(at("f"), at("to"), copy_options::keep_xattrs, ec);
    EXPECT_EQ(ec.value(), r.reported);
    const std::vector<std::string> l = list_tree(at("to"));
    if (std::string(r.copied) == "-") {
      EXPECT_EQ(lstat_of(at("to")).st_mode, 0u);
      continue;
    }
    const std::size_t x = l[0].find(" xattr=");
    const std::string attrs =
        x == std::string::npos ? "" : l[0].substr(x + 7, l[0].find(' ', x + 7) - x - 7);
    // user.one is listed first on ext4 and tmpfs: it is the one refused.
    EXPECT_TRUE(attrs == r.copied || (std::string(r.copied) == "user.two:32" && attrs == "user.one:31"))
        << attrs;
  }
}

// A directory whose attributes fail is reported, and still gets its mode
// and times: no directory the copy made is left its owner's alone.
TEST_F(CopyArchive, ADirectoryWhoseAttributesFailStillGetsItsMode) {
  if (!attributes_copied) GTEST_SKIP() << "built without the attribute calls: none is copied";
  NoDescriptorLeak guard;
  make_dir("src");
  make_dir("src/d");
  make_file("src/d/f", "inside");
  ASSERT_EQ(set_xattr(at("src/d").native(), "user.x", "1"), "");
  ASSERT_EQ(::chmod(at("src/d").c_str(), 0751), 0);
  fault::fail("fsetxattr", EPERM);
  std::vector<std::string> seen;
  fs::copy(at("src"), at("to"), copy_options::recursive | copy_options::keep_xattrs |
                                    copy_options::keep_times,
           [&](const fs::filesystem_error& e) {
             seen.push_back(e.path1().native() + " " + std::to_string(e.code().value()));
             return fs::walk_action::proceed;
           });
  EXPECT_EQ(seen, std::vector<std::string>{at("src/d").native() + " " + std::to_string(EPERM)});
  const struct stat copied = lstat_of(at("to/d")), source = lstat_of(at("src/d"));
  EXPECT_EQ(copied.st_mode & 07777, 0751u);
  EXPECT_EQ(copied.st_mtim.tv_nsec, source.st_mtim.tv_nsec);
  EXPECT_EQ(orvex_test::content_of(at("to/d/f")), "inside");
}

// Kinds read by name take their attributes from what they are: a link
// followed to a FIFO gives the FIFO's (trusted.*, which root may set on a
// FIFO), not its own.
TEST_F(CopyArchive, AFollowedLinkGivesTheAttributesOfWhatItLeadsTo) {
  if (!attributes_copied) GTEST_SKIP() << "built without the attribute calls: none is copied";
  make_dir("src");
  ASSERT_EQ(::mkfifo(at("src/fifo").c_str(), 0640), 0);
  ASSERT_EQ(set_xattr(at("src/fifo").native(), "trusted.kind", "fifo"), "");
  make_symlink("fifo", "src/link");
  fs::copy(at("src"), at("to"),
           copy_options::recursive | copy_options::follow_links | copy_options::keep_xattrs);
  for (const char* name : {"fifo", "link"}) {
    SCOPED_TRACE(name);
    const std::vector<std::string> l = list_tree(at("to") / name);
    EXPECT_EQ(l[0][0], 'p');
    EXPECT_NE(l[0].find("xattr=trusted.kind:6669666f"), std::string::npos) << l[0];
  }
}

// The owner goes before the attributes: a change of owner clears
// security.capability, which the copy keeps.
TEST_F(CopyArchive, TheOwnerIsGivenBeforeTheAttributes) {
  make_file("tool", "#!/bin/sh\n");
  ASSERT_EQ(::chown(at("tool").c_str(), other_uid, other_gid), 0);
  // cap_net_bind_service, permitted and effective, in the version 2 form.
  const std::uint32_t cap[5] = {0x02000001u, 1u << 10, 0, 0, 0};
  ASSERT_EQ(set_xattr(at("tool").native(), "security.capability",
                      std::string(reinterpret_cast<const char*>(cap), sizeof cap)),
            "");
  fs::copy(at("tool"), at("copy"),
           copy_options::keep_owner | copy_options::keep_xattrs | copy_options::keep_times);
  const listing_options no_atimes{true, false, attributes_copied};
  const std::vector<std::string> source = list_tree(at("tool"), no_atimes),
                                 copied = list_tree(at("copy"), no_atimes);
  EXPECT_EQ(has_no_attributes(list_tree(at("copy"))), "");
  if (attributes_copied) {
    EXPECT_NE(source[0].find("security.capability"), std::string::npos);
  }
  EXPECT_EQ(copied[0].substr(copied[0].find(" mode=")), source[0].substr(source[0].find(" mode=")))
      << listing_difference(source, copied);

  // As root a refusal of the owner is a failure; the copy is not left.
  fault::fail("fchown", EPERM);
  error_code ec;
  fs::copy_file(at("tool"), at("again"), copy_options::keep_owner, ec);
  EXPECT_TRUE(orvex_test::HasError(ec, EPERM, "system"));
  EXPECT_EQ(lstat_of(at("again")).st_mode, 0u);
}

// copy_file keeps what a file's copy may keep; a tree's options it
// ignores.
TEST_F(CopyArchive, CopyFileKeepsOwnerAndAttributes) {
  make_file("f", "data");
  ASSERT_EQ(::chown(at("f").c_str(), other_uid, other_gid), 0);
  ASSERT_EQ(set_xattr(at("f").native(), "user.kept", "yes"), "");
  ASSERT_TRUE(fs::copy_file(at("f"), at("g"), copy_options::archive));
  const listing_options no_atimes{true, false, attributes_copied};
  const std::vector<std::string> a = list_tree(at("f"), no_atimes),
                                 b = list_tree(at("g"), no_atimes);
  EXPECT_EQ(a[0].substr(a[0].find(" mode=")), b[0].substr(b[0].find(" mode=")))
      << listing_difference(a, b);
  ASSERT_TRUE(fs::copy_file(at("f"), at("h"), copy_options::none));
  EXPECT_EQ(lstat_of(at("h")).st_uid, 0u);
}

// Sockets and devices are made anew with the option (a device needs
// privilege), reported as today without it.
TEST_F(CopyArchive, SocketsAndDevicesAreMadeOnlyWhenAsked) {
  NoDescriptorLeak guard;
  make_dir("src");
  ASSERT_EQ(bind_socket(at("src/sock").native()), "");
  ASSERT_EQ(::mknod(at("src/null").c_str(), S_IFCHR | 0604, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod(at("src/block").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
  std::vector<int> codes;
  const auto seen = [&](const fs::filesystem_error& e) {
    codes.push_back(e.code().value());
    return fs::walk_action::proceed;
  };
  fs::copy(at("src"), at("without"), copy_options::recursive, seen);
  EXPECT_EQ(codes, (std::vector<int>{ENOTSUP, ENOTSUP, ENOTSUP}));
  codes.clear();
  fs::copy(at("src"), at("with"),
           copy_options::recursive | copy_options::keep_special_files | copy_options::keep_times,
           seen);
  EXPECT_EQ(codes, std::vector<int>());
  std::vector<std::string> a = list_tree(at("src")), b = list_tree(at("with"));
  a.erase(a.begin());
  b.erase(b.begin());
  EXPECT_EQ(a, b) << listing_difference(a, b);
  // One entry by itself, as the root of a copy.
  fs::copy(at("src/sock"), at("sock"), copy_options::keep_special_files);
  EXPECT_TRUE(S_ISSOCK(lstat_of(at("sock")).st_mode));
  // A failure to make one is reported, and what was made is not left.
  fault::fail("mknodat", EPERM);
  error_code ec;
  fs::copy(at("src/null"), at("null"), copy_options::keep_special_files, ec);
  EXPECT_TRUE(orvex_test::HasError(ec, EPERM, "system"));
  EXPECT_EQ(lstat_of(at("null")).st_mode, 0u);
}

}  // namespace

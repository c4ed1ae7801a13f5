// SPDX-License-Identifier: MIT

// What the tests of whole files, temporaries and moves share: the temporary
// names left in a directory, trees taken down and compared with plain system
// calls (never the code under test), a tmpfs of a child's own, and a child
// that drops its privileges itself (for checks that must first mount).
#ifndef ORVEX_FS_TESTS_FILES_FILES_SUPPORT_HPP
#define ORVEX_FS_TESTS_FILES_FILES_SUPPORT_HPP

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"
#include "support/test_support.hpp"

namespace files_test {

namespace fs = orvex::filesystem;

// The entries of `dir` named as a replacement's temporary: ".", a name, ".",
// 16 lower-case hex digits, "~".
inline std::vector<std::string> temporaries_in(const fs::path& dir) {
  static const std::regex pattern(R"(\..*\.[0-9a-f]{16}~)");
  std::vector<std::string> found;
  for (const std::string& name : orvex_test::listing_of(dir))
    if (std::regex_match(name, pattern)) found.push_back(name);
  return found;
}

// Makes `p` hold `bytes` (created 0644, or cut and written in place).
inline bool put(const std::string& p, const std::string& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written =
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && written;
}

// Removes `p` and everything below it with nftw (links not followed).
inline void remove_tree(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return;
  ::nftw(
      p.c_str(),
      [](const char* name, const struct stat*, int kind, struct FTW*) {
        if (kind == FTW_DP)
          ::rmdir(name);
        else
          ::unlink(name);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

// One entry of a tree, as plain system calls see it.
struct node {
  char kind = '?';    // 'f' file, 'd' directory, 'l' link, 'p' FIFO
  int mode = 0;       // permission bits
  std::string bytes;  // a file's contents, a link's text
  long long mtime_ns = 0;
  bool operator==(const node& o) const {
    return kind == o.kind && mode == o.mode && bytes == o.bytes &&
           (kind != 'f' || mtime_ns == o.mtime_ns);
  }
};
using tree = std::map<std::string, node>;  // by path relative to the root ("" is the root)

inline tree snapshot(const std::string& root) {
  static thread_local tree* out = nullptr;
  static thread_local std::size_t skip = 0;
  tree t;
  out = &t;
  skip = root.size();
  ::nftw(
      root.c_str(),
      [](const char* name, const struct stat* st, int kind, struct FTW*) {
        node n;
        n.mode = static_cast<int>(st->st_mode & 07777);
        n.mtime_ns = static_cast<long long>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec;
        if (kind == FTW_SL) {
          n.kind = 'l';
          char text[4096];
          const ssize_t got = ::readlink(name, text, sizeof text);
          if (got > 0) n.bytes.assign(text, static_cast<std::size_t>(got));
          n.mode = 0;
        } else if (S_ISDIR(st->st_mode)) {
          n.kind = 'd';
        } else if (S_ISFIFO(st->st_mode)) {
          n.kind = 'p';
        } else if (S_ISREG(st->st_mode)) {
          n.kind = 'f';
          n.bytes = orvex_test::content_of(name);
        }
        (*out)[std::string(name).substr(skip)] = n;
        return 0;
      },
      16, FTW_PHYS);
  out = nullptr;
  return t;
}

// A tmpfs of this child's own at `where` (in a mount namespace of its own,
// gone with it), of `size` ("64k", "8m"); false where the system allows no
// mounts.
inline bool mount_own_tmpfs(const std::string& where, const std::string& size = "64m") {
  static bool unshared = false;
  if (!unshared) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return false;
    unshared = true;
  }
  const std::string options = "size=" + size + ",mode=0777";
  return ::mount("orvex-test", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// Drops to the unprivileged user and group (no supplementary groups) in a
// child already forked, after it has made its mounts. "" on success.
inline std::string drop_privileges() {
  if (::setgroups(0, nullptr) != 0 || ::setgid(orvex_test::unprivileged_id) != 0 ||
      ::setuid(orvex_test::unprivileged_id) != 0)
    return std::string("cannot drop privileges: ") + std::strerror(errno);
  return "";
}

}  // namespace files_test

#endif  // ORVEX_FS_TESTS_FILES_FILES_SUPPORT_HPP

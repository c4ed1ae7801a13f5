// SPDX-License-Identifier: MIT

// Random trees from a seed (see random_tree.hpp).
#include "support/random_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>

namespace orvex_test {

namespace {

// ADD_FAILURE marks the running test as failed but does not stop the code that follows, so the
// throw is what abandons a half-made tree.
void must(bool ok, const std::string& what) {
  if (!ok) {
    ADD_FAILURE() << "random tree: " << what << ": " << std::strerror(errno);
    throw std::runtime_error("random tree: " + what);
  }
}

// Good for one tree. fill() makes directories, files and special nodes, links() adds links to what
// fill() recorded, and finish() sets owners, modes, attributes and times. The three share one
// generator, so a draw added, dropped or moved changes the rest of the tree for a given seed.
class maker {
 public:
  maker(const std::string& root, std::uint64_t seed, const tree_shape& shape)
      : m_root(root), m_rng(seed), m_shape(shape) {}

  random_tree make(std::uint64_t seed) {
    must(::mkdir(m_root.c_str(), 0700) == 0, "mkdir " + m_root);
    // fill() takes the last entry of m_dirs as its own directory, so the root's entry, with its
    // empty path, has to be there before the call.
    m_dirs.push_back(dir_made{"", 0, false});
    fill("", 0);
    links();
    finish();
    random_tree t;
    t.seed = seed;
    t.objects = m_made.size();
    for (const dir_made& d : m_dirs)
      if (!d.rel.empty()) t.directories.push_back(d.rel);
    return t;
  }

 private:
  struct dir_made {
    std::string rel;
    int level;
    // Set by fill() once it makes a directory in this one; links() tells the leaves by it.
    bool has_subdirs;
  };
  struct made {
    std::string rel;
    // f file, d directory, p FIFO, s socket, c character device, h hard link, l symbolic link.
    char kind;
  };

  // n must not be zero; fill() depends on a width of at least 2 for that.
  std::uint64_t draw(std::uint64_t n) { return m_rng() % n; }
  bool chance(unsigned percent) { return draw(100) < percent; }
  std::string at(const std::string& rel) const { return rel.empty() ? m_root : m_root + "/" + rel; }
  static std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
  }

  // A name new in `dir`: mostly letters and digits; now and then a byte
  // the shell, find's output or UTF-8 would trip on.
  std::string name(const std::string& dir) {
    static const char plain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    static const char odd[] = " \n\t*?[]\\-.'\"$!#~:=";
    for (;;) {
      std::string n;
      // Up to 12 picks of one or two bytes and a leading dot come to 25 bytes at most, well within
      // the 255 Linux allows. Neither table holds a slash, and sizeof less 1 leaves out the
      // closing NUL, so the name has no byte the system would refuse.
      const std::uint64_t length = 1 + draw(12);
      for (std::uint64_t i = 0; i < length; ++i) {
        const std::uint64_t pick = draw(100);
        if (pick < 85)
          n += plain[draw(sizeof plain - 1)];
        else if (pick < 95)
          n += odd[draw(sizeof odd - 1)];
        else if (pick < 98)
          n += static_cast<char>(0x80 + draw(0x80));  // no UTF-8 on its own
        else
          n += "\xc3\xa9";  // é
      }
      if (chance(8)) n.insert(0, ".");
      if (n == "." || n == "..") continue;
      // The set holds whole relative paths: the same name may turn up in two directories, while a
      // clash within one draws afresh.
      if (m_names.insert(join(dir, n)).second) return n;
    }
  }

  void file(const std::string& rel) {
    const std::string p = at(rel);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    must(fd >= 0, "open " + p);
    // Of ten draws, two give an empty file, five a file of 1 to 300 bytes, two one of 4096 to
    // 20479 bytes, and one a file with a hole.
    const std::uint64_t form = draw(10);
    bool ok = true;
    const auto bytes = [this](std::size_t n) {
      std::string b(n, '\0');
      for (char& c : b) c = static_cast<char>(draw(256));
      return b;
    };
    if (form < 2) {
      // empty
    } else if (form < 7) {
      const std::string b = bytes(1 + draw(300));
      ok = ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    } else if (form < 9) {
      const std::string b = bytes(4096 + draw(16384));
      ok = ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    } else {
      // Sparse: data, a hole, data; or a hole alone.
      if (chance(50)) {
        const std::string a = bytes(4096), b = bytes(1 + draw(4096));
        // The second piece starts between 65536 and 65536 + 4096 * 15 = 126976, so the hole after
        // the first 4096 bytes is at least 61440 bytes long.
        ok = ::pwrite(fd, a.data(), a.size(), 0) == 4096 &&
             ::pwrite(fd, b.data(), b.size(), static_cast<off_t>(65536 + 4096 * draw(16))) ==
                 static_cast<ssize_t>(b.size());
      } else {
        ok = ::ftruncate(fd, static_cast<off_t>(4096 * (1 + draw(64)))) == 0;
      }
    }
    ::close(fd);
    // Checked after the close, so that the throw leaves no descriptor open.
    must(ok, "write " + p);
    m_files.push_back(rel);
    m_made.push_back(made{rel, 'f'});
  }

  // One node other than a file or a directory.
  void special(const std::string& rel) {
    const std::string p = at(rel);
    const std::uint64_t which = draw(4);
    if (which == 0) {
      must(::mkfifo(p.c_str(), 0600) == 0, "mkfifo " + p);
      m_made.push_back(made{rel, 'p'});
    } else if (which == 1) {
      must(::mknod(p.c_str(), S_IFSOCK | 0600, 0) == 0, "mknod socket " + p);
      m_made.push_back(made{rel, 's'});
    } else {
      const dev_t dev = which == 2 ? makedev(1, 3) : makedev(1, 5);
      if (::mknod(p.c_str(), S_IFCHR | 0600, dev) != 0) {
        must(errno == EPERM, "mknod " + p);  // not root: a FIFO in its place
        // The FIFO takes no further draw and finish() draws alike for p and c, so the refusal does
        // not shift the rest of the tree.
        must(::mkfifo(p.c_str(), 0600) == 0, "mkfifo " + p);
        m_made.push_back(made{rel, 'p'});
        return;
      }
      m_made.push_back(made{rel, 'c'});
    }
  }

  void fill(const std::string& dir, int level) {
    // An index and not a reference, because the push_back below may move the elements of m_dirs.
    const std::size_t self = m_dirs.size() - 1;
    // A width of 8 gives 2 plus 0 to 6, so 2 to 8 entries.
    const std::uint64_t count = 2 + draw(static_cast<std::uint64_t>(m_shape.width) - 1);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::string rel = join(dir, name(dir));
      const std::uint64_t kind = draw(100);
      // At the depth limit a draw below 35 falls through to a plain file, which is what ends the
      // recursion.
      if (kind < 35 && level < m_shape.depth) {
        must(::mkdir(at(rel).c_str(), 0700) == 0, "mkdir " + at(rel));
        m_made.push_back(made{rel, 'd'});
        m_dirs[self].has_subdirs = true;
        m_dirs.push_back(dir_made{rel, level + 1, false});
        fill(rel, level + 1);
      } else if (kind < 90 || !m_shape.specials) {
        file(rel);
      } else {
        special(rel);
      }
    }
  }

  // The text of a link in `dir` to `target` (both relative to the root).
  static std::string text_to(const std::string& dir, const std::string& target) {
    // One step up for dir itself and one more for each slash in it: from a/b to c/f the text is
    // ../../c/f, and from the root it is c/f.
    std::string up;
    if (!dir.empty()) {
      up = "../";
      for (char c : dir)
        if (c == '/') up += "../";
    }
    return up + target;
  }

  // Hard links and symbolic links, once every directory and file is there.
  void links() {
    std::vector<std::string> leaves;
    for (const dir_made& d : m_dirs)
      if (!d.has_subdirs && !d.rel.empty()) leaves.push_back(d.rel);
    // With 40 objects made so far this is 1 plus 0 to 11, so 1 to 12 links.
    const std::uint64_t count = 1 + draw(2 + m_made.size() / 4);
    for (std::uint64_t i = 0; i < count; ++i) {
      const dir_made& d = m_dirs[draw(m_dirs.size())];
      const std::string rel = join(d.rel, name(d.rel));
      const std::string p = at(rel);
      const std::uint64_t kind = draw(100);
      if (kind < 35 && !m_files.empty()) {
        const std::string& target = m_files[draw(m_files.size())];
        must(::link(at(target).c_str(), p.c_str()) == 0, "link " + p);
        m_made.push_back(made{rel, 'h'});
        continue;
      }
      std::string text;
      if (kind < 65 && !m_files.empty()) {
        text = text_to(d.rel, m_files[draw(m_files.size())]);
      } else if (kind < 85 && d.has_subdirs && !leaves.empty()) {
        // Into a directory that holds no directory and no link to one:
        // nothing leads back up a branch.
        text = text_to(d.rel, leaves[draw(leaves.size())]);
      } else {
        text = "nowhere/" + name(d.rel);
      }
      must(::symlink(text.c_str(), p.c_str()) == 0, "symlink " + p);
      m_made.push_back(made{rel, 'l'});
    }
  }

  // Owners, modes, attributes and times, the deepest first (a directory's
  // times last of all that is made in it).
  void finish() {
    static const mode_t file_modes[] = {0644, 0600, 0755, 0444, 0640, 0700, 04755, 02755, 0000, 0666};
    static const mode_t dir_modes[] = {0755, 0700, 0555, 0750, 01777, 02775, 0711};
    static const unsigned ids[] = {0, 65534, 1000};
    // m_made has a directory ahead of its contents and the links at the end. Walked backwards,
    // contents are done while the directories above them still have mode 0700, before a mode such
    // as 0555 is set there. The root goes in front so that it comes last.
    std::vector<made> all = m_made;
    all.insert(all.begin(), made{"", 'd'});
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      const std::string p = at(it->rel);
      const char kind = it->kind;
      // The owner is changed before the mode, because a change of owner can clear the set-ID bits
      // that chmod then sets.
      if (m_shape.owners && chance(30)) {
        const unsigned uid = ids[draw(3)], gid = ids[draw(3)];
        if (::lchown(p.c_str(), uid, gid) != 0) must(errno == EPERM, "lchown " + p);
      }
      // chmod would follow a symbolic link to its target, and a hard link shares its inode with a
      // file that gets a mode in its own turn.
      if (kind != 'l' && kind != 'h') {
        const mode_t mode = kind == 'd' ? dir_modes[draw(sizeof dir_modes / sizeof *dir_modes)]
                                        : file_modes[draw(sizeof file_modes / sizeof *file_modes)];
        // The root stays the caller's to enter, list and remove.
        must(::chmod(p.c_str(), it->rel.empty() ? 0755 : mode) == 0, "chmod " + p);
      }
      if (m_shape.xattrs && (kind == 'f' || kind == 'd') && chance(20)) {
        const std::string value = "v" + std::to_string(draw(1000));
        const std::string key = "user.k" + std::to_string(draw(3));
        if (::setxattr(p.c_str(), key.c_str(), value.data(), value.size(), 0) != 0)
          must(errno == ENOTSUP || errno == EPERM, "setxattr " + p);
      }
      // Seconds run from 900000000 to 1699999999. AT_SYMLINK_NOFOLLOW stamps a link itself, so one
      // that leads nowhere is no error.
      const struct timespec t[2] = {
          {static_cast<time_t>(900000000 + draw(800000000)), static_cast<long>(draw(1000000000))},
          {static_cast<time_t>(900000000 + draw(800000000)), static_cast<long>(draw(1000000000))}};
      must(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW) == 0, "utimensat " + p);
    }
  }

  const std::string m_root;
  std::mt19937_64 m_rng;
  const tree_shape m_shape;
  std::set<std::string> m_names;
  std::vector<dir_made> m_dirs;
  std::vector<std::string> m_files;
  std::vector<made> m_made;
};

}  // namespace

random_tree make_random_tree(const fs::path& dir, std::uint64_t seed, const tree_shape& shape) {
  maker m(dir.native(), seed, shape);
  return m.make(seed);
}

}  // namespace orvex_test

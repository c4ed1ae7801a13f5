// Every call of a copy failed in turn (see tests/support/sweep.hpp): trees
// under each group of options, the archive options among them, serially
// and on threads, onto a new destination and onto an existing one, and
// single files. After each run the source is unchanged, each destination
// entry is absent, its old self, or complete and equal to the clean run's,
// destination directories made have their mode, and nothing else is left.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"
#include "support/sweep.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
namespace sweep = orvex_test::sweep;
using fs::copy_options;

struct copy_case {
  copy_options options = copy_options::none;
  unsigned threads = 1;
  sweep::tree_parts parts;
  bool existing = false;  // the destination exists (make_old_destination)
  bool one_file = false;  // copy_file of `file` alone
  std::string file = "f";
};

bool one_of(const std::string& call, const std::set<std::string>& calls) {
  return calls.count(call) != 0;
}

bool under(const fs::path& p, const fs::path& top) {
  const std::string& a = p.native();
  const std::string& b = top.native();
  return a == b || (a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/');
}

class copy_op : public sweep::operation {
 public:
  explicit copy_op(copy_case c) : m_c(std::move(c)) {}

  void make(const fs::path& root) const override {
    sweep::make_source(root / "s", m_c.parts);
    if (m_c.existing) {
      sweep::make_old_destination(root / "d");
    } else if (m_c.one_file) {
      ASSERT_EQ(::mkdir((root / "d").c_str(), 0755), 0);
      sweep::fix_times(root / "d");
    }
  }

  sweep::result run(const fs::path& root, sweep::form f) const override {
    if (m_c.one_file) {
      const fs::path from = root / "s" / m_c.file, to = root / "d" / m_c.file;
      return sweep::capture(f, [&](fs::error_code* ec) -> std::uint64_t {
        return ec ? fs::copy_file(from, to, m_c.options, *ec) : fs::copy_file(from, to, m_c.options);
      });
    }
    fs::copy_settings s;
    s.options = m_c.options;
    s.threads = m_c.threads;
    const fs::path from = root / "s", to = root / "d";
    return sweep::capture(f, [&](fs::error_code* ec) -> std::uint64_t {
      if (ec)
        fs::copy(from, to, s, *ec);
      else
        fs::copy(from, to, s);
      return 0;
    });
  }

  // Documented as passed over (include/orvex/filesystem/copy.hpp): a
  // destination or source without attributes (ENOTSUP), an attribute gone
  // since it was listed (ENODATA), a list or value that outgrew its buffer
  // (ERANGE: asked again); a source changed while it is copied ("a copy of
  // no particular moment": an entry gone, ENOENT); the next way of moving
  // the bytes after a refusal (the data path); a link's mode the system
  // cannot set without following (fchmodat's ENOTSUP, then by name after a
  // check); an open short of descriptors, tried again once a level is
  // evicted (docs/design.md); an existing name, handled as existing; the
  // identity of a level closed on threads.
  bool passes_over(const sweep::point& p, const std::string&) const override {
    const std::string& c = p.call;
    const int e = p.err;
    if (one_of(c, {"fsetxattr", "lsetxattr"})) return e == ENOTSUP;
    if (one_of(c, {"flistxattr", "llistxattr", "listxattr"})) return e == ENOTSUP || e == ERANGE;
    if (one_of(c, {"fgetxattr", "lgetxattr", "getxattr"})) return e == ENODATA || e == ERANGE;
    if (one_of(c, {"ioctl", "copy_file_range", "sendfile", "lseek"}))
      return e == EINVAL || e == ENOTSUP || e == EXDEV;
    if (c == "fchmodat") return e == ENOTSUP;
    // On threads, a destination directory closed while other threads copy
    // its parts records its identity first; without it, it stays open
    // (src/copy/tree_copier.cpp, level_closed): one descriptor more.
    if (c == "fstat" && threaded()) return true;
    if (e == ENOENT) return one_of(c, {"openat", "fstatat", "readlinkat", "lstat", "stat"});
    if (e == EMFILE || e == ENFILE) return c == "openat";
    if (e == EEXIST) return one_of(c, {"openat", "mkdirat", "symlinkat", "mkfifoat", "mknodat", "linkat"});
    return false;
  }

  // The data path loops, and so does the engine's read of a listing.
  sweep::eintr interrupted(const std::string& call) const override {
    if (one_of(call, {"read", "write", "ioctl", "copy_file_range", "sendfile", "getdents64"}))
      return sweep::eintr::retried;
    return sweep::eintr::reported;
  }

  std::string comparable(const std::string& line) const override {
    const std::string p = sweep::path_of(line);
    if (p != "d" && p.compare(0, 2, "d/") != 0) return line;
    const bool dir = sweep::kind_of(line) == 'd';
    // Times of what the copy made are its own unless kept; directories
    // that existed get new members, and with them new times.
    if (!fs::has(m_c.options, copy_options::keep_times) ||
        (dir && m_c.existing && (p == "d" || p == "d/a")))
      return sweep::without(line, {"mtime"});
    return line;
  }

  bool threaded() const override { return m_c.threads > 1; }

  std::string check(const sweep::view& v) const override {
    std::string out;
    const auto add = [&out](const std::string& t) { out += (out.empty() ? "" : "; ") + t; };
    // The source is unchanged.
    const auto src_before = sweep::below(v.before, "s");
    const auto src_after = sweep::below(v.after, "s");
    if (src_after != src_before)
      add("the source changed:\n" + diff(src_before, src_after));
    // Each destination entry is absent, its old self, or complete.
    const auto old = sweep::below(v.before, "d");
    const auto clean = sweep::below(v.clean, "d");
    const bool xattrs_may_lack = v.fired && passes_over(v.fault, v.at) &&
                                 v.fault.call.find("xattr") != std::string::npos;
    std::vector<std::string> drop = {"group"};
    if (xattrs_may_lack) drop.push_back("xattr");
    for (const auto& entry : sweep::below(v.after, "d")) {
      const std::string& q = entry.first;
      const std::string now = sweep::without(comparable(entry.second), drop);
      const auto o = old.find(q);
      const auto c = clean.find(q);
      if (sweep::kind_of(entry.second) == 'd') {
        if (c == clean.end() && o == old.end()) add("d/" + q + ": a directory the clean run has not");
        // A directory the copy made gets its mode whatever failed inside it.
        if (o == old.end() && c != clean.end() && !mode_may_differ(v.fault) &&
            mode(entry.second) != mode(c->second))
          add("d/" + q + ": made with mode " + mode(entry.second) + ", not " + mode(c->second));
        continue;
      }
      const bool as_old = o != old.end() && sweep::without(comparable(o->second), drop) == now;
      const bool as_clean = c != clean.end() && sweep::without(comparable(c->second), drop) == now;
      // A destination gone meanwhile (ENOENT) is made anew: a whole copy
      // of the source, where the clean run left the old one.
      const auto s = src_before.find(q);
      const bool as_source = v.fault.err == ENOENT && s != src_before.end() &&
                             content(s->second) == content(entry.second);
      if (!as_old && !as_clean && !as_source)
        add("d/" + q + " is neither absent, its old self nor complete: " + entry.second +
            (c != clean.end() ? " (complete: " + c->second + ")" : ""));
    }
    // The exception names the entry's source and destination.
    if (v.got.thrown) {
      const fs::path from = v.root / (m_c.one_file ? "s/" + m_c.file : "s");
      const fs::path to = v.root / (m_c.one_file ? "d/" + m_c.file : "d");
      if (!under(v.got.path1, from) || !under(v.got.path2, to))
        add("the failure names \"" + v.got.path1.native() + "\", \"" + v.got.path2.native() +
            "\"");
    }
    return out;
  }

 private:
  static std::string mode(const std::string& line) {
    const std::size_t at = line.find(" mode=");
    return at == std::string::npos ? "?" : line.substr(at + 6, 4);
  }

  // A line's kind, mode, size, bytes and link text.
  static std::string content(const std::string& line) {
    return sweep::without(line, {"uid", "gid", "mtime", "xattr", "group"}).substr(0, 1) +
           sweep::without(line, {"uid", "gid", "mtime", "xattr", "group"})
               .substr(line.find(' ', 2) == std::string::npos ? line.size() : line.find(' ', 2));
  }

  // Whose failure may leave a made directory without its final mode: the
  // mode's own call, and the status that tells whether set-ID bits stay;
  // on threads, a directory whose last part another thread copied is
  // reached again from the root for its mode, and one that cannot be
  // (its re-entry failed, and was reported) keeps the mode it was made
  // with.
  bool mode_may_differ(const sweep::point& p) const {
    if (p.call == "fchmod" || p.call == "fstat") return true;
    return threaded() && (p.call == "openat" || p.call == "fcntl");
  }

  static std::string diff(const std::map<std::string, std::string>& a,
                          const std::map<std::string, std::string>& b) {
    std::vector<std::string> la, lb;
    for (const auto& e : a) la.push_back(e.second);
    for (const auto& e : b) lb.push_back(e.second);
    return orvex_test::listing_difference(la, lb);
  }

  copy_case m_c;
};

class SweepCopy : public orvex_test::TempDirTest {
 protected:
  void sweep_of(const copy_case& c) { EXPECT_TRUE(sweep::Sweeps(copy_op(c), dir())); }
};

sweep::tree_parts plain_tree() {
  sweep::tree_parts p;
  p.specials = false;
  return p;
}

TEST_F(SweepCopy, ArchiveSerially) {
  copy_case c;
  c.options = copy_options::archive;
  sweep_of(c);
}

TEST_F(SweepCopy, ArchiveOnThreads) {
  copy_case c;
  c.options = copy_options::archive;
  c.threads = 4;
  sweep_of(c);
}

TEST_F(SweepCopy, ArchiveReplacingOnThreads) {
  copy_case c;
  c.options = copy_options::archive | copy_options::replace_existing;
  c.threads = 3;
  c.existing = true;
  sweep_of(c);
}

TEST_F(SweepCopy, ReplaceExistingFollowingLinks) {
  copy_case c;
  c.options = copy_options::recursive | copy_options::replace_existing | copy_options::follow_links;
  c.parts = plain_tree();
  c.parts.dangling = false;  // followed, it would be a failure of every run
  c.existing = true;
  sweep_of(c);
}

TEST_F(SweepCopy, KeepExistingSkippingLinks) {
  copy_case c;
  c.options = copy_options::recursive | copy_options::keep_existing | copy_options::skip_links |
              copy_options::keep_times;
  c.parts = plain_tree();
  c.existing = true;
  sweep_of(c);
}

TEST_F(SweepCopy, ReplaceOlderKeepingAttributes) {
  copy_case c;
  c.options = copy_options::recursive | copy_options::replace_older | copy_options::keep_xattrs |
              copy_options::keep_owner | copy_options::keep_hard_links;
  c.parts = plain_tree();
  c.existing = true;
  sweep_of(c);
}

TEST_F(SweepCopy, OnlyDirectories) {
  copy_case c;
  c.options = copy_options::only_directories | copy_options::keep_times |
              copy_options::keep_xattrs;
  c.parts = plain_tree();
  sweep_of(c);
}

TEST_F(SweepCopy, FileReplacingWithAttributes) {
  copy_case c;
  c.options = copy_options::replace_existing | copy_options::keep_owner |
              copy_options::keep_xattrs | copy_options::keep_times;
  c.parts = plain_tree();
  c.existing = true;
  c.one_file = true;
  sweep_of(c);
}

TEST_F(SweepCopy, SparseFile) {
  copy_case c;
  c.parts = plain_tree();
  c.one_file = true;
  c.file = "sparse";
  sweep_of(c);
}

}  // namespace

// SPDX-License-Identifier: MIT

// The operations the sweeps fail call by call (see tests/support/sweep.hpp),
// each with its fixture and its invariants: copies under options, tree
// removal, whole files, moves, renames under options and chains of
// directories. The sweep programs of this folder run them under the
// fault layer (every system call) and under a failing allocator (every
// allocation).
#ifndef ORVEX_FS_TESTS_SWEEP_SWEEP_OPS_HPP
#define ORVEX_FS_TESTS_SWEEP_SWEEP_OPS_HPP

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvex/filesystem.hpp"
#include "platform/features.hpp"
#include "support/fault.hpp"
#include "support/sweep.hpp"
#include "support/test_support.hpp"

namespace sweep_ops {

namespace fs = orvex::filesystem;
namespace sweep = orvex_test::sweep;
namespace fault = orvex_test::fault;
using fs::copy_options;

inline bool one_of(const std::string& call, const std::set<std::string>& calls) {
  return calls.count(call) != 0;
}

// What every copy passes over, whatever else its operation does: an
// attribute a destination cannot hold (ENOTSUP), one gone since it was
// listed (ENODATA), a list or value that outgrew its buffer (ERANGE: asked
// again); the next way of moving the bytes after a refusal; a link's mode
// the system cannot set without following (fchmodat's ENOTSUP).
inline bool copy_passes_over(const std::string& c, int e) {
  if (one_of(c, {"fsetxattr", "lsetxattr"})) return e == ENOTSUP;
  if (one_of(c, {"flistxattr", "llistxattr", "listxattr"})) return e == ENOTSUP || e == ERANGE;
  if (one_of(c, {"fgetxattr", "lgetxattr", "getxattr"})) return e == ENODATA || e == ERANGE;
  if (one_of(c, {"ioctl", "copy_file_range", "sendfile", "lseek"}))
    return e == EINVAL || e == ENOTSUP || e == EXDEV;
  return c == "fchmodat" && e == ENOTSUP;
}

inline bool under(const fs::path& p, const fs::path& top) {
  const std::string& a = p.native();
  const std::string& b = top.native();
  return a == b || (a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/');
}

// --- copy -------------------------------------------------------------------------------------

struct copy_case {
  copy_options options = copy_options::none;
  unsigned threads = 1;
  sweep::tree_parts parts;
  bool existing = false;  // the destination exists (make_old_destination)
  bool one_file = false;  // copy_file of `file` alone
  std::string file = "f";
};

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
  // evicted (docs/design.md), and on threads so is the duplicate of a
  // level handed to the thread that finishes it (the portable listing's);
  // an existing name, handled as existing; the identity of a level closed
  // on threads.
  bool passes_over(const sweep::point& p, const std::string&) const override {
    const std::string& c = p.call;
    const int e = p.err;
    if (copy_passes_over(c, e)) return true;
    // On threads, a destination directory closed while other threads copy
    // its parts records its identity first; without it, it stays open
    // (src/copy/tree_copier.cpp, level_closed): one descriptor more.
    if (c == "fstat" && threaded()) return true;
    if (e == ENOENT) return one_of(c, {"openat", "fstatat", "readlinkat", "lstat", "stat"});
    if (e == EMFILE || e == ENFILE) return c == "openat" || (c == "fcntl" && threaded());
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

// A source without sockets and devices, which only the options that keep
// them copy.
inline sweep::tree_parts plain_tree() {
  sweep::tree_parts p;
  p.specials = false;
  return p;
}

// --- remove_all ------------------------------------------------------------------------------

class remove_all_op : public sweep::operation {
 public:
  explicit remove_all_op(unsigned threads) : m_threads(threads) {}

  void make(const fs::path& root) const override { sweep::make_source(root / "t"); }

  sweep::result run(const fs::path& root, sweep::form f) const override {
    const fs::path t = root / "t";
    return sweep::capture(f, [&](fs::error_code* ec) -> std::uint64_t {
      return ec ? fs::remove_all(t, m_threads, *ec) : fs::remove_all(t, m_threads);
    });
  }

  // Documented (include/orvex/filesystem/operations.hpp, remove_all): an
  // object someone else removed first (ENOENT) is skipped and not counted,
  // the tree itself too; a directory that may not be opened (EACCES,
  // EPERM) is removed when it is empty; an open short of descriptors is
  // tried again once a level is evicted (docs/design.md), and on threads
  // so is the duplicate of a level handed over.
  bool passes_over(const sweep::point& p, const std::string&) const override {
    const std::string& c = p.call;
    if (p.err == ENOENT) return c == "unlinkat" || c == "rmdir" || c == "unlink" || c == "lstat" ||
                                c == "openat" || c == "open";
    if (p.err == EACCES || p.err == EPERM) return c == "openat" || c == "open";
    if (p.err == EMFILE || p.err == ENFILE) return c == "openat" || (c == "fcntl" && threaded());
    return false;
  }

  sweep::eintr interrupted(const std::string& call) const override {
    return call == "getdents64" ? sweep::eintr::retried : sweep::eintr::reported;
  }

  bool threaded() const override { return m_threads > 1; }

  std::string check(const sweep::view& v) const override {
    std::string out;
    const auto add = [&out](const std::string& t) { out += (out.empty() ? "" : "; ") + t; };
    const auto before = sweep::below(v.before, "t");
    const auto after = sweep::below(v.after, "t");
    // Every object left is as it was (a directory's times follow its
    // members, a file's group its other names).
    for (const auto& e : after) {
      const auto b = before.find(e.first);
      const auto same = [](const std::string& line) {
        return sweep::kind_of(line) == 'd' ? sweep::without(line, {"mtime", "group"})
                                           : sweep::without(line, {"group"});
      };
      if (b == before.end())
        add("t/" + e.first + ": not in the tree before");
      else if (same(b->second) != same(e.second))
        add("t/" + e.first + " changed: " + e.second);
    }
    // The count is what is gone.
    const std::uint64_t gone = before.size() - after.size();
    if (v.got.other.empty() && !v.got.out_of_memory &&
        (v.how == sweep::form::code || !v.got.failed)) {
      if (v.got.value != gone)
        add("counted " + std::to_string(v.got.value) + ", " + std::to_string(gone) + " gone");
    }
    if (v.got.thrown) {
      const std::string& p = v.got.path1.native();
      const std::string t = (v.root / "t").native();
      if (p.compare(0, t.size(), t) != 0) add("the failure names \"" + p + "\"");
    }
    return out;
  }

 private:
  unsigned m_threads;
};

inline void put(const fs::path& p, const std::string& bytes, mode_t mode) {
  std::ofstream(p.native(), std::ios::binary) << bytes;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// --- write_file ---------------------------------------------------------------------------

inline const std::string old_bytes = "old contents\n";
inline const std::string new_bytes = "the new contents, longer than the old\n";

struct write_case {
  fs::write_options options;
  bool existing = true;
};

class write_op : public sweep::operation {
 public:
  explicit write_op(write_case c) : m_c(c) {}

  void make(const fs::path& root) const override {
    ASSERT_EQ(::mkdir((root / "w").c_str(), 0755), 0);
    put(root / "w/other", "another file\n", 0644);
    if (m_c.existing) {
      put(root / "w/file", old_bytes, 0640);
      ASSERT_EQ(::chown((root / "w/file").c_str(), orvex_test::unprivileged_id, 0), 0);
    }
    sweep::fix_times(root / "w");
  }

  sweep::result run(const fs::path& root, sweep::form f) const override {
    const fs::path p = root / "w/file";
    return sweep::capture(f, [&](fs::error_code* ec) -> std::uint64_t {
      if (ec)
        fs::write_file(p, new_bytes, m_c.options, *ec);
      else
        fs::write_file(p, new_bytes, m_c.options);
      return 0;
    });
  }

  // Documented (include/orvex/filesystem/files.hpp, write_file): the
  // owner and group given where the caller may (EPERM, EINVAL passed
  // over, as cp -p does); a file without a name where the system offers
  // one, else a temporary name (the refusals of O_TMPFILE); a file gone
  // meanwhile (ENOENT) is a new one; a temporary name taken (EEXIST) is
  // another try; the probe of /proc before such a file is linked.
  bool passes_over(const sweep::point& p, const std::string&) const override {
    if (p.call == "fchown") return p.err == EPERM || p.err == EINVAL;
    // Whether /proc is there only picks the way to link a file without a
    // name; root links it by its descriptor without it.
    if (p.call == "access") return true;
    if (p.call == "open_tmpfile")
      return p.err == ENOTSUP || p.err == EISDIR || p.err == EINVAL;
    if (p.err == ENOENT) return one_of(p.call, {"fstatat", "lstat", "stat"});
    if (p.err == EEXIST) return one_of(p.call, {"openat", "linkat"});
    return false;
  }

  // The opens and writes that move a file's bytes are retried; the open of
  // the directory too where it is opened to be flushed.
  sweep::eintr interrupted(const std::string& call) const override {
    if (one_of(call, {"write", "openat", "open_tmpfile"})) return sweep::eintr::retried;
    if (call == "open") return sweep::eintr::either;
    return sweep::eintr::reported;
  }

  std::string comparable(const std::string& line) const override {
    return sweep::path_of(line) == "w" ? sweep::without(line, {"mtime"})
                                       : line.find(" w/file ") != std::string::npos
                                             ? sweep::without(line, {"mtime"})
                                             : line;
  }

  std::string check(const sweep::view& v) const override {
    std::string out;
    const auto add = [&out](const std::string& t) { out += (out.empty() ? "" : "; ") + t; };
    const std::string now = orvex_test::content_of(v.root / "w/file");
    const bool there = ::access((v.root / "w/file").c_str(), F_OK) == 0;
    const bool had = m_c.existing;
    const fs::write_mode mode = m_c.options.mode;
    bool allowed;
    if (mode == fs::write_mode::replace) {
      allowed = (there && now == new_bytes) || (had ? there && now == old_bytes : !there);
    } else {
      // A failure may leave part of the bytes added, or (in place) the
      // file empty or partly written.
      const std::string start = mode == fs::write_mode::append && had ? old_bytes : std::string();
      allowed = !there ? !had
                       : (now.compare(0, start.size(), start) == 0 &&
                          new_bytes.compare(0, now.size() - start.size(),
                                            now.substr(start.size())) == 0) ||
                             (had && now == old_bytes);
    }
    if (!allowed) add("w/file holds \"" + now + "\"");
    if (!v.got.failed && now != (mode == fs::write_mode::append && had ? old_bytes : "") + new_bytes)
      add("succeeded, and w/file holds \"" + now + "\"");
    // Nothing else changed.
    const auto before = sweep::below(v.before, "w");
    const auto after = sweep::below(v.after, "w");
    if (after.count("other") == 0 || after.at("other") != before.at("other"))
      add("w/other changed");
    if (v.got.thrown && v.got.path1 != v.root / "w/file")
      add("the failure names \"" + v.got.path1.native() + "\"");
    return out;
  }

 private:
  write_case m_c;
};

// --- move -----------------------------------------------------------------------------------

struct move_case {
  bool across = true;  // the first rename says EXDEV: the copy, on one file system
  fs::move_options options = fs::move_options::none;
};

class move_op : public sweep::operation {
 public:
  explicit move_op(move_case c) : m_c(c) {}

  void make(const fs::path& root) const override {
    sweep::make_source(root / "s");
    ASSERT_EQ(::mkdir((root / "m").c_str(), 0755), 0);
    sweep::fix_times(root / "m");
  }

  sweep::result run(const fs::path& root, sweep::form f) const override {
    const fs::path from = root / "s", to = root / "m/t";
    // The first rename fails as between two file systems: the move copies,
    // flushes, renames and removes, as across file systems.
    if (m_c.across) fault::fail(first_rename(), EXDEV);
    return sweep::capture(f, [&](fs::error_code* ec) -> std::uint64_t {
      if (ec)
        fs::move(from, to, m_c.options, *ec);
      else
        fs::move(from, to, m_c.options);
      return 0;
    });
  }

  // The one that takes the move across is the run's own.
  bool sweeps(const std::string& call, int nth) const override {
    return !m_c.across || call != first_rename() || nth != 1;
  }

  const char* first_rename() const {
    return m_c.options == fs::move_options::no_replace ? "renameat2" : "rename";
  }

  // The copy's (see sweep_copy_test.cpp) and the removal's documented
  // passing over, and the flushes' open retried.
  bool passes_over(const sweep::point& p, const std::string&) const override {
    const std::string& c = p.call;
    const int e = p.err;
    if (copy_passes_over(c, e)) return true;
    if (c == "renameat2") return e == EINVAL;  // no rename that cannot replace: the two steps
    if (e == ENOENT)
      return one_of(c, {"openat", "open", "fstatat", "readlinkat", "lstat", "stat", "statx",
                        "unlinkat", "rmdir"});
    if (e == EMFILE || e == ENFILE) return c == "openat";
    if (e == EACCES || e == EPERM) return c == "openat";  // an empty directory left is removed
    return false;
  }

  sweep::eintr interrupted(const std::string& call) const override {
    if (one_of(call, {"read", "write", "ioctl", "copy_file_range", "sendfile", "getdents64"}))
      return sweep::eintr::retried;
    if (one_of(call, {"openat", "open"})) return sweep::eintr::either;  // the flushes' opens loop
    return sweep::eintr::reported;
  }

  std::string comparable(const std::string& line) const override {
    return sweep::path_of(line) == "m" ? sweep::without(line, {"mtime"}) : line;
  }

  std::string check(const sweep::view& v) const override {
    std::string out;
    const auto add = [&out](const std::string& t) { out += (out.empty() ? "" : "; ") + t; };
    const auto src_before = sweep::below(v.before, "s");
    const auto src_after = sweep::below(v.after, "s");
    // A destination that holds no attributes (ENOTSUP) takes none: passed
    // over, as the archive copy passes it over (move.hpp).
    // So does a source directory gone (ENOENT) when its attributes are read.
    const bool xattrs_may_lack = v.fired && passes_over(v.fault, v.at) &&
                                 (v.fault.call.find("xattr") != std::string::npos ||
                                  v.fault.err == ENOENT);
    // A name gone leaves its hard links' group.
    const bool vanished = v.fired && passes_over(v.fault, v.at) && v.fault.err == ENOENT;
    const auto plain = [xattrs_may_lack, vanished](std::map<std::string, std::string> m) {
      for (auto& e : m) {
        if (xattrs_may_lack) e.second = sweep::without(e.second, {"xattr"});
        if (vanished) e.second = sweep::without(e.second, {"group"});
      }
      return m;
    };
    const auto dest = plain(sweep::below(v.after, "m/t"));
    const auto complete = plain(sweep::below(v.clean, "m/t"));
    const bool whole = src_after == src_before;
    bool done = dest == complete;
    // An entry of the source gone meanwhile (ENOENT) is not moved.
    if (!done && v.fired && v.fault.err == ENOENT && passes_over(v.fault, v.at) && !dest.empty()) {
      done = true;
      for (const auto& e : dest)
        done = done && complete.count(e.first) && complete.at(e.first) == e.second;
    }
    if (!whole && !done) add("the source is not whole and the destination not complete");
    if (!done && !dest.empty()) add("a destination neither absent nor complete");
    if (!whole) {
      // What is left of the source is as it was.
      for (const auto& e : src_after) {
        const auto b = src_before.find(e.first);
        const auto strip = [](const std::string& line) {
          return sweep::kind_of(line) == 'd' ? sweep::without(line, {"mtime", "group"})
                                             : sweep::without(line, {"group"});
        };
        if (b == src_before.end() || strip(b->second) != strip(e.second))
          add("s/" + e.first + " changed");
      }
    }
    if (v.got.thrown) {
      const fs::path from = v.root / "s", to = v.root / "m/t";
      const bool two = v.got.path1 == from && v.got.path2 == to;
      const std::string& p = v.got.path1.native();
      const bool below_from =
          v.got.path2.empty() && p.compare(0, from.native().size(), from.native()) == 0;
      if (!two && !below_from)
        add("the failure names \"" + p + "\", \"" + v.got.path2.native() + "\"");
      if (below_from && !done) add("a failure of the removal before the destination is complete");
    }
    return out;
  }

 private:
  move_case m_c;
};

// --- rename under options ---------------------------------------------------------------------

struct rename_case {
  fs::rename_options options = fs::rename_options::no_replace;
  bool two_steps = false;  // renameat2 refuses (EINVAL): a hard link and a removal
};

class rename_op : public sweep::operation {
 public:
  explicit rename_op(rename_case c) : m_c(c) {}

  void make(const fs::path& root) const override {
    ASSERT_EQ(::mkdir((root / "r").c_str(), 0755), 0);
    put(root / "r/a", "the file a\n", 0644);
    if (m_c.options == fs::rename_options::exchange) put(root / "r/b", "the file b\n", 0600);
    sweep::fix_times(root / "r");
  }

  sweep::result run(const fs::path& root, sweep::form f) const override {
    const fs::path from = root / "r/a", to = root / "r/b";
    if (m_c.two_steps) fault::fail("renameat2", EINVAL);
    return sweep::capture(f, [&](fs::error_code* ec) -> std::uint64_t {
      if (ec)
        fs::rename(from, to, m_c.options, *ec);
      else
        fs::rename(from, to, m_c.options);
      return 0;
    });
  }

  bool sweeps(const std::string& call, int) const override {
    return !m_c.two_steps || call != "renameat2";
  }

  // Documented (include/orvex/filesystem/move.hpp): where the system
  // refuses a rename that cannot replace (EINVAL), a hard link and a
  // removal; `from` removed only while it is still the file now at `to`.
  bool passes_over(const sweep::point& p, const std::string&) const override {
    if (p.call == "renameat2") return p.err == EINVAL;
    // `from` gone after the link: `to` is the file's one name.
    return in_two_steps() && p.call == "fstatat" && p.err == ENOENT;
  }

  std::string comparable(const std::string& line) const override {
    return sweep::path_of(line) == "r" ? sweep::without(line, {"mtime"}) : line;
  }

  std::string check(const sweep::view& v) const override {
    std::string out;
    const auto strip = [](const std::map<std::string, std::string>& m) {
      std::vector<std::string> lines;
      for (const auto& e : m)
        lines.push_back(e.first == "." ? sweep::without(e.second, {"mtime"}) : e.second);
      return lines;
    };
    const auto now = strip(sweep::below(v.after, "r"));
    // In two steps, a check between them that cannot be made (a status of
    // `from`) is reported with both names left on the one file (move.hpp).
    const bool both_names = in_two_steps() && v.fault.call == "fstatat" &&
                            (v.got.failed || v.fault.err == ENOENT) &&
                            v.after.size() == v.before.size() + 1;
    if (now != strip(sweep::below(v.before, "r")) && now != strip(sweep::below(v.clean, "r")) &&
        !both_names)
      out = "the names are neither as they were nor renamed:\n" +
            orvex_test::listing_difference(strip(sweep::below(v.before, "r")), now);
    if (v.got.thrown && (v.got.path1 != v.root / "r/a" || v.got.path2 != v.root / "r/b"))
      out += "; the failure names \"" + v.got.path1.native() + "\", \"" +
             v.got.path2.native() + "\"";
    return out;
  }

 private:
  // Forced, or the build's only way (no renameat2).
  bool in_two_steps() const { return m_c.two_steps || !ORVEX_FS_HAVE_RENAMEAT2; }

  rename_case m_c;
};

// --- create_directories -----------------------------------------------------------------------

class create_directories_op : public sweep::operation {
 public:
  void make(const fs::path& root) const override {
    ASSERT_EQ(::mkdir((root / "c").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root / "c/x").c_str(), 0755), 0);
    sweep::fix_times(root / "c");
  }

  sweep::result run(const fs::path& root, sweep::form f) const override {
    const fs::path p = root / "c/x/y/z/w";
    return sweep::capture(f, [&](fs::error_code* ec) -> std::uint64_t {
      return ec ? fs::create_directories(p, *ec) : fs::create_directories(p);
    });
  }

  // A directory found made once its own mkdir has failed (EEXIST) is what
  // the caller wanted (operations.hpp, create_directory); the status of
  // each level is asked only to skip a mkdir, whose own answer decides.
  bool passes_over(const sweep::point& p, const std::string&) const override {
    return (p.call == "mkdir" && p.err == EEXIST) || p.call == "stat";
  }

  std::string comparable(const std::string& line) const override {
    return sweep::kind_of(line) == 'd' ? sweep::without(line, {"mtime"}) : line;
  }

  std::string check(const sweep::view& v) const override {
    std::string out;
    const auto after = sweep::below(v.after, "c");
    const char* levels[] = {"x/y", "x/y/z", "x/y/z/w"};
    bool gap = false;
    for (const char* l : levels) {
      const auto it = after.find(l);
      if (it == after.end()) {
        gap = true;
      } else if (gap) {
        out += std::string("c/") + l + " made below a level that is not; ";
      } else if (sweep::kind_of(it->second) != 'd') {
        out += std::string("c/") + l + " is not a directory; ";
      }
    }
    if (after.size() > 5) out += "more than the chain was made; ";
    if (!v.got.failed && after.size() != 5) out += "succeeded without the whole chain; ";
    if (v.got.thrown && v.got.path1 != v.root / "c/x/y/z/w" && v.got.path1 != v.root / "c/x/y/z")
      out += "the failure names \"" + v.got.path1.native() + "\"";
    return out;
  }
};

}  // namespace sweep_ops

#endif  // ORVEX_FS_TESTS_SWEEP_SWEEP_OPS_HPP

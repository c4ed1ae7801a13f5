// Every call of the operations on whole files, renames, moves and chains of
// directories failed in turn (see tests/support/sweep.hpp): write_file
// leaves its file with exactly the old bytes or the new ones (append and in
// place: as documented, a prefix of what was to be written); a move leaves
// the source whole or the destination complete, never neither; a rename
// under options leaves both names as they were or the rename done;
// create_directories leaves the directories it made a prefix of the path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>

#include "orvex/filesystem.hpp"
#include "support/fault.hpp"
#include "support/sweep.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
namespace sweep = orvex_test::sweep;
namespace fault = orvex_test::fault;

bool one_of(const std::string& call, const std::set<std::string>& calls) {
  return calls.count(call) != 0;
}

void put(const fs::path& p, const std::string& bytes, mode_t mode) {
  std::ofstream(p.native(), std::ios::binary) << bytes;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// --- write_file ---------------------------------------------------------------------------

const std::string old_bytes = "old contents\n";
const std::string new_bytes = "the new contents, longer than the old\n";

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

class SweepWriteFile : public orvex_test::TempDirTest {};

TEST_F(SweepWriteFile, ReplacingDurably) {
  EXPECT_TRUE(sweep::Sweeps(write_op(write_case()), dir()));
}

TEST_F(SweepWriteFile, ReplacingWithoutFlushes) {
  write_case c;
  c.options.durable = false;
  EXPECT_TRUE(sweep::Sweeps(write_op(c), dir()));
}

TEST_F(SweepWriteFile, NewFile) {
  write_case c;
  c.existing = false;
  EXPECT_TRUE(sweep::Sweeps(write_op(c), dir()));
}

TEST_F(SweepWriteFile, Appending) {
  write_case c;
  c.options.mode = fs::write_mode::append;
  EXPECT_TRUE(sweep::Sweeps(write_op(c), dir()));
}

TEST_F(SweepWriteFile, InPlaceCreating) {
  write_case c;
  c.options.mode = fs::write_mode::in_place;
  c.existing = false;
  EXPECT_TRUE(sweep::Sweeps(write_op(c), dir()));
}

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
    if (one_of(c, {"fsetxattr", "lsetxattr"})) return e == ENOTSUP;
    if (one_of(c, {"flistxattr", "llistxattr", "listxattr"})) return e == ENOTSUP || e == ERANGE;
    if (one_of(c, {"fgetxattr", "lgetxattr", "getxattr"})) return e == ENODATA || e == ERANGE;
    if (one_of(c, {"ioctl", "copy_file_range", "sendfile", "lseek"}))
      return e == EINVAL || e == ENOTSUP || e == EXDEV;
    if (c == "fchmodat") return e == ENOTSUP;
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

class SweepMove : public orvex_test::TempDirTest {};

TEST_F(SweepMove, AcrossFileSystems) { EXPECT_TRUE(sweep::Sweeps(move_op(move_case()), dir())); }

TEST_F(SweepMove, AcrossFileSystemsWithoutReplacing) {
  move_case c;
  c.options = fs::move_options::no_replace;
  EXPECT_TRUE(sweep::Sweeps(move_op(c), dir()));
}

TEST_F(SweepMove, OnOneFileSystem) {
  move_case c;
  c.across = false;
  EXPECT_TRUE(sweep::Sweeps(move_op(c), dir()));
}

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
    return m_c.two_steps && p.call == "fstatat" && p.err == ENOENT;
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
    const bool both_names = m_c.two_steps && v.fault.call == "fstatat" &&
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
  rename_case m_c;
};

class SweepRename : public orvex_test::TempDirTest {};

TEST_F(SweepRename, WithoutReplacing) { EXPECT_TRUE(sweep::Sweeps(rename_op(rename_case()), dir())); }

TEST_F(SweepRename, WithoutReplacingInTwoSteps) {
  rename_case c;
  c.two_steps = true;
  EXPECT_TRUE(sweep::Sweeps(rename_op(c), dir()));
}

TEST_F(SweepRename, Exchanging) {
  rename_case c;
  c.options = fs::rename_options::exchange;
  EXPECT_TRUE(sweep::Sweeps(rename_op(c), dir()));
}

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

class SweepCreateDirectories : public orvex_test::TempDirTest {};

TEST_F(SweepCreateDirectories, ChainBelowAnExistingOne) {
  EXPECT_TRUE(sweep::Sweeps(create_directories_op(), dir()));
}

}  // namespace

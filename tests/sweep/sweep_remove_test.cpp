// Every call of remove_all failed in turn (see tests/support/sweep.hpp), on
// one thread and on several: after each run the count it gave is the number
// of objects gone, every object left is unchanged, and a failure names a
// path of the tree.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "orvex/filesystem.hpp"
#include "support/sweep.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
namespace sweep = orvex_test::sweep;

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
  // tried again once a level is evicted (docs/design.md).
  bool passes_over(const sweep::point& p, const std::string&) const override {
    const std::string& c = p.call;
    if (p.err == ENOENT) return c == "unlinkat" || c == "rmdir" || c == "unlink" || c == "lstat" ||
                                c == "openat" || c == "open";
    if (p.err == EACCES || p.err == EPERM) return c == "openat" || c == "open";
    if (p.err == EMFILE || p.err == ENFILE) return c == "openat";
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
    if (v.how == sweep::form::code || !v.got.failed) {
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

class SweepRemoveAll : public orvex_test::TempDirTest {};

TEST_F(SweepRemoveAll, Serially) { EXPECT_TRUE(sweep::Sweeps(remove_all_op(1), dir())); }

TEST_F(SweepRemoveAll, OnThreads) { EXPECT_TRUE(sweep::Sweeps(remove_all_op(3), dir())); }

}  // namespace

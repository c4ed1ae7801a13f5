// SPDX-License-Identifier: MIT

// Recursive walks of real trees: depth-first order and levels, links, the
// one-shot no-push request, pop, and every way a step can fail.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "orvex/filesystem.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
using orvex_test::HasError;
using orvex_test::NoDescriptorLeak;
using orvex_test::ThrowsFsError;
namespace fault = orvex_test::fault;

// Carried by the failures to enter an entry: a dangling link, a loop, a refused open. A failed
// read carries increment_message and the directory being read instead, so the two strings tell the
// kinds of failure apart.
const char recursive_message[] = "filesystem::recursive_directory_iterator directory error";
const char increment_message[] = "orvex::filesystem::directory_iterator::operator++";

// One entry as the walk yielded it. A member of the root has level 0, so "b/y/z" belongs at level
// 2.
struct step {
  std::string name;  // relative to the walk's root
  int level;
};

class RecursiveIterator : public orvex_test::TempDirTest {
 protected:
  // Only forms the path; each test makes "r" itself before walking.
  fs::path root() const { return at("r"); }
  // Cuts off the root's text and one separator, so root() + "/b/x" becomes "b/x". The path must
  // lie below the root: for the root itself the offset is one past the end of the text and substr
  // throws std::out_of_range.
  std::string rel(const fs::path& p) const { return p.native().substr(root().native().size() + 1); }

  // Walks `root()` with the throwing increment; any failure fails the test.
  std::vector<step> walk(fs::recursion_option opts = fs::recursion_none) const {
    std::vector<step> steps;
    // Path and level are both read before the step, since the increment changes them together.
    for (fs::recursive_directory_iterator it(root(), opts);
         it != fs::recursive_directory_iterator(); ++it)
      steps.push_back({rel(it->path()), it.level()});
    return steps;
  }

  // The system lists a directory in no fixed order, so tests compare sorted names here and leave
  // the order to DepthFirst. Duplicates are kept, so an entry yielded twice still makes the
  // comparison fail.
  static std::vector<std::string> names(const std::vector<step>& steps) {
    std::vector<std::string> out;
    for (const step& s : steps) out.push_back(s.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every name appears once, its level is its depth, and the members of a
  // directory follow it as one unbroken run.
  static ::testing::AssertionResult DepthFirst(const std::vector<step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const std::string& n = steps[i].name;
      // The depth is the number of separators in the relative name: "b" has none and must be at
      // level 0, "b/y/z" has two and must be at level 2.
      if (steps[i].level != static_cast<int>(std::count(n.begin(), n.end(), '/')))
        return ::testing::AssertionFailure() << n << " at level " << steps[i].level;
      // Moves j past the run of descendants of n. Matching n plus "/" keeps a sibling such as "bc"
      // out of the run of "b". For b, b/x, c with i on b, j stops at c.
      std::size_t j = i + 1;
      while (j < steps.size() && steps[j].name.compare(0, n.size() + 1, n + "/") == 0) ++j;
      // After the run, n itself would be a duplicate and a name below n would mean the run was
      // broken. In b, c, b/x the run of b is empty, so b/x is found here and reported.
      for (std::size_t k = j; k < steps.size(); ++k)
        if (steps[k].name == n || steps[k].name.compare(0, n.size() + 1, n + "/") == 0)
          return ::testing::AssertionFailure() << steps[k].name << " comes after the run of " << n;
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(RecursiveIterator, DepthFirstWithLevels) {
  // Declared before any iterator, so it is destroyed after them, once they have let go of their
  // open directories. The other tests keep the same order.
  NoDescriptorLeak guard;
  make_dir("r");
  make_dir("r/a");  // empty: yielded, never entered
  make_dir("r/b");
  make_file("r/b/x");
  make_dir("r/b/y");
  make_file("r/b/y/z");
  make_file("r/c");
  const std::vector<step> steps = walk();
  // Six entries: directories are yielded as well as files, and the empty one contributes its own
  // name and nothing more.
  EXPECT_EQ(names(steps), (std::vector<std::string>{"a", "b", "b/x", "b/y", "b/y/z", "c"}));
  EXPECT_TRUE(DepthFirst(steps));
}

TEST_F(RecursiveIterator, ErrorCodeFormWalksTheSameTree) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_dir("r/d");
  make_file("r/d/f");
  // Starts out holding an error, so the check after construction passes only if success clears the
  // code.
  fs::error_code ec(EIO, orvex::system::system_category());
  fs::recursive_directory_iterator it(root(), ec);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  std::vector<step> steps;
  while (it != fs::recursive_directory_iterator()) {
    steps.push_back({rel(it->path()), it.level()});
    // Set to an error again before each step; otherwise an increment that left the code untouched
    // would look like one that cleared it.
    ec.assign(EIO, orvex::system::system_category());
    it.increment(ec);
    ASSERT_TRUE(HasError(ec, 0, "system"));
  }
  EXPECT_EQ(names(steps), (std::vector<std::string>{"d", "d/f"}));
  EXPECT_TRUE(DepthFirst(steps));
  // The walk is over here, and level() can still be asked of the end iterator: it gives 0.
  EXPECT_EQ(it.level(), 0);
}

TEST_F(RecursiveIterator, StartingDirectoryEmptyOrMissing) {
  NoDescriptorLeak guard;
  make_dir("r");
  fs::error_code ec(EIO, orvex::system::system_category());
  // With nothing to stand on, construction gives the end at once and counts as success, so the old
  // EIO is cleared.
  EXPECT_EQ(fs::recursive_directory_iterator(root(), ec), fs::recursive_directory_iterator());
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_EQ(fs::recursive_directory_iterator(root()), fs::recursive_directory_iterator());

  const fs::path missing = at("missing");
  EXPECT_EQ(fs::recursive_directory_iterator(missing, fs::follow_symlinks, ec),
            fs::recursive_directory_iterator());
  EXPECT_TRUE(HasError(ec, ENOENT, "system"));
  // A start that cannot be opened is reported with the construct message and the path given, not
  // with the message used for entries met during the walk.
  EXPECT_TRUE(ThrowsFsError([&] { fs::recursive_directory_iterator{missing}; }, ENOENT, "system",
                            "orvex::filesystem::directory_iterator::construct", missing));
}

TEST_F(RecursiveIterator, LinksAreEnteredOnlyWhenFollowed) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_dir("r/d");
  make_file("r/d/f");
  // A relative target is resolved from the directory holding the link, so "d" here means r/d.
  make_symlink("d", "r/ld");
  make_symlink("d/f", "r/lf");

  // Unfollowed, both links are plain entries. Followed, ld gains the member ld/f, while lf leads
  // to a file and so has nothing to enter.
  EXPECT_EQ(names(walk()), (std::vector<std::string>{"d", "d/f", "ld", "lf"}));
  const std::vector<step> followed = walk(fs::follow_symlinks);
  EXPECT_EQ(names(followed), (std::vector<std::string>{"d", "d/f", "ld", "ld/f", "lf"}));
  EXPECT_TRUE(DepthFirst(followed));
}

TEST_F(RecursiveIterator, DanglingLink) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_symlink("nowhere", "r/dangle");
  make_file("r/f");

  // Not followed, it is passed over like a file.
  EXPECT_EQ(names(walk()), (std::vector<std::string>{"dangle", "f"}));

  // Followed, asking where it leads fails once; the missing status is then
  // known, and the walk moves on.
  for (bool with_code : {true, false}) {
    SCOPED_TRACE(with_code ? "error code" : "throwing");
    std::vector<std::string> seen;
    int failures = 0;
    // Made anew for each form, because the first pass uses up its walk.
    fs::recursive_directory_iterator it(root(), fs::follow_symlinks);
    while (it != fs::recursive_directory_iterator()) {
      seen.push_back(rel(it->path()));
      // A fresh code for each step. The throwing form copies the exception's code into it, so the
      // checks after the step serve both forms.
      fs::error_code ec;
      if (with_code) {
        it.increment(ec);
        if (ec) {
          EXPECT_TRUE(HasError(ec, ENOENT, "system"));
        }
      } else {
        try {
          ++it;
        } catch (const fs::filesystem_error& e) {
          EXPECT_TRUE(orvex_test::IsFsError(e, ENOENT, "system", recursive_message));
          ec = e.code();
        }
      }
      if (ec) {
        ++failures;
        ASSERT_NE(it, fs::recursive_directory_iterator());
        EXPECT_EQ(rel(it->path()), "dangle");  // the walk stayed on the link
        // The walk has not moved, so the top of the loop will record the link again. Dropping this
        // record keeps it to one: "dangle" is pushed, removed after the failure, then pushed again
        // before the step that succeeds.
        seen.pop_back();
      }
    }
    EXPECT_EQ(failures, 1);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"dangle", "f"}));
  }
}

// A followed link back into a directory open on the walk (an ancestor,
// the starting directory included) is not entered: ELOOP as a failure to
// enter, the walk stays on the link, and the next increment moves past it
// with no no_push() asked. A second way into a directory that is not an
// ancestor is entered. Each walk is bounded by a step limit and an alarm.
TEST_F(RecursiveIterator, LinksBackIntoAnOpenDirectoryAreNotEntered) {
  // One tree and what a following walk must make of it. Each directory in dirs also gets a file
  // "f", as does the root, which is why such names appear in seen. Directories are made in the
  // order listed, so a parent comes before its child. Both loops and seen must be written in
  // sorted order, because the results are sorted before they are compared.
  struct row {
    const char* what;
    std::vector<const char*> dirs;
    std::vector<std::pair<const char*, const char*>> links;  // target, name
    std::vector<std::string> loops;                          // the entries refused
    std::vector<std::string> seen;                           // every entry, sorted
  };
  // Targets are relative to the link's own directory: from d/e, "../.." is the starting directory
  // and "../e" is d/e itself. In the last row a is not open while the walk stands on l, so l is
  // entered and l/f is yielded.
  const row rows[] = {
      {"two links to the start", {}, {{".", "l1"}, {".", "l2"}}, {"l1", "l2"}, {"f", "l1", "l2"}},
      {"to the parent", {"d"}, {{"..", "d/up"}}, {"d/up"}, {"d", "d/f", "d/up", "f"}},
      {"to the grandparent and to itself",
       {"d", "d/e"},
       {{"../..", "d/e/up"}, {"../e", "d/e/self"}},
       {"d/e/self", "d/e/up"},
       {"d", "d/e", "d/e/f", "d/e/self", "d/e/up", "d/f", "f"}},
      {"a second way into a sibling", {"a"}, {{"a", "l"}}, {}, {"a", "a/f", "f", "l", "l/f"}},
  };
  int walked = 0;
  for (const row& r : rows) {
    for (const bool with_code : {true, false}) {
      SCOPED_TRACE(testing::Message() << r.what << (with_code ? " ec" : ""));
      NoDescriptorLeak guard;
      make_dir("r");
      make_file("r/f");
      for (const char* d : r.dirs) {
        make_dir(std::string("r/") + d);
        make_file(std::string("r/") + d + "/f");
      }
      for (const auto& link : r.links) make_symlink(link.first, std::string("r/") + link.second);
      std::vector<std::string> seen;
      std::vector<std::string> loops;
      ::alarm(10);
      fs::recursive_directory_iterator it(root(), fs::follow_symlinks);
      // If the step limit ends the loop, the check for the end iterator after it fails. The alarm
      // covers what the limit cannot: a single increment that never returns.
      for (int steps = 0; it != fs::recursive_directory_iterator() && steps < 1000; ++steps) {
        const std::string here = rel(it->path());
        seen.push_back(here);
        fs::error_code ec;
        if (with_code) {
          it.increment(ec);
        } else {
          try {
            ++it;
          } catch (const fs::filesystem_error& e) {
            EXPECT_TRUE(orvex_test::IsFsError(e, ELOOP, "system", recursive_message));
            ec = e.code();
          }
        }
        if (ec) {
          EXPECT_TRUE(HasError(ec, ELOOP, "system"));
          loops.push_back(here);
          ASSERT_NE(it, fs::recursive_directory_iterator());
          EXPECT_EQ(rel(it->path()), here);  // the walk stayed on the link
          // A refused loop leaves no request behind, unlike a failed read, which does (see
          // FailedReadDropsTheLevel). The next increment still gets past the link.
          EXPECT_FALSE(it.no_push_pending());
          seen.pop_back();  // counted again at the top of the loop
        }
      }
      ::alarm(0);
      EXPECT_EQ(it, fs::recursive_directory_iterator());
      std::sort(seen.begin(), seen.end());
      std::sort(loops.begin(), loops.end());
      EXPECT_EQ(seen, r.seen);
      EXPECT_EQ(loops, r.loops);
      // The next walk gets a fresh tree; the fixture removes this one.
      ASSERT_EQ(::rename(root().c_str(), at("walked" + std::to_string(++walked)).c_str()), 0);
    }
  }
}

TEST_F(RecursiveIterator, NoPushSkipsOneDirectory) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_dir("r/d1");
  make_file("r/d1/x");
  make_dir("r/d2");
  make_file("r/d2/y");
  std::vector<std::string> seen;
  std::string skipped;
  for (fs::recursive_directory_iterator it(root()); it != fs::recursive_directory_iterator();
       ++it) {
    seen.push_back(rel(it->path()));
    // Either directory may be listed first, so the test skips whichever comes and works out the
    // other one below. The first entry is always at level 0, so the request is made on the first
    // pass and only then.
    if (skipped.empty() && it.level() == 0) {
      skipped = seen.back();
      EXPECT_FALSE(it.no_push_pending());
      it.no_push();
      EXPECT_TRUE(it.no_push_pending());
      // The request is kept apart from the options, which stay as they were given.
      EXPECT_EQ(it.options(), fs::recursion_none);
    } else {
      // On every later entry the request must be spent; one still pending would keep the second
      // directory from being entered as well.
      EXPECT_FALSE(it.no_push_pending());
    }
  }
  // The first directory's member was skipped; the second directory was entered.
  const std::string entered = skipped == "d1" ? "d2" : "d1";
  const std::string member = entered == "d1" ? "d1/x" : "d2/y";
  std::sort(seen.begin(), seen.end());
  // Three entries: if d1 came first, they are d1, d2 and d2/y, with d1/x missing.
  std::vector<std::string> want = {skipped, entered, member};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
}

TEST_F(RecursiveIterator, NoPushOnAFileIsConsumedByTheNextIncrement) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_file("r/f");
  make_dir("r/d");
  make_file("r/d/x");
  std::vector<std::string> seen;
  for (fs::recursive_directory_iterator it(root()); it != fs::recursive_directory_iterator();) {
    seen.push_back(rel(it->path()));
    const bool on_file = seen.back() == "f";
    // A file has nothing to enter, yet the request must not wait for the next directory. If d
    // follows f and the request were still pending, d/x would be missing from the result.
    if (on_file) it.no_push();
    ++it;
    if (on_file) {
      // If f was the last entry, this asks an end iterator, which must answer false too.
      EXPECT_FALSE(it.no_push_pending());
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"d", "d/x", "f"}));
}

TEST_F(RecursiveIterator, PopLeavesExhaustedParentsToo) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_file("r/m");
  make_dir("r/p");  // holds q only, so q is its last member
  make_dir("r/p/q");
  make_file("r/p/q/z1");
  make_file("r/p/q/z2");
  for (bool with_code : {true, false}) {
    SCOPED_TRACE(with_code ? "error code" : "throwing");
    std::vector<std::string> seen;
    bool popped = false;
    fs::recursive_directory_iterator it(root());
    while (it != fs::recursive_directory_iterator()) {
      seen.push_back(rel(it->path()));
      // Level 2 is first reached on z1 or z2, whichever is listed first, so the pop leaves the
      // other one unread.
      if (!popped && it.level() == 2) {
        popped = true;
        fs::error_code ec(EIO, orvex::system::system_category());
        if (with_code)
          it.pop(ec);
        else
          it.pop();
        if (with_code) {
          EXPECT_TRUE(HasError(ec, 0, "system"));
        }
        // Back in the starting directory, or at the end if p was its last member.
        if (it != fs::recursive_directory_iterator()) {
          // Leaving q leads back to p, which has no further member, so the same pop leaves p too
          // and lands at level 0. If m was listed before p, the starting directory is exhausted as
          // well and the walk is at the end.
          EXPECT_EQ(it.level(), 0);
          EXPECT_EQ(rel(it->path()), "m");
        }
        // The pop has already moved to an entry not yet recorded; falling through to the increment
        // would skip it.
        continue;
      }
      ++it;
    }
    EXPECT_TRUE(popped);
    // One of z1, z2 was left behind with its level.
    std::sort(seen.begin(), seen.end());
    // m, p, p/q and one of the two files. Sorting puts them in this order whether m was met before
    // the pop or after it.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "m");
    EXPECT_EQ(seen[1], "p");
    EXPECT_EQ(seen[2], "p/q");
    EXPECT_TRUE(seen[3] == "p/q/z1" || seen[3] == "p/q/z2");
  }
}

TEST_F(RecursiveIterator, PopAtTheStartingLevelEndsTheWalk) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_file("r/a");
  make_file("r/b");
  fs::recursive_directory_iterator it(root());
  const fs::recursive_directory_iterator copy = it;
  // Level 0 has no parent to return to, so the pop ends the walk although the second file was
  // never reached.
  it.pop();
  EXPECT_EQ(it, fs::recursive_directory_iterator());
  // The copy shared the walk, which is over for it too.
  EXPECT_EQ(copy, fs::recursive_directory_iterator());
  EXPECT_EQ(copy, it);
}

TEST_F(RecursiveIterator, CopiesShareTheWalk) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_file("r/a");
  make_file("r/b");
  fs::recursive_directory_iterator it(root());
  fs::recursive_directory_iterator copy = it;
  EXPECT_EQ(copy, it);
  ++it;
  EXPECT_EQ(copy->path(), it->path());
  // One increment through each iterator uses up the two files, since both move the same walk.
  ++copy;
  EXPECT_EQ(it, fs::recursive_directory_iterator());
  EXPECT_EQ(copy, fs::recursive_directory_iterator());
}

TEST_F(RecursiveIterator, SubdirectoryThatCannotBeOpened) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_dir("r/locked");
  make_file("r/locked/secret");
  make_dir("r/open");
  make_file("r/open/g");
  // This mode shuts out other users but not the owner, so the EACCES expected below depends on the
  // body running as somebody else.
  ASSERT_EQ(::chmod(at("r/locked").c_str(), 0700), 0);
  // The body reports through its return value: an empty string is success, anything else says what
  // went wrong.
  EXPECT_TRUE(orvex_test::RunUnprivileged([&]() -> std::string {
    // Counted before the first walk. The iterators live inside the loop below, so they are gone
    // when the count is taken again.
    const int open_before = orvex_test::open_descriptor_count();
    for (bool with_code : {true, false}) {
      std::vector<std::string> seen;
      int failures = 0;
      fs::recursive_directory_iterator it(root());
      while (it != fs::recursive_directory_iterator()) {
        seen.push_back(rel(it->path()));
        fs::error_code ec;
        if (with_code) {
          it.increment(ec);
          if (ec && !HasError(ec, EACCES, "system")) return "increment: " + ec.message();
        } else {
          try {
            ++it;
          } catch (const fs::filesystem_error& e) {
            if (!orvex_test::IsFsError(e, EACCES, "system", recursive_message))
              return std::string("thrown: ") + e.what();
            ec = e.code();
          }
        }
        if (ec) {
          ++failures;
          // The end is tested first, because an end iterator has no entry to read a path from.
          if (it == fs::recursive_directory_iterator() || rel(it->path()) != "locked" ||
              it.level() != 0)
            return "the walk moved off the directory it could not enter";
          seen.pop_back();
          // A directory that failed to open is tried again by the next increment. Without this
          // request the walk would meet the same EACCES on every step and never leave the entry.
          it.no_push();
        }
      }
      std::sort(seen.begin(), seen.end());
      if (failures != 1 || seen != std::vector<std::string>{"locked", "open", "open/g"})
        return "unexpected walk";
    }
    if (orvex_test::open_descriptor_count() != open_before) return "descriptor leaked";
    return "";
  }));
}

TEST_F(RecursiveIterator, EntryRemovedBeforeTheNextIncrement) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_file("r/a");
  make_file("r/b");
  fs::recursive_directory_iterator it(root());
  // A copy, since the path is still needed after the iterator has moved on.
  const fs::path gone = it->path();
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  fs::error_code ec;
  // The step must learn what the entry is before deciding whether to enter it. The file is gone,
  // so that fails with ENOENT and the iterator stays where it was.
  it.increment(ec);
  EXPECT_TRUE(HasError(ec, ENOENT, "system"));
  EXPECT_EQ(it->path(), gone);
  // As with a dangling link, the question fails only once and the second increment moves to the
  // other file.
  it.increment(ec);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  ASSERT_NE(it, fs::recursive_directory_iterator());
  EXPECT_NE(it->path(), gone);
}

// A level whose reading fails is dropped; the walk stands on that directory
// again, asked not to enter it, and goes on with its siblings.
TEST_F(RecursiveIterator, FailedReadDropsTheLevel) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_dir("r/b");
  make_file("r/b/x");
  make_file("r/b/y");
  make_file("r/c");
  make_file("r/e");
  for (bool with_code : {true, false}) {
    SCOPED_TRACE(with_code ? "error code" : "throwing");
    std::map<std::string, int> seen;
    bool failed = false;
    fs::recursive_directory_iterator it(root());
    while (it != fs::recursive_directory_iterator()) {
      ++seen[rel(it->path())];
      // True once, on the first member of b that is met. The step from there would read b's second
      // member, and that is the read made to fail.
      const bool inject = !failed && it.level() == 1;
      if (inject) fault::fail("readdir_r", EIO, 1);
      fs::error_code ec;
      if (with_code) {
        it.increment(ec);
      } else {
        try {
          ++it;
        } catch (const fs::filesystem_error& e) {
          // The path in the exception is the directory whose reading failed, not the entry the
          // walk stood on.
          EXPECT_TRUE(orvex_test::IsFsError(e, EIO, "system", increment_message, root() / "b"));
          ec = e.code();
        }
      }
      if (!inject) {
        // Only the injected step may fail; the step that leaves b afterwards must succeed without
        // help from the test.
        EXPECT_FALSE(ec) << ec.message();
        continue;
      }
      failed = true;
      EXPECT_TRUE(HasError(ec, EIO, "system"));
      ASSERT_NE(it, fs::recursive_directory_iterator());
      EXPECT_EQ(rel(it->path()), "b");
      EXPECT_EQ(it.level(), 0);
      // The walk made this request itself. Without it the next increment would open b again and
      // list its members a second time.
      EXPECT_TRUE(it.no_push_pending());
      --seen["b"];  // counted again at the top of the loop
    }
    EXPECT_TRUE(failed);
    // b was listed once and not again, one of its members was lost, and
    // every sibling came exactly once.
    EXPECT_EQ(seen["b"], 1);
    EXPECT_EQ(seen["c"], 1);
    EXPECT_EQ(seen["e"], 1);
    // Uses count() because operator[] would insert the missing name and upset the size check
    // below, which expects b, c, e and one member of b.
    EXPECT_EQ(seen.count("b/x") + seen.count("b/y"), 1u);
    EXPECT_EQ(seen.size(), 4u);
  }
}

TEST_F(RecursiveIterator, FailedReadOfTheStartingLevelEndsTheWalk) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_file("r/a");
  make_file("r/b");
  fs::recursive_directory_iterator it(root());
  // Armed after construction, which has already read the first entry, so the failure hits the step
  // to the second. At level 0 there is no parent to fall back to, so the walk ends.
  fault::fail("readdir_r", EIO, 1);
  fs::error_code ec;
  it.increment(ec);
  EXPECT_TRUE(HasError(ec, EIO, "system"));
  EXPECT_EQ(it, fs::recursive_directory_iterator());

  fs::recursive_directory_iterator again(root());
  fault::fail("readdir_r", EIO, 1);
  EXPECT_TRUE(ThrowsFsError([&] { ++again; }, EIO, "system", increment_message, root()));
  EXPECT_EQ(again, fs::recursive_directory_iterator());
}

// With skip_permission_denied a directory the walker may not open is yielded
// and passed over without a failure, and so is a starting directory it may
// not open; without the option the same walk reports EACCES.
TEST_F(RecursiveIterator, SkipPermissionDeniedPassesOverLockedDirectories) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_dir("r/locked");
  make_file("r/locked/secret");
  make_dir("r/open");
  make_dir("r/open/locked");
  make_file("r/open/locked/secret");
  make_file("r/open/g");
  for (const char* d : {"r/locked", "r/open/locked"}) ASSERT_EQ(::chmod(at(d).c_str(), 0700), 0);
  const fs::recursion_option skip = fs::skip_permission_denied;
  EXPECT_TRUE(orvex_test::RunUnprivileged([&]() -> std::string {
    const int open_before = orvex_test::open_descriptor_count();
    // In sorted order. The locked directories are listed as entries, at both depths, but neither
    // "secret" is.
    const std::vector<std::string> expected{"locked", "open", "open/g", "open/locked"};
    // The tree holds no links, so following them must not change the result.
    for (const fs::recursion_option opts : {skip, skip | fs::follow_symlinks}) {
      for (bool with_code : {true, false}) {
        const std::string row = std::string(with_code ? "error code" : "throwing") + ", options " +
                                std::to_string(opts) + ": ";
        std::vector<std::string> seen;
        try {
          // The code form starts with an error that construction must clear. The throwing form
          // never touches ec, so it starts clear and passes the shared check below.
          fs::error_code ec(with_code ? EIO : 0, orvex::system::system_category());
          fs::recursive_directory_iterator it =
              with_code ? fs::recursive_directory_iterator(root(), opts, ec)
                        : fs::recursive_directory_iterator(root(), opts);
          if (ec) return row + "construct: " + ec.message();
          if (it.options() != opts) return row + "options() lost a bit";
          while (it != fs::recursive_directory_iterator()) {
            seen.push_back(rel(it->path()));
            if (with_code) {
              it.increment(ec);
              if (ec) return row + "increment: " + ec.message();
            } else {
              ++it;
            }
          }
        } catch (const fs::filesystem_error& e) {
          return row + "thrown: " + e.what();
        }
        std::sort(seen.begin(), seen.end());
        if (seen != expected) return row + "unexpected walk";
      }
    }

    const fs::path locked = root() / "locked";
    fs::error_code ec(EIO, orvex::system::system_category());
    // The constructor runs before ec is read on the right of the ||, so a code left over or newly
    // set is caught.
    if (fs::recursive_directory_iterator(locked, skip, ec) != fs::recursive_directory_iterator() ||
        ec)
      return "a locked start is not an empty walk: " + ec.message();
    try {
      if (fs::recursive_directory_iterator(locked, skip) != fs::recursive_directory_iterator())
        return "a locked start is not an empty walk (throwing form)";
    } catch (const fs::filesystem_error& e) {
      return std::string("a locked start threw: ") + e.what();
    }
    // Without the option the same start is a failure.
    fs::recursive_directory_iterator(locked, fs::recursion_none, ec);
    if (!HasError(ec, EACCES, "system"))
      return "a locked start without the option: " + ec.message();
    if (orvex_test::open_descriptor_count() != open_before) return "descriptor leaked";
    return "";
  }));
}

// The option passes over EACCES and EPERM from opening a directory and
// nothing else: any other failure to open is reported as before, both when
// entering a member and at the start.
TEST_F(RecursiveIterator, SkipPermissionDeniedReportsEveryOtherFailure) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_dir("r/d");
  make_file("r/d/f");
  // The error given to opendir, and whether the option passes over it.
  const struct {
    int err;
    bool skipped;
  } rows[] = {{EPERM, true}, {EACCES, true}, {EIO, false}, {ENOMEM, false}, {ELOOP, false}};
  for (const auto& r : rows) {
    for (bool with_code : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << std::strerror(r.err) << (with_code ? ", code" : ", throw"));
      fs::recursive_directory_iterator it(root(), fs::skip_permission_denied);
      ASSERT_EQ(rel(it->path()), "d");
      // Armed after construction, so the start opens normally and the failure hits the attempt to
      // enter d.
      fault::fail("opendir", r.err);
      fs::error_code ec;
      if (with_code) {
        it.increment(ec);
      } else {
        try {
          ++it;
        } catch (const fs::filesystem_error& e) {
          EXPECT_TRUE(orvex_test::IsFsError(e, r.err, "system", recursive_message));
          ec = e.code();
        }
      }
      if (r.skipped) {
        EXPECT_TRUE(HasError(ec, 0, "system"));
        EXPECT_EQ(it, fs::recursive_directory_iterator());  // d was the only member
        // Skips the checks below, which are for reported errors. How EPERM and EACCES behave at
        // the start is checked by the last loop of this test.
        continue;
      }
      EXPECT_TRUE(HasError(ec, r.err, "system"));
      ASSERT_NE(it, fs::recursive_directory_iterator());
      EXPECT_EQ(rel(it->path()), "d");  // stays on the entry, as without the option
      // The fault is used up, so this increment tries d again, opens it and reaches d/f. A failed
      // open therefore does not make the walk give up on the directory.
      it.increment(ec);
      EXPECT_TRUE(HasError(ec, 0, "system"));
      ASSERT_NE(it, fs::recursive_directory_iterator());
      EXPECT_EQ(rel(it->path()), "d/f");

      // At the start.
      fault::fail("opendir", r.err);
      fs::recursive_directory_iterator(root(), fs::skip_permission_denied, ec);
      EXPECT_TRUE(HasError(ec, r.err, "system"));
      fault::fail("opendir", r.err);
      // The fault is armed again for each form, because the construction before it consumed the
      // last one.
      EXPECT_TRUE(ThrowsFsError(
          [&] { fs::recursive_directory_iterator(root(), fs::skip_permission_denied); }, r.err,
          "system", "orvex::filesystem::directory_iterator::construct", root()));
    }
  }
  // At the start the two permission errors give an empty walk: the end iterator, a cleared code,
  // and no exception from the throwing form.
  for (const int err : {EPERM, EACCES}) {
    SCOPED_TRACE(std::strerror(err));
    fs::error_code ec(EIO, orvex::system::system_category());
    fault::fail("opendir", err);
    EXPECT_EQ(fs::recursive_directory_iterator(root(), fs::skip_permission_denied, ec),
              fs::recursive_directory_iterator());
    EXPECT_TRUE(HasError(ec, 0, "system"));
    fault::fail("opendir", err);
    EXPECT_EQ(fs::recursive_directory_iterator(root(), fs::skip_permission_denied),
              fs::recursive_directory_iterator());
  }
}

}  // namespace

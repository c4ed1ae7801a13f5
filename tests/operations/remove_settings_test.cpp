// SPDX-License-Identifier: MIT

// remove_all under settings: a removal that goes on past its failures and
// reports each once, the objects removed as they go, exceptions from the
// callbacks; serial and on threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvex/filesystem.hpp"
#include "platform/features.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
namespace fault = orvex_test::fault;
using fs::error_code;
using orvex_test::ChildChecks;
using orvex_test::HasError;
using orvex_test::NoDescriptorLeak;
using orvex_test::stale;

bool exists_here(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The tree every test removes, below "tree": directories end in '/'.
const char* const tree_entries[] = {
    "a/",      "a/f1", "a/f2",   "a/locked/", "a/locked/x", "a/locked/y", "b/",
    "b/c/",    "b/c/g", "b/c/h", "b/d/",      "b/d/i",      "e",          "l",
    "m/",      "m/n/",  "m/n/o/", "m/n/o/p",
};

// Makes the tree with calls of its own (so also in an unprivileged child);
// "l" is a link to "a". "" or what failed.
std::string make_tree(const fs::path& root) {
  if (::mkdir(root.c_str(), 0755) != 0) return "mkdir " + root.native();
  for (const char* e : tree_entries) {
    std::string rel(e);
    const std::string p = root.native() + "/" + rel;
    if (rel == "l") {
      if (::symlink("a", p.c_str()) != 0) return "symlink";
    } else if (rel.back() == '/') {
      if (::mkdir(p.c_str(), 0755) != 0) return "mkdir " + p;
    } else {
      std::ofstream(p) << "x";
      if (!exists_here(p)) return "file " + p;
    }
  }
  return std::string();
}

// What each failure reported: its path, code and message, in order.
struct report {
  std::string path;
  int code;
  std::string message;
};

// The check after a removal that went on past failures: each failing path
// is reported once, it and every directory above it are still there,
// everything else is gone (but below a directory that could not be opened
// or read, where anything may be left), and the count is of what went. ""
// or what is wrong.
std::string check_left(const fs::path& root, const std::vector<report>& reports,
                       std::uint64_t count) {
  std::set<std::string> reported, unlisted;
  for (const report& r : reports) {
    if (!reported.insert(r.path).second) return "reported twice: " + r.path;
    if (r.message.find("directory_iterator") != std::string::npos) unlisted.insert(r.path);
  }
  std::vector<std::string> all{root.native()};
  for (const char* e : tree_entries) {
    std::string rel(e);
    if (rel.back() == '/') rel.pop_back();
    all.push_back(root.native() + "/" + rel);
  }
  const auto below = [](const std::string& p, const std::string& dir) {
    return p.compare(0, dir.size() + 1, dir + "/") == 0;
  };
  std::uint64_t gone = 0;
  for (const std::string& p : all) {
    bool kept = false, either = false;
    for (const std::string& r : reported) kept = kept || r == p || below(r, p);
    for (const std::string& r : unlisted) either = either || below(p, r);
    const bool there = exists_here(p);
    if (!either && there != kept) return p + (kept ? " is gone" : " is still there");
    gone += !there;
  }
  if (count != gone) return "count " + std::to_string(count) + ", gone " + std::to_string(gone);
  return std::string();
}

std::string describe(const std::vector<report>& reports) {
  std::string text;
  for (const report& r : reports)
    text += " [" + r.path + " " + std::strerror(r.code) + " " + r.message + "]";
  return text;
}

// Settings that gather every failure, answering `proceed`.
fs::remove_settings gathering(std::vector<report>& reports, unsigned threads) {
  fs::remove_settings s;
  s.threads = threads;
  s.on_error = [&reports](const fs::filesystem_error& e) {
    reports.push_back(report{e.path1().native(), e.code().value(), e.what()});
    return fs::walk_action::proceed;
  };
  return s;
}

class RemoveSettings : public orvex_test::TempDirTest {};

// A directory the caller may not empty: each of its members is reported
// once, it and the directories above it are left without a word, and all
// the rest goes.
TEST_F(RemoveSettings, GoesOnPastADirectoryThatCannotBeEmptied) {
  const fs::path root = at("tree");
  EXPECT_TRUE(orvex_test::RunUnprivileged([&] {
    ChildChecks checks;
    for (const unsigned threads : {1u, 4u}) {
      for (const bool with_code : {true, false}) {
        const std::string row = " (threads " + std::to_string(threads) +
                                (with_code ? ", ec form)" : ", throwing form)");
        const std::string made = make_tree(root);
        if (!made.empty()) return made;
        if (::chmod((root.native() + "/a/locked").c_str(), 0555) != 0) return std::string("chmod");
        std::vector<report> reports;
        const fs::remove_settings s = gathering(reports, threads);
        error_code ec = stale;
        const std::uint64_t count = with_code ? fs::remove_all(root, s, ec) : fs::remove_all(root, s);
        if (with_code) checks.expect(HasError(ec, 0, "system"), "ec cleared" + row);
        checks.expect(reports.size() == 2, "two reports" + row + describe(reports));
        for (const report& r : reports)
          checks.expect(r.code == EACCES &&
                            r.message.find("orvex::filesystem::remove:") != std::string::npos,
                        "EACCES from remove" + row + describe(reports));
        const std::string left = check_left(root, reports, count);
        checks.expect(left.empty(), left + row + describe(reports));
        ::chmod((root.native() + "/a/locked").c_str(), 0755);
        fs::remove_all(root);
      }
    }
    return checks.text();
  }));
}

// Failures of the system calls, wherever they strike in the tree: each is
// reported once, as what failed; nothing above it is reported.
TEST_F(RemoveSettings, GoesOnPastFailingCalls) {
  const char* const read_call = ORVEX_FS_HAVE_GETDENTS64 ? "getdents64" : "readdir";
  struct row {
    const char* call;
    int nth;
    int times;
    int err;
    const char* message;
    const char* after = nullptr;  // armed once the walk opens this directory
  };
  // A read is aimed by the directory opened before it: a walk on threads
  // first lists /proc/self/fd to count its descriptors.
  const row rows[] = {
      {"unlinkat", 1, 1, EROFS, "orvex::filesystem::remove:"},
      {"unlinkat", 3, 4, EBUSY, "orvex::filesystem::remove:"},
      {"openat", 1, 1, EIO, "orvex::filesystem::directory_iterator::construct:"},
      {"openat", 2, 3, EIO, "orvex::filesystem::directory_iterator::construct:"},
      {read_call, 1, 1, EIO, "orvex::filesystem::directory_iterator::operator++:", "c"},
  };
  const fs::path root = at("tree");
  for (const row& r : rows) {
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(testing::Message() << r.call << " " << r.nth << "x" << r.times << ", threads "
                                      << threads);
      NoDescriptorLeak guard;
      ASSERT_EQ(make_tree(root), "");
      std::vector<report> reports;
      const fs::remove_settings s = gathering(reports, threads);
      std::atomic<bool> armed{false};
      if (r.after) {
        fault::on_call("openat", [&](const char* name) {
          if (name && std::strcmp(name, r.after) == 0 && !armed.exchange(true))
            fault::fail(r.call, r.err, r.nth, r.times);
        });
      } else {
        fault::fail(r.call, r.err, r.nth, r.times);
      }
      error_code ec = stale;
      const std::uint64_t count = fs::remove_all(root, s, ec);
      fault::reset();
      EXPECT_TRUE(HasError(ec, 0, "system"));
      EXPECT_EQ(reports.size(), static_cast<std::size_t>(r.times)) << describe(reports);
      for (const report& rep : reports) {
        EXPECT_EQ(rep.code, r.err) << describe(reports);
        EXPECT_NE(rep.message.find(r.message), std::string::npos) << describe(reports);
      }
      EXPECT_EQ(check_left(root, reports, count), "") << describe(reports);
      fs::remove_all(root);
    }
  }
}

// The answers: `skip` leaves the rest of the directory being listed (and
// so the directories above it), `stop` ends the removal; neither is a
// failure of the call.
TEST_F(RemoveSettings, SkipAndStopAnswers) {
  const fs::path root = at("tree");
  for (const fs::walk_action answer : {fs::walk_action::skip, fs::walk_action::stop}) {
    SCOPED_TRACE(static_cast<int>(answer));
    ASSERT_EQ(make_tree(root), "");
    int calls = 0;
    std::string failed;
    fs::remove_settings s;
    s.on_error = [&](const fs::filesystem_error& e) {
      ++calls;
      failed = e.path1().native();
      return answer;
    };
    fault::fail("unlinkat", EROFS, 1, 1000);
    error_code ec = stale;
    const std::uint64_t count = fs::remove_all(root, s, ec);
    fault::reset();
    EXPECT_TRUE(HasError(ec, 0, "system"));
    EXPECT_EQ(count, 0u);
    if (answer == fs::walk_action::stop) {
      EXPECT_EQ(calls, 1);
    } else {
      // Each directory listed gives up at its first member: one report per
      // directory reached, never two for one directory.
      EXPECT_GE(calls, 1);
      EXPECT_LE(calls, 9);
    }
    EXPECT_TRUE(exists_here(root));
    EXPECT_TRUE(exists_here(failed));
    fs::remove_all(root);
  }
}

// Without on_error the settings form reports as the plain one does: the
// first failure ends the removal.
TEST_F(RemoveSettings, WithoutOnErrorTheFirstFailureEnds) {
  const fs::path root = at("tree");
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    ASSERT_EQ(make_tree(root), "");
    fs::remove_settings s;
    s.threads = threads;
    fault::fail("unlinkat", EROFS, 2);
    error_code ec;
    fs::remove_all(root, s, ec);
    fault::reset();
    EXPECT_TRUE(HasError(ec, EROFS, "system"));
    EXPECT_TRUE(exists_here(root));
    fault::fail("unlinkat", EROFS, 1);
    try {
      fs::remove_all(root, s);
      ADD_FAILURE() << "nothing thrown";
    } catch (const fs::filesystem_error& e) {
      EXPECT_TRUE(HasError(e.code(), EROFS, "system"));
      EXPECT_EQ(std::string(e.what()).rfind("orvex::filesystem::remove:", 0), 0u) << e.what();
    }
    fault::reset();
    fs::remove_all(root);
  }
}

// The refusals of the operand go to the callback too, and remove nothing.
TEST_F(RemoveSettings, RefusalsOfTheOperandGoToTheCallback) {
  ASSERT_EQ(make_tree(at("tree")), "");
  const fs::path file = make_file("file");
  const struct {
    fs::path p;
    int code;
    const char* category;
  } rows[] = {
      {at("tree/."), EINVAL, "generic"},
      {at("tree/a/.."), EINVAL, "generic"},
      {fs::path(std::string("tree\0x", 6)), EINVAL, "generic"},
      {fs::path(file.native() + "/"), ENOTDIR, "system"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.p.native());
    std::vector<error_code> codes;
    fs::remove_settings s;
    s.on_error = [&](const fs::filesystem_error& e) {
      codes.push_back(e.code());
      EXPECT_STREQ(std::string(e.what()).substr(0, 29).c_str(), "orvex::filesystem::remove_all");
      return fs::walk_action::proceed;
    };
    error_code ec = stale;
    EXPECT_EQ(fs::remove_all(r.p, s, ec), 0u);
    EXPECT_TRUE(HasError(ec, 0, "system"));
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_TRUE(HasError(codes[0], r.code, r.category));
  }
  EXPECT_EQ(orvex_test::list_tree(at("tree")).size(), 19u);
  EXPECT_TRUE(exists_here(file));
}

// on_removed: every object removed once, with its kind as found (a link as
// a link), each directory after everything below it, the operand last.
TEST_F(RemoveSettings, OnRemovedNamesEachObjectAfterItsContents) {
  const fs::path root = at("tree");
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    ASSERT_EQ(make_tree(root), "");
    ASSERT_EQ(::mkfifo(at("tree/b/fifo").c_str(), 0600), 0);
    std::vector<std::pair<std::string, fs::file_type>> seen;
    fs::remove_settings s;
    s.threads = threads;
    s.on_removed = [&](const fs::path& p, fs::file_type t) { seen.emplace_back(p.native(), t); };
    const std::uint64_t count = fs::remove_all(root, s);
    EXPECT_FALSE(exists_here(root));
    ASSERT_EQ(count, seen.size());
    ASSERT_EQ(seen.size(), 20u);
    EXPECT_EQ(seen.back().first, root.native());
    std::map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < seen.size(); ++i)
      EXPECT_TRUE(position.emplace(seen[i].first, i).second) << "twice: " << seen[i].first;
    for (const auto& e : seen) {
      SCOPED_TRACE(e.first);
      const std::string rel = e.first.size() > root.native().size()
                                  ? e.first.substr(root.native().size() + 1)
                                  : std::string();
      const bool directory = rel.empty() || std::find(std::begin(tree_entries),
                                                      std::end(tree_entries),
                                                      rel + "/") != std::end(tree_entries);
      const fs::file_type expected = rel == "l"      ? fs::symlink_file
                                     : rel == "b/fifo" ? fs::fifo_file
                                     : directory     ? fs::directory_file
                                                     : fs::regular_file;
      EXPECT_EQ(e.second, expected);
      // Its directory comes after it.
      const std::size_t slash = e.first.rfind('/');
      const std::string parent = e.first.substr(0, slash);
      if (e.first != root.native()) {
        ASSERT_TRUE(position.count(parent));
        EXPECT_LT(position[e.first], position[parent]);
      }
    }
  }
  // An operand that is not a directory: named as given.
  const fs::path link = make_symlink("nowhere", "dangling");
  std::vector<std::pair<std::string, fs::file_type>> seen;
  fs::remove_settings s;
  s.on_removed = [&](const fs::path& p, fs::file_type t) { seen.emplace_back(p.native(), t); };
  EXPECT_EQ(fs::remove_all(link, s), 1u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, link.native());
  EXPECT_EQ(seen[0].second, fs::symlink_file);
}

struct callback_thrown : std::runtime_error {
  callback_thrown() : std::runtime_error("from the callback") {}
};

// An exception from either callback ends the removal on every thread and
// reaches the caller, every descriptor closed; the callbacks never overlap.
TEST_F(RemoveSettings, AnExceptionFromACallbackEndsTheRemoval) {
  const fs::path root = at("tree");
  for (const bool from_on_error : {false, true}) {
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(testing::Message() << (from_on_error ? "on_error" : "on_removed")
                                      << ", threads " << threads);
      NoDescriptorLeak guard;
      ASSERT_EQ(make_tree(root), "");
      int calls = 0;
      bool inside = false;
      bool overlapped = false;
      const auto enter = [&] {
        overlapped = overlapped || inside;
        inside = true;
        const int n = ++calls;
        ::usleep(200);
        inside = false;
        if (n == 3) throw callback_thrown();
      };
      fs::remove_settings s;
      s.threads = threads;
      s.on_removed = [&](const fs::path&, fs::file_type) {
        if (!from_on_error) enter();
      };
      s.on_error = [&](const fs::filesystem_error&) {
        if (from_on_error) enter();
        return fs::walk_action::proceed;
      };
      if (from_on_error) fault::fail("unlinkat", EROFS, 1, 1000);
      error_code ec;
      EXPECT_THROW(fs::remove_all(root, s, ec), callback_thrown);
      fault::reset();
      EXPECT_EQ(calls, 3);
      EXPECT_FALSE(overlapped);
      EXPECT_TRUE(exists_here(root));
      fs::remove_all(root);
    }
  }
}

}  // namespace

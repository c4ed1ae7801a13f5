// SPDX-License-Identifier: MIT

// Removing files, links, directories and whole trees; renaming; resizing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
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
using orvex_test::ThrowsFsError;

const char remove_message[] = "orvex::filesystem::remove";
const char remove_all_message[] = "orvex::filesystem::remove_all";

bool exists_here(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::uint64_t size_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(st.st_size);
}

// remove_all in the error_code form (which must end with a cleared code) or
// in the throwing form.
std::uint64_t remove_all_in_form(const fs::path& p, bool with_code) {
  if (!with_code) return fs::remove_all(p);
  error_code ec = stale;
  const std::uint64_t count = fs::remove_all(p, ec);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  return count;
}

class Remove : public orvex_test::TempDirTest {};

TEST_F(Remove, FilesLinksAndEmptyDirectories) {
  const fs::path d = make_dir("d");
  make_file("d/member");
  const fs::path link = make_symlink(d.native(), "link");
  const fs::path dangling = make_symlink("nowhere", "dangling");
  for (const fs::path& p : {make_file("f"), link, dangling, make_dir("empty")}) {
    SCOPED_TRACE(p.native());
    error_code ec = stale;
    EXPECT_TRUE(fs::remove(p, ec));
    EXPECT_TRUE(HasError(ec, 0, "system"));
    EXPECT_FALSE(exists_here(p));
  }
  // The link went, never what it pointed to.
  EXPECT_TRUE(exists_here(at("d/member")));

  // Nothing there: false, and no error of any kind.
  error_code ec = stale;
  EXPECT_FALSE(fs::remove(at("missing"), ec));
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_FALSE(fs::remove(at("missing")));
  EXPECT_FALSE(fs::remove(at("d/member/x")));  // ENOTDIR on the way is nothing there too
}

TEST_F(Remove, NonEmptyDirectoryIsReported) {
  const fs::path d = make_dir("d");
  make_file("d/member");
  error_code ec;
  EXPECT_FALSE(fs::remove(d, ec));
  EXPECT_TRUE(HasError(ec, ENOTEMPTY, "system"));
  EXPECT_TRUE(ThrowsFsError([&] { fs::remove(d); }, ENOTEMPTY, "system", remove_message, d));
  EXPECT_TRUE(exists_here(at("d/member")));
}

TEST_F(Remove, AnObjectThatVanishedMeanwhileCountsAsRemoved) {
  const fs::path f = make_file("f");
  const fs::path d = make_dir("d");
  // Someone else removes each just before our call does.
  fault::on_call("unlink", [&](const char*) { ::unlink(f.c_str()); });
  fault::on_call("rmdir", [&](const char*) { ::rmdir(d.c_str()); });
  for (const fs::path& p : {f, d}) {
    SCOPED_TRACE(p.native());
    error_code ec = stale;
    EXPECT_TRUE(fs::remove(p, ec));
    EXPECT_TRUE(HasError(ec, 0, "system"));
  }
}

TEST_F(Remove, FailuresAreReportedForThePath) {
  const fs::path f = make_file("f");
  const fs::path d = make_dir("d");
  struct row {
    const char* call;
    int err;
    fs::path p;
  };
  const row rows[] = {{"unlink", EROFS, f}, {"rmdir", EBUSY, d}, {"lstat", EIO, f}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.call);
    fault::fail(r.call, r.err);
    error_code ec;
    EXPECT_FALSE(fs::remove(r.p, ec));
    EXPECT_TRUE(HasError(ec, r.err, "system"));
    fault::fail(r.call, r.err);
    EXPECT_TRUE(ThrowsFsError([&] { fs::remove(r.p); }, r.err, "system", remove_message, r.p));
    EXPECT_TRUE(exists_here(r.p));
  }

  // A real permission failure: a member of a directory owned by root.
  const fs::path locked = make_dir("locked");
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
  const fs::path member = make_file("locked/member");
  EXPECT_TRUE(orvex_test::RunUnprivileged([&] {
    error_code ec;
    if (fs::remove(member, ec)) return std::string("removed");
    if (!HasError(ec, EACCES, "system")) return "ec form: " + ec.message();
    return std::string();
  }));
  EXPECT_TRUE(exists_here(member));
}

// A trailing separator makes the system resolve a link named last; removal
// never follows links, so such a path removes nothing and is ENOTDIR, and
// whatever is there (a link or a file) is never taken for nothing. Run from
// inside the test's directory, in a child.
TEST_F(Remove, ATrailingSeparatorNeverReachesThroughALink) {
  make_file("file", "data");
  make_dir("empty");
  make_dir("full");
  make_file("full/member");
  make_symlink("file", "flink");
  make_symlink("empty", "elink");
  make_symlink("full", "dlink");
  make_symlink("nowhere", "dangling");
  EXPECT_TRUE(orvex_test::RunInDirectory(dir(), [] {
    ChildChecks checks;
    for (const char* text : {"flink/", "elink/", "dlink/", "dlink//", "dangling/", "file/"}) {
      const fs::path p(text);
      const std::string row(text);
      error_code ec = stale;
      checks.expect(!fs::remove(p, ec), row + " remove: true");
      checks.expect(HasError(ec, ENOTDIR, "system"), row + " remove");
      checks.expect(ThrowsFsError([&] { fs::remove(p); }, ENOTDIR, "system", remove_message, p),
                    row + " remove, throwing");
      ec = stale;
      checks.expect(fs::remove_all(p, ec) == 0, row + " remove_all: counted");
      checks.expect(HasError(ec, ENOTDIR, "system"), row + " remove_all");
      checks.expect(
          ThrowsFsError([&] { fs::remove_all(p); }, ENOTDIR, "system", remove_all_message, p),
          row + " remove_all, throwing");
    }
    for (const char* name : {"file", "empty", "full/member", "flink", "elink", "dlink", "dangling"})
      checks.expect(exists_here(name), std::string(name) + " was removed");
    // Named without the separator, each link goes itself.
    checks.expect(fs::remove("elink"), "elink");
    checks.expect(fs::remove_all("dlink") == 1u, "dlink");
    checks.expect(exists_here("empty") && exists_here("full/member"), "a target was removed");
    return checks.text();
  }));
}

// An object that is still there is never reported as removed: a directory
// replaced by a file just before its rmdir is ENOTDIR, not 'gone'.
TEST_F(Remove, ADirectoryThatBecameAFileIsReportedNotTakenForGone) {
  struct row {
    const char* what;
    bool all;          // remove_all, else remove
    const char* call;  // the call just before which the directory becomes a file
    const char* object;
    std::uint64_t count;  // remove_all's count
  };
  const row rows[] = {
      {"remove", false, "rmdir", "tree", 0},
      {"remove_all, the top", true, "rmdir", "tree", 1},
      {"remove_all, a member", true, "unlinkat", "tree/sub", 0},
  };
  const fs::path base = dir();
  EXPECT_TRUE(orvex_test::RunInDirectory(base, [&] {
    ChildChecks checks;
    for (const row& r : rows) {
      for (const bool with_code : {true, false}) {
        const std::string where = std::string(r.what) + (with_code ? " ec" : "");
        const fs::path tree = base / "tree";
        const fs::path object = base / r.object;
        ::mkdir(tree.c_str(), 0777);
        ::mkdir((base / "tree/sub").c_str(), 0777);
        if (!r.all) ::rmdir((base / "tree/sub").c_str());  // remove wants an empty directory
        bool swapped = false;
        fault::on_call(r.call, [&](const char* name) {
          if (swapped || !name || fs::path(name).filename() != object.filename()) return;
          swapped = ::rmdir(object.c_str()) == 0 && std::ofstream(object.native()).good();
        });
        if (with_code) {
          error_code ec = stale;
          if (r.all)
            checks.expect(fs::remove_all(tree, ec) == r.count, where + ": count");
          else
            checks.expect(!fs::remove(tree, ec), where + ": true");
          checks.expect(HasError(ec, ENOTDIR, "system"), where);
        } else {
          checks.expect(
              ThrowsFsError([&] { r.all ? (void)fs::remove_all(tree) : (void)fs::remove(tree); },
                            ENOTDIR, "system", remove_message, object),
              where);
        }
        fault::reset();
        checks.expect(swapped, where + ": not swapped");
        checks.expect(exists_here(object), where + ": the file is gone");
        ::unlink(object.c_str());
        ::rmdir((base / "tree/sub").c_str());
        ::rmdir(tree.c_str());
      }
    }
    return checks.text();
  }));
}

class RemoveAll : public orvex_test::TempDirTest {
 protected:
  // tree/{a, b, sub/{c, deeper/{d}}, empty/}: 8 objects with 'tree'.
  fs::path make_tree(const std::string& name = "tree") {
    const fs::path top = make_dir(name);
    make_file(name + "/a", "a");
    make_file(name + "/b", "b");
    make_dir(name + "/sub");
    make_file(name + "/sub/c");
    make_dir(name + "/sub/deeper");
    make_file(name + "/sub/deeper/d");
    make_dir(name + "/empty");
    return top;
  }
};

TEST_F(RemoveAll, CountsEveryObjectRemoved) {
  NoDescriptorLeak guard;
  error_code ec = stale;
  EXPECT_EQ(fs::remove_all(at("missing"), ec), 0u);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_EQ(fs::remove_all(make_file("f")), 1u);

  const fs::path two = make_dir("two");
  make_file("two/x");
  make_file("two/y");
  make_dir("two/sub");
  ec = stale;
  EXPECT_EQ(fs::remove_all(two, ec), 4u);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_FALSE(exists_here(two));

  make_tree();
  EXPECT_EQ(fs::remove_all(at("tree/")), 8u);  // a trailing separator names the same tree
  EXPECT_FALSE(exists_here(at("tree")));
}

TEST_F(RemoveAll, LinksAreRemovedThemselvesNeverFollowed) {
  NoDescriptorLeak guard;
  const fs::path outside = make_dir("outside");
  make_file("outside/keep1");
  make_dir("outside/inner");
  make_file("outside/inner/keep2");
  const fs::path tree = make_dir("tree");
  make_file("tree/f");
  make_symlink(outside.native(), "tree/to_outside");
  make_symlink("../outside/keep1", "tree/to_file");
  EXPECT_EQ(fs::remove_all(tree), 4u);
  EXPECT_FALSE(exists_here(tree));
  EXPECT_TRUE(exists_here(at("outside/keep1")));
  EXPECT_TRUE(exists_here(at("outside/inner/keep2")));

  // Given a link to a directory, only the link goes.
  const fs::path link = make_symlink(outside.native(), "link");
  EXPECT_EQ(fs::remove_all(link), 1u);
  EXPECT_FALSE(exists_here(link));
  EXPECT_TRUE(exists_here(at("outside/inner/keep2")));
}

TEST_F(RemoveAll, DirectorySwappedForALinkMidWalkIsNotFollowed) {
  const fs::path outside = make_dir("outside");
  make_file("outside/keep1");
  make_dir("outside/inner");
  make_file("outside/inner/keep2");
  for (const bool with_code : {true, false}) {
    SCOPED_TRACE(with_code);
    NoDescriptorLeak guard;
    const fs::path tree = make_dir("tree");
    make_file("tree/f");
    const fs::path sub = make_dir("tree/sub");
    make_file("tree/sub/x");
    const fs::path moved = at("moved");
    // Just as the walk is about to open 'tree/sub', it becomes a link to a
    // directory outside the tree.
    bool swapped = false;
    fault::on_call("openat", [&](const char* name) {
      if (swapped || !name || std::strcmp(name, "sub") != 0) return;
      swapped =
          ::rename(sub.c_str(), moved.c_str()) == 0 && ::symlink(outside.c_str(), sub.c_str()) == 0;
    });
    const std::uint64_t count = remove_all_in_form(tree, with_code);
    fault::reset();
    EXPECT_TRUE(swapped);
    EXPECT_EQ(count, 3u);  // 'f', the link that 'sub' became, 'tree'
    EXPECT_FALSE(exists_here(tree));
    EXPECT_TRUE(exists_here(at("outside/keep1")));
    EXPECT_TRUE(exists_here(at("outside/inner/keep2")));
    EXPECT_TRUE(exists_here(at("moved/x")));  // the real 'sub', no longer in the tree
    ASSERT_EQ(fs::remove_all(moved), 2u);
  }
}

TEST_F(RemoveAll, AnEntryThatVanishedBeforeItsQueryIsSkipped) {
  for (const bool with_code : {true, false}) {
    SCOPED_TRACE(with_code);
    NoDescriptorLeak guard;
    const fs::path tree = make_tree();
    // 'b' goes just before the walk asks about it (only an entry whose kind
    // the listing does not give is asked about).
    fault::hide_kinds();
    fault::on_call("fstatat", [&](const char* name) {
      if (name && std::strcmp(name, "b") == 0) ::unlink(at("tree/b").c_str());
    });
    const std::uint64_t count = remove_all_in_form(tree, with_code);
    fault::reset();
    EXPECT_EQ(count, 7u);  // 'b' was removed by someone else, not by this call
    EXPECT_FALSE(exists_here(tree));
  }
}

TEST_F(RemoveAll, AnUnlistableDirectoryStopsTheWalk) {
  // Made by the unprivileged user, so everything but the locked directory
  // may be removed by it.
  const fs::path tree = at("tree");
  const fs::path locked = at("tree/a/locked");
  EXPECT_TRUE(orvex_test::RunUnprivileged([&] {
    if (::mkdir(tree.c_str(), 0755) != 0 || ::mkdir(at("tree/a").c_str(), 0755) != 0 ||
        ::mkdir(locked.c_str(), 0755) != 0)
      return std::string("setup: ") + std::strerror(errno);
    for (const char* name : {"tree/a/f1", "tree/a/f2", "tree/a/locked/inside"})
      std::ofstream(at(name).native()) << "x";
    if (::chmod(locked.c_str(), 0300) != 0) return std::string("chmod");
    error_code ec;
    const std::uint64_t count = fs::remove_all(tree, ec);
    if (!HasError(ec, EACCES, "system")) return "ec form: " + ec.message();
    // Whatever came before 'locked' in the listing is gone and counted.
    const std::uint64_t gone = !exists_here(at("tree/a/f1")) + !exists_here(at("tree/a/f2"));
    if (count != gone) return "count " + std::to_string(count) + ", gone " + std::to_string(gone);
    for (const fs::path& p : {tree, at("tree/a"), locked})
      if (!exists_here(p)) return p.native() + " was removed";
    if (!ThrowsFsError([&] { fs::remove_all(tree); }, EACCES, "system",
                       "orvex::filesystem::directory_iterator::construct", locked))
      return std::string("throwing form");
    return std::string();
  }));
}

TEST_F(RemoveAll, FailuresInsideTheTreeNameTheirObject) {
  const char* open_dir = "orvex::filesystem::directory_iterator::construct";
  const char* read_dir = "orvex::filesystem::directory_iterator::operator++";
  const char* query = "orvex::filesystem::status";
  struct row {
    const char* call;
    int nth;  // the nth call from the start fails, or, with `after`, the
              // first one after the walk made call `after` on `after_name`
    const char* after;
    const char* after_name;
    int err;
    const char* message;
    const char* object;  // the path in the report, under the test directory
    std::uint64_t count;
    bool unknown_kinds = false;  // every listing says DT_UNKNOWN
  };
  // tree/sub/x: 'tree' is opened by name, 'sub' relative to it. Listings
  // come in the system's order, so reads are aimed by what precedes them.
  // Kinds come from the listing; the status queries happen only where it
  // says DT_UNKNOWN, as the rows marked so make it (and every one, where
  // listings carry no kinds). Through readdir a small listing is read with
  // its end in one go, and a failure at its end comes after the entries
  // before it: the fourth call after "." and ".." and the one member. Its
  // stream closes the directory (closedir).
  constexpr bool getdents = ORVEX_FS_HAVE_GETDENTS64 != 0;
  const char* const read_call = getdents ? "getdents64" : "readdir";
  const char* const close_call = getdents ? "close" : "closedir";
  const row rows[] = {
      {"lstat", 1, nullptr, nullptr, EIO, "orvex::filesystem::remove_all", "tree", 0},
      {"open", 1, nullptr, nullptr, EACCES, open_dir, "tree", 0},
      {read_call, 1, nullptr, nullptr, EIO, read_dir, "tree", 0},
      {"fstatat", 1, nullptr, nullptr, EIO, query, "tree/sub", 0, true},
      {"openat", 1, nullptr, nullptr, EMFILE, open_dir, "tree/sub", 0},
      {read_call, 1, "openat", "sub", EIO, read_dir, "tree/sub", 0},
      {"fstatat", 2, nullptr, nullptr, EIO, query, "tree/sub/x", 0, true},
      {"unlinkat", 1, nullptr, nullptr, EROFS, remove_message, "tree/sub/x", 0},
      getdents ? row{read_call, 1, "unlinkat", "x", EIO, read_dir, "tree/sub", 1}
               : row{read_call, 4, "openat", "sub", EIO, read_dir, "tree/sub", 1},
      {"unlinkat", 2, nullptr, nullptr, EBUSY, remove_message, "tree/sub", 1},
      getdents ? row{read_call, 1, "unlinkat", "sub", EIO, read_dir, "tree", 2}
               : row{read_call, 4, nullptr, nullptr, EIO, read_dir, "tree", 2},
      {close_call, 1, nullptr, nullptr, EIO, read_dir, "tree/sub", 1},
      {close_call, 2, nullptr, nullptr, EIO, read_dir, "tree", 2},
      {"rmdir", 1, nullptr, nullptr, EBUSY, remove_message, "tree", 2},
  };
  for (const row& r : rows) {
    for (const bool with_code : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << r.call << " #" << r.nth << " after " << (r.after ? r.after_name : "-")
                   << (with_code ? " ec" : ""));
      NoDescriptorLeak guard;
      const fs::path tree = make_dir("tree");
      make_dir("tree/sub");
      make_file("tree/sub/x");
      fault::reset();
      if (r.unknown_kinds) fault::hide_kinds();
      if (r.after) {
        fault::on_call(r.after, [&](const char* name) {
          if (name && std::strcmp(name, r.after_name) == 0) fault::fail(r.call, r.err, r.nth);
        });
      } else {
        fault::fail(r.call, r.err, r.nth);
      }
      if (with_code) {
        error_code ec;
        EXPECT_EQ(fs::remove_all(tree, ec), r.count);
        EXPECT_TRUE(HasError(ec, r.err, "system"));
      } else {
        EXPECT_TRUE(
            ThrowsFsError([&] { fs::remove_all(tree); }, r.err, "system", r.message, at(r.object)));
      }
      fault::reset();
      EXPECT_TRUE(exists_here(at(r.object)));
      ::unlink(at("tree/sub/x").c_str());
      ::rmdir(at("tree/sub").c_str());
      ASSERT_EQ(::rmdir(tree.c_str()), 0);
    }
  }
}

TEST_F(RemoveAll, DeepTreesKeepABoundedNumberOfDescriptors) {
  NoDescriptorLeak guard;
  std::string rel = "deep";
  make_dir(rel);
  for (int i = 0; i < 60; ++i) {
    rel += "/d";
    make_dir(rel);
  }
  make_file(rel + "/leaf");
  const int before = orvex_test::open_descriptor_count();
  int most = 0;
  fault::on_call("unlinkat", [&](const char*) {
    const int n = orvex_test::open_descriptor_count() - before;
    if (n > most) most = n;
  });
  EXPECT_EQ(fs::remove_all(at("deep")), 62u);
  fault::reset();
  // Not one per level: the deepest levels open, those above left to make
  // room and re-entered through '..' on the way back.
  EXPECT_GT(most, 1);
  EXPECT_LE(most, 17);
  EXPECT_FALSE(exists_here(at("deep")));
}

// '.' and '..' as the last element, however spelt, would empty the working
// directory or its parent: refused before any system call. Run from inside
// the tree, in a child.
TEST_F(RemoveAll, DotAndDotDotAreRefusedBeforeAnythingIsTouched) {
  make_dir("p");
  make_dir("p/c");
  make_file("p/c/f");
  make_dir("p/sib");
  make_file("p/sib/g");
  make_file("p/h");
  const fs::path base = dir();
  EXPECT_TRUE(orvex_test::RunInDirectory(at("p/c"), [&] {
    ChildChecks checks;
    fault::reset();
    for (const char* text : {".", "./", ".//", "..", "../", "../c/.", "../sib/..", "../sib/./",
                             "f/..", "missing/.."}) {
      const fs::path p(text);
      const std::string row(text);
      error_code ec = stale;
      checks.expect(fs::remove_all(p, ec) == 0, row + ": counted");
      checks.expect(HasError(ec, EINVAL, "generic"), row);
      checks.expect(
          ThrowsFsError([&] { fs::remove_all(p); }, EINVAL, "generic", remove_all_message, p),
          row + ", throwing");
    }
    checks.expect(fault::calls("lstat") + fault::calls("open") + fault::calls("unlinkat") +
                          fault::calls("rmdir") + fault::calls("unlink") ==
                      0,
                  "the system was asked");
    for (const char* name : {"p/c/f", "p/sib/g", "p/h"})
      checks.expect(exists_here(base / name), std::string(name) + " was removed");
    // A directory named with a trailing separator is an ordinary removal.
    checks.expect(fs::remove_all("../sib/") == 2u, "../sib/");
    return checks.text();
  }));
  EXPECT_TRUE(exists_here(at("p/c/f")));
  EXPECT_FALSE(exists_here(at("p/sib")));
}

// The root, however spelt, is refused; a link to it is only a link. In a
// child confined to the test's directory, so that a broken refusal can only
// empty that.
TEST_F(RemoveAll, TheRootIsRefusedALinkToItIsRemoved) {
  make_file("keep");
  make_dir("d");
  make_file("d/x");
  make_symlink("/", "rootlink");
  EXPECT_TRUE(orvex_test::RunConfined(dir(), [] {
    ChildChecks checks;
    struct row {
      const char* text;
      int err;
      const char* category;
    };
    const row rows[] = {{"/", EINVAL, "generic"},         {"//", EINVAL, "generic"},
                        {"///", EINVAL, "generic"},       {"/.", EINVAL, "generic"},
                        {"/d/..", EINVAL, "generic"},     {"/d/../", EINVAL, "generic"},
                        {"/rootlink/", ENOTDIR, "system"}};
    for (const row& r : rows) {
      const fs::path p(r.text);
      const std::string where(r.text);
      error_code ec = stale;
      checks.expect(fs::remove_all(p, ec) == 0, where + ": counted");
      checks.expect(HasError(ec, r.err, r.category), where);
      checks.expect(
          ThrowsFsError([&] { fs::remove_all(p); }, r.err, r.category, remove_all_message, p),
          where + ", throwing");
    }
    checks.expect(exists_here("/keep") && exists_here("/d/x") && exists_here("/rootlink"),
                  "something was removed");
    checks.expect(fs::remove_all("/rootlink") == 1u, "rootlink");
    checks.expect(exists_here("/keep") && exists_here("/d/x"), "the link was followed");
    return checks.text();
  }));
  EXPECT_TRUE(exists_here(at("keep")));
  EXPECT_TRUE(exists_here(at("d/x")));
  EXPECT_FALSE(exists_here(at("rootlink")));
}

// Someone else removes one object just before this call's unlink or rmdir
// does: the call goes on without an error and does not count it. In the
// last rows the fault seam answers ENOENT itself.
TEST_F(RemoveAll, OnlyWhatThisCallRemovedIsCounted) {
  struct row {
    const char* call;
    const char* object;  // the object that goes first, under the test's directory
    bool injected;       // ENOENT from the seam, the object left in place
    const char* top;     // what remove_all is given
    std::uint64_t count;
  };
  // tree/{a, sub/{x}}: 4 objects.
  const row rows[] = {
      {"unlinkat", "tree/a", false, "tree", 3},
      {"unlinkat", "tree/sub/x", false, "tree", 3},
      {"unlinkat", "tree/sub", false, "tree", 3},
      {"rmdir", "tree", false, "tree", 3},
      {"rmdir", "tree", true, "tree", 3},
      {"unlink", "f", false, "f", 0},
      {"unlink", "f", true, "f", 0},
  };
  for (const row& r : rows) {
    for (const bool with_code : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << r.call << " " << r.object << (r.injected ? " injected" : "")
                   << (with_code ? " ec" : ""));
      NoDescriptorLeak guard;
      if (std::strcmp(r.top, "tree") == 0) {
        make_dir("tree");
        make_file("tree/a");
        make_dir("tree/sub");
        make_file("tree/sub/x");
      } else {
        make_file(r.top);
      }
      const fs::path object = at(r.object);
      if (r.injected) {
        fault::fail(r.call, ENOENT);
      } else {
        fault::on_call(r.call, [&](const char* name) {
          if (name && fs::path(name).filename() == object.filename()) std::remove(object.c_str());
        });
      }
      EXPECT_EQ(remove_all_in_form(at(r.top), with_code), r.count);
      fault::reset();
      EXPECT_EQ(exists_here(object), r.injected);
      std::remove(at(r.top).c_str());  // left only by an injected failure
      ASSERT_FALSE(exists_here(at(r.top)));
    }
  }
}

// Calls racing on one tree remove each object once between them: their
// counts add up to the tree's size, and none reports a failure.
TEST_F(RemoveAll, ConcurrentRemovalsOfOneTreeCountEachObjectOnce) {
  constexpr int threads = 4;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const fs::path tree = make_dir("tree");
    std::uint64_t objects = 1;
    for (int i = 0; i < 16; ++i) {
      const std::string d = "tree/d" + std::to_string(i);
      make_dir(d);
      make_dir(d + "/sub");
      objects += 2;
      for (int j = 0; j < 40; ++j, objects += 2) {
        make_file(d + "/f" + std::to_string(j));
        make_file(d + "/sub/f" + std::to_string(j));
      }
    }
    std::atomic<int> waiting{threads};
    std::atomic<std::uint64_t> removed{0};
    std::vector<error_code> codes(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        waiting.fetch_sub(1);
        while (waiting.load() != 0) std::this_thread::yield();
        removed += fs::remove_all(tree, codes[static_cast<std::size_t>(t)]);
      });
    }
    for (std::thread& w : workers) w.join();
    for (const error_code& ec : codes) EXPECT_TRUE(HasError(ec, 0, "system"));
    EXPECT_EQ(removed.load(), objects);
    EXPECT_FALSE(exists_here(tree));
  }
}

// Deeper than the descriptor limit and than PATH_MAX: a chain of 3000
// levels goes whole, under a limit of 32 descriptors (in a child) and on a
// thread with a 256 KiB stack.
TEST_F(RemoveAll, AnyDepthWithFewDescriptorsAndASmallStack) {
  NoDescriptorLeak guard;
  constexpr int levels = 3000;
  for (const bool small_stack : {false, true}) {
    SCOPED_TRACE(small_stack ? "small stack" : "low descriptor limit");
    const fs::path top = make_dir("chain");
    const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(orvex_test::make_chain(fd, levels));
    if (small_stack) {
      EXPECT_EQ(orvex_test::RunOnStack(256 * 1024,
                                       [top]() -> std::string {
                                         const std::uint64_t count = fs::remove_all(top);
                                         if (count == levels + 1u) return "";
                                         return "count " + std::to_string(count);
                                       }),
                "");
    } else {
      EXPECT_TRUE(orvex_test::RunInChild([top]() -> std::string {
        const rlimit low = {32, 32};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit failed";
        error_code ec;
        const std::uint64_t count = fs::remove_all(top, ec);
        if (ec) return "failed: " + ec.message();
        if (count != levels + 1u) return "count " + std::to_string(count);
        return "";
      }));
    }
    EXPECT_FALSE(exists_here(top));
    orvex_test::remove_chain(fd);  // what a failure left
    ::close(fd);
    ::rmdir(top.c_str());
  }
}

// On several threads: the same objects go, counted once each, links are
// removed themselves, and a failure is reported with an honest count.
TEST_F(RemoveAll, OnSeveralThreadsUnderTheSameRules) {
  NoDescriptorLeak guard;
  const fs::path outside = make_dir("outside");
  make_file("outside/keep");
  auto make_big_tree = [&] {
    std::uint64_t objects = 1;
    make_dir("tree");
    for (int i = 0; i < 8; ++i) {
      const std::string d = "tree/d" + std::to_string(i);
      make_dir(d);
      make_symlink(outside.native(), d + "/link");
      objects += 2;
      for (int j = 0; j < 4; ++j) {
        const std::string sub = d + "/s" + std::to_string(j);
        make_dir(sub);
        ++objects;
        for (int k = 0; k < 25; ++k, ++objects) make_file(sub + "/f" + std::to_string(k));
      }
    }
    return objects;
  };
  for (const bool with_code : {true, false}) {
    SCOPED_TRACE(with_code);
    const std::uint64_t objects = make_big_tree();
    if (with_code) {
      error_code ec = stale;
      EXPECT_EQ(fs::remove_all(at("tree"), 4, ec), objects);
      EXPECT_TRUE(HasError(ec, 0, "system"));
    } else {
      EXPECT_EQ(fs::remove_all(at("tree"), 4), objects);
    }
    EXPECT_FALSE(exists_here(at("tree")));
    EXPECT_TRUE(exists_here(at("outside/keep")));
  }

  // A failure part-way: the count is what went, no more, no less.
  const std::uint64_t objects = make_big_tree();
  fault::fail("unlinkat", EROFS, 100);
  error_code ec;
  const std::uint64_t count = fs::remove_all(at("tree"), 4, ec);
  fault::reset();
  EXPECT_TRUE(HasError(ec, EROFS, "system"));
  std::uint64_t left = 0;
  fs::walk(at("tree"), [&](const fs::walk_entry&) { ++left; });
  EXPECT_EQ(count + left + 1, objects);
  EXPECT_EQ(fs::remove_all(at("tree"), 4), left + 1);

  // The refusals come first, whatever the threads.
  EXPECT_TRUE(orvex_test::RunInDirectory(dir(), [] {
    error_code code;
    const std::uint64_t n = fs::remove_all(".", 4, code);
    if (n != 0 || !HasError(code, EINVAL, "generic")) return std::string("'.' not refused");
    if (!exists_here("outside/keep")) return std::string("'.' was emptied");
    return std::string();
  }));
}

// An empty directory its owner may not open is removed as `rm -rf` removes
// it, as a member at any depth and as the operand itself, on one thread or
// several, in both forms; one that is not empty, or that cannot be removed
// either, still ends the removal with its refused opening, counting only
// what went. Everything is made by the unprivileged user, who owns it.
TEST_F(RemoveAll, AnEmptyDirectoryWithoutPermissionsIsRemovedAsRmRemovesIt) {
  const char* open_dir = "orvex::filesystem::directory_iterator::construct";
  struct row {
    const char* name;
    std::vector<std::string> dirs;   // made in this order, mode 0755
    std::vector<std::string> files;  // made after the directories
    std::vector<std::string> shut;   // then given mode 0000
    std::string operand;
    std::uint64_t count;
    std::string failed_at;             // empty: removed whole, nothing reported
    std::vector<std::string> ro = {};  // given mode 0500 last
  };
  row wide{"wide", {"w"}, {}, {}, "w", 1, ""};
  for (int i = 0; i < 8; ++i) {
    const std::string d = "w/d" + std::to_string(i);
    wide.dirs.insert(wide.dirs.end(), {d, d + "/shut", d + "/open"});
    wide.files.insert(wide.files.end(), {d + "/f", d + "/open/g"});
    wide.shut.push_back(d + "/shut");
    wide.count += 5;
  }
  const row rows[] = {
      {"members",
       {"e0", "e0/sub", "e0/a", "e0/a/b"},
       {"e0/f", "e0/a/g"},
       {"e0/sub", "e0/a/b"},
       "e0",
       6,
       ""},
      {"operand", {"e0", "e0/sub"}, {}, {"e0/sub"}, "e0/sub", 1, ""},
      {"operand with a separator", {"e0"}, {}, {"e0"}, "e0/", 1, ""},
      wide,
      {"not empty", {"e0", "e0/sub"}, {"e0/sub/f"}, {"e0/sub"}, "e0", 0, "e0/sub"},
      {"operand not empty", {"e0"}, {"e0/f"}, {"e0"}, "e0", 0, "e0"},
      {"in a directory that may not change",
       {"e0", "e0/ro", "e0/ro/sub"},
       {},
       {"e0/ro/sub"},
       "e0",
       0,
       "e0/ro/sub",
       {"e0/ro"}},
      {"operand in a directory that may not change",
       {"e0", "e0/sub"},
       {},
       {"e0/sub"},
       "e0/sub",
       0,
       "e0/sub",
       {"e0"}},
  };
  const fs::path top = dir();
  EXPECT_TRUE(orvex_test::RunUnprivileged([&] {
    ChildChecks checks;
    const int open_before = orvex_test::open_descriptor_count();
    for (const row& r : rows) {
      for (const unsigned threads : {1u, 4u}) {
        for (const bool with_code : {true, false}) {
          const std::string trace = std::string(r.name) + ", " + std::to_string(threads) +
                                    " thread(s)" + (with_code ? ", ec" : "") + ": ";
          auto here = [&](const std::string& rel) { return (top / rel).native(); };
          bool made = true;
          for (const std::string& d : r.dirs) made = made && ::mkdir(here(d).c_str(), 0755) == 0;
          for (const std::string& f : r.files) made = made && std::ofstream(here(f)).good();
          for (const std::string& d : r.shut) made = made && ::chmod(here(d).c_str(), 0) == 0;
          for (const std::string& d : r.ro) made = made && ::chmod(here(d).c_str(), 0500) == 0;
          if (!made) return trace + "setup: " + std::strerror(errno);
          const fs::path p(here(r.operand));
          std::uint64_t count = 0;
          if (with_code) {
            error_code ec = stale;
            count = fs::remove_all(p, threads, ec);
            checks.expect(HasError(ec, r.failed_at.empty() ? 0 : EACCES, "system"), trace + "ec");
          } else if (r.failed_at.empty()) {
            try {
              count = fs::remove_all(p, threads);
            } catch (const fs::filesystem_error& e) {
              checks.expect(false, trace + "threw " + e.what());
            }
          } else {
            checks.expect(ThrowsFsError([&] { count = fs::remove_all(p, threads); }, EACCES,
                                        "system", open_dir, here(r.failed_at)),
                          trace + "thrown");
          }
          checks.expect(count == r.count, trace + "count " + std::to_string(count));
          checks.expect(exists_here(here(r.operand)) == !r.failed_at.empty(),
                        trace + "the operand's fate");
          if (!r.failed_at.empty())
            checks.expect(exists_here(here(r.failed_at)), trace + "the refused one is gone");
          for (const std::string& d : r.ro) ::chmod(here(d).c_str(), 0755);
          for (const std::string& d : r.shut) ::chmod(here(d).c_str(), 0755);
          error_code ignored;
          fs::remove_all(here(r.dirs.front()), ignored);
          if (exists_here(here(r.dirs.front()))) return trace + "cannot clean up";
        }
      }
    }
    checks.expect(orvex_test::open_descriptor_count() == open_before, "descriptor leaked");
    return checks.text();
  }));
}

// The first failure thrown from inside the removal, on whichever thread: a
// directory at depth 1 that cannot be removed fails its post visit, which
// on several threads is often the one made through ".." after its contents
// went to other threads. Removal after removal, nothing is left open, in
// either form.
TEST_F(RemoveAll, AFailureOnAnyThreadLeavesNoDescriptorOpen) {
  NoDescriptorLeak guard;
  auto make_wide_tree = [&] {
    make_dir("tree");
    for (int i = 0; i < 6; ++i) {
      const std::string d = "tree/t" + std::to_string(i);
      make_dir(d);
      for (int j = 0; j < 4; ++j) {
        make_dir(d + "/s" + std::to_string(j));
        for (int k = 0; k < 10; ++k)
          make_file(d + "/s" + std::to_string(j) + "/f" + std::to_string(k));
      }
    }
  };
  for (const bool with_code : {true, false}) {
    SCOPED_TRACE(with_code ? "error_code" : "thrown");
    const int before = orvex_test::open_descriptor_count();
    for (int i = 0; i < 20; ++i) {
      make_wide_tree();
      // Only the name "t3" counts: its own removal fails.
      fault::only_under("t3");
      fault::fail("unlinkat", EBUSY);
      if (with_code) {
        error_code ec;
        fs::remove_all(at("tree"), 8, ec);
        EXPECT_TRUE(HasError(ec, EBUSY, "system"));
      } else {
        EXPECT_TRUE(ThrowsFsError([&] { fs::remove_all(at("tree"), 8); }, EBUSY, "system",
                                  remove_message, at("tree/t3")));
      }
      fault::reset();
      fs::remove_all(at("tree"));
    }
    EXPECT_EQ(orvex_test::open_descriptor_count(), before);
  }
}

// A thread the system will not start (RLIMIT_NPROC, which counts the
// user's processes and threads together) is no failure: the removal goes on
// with those that started, the caller's thread at least, and removes
// everything, in either form.
TEST_F(RemoveAll, ThreadsTheSystemWillNotStartLeaveTheRemovalToThoseThatDid) {
  NoDescriptorLeak guard;
  const fs::path top = dir();
  EXPECT_TRUE(orvex_test::RunUnprivileged([top]() -> std::string {
    const int have = orvex_test::tasks_of_user(::getuid());
    if (have < 1) return "cannot count the user's tasks";
    rlimit limit;
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return "getrlimit failed";
    ChildChecks checks;
    const fs::path tree = top / "tree";
    for (int more : {0, 2}) {
      limit.rlim_cur = static_cast<rlim_t>(have + more);
      if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return "setrlimit failed";
      for (const bool with_code : {true, false}) {
        const std::string row =
            std::to_string(more) + " more, " + (with_code ? "code: " : "thrown: ");
        // 1 + 10 directories of 40 files.
        std::uint64_t objects = 1;
        if (::mkdir(tree.c_str(), 0755) != 0) return "cannot make the tree";
        for (int i = 0; i < 10; ++i, ++objects) {
          const std::string d = tree.native() + "/d" + std::to_string(i);
          if (::mkdir(d.c_str(), 0755) != 0) return "cannot make the tree";
          for (int k = 0; k < 40; ++k, ++objects) std::ofstream(d + "/f" + std::to_string(k));
        }
        std::uint64_t count = 0;
        try {
          if (with_code) {
            error_code ec = stale;
            count = fs::remove_all(tree, 500, ec);
            checks.expect(HasError(ec, 0, "system"), row + "the code");
          } else {
            count = fs::remove_all(tree, 500);
          }
        } catch (const std::exception& e) {
          checks.expect(false, row + e.what());
        }
        checks.expect(count == objects, row + "count " + std::to_string(count));
        checks.expect(!exists_here(tree), row + "the tree is left");
        fs::error_code ignored;
        fs::remove_all(tree, ignored);
      }
    }
    return checks.text();
  }));
}

// 100 threads on 100 chains 200 deep within 256 descriptors: the threads
// share what the process may open, and all of it goes, in either form.
TEST_F(RemoveAll, ThreadsShareOneDescriptorBudget) {
  NoDescriptorLeak guard;
  constexpr int chains = 100, levels = 200;
  const fs::path tree = at("tree");
  for (const bool with_code : {true, false}) {
    SCOPED_TRACE(with_code ? "error_code" : "thrown");
    make_dir("tree");
    const int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(orvex_test::make_chains(fd, chains, levels));
    ::close(fd);
    EXPECT_TRUE(orvex_test::RunInChild([tree, with_code]() -> std::string {
      const rlimit low = {256, 256};
      if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit failed";
      std::uint64_t count = 0;
      if (with_code) {
        error_code ec;
        count = fs::remove_all(tree, 100, ec);
        if (ec) return "failed: " + ec.message();
      } else {
        count = fs::remove_all(tree, 100);
      }
      if (count != chains * (levels + 1u) + 1u) return "count " + std::to_string(count);
      return "";
    }));
    EXPECT_FALSE(exists_here(tree));
    fs::remove_all(tree);  // what a failure left
  }
}

class RenameAndResize : public orvex_test::TempDirTest {};

TEST_F(RenameAndResize, RenameReplacesAnExistingFile) {
  const fs::path from = make_file("from", "new");
  const fs::path to = make_file("to", "old and longer");
  error_code ec = stale;
  fs::rename(from, to, ec);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_FALSE(exists_here(from));
  EXPECT_EQ(size_of(to), 3u);

  const char* message = "orvex::filesystem::rename";
  const fs::path d = make_dir("d");
  make_file("d/member");
  struct row {
    fs::path from, to;
    int err;
  };
  const row rows[] = {{at("missing"), at("x"), ENOENT},
                      {to, at("no/such/dir"), ENOENT},
                      {d, at("d/member/inside"), ENOTDIR},
                      {to, d, EISDIR}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.from.native() + " -> " + r.to.native());
    fs::rename(r.from, r.to, ec);
    EXPECT_TRUE(HasError(ec, r.err, "system"));
    EXPECT_TRUE(
        ThrowsFsError([&] { fs::rename(r.from, r.to); }, r.err, "system", message, r.from, r.to));
  }
}

TEST_F(RenameAndResize, ResizeGrowsWithZerosAndShrinks) {
  const fs::path f = make_file("f", "abcdef");
  error_code ec = stale;
  fs::resize_file(f, 10, ec);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  std::ifstream in(f.native(), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, std::string("abcdef\0\0\0\0", 10));
  fs::resize_file(f, 2);
  EXPECT_EQ(size_of(f), 2u);
  fs::resize_file(f, 0);
  EXPECT_EQ(size_of(f), 0u);
}

TEST_F(RenameAndResize, ResizeBeyondTheLargestOffsetIsRefusedUntouched) {
  const char* message = "orvex::filesystem::resize_file";
  const fs::path f = make_file("f", "abc");
  fault::reset();
  for (const std::uint64_t size : {std::uint64_t(1) << 63, UINT64_MAX}) {
    SCOPED_TRACE(size);
    error_code ec;
    fs::resize_file(f, size, ec);
    EXPECT_TRUE(HasError(ec, EFBIG, "system"));
    EXPECT_TRUE(ThrowsFsError([&] { fs::resize_file(f, size); }, EFBIG, "system", message, f));
  }
  EXPECT_EQ(fault::calls("truncate"), 0);
  EXPECT_EQ(size_of(f), 3u);
  // The largest offset itself is the system's to judge.
  error_code ec;
  fs::resize_file(f, (std::uint64_t(1) << 63) - 1, ec);
  EXPECT_EQ(fault::calls("truncate"), 1);

  const fs::path missing = at("missing");
  EXPECT_TRUE(
      ThrowsFsError([&] { fs::resize_file(missing, 1); }, ENOENT, "system", message, missing));
}

TEST_F(RenameAndResize, NulBytesNeverReachTheSystem) {
  const fs::path f = make_file("f", "abc");
  const fs::path bad(f.native() + std::string(1, '\0') + "x");
  fault::reset();
  error_code ec;
  EXPECT_FALSE(fs::remove(bad, ec));
  EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
  EXPECT_EQ(fs::remove_all(bad, ec), 0u);
  EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
  fs::rename(bad, at("g"), ec);
  EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
  fs::resize_file(bad, 0, ec);
  EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
  EXPECT_TRUE(ThrowsFsError([&] { fs::remove(bad); }, EINVAL, "generic", remove_message, bad));
  EXPECT_TRUE(ThrowsFsError([&] { fs::remove_all(bad); }, EINVAL, "generic",
                            "orvex::filesystem::remove_all", bad));
  EXPECT_TRUE(ThrowsFsError([&] { fs::rename(f, bad); }, EINVAL, "generic",
                            "orvex::filesystem::rename", f, bad));
  EXPECT_TRUE(ThrowsFsError([&] { fs::resize_file(bad, 0); }, EINVAL, "generic",
                            "orvex::filesystem::resize_file", bad));
  EXPECT_EQ(fault::calls("lstat") + fault::calls("unlink") + fault::calls("rename") +
                fault::calls("truncate"),
            0);
  EXPECT_EQ(size_of(f), 3u);
}

}  // namespace

// SPDX-License-Identifier: MIT

// Renames under options (without replacing, on renameat2 and on its
// fallback; exchanging) and move: on one file system, and across file
// systems (a tmpfs of a child's own) with the rules for an existing
// destination, mount points inside the source, failures before the final
// rename and while removing the source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "files/files_support.hpp"
#include "orvex/filesystem.hpp"
#include "platform/features.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
namespace fault = orvex_test::fault;
using files_test::snapshot;
using files_test::temporaries_in;
using fs::error_code;
using fs::move_options;
using fs::rename_options;
using orvex_test::content_of;
using orvex_test::HasError;
using orvex_test::listing_of;
using orvex_test::lstat_of;
using orvex_test::NoDescriptorLeak;
using orvex_test::stale;
using orvex_test::ThrowsFsError;

const char rename_message[] = "orvex::filesystem::rename";
const char move_message[] = "orvex::filesystem::move";

bool exists_here(const fs::path& p) { return lstat_of(p).st_mode != 0; }

// The two ways of renaming without replacing: renameat2 where the build has
// it, and the fallback, forced by a renameat2 that the file system refuses.
std::vector<bool> fallbacks() {
  if (ORVEX_FS_HAVE_RENAMEAT2) return {false, true};
  return {true};
}
void force_fallback() { fault::fail("renameat2", EINVAL, 1, 1000000); }

class RenameOptions : public orvex_test::TempDirTest {};

// EEXIST, both paths, nothing changed, whatever holds the name and on both
// ways.
TEST_F(RenameOptions, NoReplaceNeverReplaces) {
  make_file("file", "from");
  make_dir("dir");
  make_file("to_file", "to");
  make_dir("to_empty_dir");
  make_dir("to_dir");
  make_file("to_dir/inside", "x");
  make_symlink("nowhere", "to_dangling");
  make_symlink("to_file", "to_link");
  ASSERT_EQ(::link(at("file").c_str(), at("to_hard").c_str()), 0);
  for (const bool fallback : fallbacks()) {
    for (const char* from : {"file", "dir"}) {
      for (const char* to :
           {"to_file", "to_empty_dir", "to_dir", "to_dangling", "to_link", "to_hard", "file"}) {
        SCOPED_TRACE(std::string(fallback ? "fallback: " : "renameat2: ") + from + " -> " + to);
        fault::scope s;
        if (fallback) force_fallback();
        const files_test::tree before = snapshot(dir().native());
        error_code ec = stale;
        fs::rename(at(from), at(to), rename_options::no_replace, ec);
        EXPECT_TRUE(HasError(ec, EEXIST, "system"));
        EXPECT_TRUE(ThrowsFsError([&] { fs::rename(at(from), at(to), rename_options::no_replace); },
                                  EEXIST, "system", rename_message, at(from), at(to)));
        EXPECT_TRUE(snapshot(dir().native()) == before);
      }
    }
  }
}

TEST_F(RenameOptions, NoReplaceRenamesToAFreeName) {
  for (const bool fallback : fallbacks()) {
    SCOPED_TRACE(fallback ? "fallback" : "renameat2");
    NoDescriptorLeak guard;
    fault::scope s;
    if (fallback) force_fallback();
    make_file("f", "bytes");
    make_symlink("f", "link");
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0640), 0);
    fs::rename(at("f"), at("g"), rename_options::no_replace);
    EXPECT_EQ(content_of(at("g")), "bytes");
    EXPECT_FALSE(exists_here(at("f")));
    EXPECT_EQ(lstat_of(at("g")).st_nlink, 1u);
    error_code ec = stale;
    fs::rename(at("link"), at("link2"), rename_options::no_replace, ec);  // the link itself
    EXPECT_FALSE(ec);
    EXPECT_EQ(fs::read_symlink(at("link2")), "f");
    fs::rename(at("fifo"), at("fifo2"), rename_options::no_replace);
    EXPECT_TRUE(S_ISFIFO(lstat_of(at("fifo2")).st_mode));

    // A directory: renamed by renameat2; the fallback has no safe way.
    make_dir("d");
    fs::rename(at("d"), at("e"), rename_options::no_replace, ec);
    if (fallback) {
      EXPECT_TRUE(HasError(ec, ENOTSUP, "generic"));
      EXPECT_TRUE(exists_here(at("d")));
      EXPECT_FALSE(exists_here(at("e")));
    } else {
      EXPECT_FALSE(ec);
      EXPECT_TRUE(exists_here(at("e")));
    }
    for (const char* name : {"g", "link2", "fifo2", "d", "e"}) ::unlink(at(name).c_str());
    ::rmdir(at("d").c_str());
    ::rmdir(at("e").c_str());
    EXPECT_TRUE(listing_of(dir()).empty());
  }
}

// The fallback's second step failing undoes the first: the file keeps its
// one name.
TEST_F(RenameOptions, TheFallbackUndoesItsLinkWhenTheRemovalFails) {
  make_file("f", "bytes");
  fault::scope s;
  force_fallback();
  fault::fail("unlinkat", EACCES);
  error_code ec;
  fs::rename(at("f"), at("g"), rename_options::no_replace, ec);
  EXPECT_TRUE(HasError(ec, EACCES, "system"));
  EXPECT_TRUE(exists_here(at("f")));
  EXPECT_FALSE(exists_here(at("g")));
  EXPECT_EQ(lstat_of(at("f")).st_nlink, 1u);
}

TEST_F(RenameOptions, ExchangeSwapsTwoNames) {
  make_file("a", "A");
  make_dir("d");
  make_file("d/inside", "x");
  error_code ec = stale;
  fs::rename(at("a"), at("d"), rename_options::exchange, ec);
  if (!ORVEX_FS_HAVE_RENAMEAT2) {
    EXPECT_TRUE(HasError(ec, ENOTSUP, "generic"));
    EXPECT_EQ(content_of(at("a")), "A");
    return;
  }
  EXPECT_FALSE(ec);
  EXPECT_EQ(content_of(at("d")), "A");
  EXPECT_EQ(content_of(at("a/inside")), "x");
  EXPECT_TRUE(ThrowsFsError([&] { fs::rename(at("a"), at("missing"), rename_options::exchange); },
                            ENOENT, "system", rename_message, at("a"), at("missing")));
}

TEST_F(RenameOptions, NoneRenamesAsBeforeAndBothAreRefused) {
  make_file("a", "A");
  make_file("b", "B");
  fs::rename(at("a"), at("b"), rename_options::none);
  EXPECT_EQ(content_of(at("b")), "A");
  const rename_options both =
      static_cast<rename_options>(static_cast<unsigned>(rename_options::no_replace) |
                                  static_cast<unsigned>(rename_options::exchange));
  EXPECT_TRUE(ThrowsFsError([&] { fs::rename(at("b"), at("c"), both); }, EINVAL, "generic",
                            rename_message, at("b"), at("c")));
  EXPECT_TRUE(exists_here(at("b")));
  EXPECT_TRUE(ThrowsFsError(
      [&] { fs::rename(fs::path(std::string("b\0", 2)), at("c"), rename_options::no_replace); },
      EINVAL, "generic", rename_message, fs::path(std::string("b\0", 2)), at("c")));
}

// --- move on one file system -----------------------------------------------------------------

class Move : public orvex_test::TempDirTest {
 protected:
  // A tree of every kind the move carries: files with their modes and
  // times, directories, links (one leading nowhere), a FIFO, an empty
  // directory.
  void make_tree(const fs::path& root) {
    ASSERT_EQ(::mkdir(root.c_str(), 0750), 0);
    ASSERT_EQ(::mkdir((root / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root / "sub/empty").c_str(), 0700), 0);
    fs::write_file(root / "a", orvex_test::pattern(5000, 1));
    fs::write_file(root / "sub/b", orvex_test::pattern(300000, 2));
    fs::write_file(root / "sub/c", "");
    ASSERT_EQ(::chmod((root / "a").c_str(), 0640), 0);
    ASSERT_EQ(::symlink("sub/b", (root / "link").c_str()), 0);
    ASSERT_EQ(::symlink("../nowhere", (root / "sub/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    const struct timespec times[2] = {{1000000000, 5}, {1200000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "sub/b").c_str(), times, 0), 0);
  }
};

TEST_F(Move, OnOneFileSystemIsARename) {
  make_tree(at("tree"));
  const files_test::tree before = snapshot(at("tree").native());
  const ino_t ino = lstat_of(at("tree")).st_ino;
  fs::move(at("tree"), at("moved"));
  EXPECT_FALSE(exists_here(at("tree")));
  EXPECT_EQ(lstat_of(at("moved")).st_ino, ino);
  EXPECT_TRUE(snapshot(at("moved").native()) == before);
  make_file("f", "x");
  make_file("g", "y");
  EXPECT_TRUE(ThrowsFsError([&] { fs::move(at("f"), at("g"), move_options::no_replace); }, EEXIST,
                            "system", move_message, at("f"), at("g")));
  error_code ec = stale;
  fs::move(at("f"), at("g"), ec);  // replaced, as rename replaces
  EXPECT_FALSE(ec);
  EXPECT_EQ(content_of(at("g")), "x");
  fs::move(at("missing"), at("h"), ec);
  EXPECT_TRUE(HasError(ec, ENOENT, "system"));
}

// --- move across file systems -----------------------------------------------------------------

// Runs `check(mnt)` in a child with a tmpfs of its own at dir()/mnt; passes
// where the system allows no mounts.
::testing::AssertionResult with_other_file_system(const fs::path& mnt,
                                                  const std::function<std::string()>& check) {
  return orvex_test::RunInChild([&]() -> std::string {
    if (!files_test::mount_own_tmpfs(mnt.native())) return "";  // no mounts here
    return check();
  });
}

TEST_F(Move, AcrossFileSystemsCopiesTheTreeThenRemovesTheSource) {
  make_dir("mnt");
  EXPECT_TRUE(with_other_file_system(at("mnt"), [&]() -> std::string {
    orvex_test::ChildChecks checks;
    // Both ways: from the tmpfs to the disk and back.
    const fs::path there = at("mnt/tree"), here = at("moved");
    make_tree(there);
    const files_test::tree before = snapshot(there.native());
    fs::move(there, here);
    checks.expect(!exists_here(there), "the source is still there");
    checks.expect(snapshot(here.native()) == before, "the copy differs (disk)");
    error_code ec = stale;
    fs::move(here, there, ec);
    checks.expect(!ec, "back: " + ec.message());
    checks.expect(snapshot(there.native()) == before, "the copy differs (tmpfs)");
    checks.expect(temporaries_in(dir()).empty() && temporaries_in(at("mnt")).empty(),
                  "a temporary was left");
    // One file, and one link (moved as itself).
    fs::write_file(at("mnt/file"), "bytes");
    fs::move(at("mnt/file"), at("file"));
    checks.expect(content_of(at("file")) == "bytes" && !exists_here(at("mnt/file")), "file");
    ::symlink("file", at("mnt/link").c_str());
    fs::move(at("mnt/link"), at("link"));
    checks.expect(fs::read_symlink(at("link")) == "file", "link");
    // Onto an empty directory, which it replaces, as rename does.
    ::mkdir(at("empty").c_str(), 0755);
    fs::move(there, at("empty"));
    checks.expect(snapshot(at("empty").native()) == before, "onto an empty directory");
    return checks.text();
  }));
}

// Across file systems the tree arrives as a rename would have left it: hard
// links still shared, owners, extended attributes and special files kept.
TEST_F(Move, AcrossFileSystemsKeepsHardLinksOwnersAttributesAndSpecialFiles) {
  make_dir("mnt");
  EXPECT_TRUE(with_other_file_system(at("mnt"), [&]() -> std::string {
    orvex_test::ChildChecks checks;
    const fs::path here = at("tree"), there = at("mnt/tree");
    make_tree(here);
    checks.expect(::link((here / "a").c_str(), (here / "sub/a_again").c_str()) == 0, "link");
    checks.expect(::chown((here / "sub/c").c_str(), 1234, 5678) == 0, "chown");
    checks.expect(::mknod((here / "null").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0, "mknod");
    checks.expect(::setxattr((here / "a").c_str(), "user.origin", "disk", 4, 0) == 0, "xattr");
    orvex_test::listing_options listed;
    listed.access_times = false;  // the copy reads its source
    listed.xattrs = ORVEX_FS_HAVE_XATTR != 0;  // a build without the calls copies none
    const std::vector<std::string> before = orvex_test::list_tree(here, listed);
    error_code ec;
    fs::move(here, there, ec);
    checks.expect(!ec, "move: " + ec.message());
    checks.expect(!exists_here(here), "the source is still there");
    const std::string diff = orvex_test::listing_difference(before, orvex_test::list_tree(there, listed));
    checks.expect(diff.empty(), "the moved tree differs:\n" + diff);
    return checks.text();
  }));
}

// What the final rename would refuse is refused before anything is copied.
TEST_F(Move, AcrossFileSystemsTheDestinationRulesComeFirst) {
  make_dir("mnt");
  make_file("file", "keep");
  make_dir("dir");
  make_dir("full");
  make_file("full/x", "x");
  EXPECT_TRUE(with_other_file_system(at("mnt"), [&]() -> std::string {
    orvex_test::ChildChecks checks;
    make_tree(at("mnt/tree"));
    fs::write_file(at("mnt/f"), "f");
    const files_test::tree source = snapshot(at("mnt").native());
    const files_test::tree here = snapshot(dir().native());
    const struct {
      const char* from;
      const char* to;
      move_options o;
      int value;
    } rows[] = {
        {"mnt/tree", "file", move_options::none, ENOTDIR},
        {"mnt/tree", "full", move_options::none, ENOTEMPTY},
        {"mnt/tree", "dir", move_options::no_replace, EEXIST},
        {"mnt/f", "dir", move_options::none, EISDIR},
        {"mnt/f", "file", move_options::no_replace, EEXIST},
        {"mnt/f", "missing/f", move_options::none, ENOENT},
    };
    for (const auto& r : rows) {
      const std::string where = std::string(r.from) + " -> " + r.to;
      error_code ec = stale;
      fs::move(at(r.from), at(r.to), r.o, ec);
      checks.expect(HasError(ec, r.value, "system"), where);
      checks.expect(ThrowsFsError([&] { fs::move(at(r.from), at(r.to), r.o); }, r.value, "system",
                                  move_message, at(r.from), at(r.to)),
                    where + " (throwing)");
      checks.expect(snapshot(at("mnt").native()) == source, where + ": the source changed");
      checks.expect(snapshot(dir().native()) == here, where + ": something was made");
    }
    return checks.text();
  }));
}

// A mount inside the source could not be removed once copied: refused
// before anything is made, named by its path.
TEST_F(Move, AcrossFileSystemsAMountInsideTheSourceIsRefused) {
  make_dir("mnt");
  EXPECT_TRUE(with_other_file_system(at("mnt"), [&]() -> std::string {
    orvex_test::ChildChecks checks;
    make_tree(at("mnt/tree"));
    ::mkdir(at("mnt/tree/sub/inner").c_str(), 0755);
    if (!files_test::mount_own_tmpfs(at("mnt/tree/sub/inner").native())) return "";
    fs::write_file(at("mnt/tree/sub/inner/f"), "inner");
    const files_test::tree source = snapshot(at("mnt").native());
    error_code ec;
    fs::move(at("mnt/tree"), at("moved"), ec);
    checks.expect(HasError(ec, EXDEV, "system"), "another file system inside");
    checks.expect(ThrowsFsError([&] { fs::move(at("mnt/tree"), at("moved")); }, EXDEV, "system",
                                move_message, at("mnt/tree/sub/inner"), at("moved")),
                  "throwing");
    checks.expect(!exists_here(at("moved")) && temporaries_in(dir()).empty(), "something was made");
    checks.expect(snapshot(at("mnt").native()) == source, "the source changed");
    return checks.text();
  }));
}

// A bind mount of the tree's own file system shows no other device: found
// where statx tells mount points; elsewhere the removal stops at it, after
// the copy is in place, and says where.
TEST_F(Move, AcrossFileSystemsABindMountInsideTheSource) {
  make_dir("mnt");
  EXPECT_TRUE(with_other_file_system(at("mnt"), [&]() -> std::string {
    orvex_test::ChildChecks checks;
    make_tree(at("mnt/tree"));
    ::mkdir(at("mnt/bound").c_str(), 0755);
    fs::write_file(at("mnt/bound/f"), "bound");
    ::mkdir(at("mnt/tree/bind").c_str(), 0755);
    if (::mount(at("mnt/bound").c_str(), at("mnt/tree/bind").c_str(), nullptr, MS_BIND, nullptr) !=
        0)
      return "";
    error_code ec;
    fs::move(at("mnt/tree"), at("moved"), ec);
    if (ORVEX_FS_HAVE_STATX) {
      checks.expect(HasError(ec, EXDEV, "system"), "bind mount not found");
      checks.expect(!exists_here(at("moved")), "something was made");
      checks.expect(content_of(at("mnt/bound/f")) == "bound", "the bound directory changed");
    } else {
      checks.expect(HasError(ec, EBUSY, "system"), "the removal did not stop at the mount");
      checks.expect(content_of(at("moved/bind/f")) == "bound", "the copy is not complete");
    }
    return checks.text();
  }));
}

// Anything failing before the final rename: the source whole, nothing of
// the copy left.
TEST_F(Move, AcrossFileSystemsAFailureBeforeTheRenameLeavesTheSourceWhole) {
  make_dir("mnt");
  EXPECT_TRUE(with_other_file_system(at("mnt"), [&]() -> std::string {
    orvex_test::ChildChecks checks;
    make_tree(at("mnt/tree"));
    const files_test::tree source = snapshot(at("mnt").native());
    const struct {
      const char* call;
      int value;
      int nth;
    } rows[] = {
        {"mkdirat", EDQUOT, 2},   // a directory inside the copy
        {"fsync", EIO, 3},        // flushing the copy
        {"renameat", EACCES, 1},  // the copy into place
    };
    for (const auto& r : rows) {
      fault::scope s;
      fault::fail(r.call, r.value, r.nth);
      error_code ec;
      fs::move(at("mnt/tree"), at("moved"), ec);
      checks.expect(HasError(ec, r.value, "system"), r.call);
      checks.expect(snapshot(at("mnt").native()) == source,
                    std::string(r.call) + ": the source changed");
      checks.expect(listing_of(dir()) == std::vector<std::string>{"mnt"},
                    std::string(r.call) + ": the copy was left");
    }
    return checks.text();
  }));
}

// A destination file system too small for the tree, and a destination
// directory the caller may not write: the source whole, nothing left there.
TEST_F(Move, AcrossFileSystemsAFullOrReadOnlyDestinationLeavesTheSourceWhole) {
  const fs::path small = make_dir("small");
  make_tree(at("tree"));
  EXPECT_TRUE(orvex_test::RunInChild([&]() -> std::string {
    if (!files_test::mount_own_tmpfs(small.native(), "64k")) return "";  // no mounts here
    orvex_test::ChildChecks checks;
    const files_test::tree source = snapshot(at("tree").native());
    error_code ec;
    fs::move(at("tree"), small / "tree", ec);
    checks.expect(HasError(ec, ENOSPC, "system"), "full");
    checks.expect(ThrowsFsError([&] { fs::move(at("tree"), small / "tree"); }, ENOSPC, "system",
                                move_message, at("tree"), small / "tree"),
                  "full (throwing)");
    checks.expect(snapshot(at("tree").native()) == source, "full: the source changed");
    checks.expect(listing_of(small).empty(), "full: the copy was left");

    ::mkdir((small / "ro").c_str(), 0555);
    ::chmod(at("tree").c_str(), 0777);  // so that only the destination refuses
    const std::string dropped = files_test::drop_privileges();
    if (!dropped.empty()) return dropped;
    fs::write_file(at("tree/mine"), "x");
    fs::move(at("tree/mine"), small / "ro/mine", ec);
    checks.expect(HasError(ec, EACCES, "system"), "read-only");
    checks.expect(content_of(at("tree/mine")) == "x", "read-only: the source changed");
    checks.expect(listing_of(small / "ro").empty(), "read-only: something was made");
    return checks.text();
  }));
}

// Removing the source fails once the copy is in place: reported with the
// path that could not go, the destination complete.
TEST_F(Move, AcrossFileSystemsAFailedRemovalOfTheSourceNamesWhatIsLeft) {
  const fs::path mnt = make_dir("mnt");
  const fs::path dest = make_dir("dest");
  ASSERT_EQ(::chown(dest.c_str(), orvex_test::unprivileged_id, orvex_test::unprivileged_id), 0);
  EXPECT_TRUE(with_other_file_system(mnt, [&]() -> std::string {
    orvex_test::ChildChecks checks;
    make_tree(at("mnt/tree"));
    ::lchown(at("mnt/tree").c_str(), orvex_test::unprivileged_id, orvex_test::unprivileged_id);
    for (const char* p :
         {"a", "link", "fifo", "sub", "sub/b", "sub/c", "sub/empty", "sub/dangling"})
      ::lchown(at("mnt/tree/" + std::string(p)).c_str(), orvex_test::unprivileged_id,
               orvex_test::unprivileged_id);
    // Its owner may read it, not take anything out of it.
    ::chmod(at("mnt/tree/sub").c_str(), 0555);
    const files_test::tree before = snapshot(at("mnt/tree").native());
    const std::string dropped = files_test::drop_privileges();
    if (!dropped.empty()) return dropped;
    error_code ec;
    fs::move(at("mnt/tree"), dest / "moved", ec);
    checks.expect(HasError(ec, EACCES, "system"), "not EACCES: " + ec.message());
    files_test::tree copied = snapshot((dest / "moved").native());
    checks.expect(copied == before, "the destination is not complete");
    checks.expect(exists_here(at("mnt/tree/sub/b")), "what could not go is gone");
    try {
      ::chmod(at("mnt/tree").c_str(), 0755);
      fs::move(at("mnt/tree"), dest / "again");
      checks.expect(false, "nothing thrown");
    } catch (const fs::filesystem_error& e) {
      const std::string p = e.path1().native();
      checks.expect(p.rfind(at("mnt/tree/sub").native(), 0) == 0, "names " + p);
      checks.expect(e.path2().empty(), "names a second path");
    }
    return checks.text();
  }));
}

TEST_F(Move, OptionsThatMeanNothingAreRefused) {
  make_file("f", "x");
  EXPECT_TRUE(ThrowsFsError([&] { fs::move(at("f"), at("g"), static_cast<move_options>(6)); },
                            EINVAL, "generic", move_message, at("f"), at("g")));
  EXPECT_TRUE(exists_here(at("f")));
}

}  // namespace

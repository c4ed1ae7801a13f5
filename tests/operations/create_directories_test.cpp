// SPDX-License-Identifier: MIT

// Making one directory, and a directory with all its missing ancestors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
namespace fault = orvex_test::fault;
using fs::error_code;
using orvex_test::HasError;
using orvex_test::stale;
using orvex_test::ThrowsFsError;

// lstat does not follow a final symlink, so a link to a directory gives false, as does a path that
// cannot be queried.
bool is_dir(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class CreateDirectory : public orvex_test::TempDirTest {};

TEST_F(CreateDirectory, MakesOneLevelWithTheCreationMask) {
  // The mask belongs to the whole process, so it goes back right after the call, before an
  // assertion can end the test early.
  const mode_t old_mask = ::umask(027);
  error_code ec = stale;
  const bool made = fs::create_directory(at("d"), ec);
  ::umask(old_mask);
  EXPECT_TRUE(made);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  struct stat st;
  ASSERT_EQ(::stat(at("d").c_str(), &st), 0);
  // Full permissions under mask 027 leave 0777 & ~027 = 0750. Masking with 07777 keeps the set-id
  // and sticky bits in the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // Already a directory: no error, nothing made.
  ec = stale;
  EXPECT_FALSE(fs::create_directory(at("d"), ec));
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_FALSE(fs::create_directory(at("d")));
}

TEST_F(CreateDirectory, FailuresNameThePath) {
  const char* message = "orvex::filesystem::create_directory";
  const fs::path file = make_file("file");
  struct row {
    fs::path p;
    int err;
  };
  // An existing regular file is an error, unlike an existing directory. No row creates anything,
  // so the throwing call meets the same state as the first.
  for (const row& r :
       {row{file, EEXIST}, row{at("missing/d"), ENOENT}, row{at("file/d"), ENOTDIR}}) {
    SCOPED_TRACE(r.p.native());
    error_code ec;
    EXPECT_FALSE(fs::create_directory(r.p, ec));
    EXPECT_TRUE(HasError(ec, r.err, "system"));
    EXPECT_TRUE(ThrowsFsError([&] { fs::create_directory(r.p); }, r.err, "system", message, r.p));
  }
}

TEST_F(CreateDirectory, ADirectoryMadeMeanwhileIsNotAnError) {
  const fs::path d = at("d");
  // Someone else makes it just before our mkdir runs.
  fault::on_call("mkdir", [&](const char*) { ::mkdir(d.c_str(), 0700); });
  error_code ec = stale;
  // The library's mkdir now finds the name taken. Because a directory holds it, that is no error,
  // but the result is false since this call did not make it.
  EXPECT_FALSE(fs::create_directory(d, ec));
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_TRUE(is_dir(d));
}

TEST_F(CreateDirectory, TheMkdirErrorIsReportedEvenWhenTheStatusQueryFails) {
  const fs::path d = at("d");
  fault::fail("mkdir", EACCES);
  // With both faults armed, the expected EACCES shows that the EIO of the later status query must
  // not replace the first error.
  fault::fail("stat", EIO);
  error_code ec;
  EXPECT_FALSE(fs::create_directory(d, ec));
  EXPECT_TRUE(HasError(ec, EACCES, "system"));
}

class CreateDirectories : public orvex_test::TempDirTest {};

TEST_F(CreateDirectories, MakesMissingLevelsTopDown) {
  std::vector<std::string> made;
  // The hook stays for the whole test and records paths in call order, so made shows which levels
  // were attempted.
  fault::on_call("mkdir", [&](const char* p) { made.push_back(p); });
  error_code ec = stale;
  EXPECT_TRUE(fs::create_directories(at("a/b/c"), ec));
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_EQ(made,
            (std::vector<std::string>{at("a").native(), at("a/b").native(), at("a/b/c").native()}));
  EXPECT_TRUE(is_dir(at("a/b/c")));

  // All there: false, cleared, and no mkdir at all.
  made.clear();
  ec = stale;
  EXPECT_FALSE(fs::create_directories(at("a/b/c"), ec));
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_TRUE(made.empty());

  // Only the last level missing.
  EXPECT_TRUE(fs::create_directories(at("a/b/c/d")));
  EXPECT_EQ(made, std::vector<std::string>{at("a/b/c/d").native()});
}

TEST_F(CreateDirectories, TrailingDotAndDotDotNameTheParentChain) {
  struct row {
    const char* given;
    const char* made;
  };
  // For "x/..", x has to exist before ".." can be resolved, so x is made and the call returns
  // true. The repeated call finds everything in place and returns false.
  const row rows[] = {{"a/b/", "a/b"}, {"x/..", "x"}, {"y/.", "y"}, {"p/q//", "p/q"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.given);
    error_code ec = stale;
    EXPECT_TRUE(fs::create_directories(at(r.given), ec));
    EXPECT_TRUE(HasError(ec, 0, "system"));
    EXPECT_TRUE(is_dir(at(r.made)));
    EXPECT_FALSE(fs::create_directories(at(r.given)));
  }
  // "x/.." did not make anything beside 'x'.
  EXPECT_FALSE(is_dir(at("x/..x")));
}

TEST_F(CreateDirectories, EmptyPathIsAnInvalidArgument) {
  // "." and ".." are rejected like the empty path, and the exception is expected to carry an empty
  // path for all three.
  for (const char* given : {"", ".", ".."}) {
    SCOPED_TRACE(given);
    error_code ec;
    EXPECT_FALSE(fs::create_directories(fs::path(given), ec));
    EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
    EXPECT_TRUE(ThrowsFsError([&] { fs::create_directories(fs::path(given)); }, EINVAL, "generic",
                              "orvex::filesystem::create_directories", fs::path()));
  }
}

TEST_F(CreateDirectories, ARegularFileOnTheWayFailsTheLastLevel) {
  const fs::path p = at("f/d");
  make_file("f");
  error_code ec;
  EXPECT_FALSE(fs::create_directories(p, ec));
  EXPECT_TRUE(HasError(ec, ENOTDIR, "system"));
  // A failure at the last level carries the create_directory message and the full path, while a
  // failing ancestor is reported under create_directories.
  EXPECT_TRUE(ThrowsFsError([&] { fs::create_directories(p); }, ENOTDIR, "system",
                            "orvex::filesystem::create_directory", p));
}

TEST_F(CreateDirectories, AFailingAncestorIsReportedWithTheTopLevelsParent) {
  const char* message = "orvex::filesystem::create_directories";
  // The second level fails: the report names 'a/b/c/d's parent, whatever
  // level failed, and what was made stays.
  fault::fail("mkdir", EIO, 2);
  error_code ec;
  EXPECT_FALSE(fs::create_directories(at("a/b/c/d"), ec));
  EXPECT_TRUE(HasError(ec, EIO, "system"));
  EXPECT_TRUE(is_dir(at("a")));
  EXPECT_FALSE(is_dir(at("a/b")));
  // The first call left a in place, so the next mkdir is the one for a/b, and it is the first
  // counted after arming.
  fault::fail("mkdir", EIO, 1);
  EXPECT_TRUE(ThrowsFsError([&] { fs::create_directories(at("a/b/c/d")); }, EIO, "system", message,
                            at("a/b/c")));

  // A real permission failure at the first missing level.
  const fs::path locked = make_dir("locked");
  // Mode 0755 lets other users enter locked but not write in it, so making locked/a fails with
  // EACCES.
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
  const fs::path p = at("locked/a/b/c");
  EXPECT_TRUE(orvex_test::RunUnprivileged([&] {
    error_code code;
    if (fs::create_directories(p, code)) return std::string("made it");
    if (!HasError(code, EACCES, "system")) return "ec form: " + code.message();
    // The level that fails is locked/a, yet the reported path is locked/a/b, the parent of p.
    if (!ThrowsFsError([&] { fs::create_directories(p); }, EACCES, "system", message,
                       at("locked/a/b")))
      return std::string("throwing form");
    return std::string();
  }));
}

TEST_F(CreateDirectories, NulBytesNeverReachTheSystem) {
  // Read as a C string this path ends at the NUL and names d, so passing it to mkdir would create
  // d. The last check looks for exactly that.
  const fs::path bad(at("d").native() + std::string(1, '\0') + "x");
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all);
    const char* message =
        all ? "orvex::filesystem::create_directories" : "orvex::filesystem::create_directory";
    error_code ec;
    EXPECT_FALSE(all ? fs::create_directories(bad, ec) : fs::create_directory(bad, ec));
    EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
    EXPECT_TRUE(
        ThrowsFsError([&] { all ? fs::create_directories(bad) : fs::create_directory(bad); },
                      EINVAL, "generic", message, bad));
  }
  EXPECT_EQ(fault::calls("mkdir"), 0);
  EXPECT_FALSE(is_dir(at("d")));
}

}  // namespace

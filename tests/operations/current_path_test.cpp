// SPDX-License-Identifier: MIT

// The working, initial and temporary directories, and paths made absolute
// against a base or the working directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "orvex/filesystem.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
using orvex_test::HasError;
using orvex_test::real_path;
using orvex_test::ThrowsFsError;
namespace fault = orvex_test::fault;

const char current_path_message[] = "orvex::filesystem::current_path";
const char temp_message[] = "orvex::filesystem::temp_directory_path";

// Given a null buffer and size 0, getcwd allocates a buffer of the needed length, which has to be
// released with free. An empty string means the query failed.
std::string system_cwd() {
  char* c = ::getcwd(nullptr, 0);
  if (!c) return std::string();
  std::string text(c);
  std::free(c);
  return text;
}

// Every test here may move the working directory; it is put back after each.
class WorkingDir : public orvex_test::TempDirTest {
 protected:
  // real_ can be resolved only once the base has set up the directory. The tests compare against
  // it because getcwd answers with symlinks resolved, which dir() need not be.
  void SetUp() override {
    saved_ = system_cwd();  // before the fault counts are reset
    ASSERT_FALSE(saved_.empty());
    TempDirTest::SetUp();
    real_ = real_path(dir());
  }
  // The faults go first so that a leftover one cannot fail the chdir. The base comes last, when
  // the process no longer stands in the temporary directory.
  void TearDown() override {
    fault::reset();
    EXPECT_EQ(::chdir(saved_.c_str()), 0);
    TempDirTest::TearDown();
  }

  std::string saved_;
  std::string real_;
};

// --- current_path ----------------------------------------------------------------

TEST_F(WorkingDir, QueryAndChange) {
  // The code starts as EIO so that the check for 0 proves a successful query clears it.
  fs::error_code ec(EIO, orvex::system::system_category());
  EXPECT_EQ(fs::current_path(ec).native(), saved_);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_EQ(fault::calls("getcwd"), 1);  // the local buffer was enough

  ec.assign(EIO, orvex::system::system_category());
  fs::current_path(dir(), ec);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_EQ(fs::current_path().native(), real_);

  // A relative change is taken from the new working directory.
  make_dir("sub");
  fs::current_path("sub");
  EXPECT_EQ(fs::current_path().native(), real_ + "/sub");
  EXPECT_EQ(system_cwd(), real_ + "/sub");
}

TEST_F(WorkingDir, FailedChangeLeavesTheWorkingDirectory) {
  make_file("file");
  ASSERT_EQ(::chdir(dir().c_str()), 0);
  // Drops the count of the direct chdir above, so that the total at the end covers the library's
  // calls alone.
  fault::reset();
  const struct {
    const char* p;
    int err;
  } rows[] = {{"no/such/dir", ENOENT}, {"file", ENOTDIR}, {"file/x", ENOTDIR}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.p);
    fs::error_code ec;
    fs::current_path(row.p, ec);
    EXPECT_TRUE(HasError(ec, row.err, "system"));
    EXPECT_TRUE(ThrowsFsError([&] { fs::current_path(fs::path(row.p)); }, row.err, "system",
                              current_path_message, row.p));
    // Checked after both forms have failed, through getcwd directly and not through the function
    // under test.
    EXPECT_EQ(system_cwd(), real_);
  }

  // The explicit length 5 keeps the NUL and the x. Without it the string would stop at "sub".
  const fs::path bad(std::string("sub\0x", 5));
  fs::error_code ec;
  fs::current_path(bad, ec);
  EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
  EXPECT_TRUE(
      ThrowsFsError([&] { fs::current_path(bad); }, EINVAL, "generic", current_path_message, bad));
  EXPECT_EQ(fault::calls("chdir"), 3 * 2);  // none for the NUL path
}

TEST_F(WorkingDir, QueryGrowsItsBufferUpToTheLargest) {
  // 1024 bytes locally, then 2048 ... 2^24: fifteen attempts in all.
  fault::fail("getcwd", ERANGE, 1, 14);
  // Attempts 1 to 14 fail with ERANGE and the 15th, with 2^24 bytes, succeeds. Sizes 2^10 to 2^24
  // make 15 steps.
  fs::error_code ec(EIO, orvex::system::system_category());
  EXPECT_EQ(fs::current_path(ec).native(), saved_);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_EQ(fault::calls("getcwd"), 15);

  fault::reset();
  fault::fail("getcwd", ERANGE, 1, 15);
  // With all 15 sizes refused there is no 16th attempt, and the caller sees ENAMETOOLONG in place
  // of the last ERANGE.
  EXPECT_TRUE(fs::current_path(ec).empty());
  EXPECT_TRUE(HasError(ec, ENAMETOOLONG, "system"));
  EXPECT_EQ(fault::calls("getcwd"), 15);
  fault::fail("getcwd", ERANGE, 1, 15);
  EXPECT_TRUE(
      ThrowsFsError([] { fs::current_path(); }, ENAMETOOLONG, "system", current_path_message));
}

TEST_F(WorkingDir, QueryReportsAnyOtherFailureAtOnce) {
  // For 1 the very first attempt fails with EACCES, and the ERANGE range is empty. For 3 two
  // ERANGE answers come first, so the error arrives while the buffer is growing. A count equal to
  // nth shows that no retry follows.
  for (int nth : {1, 3}) {
    SCOPED_TRACE(nth);
    fault::reset();
    fault::fail("getcwd", ERANGE, 1, nth - 1);
    fault::fail("getcwd", EACCES, nth);
    fs::error_code ec;
    EXPECT_TRUE(fs::current_path(ec).empty());
    EXPECT_TRUE(HasError(ec, EACCES, "system"));
    EXPECT_EQ(fault::calls("getcwd"), nth);
    // The first call used up the faults, so they are armed again for the throwing form, counted
    // from here.
    fault::fail("getcwd", ERANGE, 1, nth - 1);
    fault::fail("getcwd", EACCES, nth);
    EXPECT_TRUE(ThrowsFsError([] { fs::current_path(); }, EACCES, "system", current_path_message));
  }
}

TEST_F(WorkingDir, AWorkingDirectoryLongerThanTheLocalBuffer) {
  // Six levels add 6 * (200 + 1) = 1206 bytes, more than the 1024 of the first buffer whatever
  // real_ is. The 2048 of the second is enough, counting the final NUL, while real_ has at most
  // 841 bytes.
  const std::string name(200, 'n');
  ASSERT_EQ(::chdir(dir().c_str()), 0);
  std::string expected = real_;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(::mkdir(name.c_str(), 0777), 0);
    ASSERT_EQ(::chdir(name.c_str()), 0);
    expected += "/" + name;
  }
  ASSERT_GT(expected.size(), 1024u);
  fault::reset();
  EXPECT_EQ(fs::current_path().native(), expected);
  EXPECT_EQ(fault::calls("getcwd"), 2);  // 1024 locally, then 2048
}

TEST_F(WorkingDir, InitialPathIsTheFirstReadingAndStaysSo) {
  // The only call of initial_path in this program.
  fs::error_code ec(EIO, orvex::system::system_category());
  // The first reading is kept for the life of the process. If another test called initial_path
  // earlier from its own temporary directory, that path would stick and the comparison with saved_
  // would fail.
  const fs::path first = fs::initial_path(ec);
  EXPECT_EQ(first.native(), saved_);
  EXPECT_TRUE(HasError(ec, 0, "system"));

  fs::current_path("/");
  ASSERT_EQ(fs::current_path().native(), "/");
  EXPECT_EQ(fs::initial_path().native(), first.native());
  fs::current_path(dir());
  ec.assign(EIO, orvex::system::system_category());
  // The remembered answer clears the code too, although no system call is made for it.
  EXPECT_EQ(fs::initial_path(ec).native(), first.native());
  EXPECT_TRUE(HasError(ec, 0, "system"));
  // One reading for the first initial_path, one for current_path; none after.
  EXPECT_EQ(fault::calls("getcwd"), 2);
}

// --- temp_directory_path -----------------------------------------------------

const char* const temp_variables[] = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};

// Unsets the four variables for a test and puts back what they held.
class TempDir : public WorkingDir {
 protected:
  // The value is copied before unsetenv, since the pointer from getenv may not outlive the change.
  // was_set_ keeps a variable that was set but empty apart from one that was not set.
  void SetUp() override {
    WorkingDir::SetUp();
    for (int i = 0; i < 4; ++i) {
      const char* v = std::getenv(temp_variables[i]);
      was_set_[i] = v != nullptr;
      if (v) saved_values_[i] = v;
      ::unsetenv(temp_variables[i]);
    }
  }
  void TearDown() override {
    for (int i = 0; i < 4; ++i) {
      if (was_set_[i])
        ::setenv(temp_variables[i], saved_values_[i].c_str(), 1);
      else
        ::unsetenv(temp_variables[i]);
    }
    WorkingDir::TearDown();
  }

 private:
  bool was_set_[4] = {};
  std::string saved_values_[4];
};

TEST_F(TempDir, TheFirstVariableSetWinsOverTheLaterOnes) {
  std::string dirs[4];
  for (int i = 0; i < 4; ++i) {
    dirs[i] = make_dir(std::string("t") + temp_variables[i]).native();
    ::setenv(temp_variables[i], dirs[i].c_str(), 1);
  }
  // Each round begins with variables i to 3 set, so i must win over the later ones. It is then
  // tested alone, after which the later ones return and i is removed. Round 1, for example, starts
  // with TMP, TEMP and TEMPDIR.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(temp_variables[i]);
    fs::error_code ec(EIO, orvex::system::system_category());
    EXPECT_EQ(fs::temp_directory_path(ec).native(), dirs[i]);
    EXPECT_TRUE(HasError(ec, 0, "system"));
    // Each variable alone is enough.
    for (int j = 0; j < 4; ++j)
      if (j != i) ::unsetenv(temp_variables[j]);
    EXPECT_EQ(fs::temp_directory_path().native(), dirs[i]);
    for (int j = i + 1; j < 4; ++j) ::setenv(temp_variables[j], dirs[j].c_str(), 1);
    ::unsetenv(temp_variables[i]);
  }
  // None set: '/tmp'.
  fs::error_code ec(EIO, orvex::system::system_category());
  // This check needs /tmp to be a directory on the machine, as the fallback has to pass the same
  // test as the other candidates.
  EXPECT_EQ(fs::temp_directory_path(ec).native(), "/tmp");
  EXPECT_TRUE(HasError(ec, 0, "system"));
}

TEST_F(TempDir, TheValueIsReturnedAsFound) {
  make_dir("rel");
  // The relative values below name an existing directory only from here.
  ASSERT_EQ(::chdir(dir().c_str()), 0);
  for (const std::string& value : {dir().native() + "/", dir().native() + "//rel/../rel",
                                   std::string("rel"), std::string("rel/")}) {
    SCOPED_TRACE(value);
    ::setenv("TEMP", value.c_str(), 1);
    EXPECT_EQ(fs::temp_directory_path().native(), value);
  }
}

TEST_F(TempDir, AnEmptyValueWinsAndIsNotADirectory) {
  ::setenv("TMPDIR", "", 1);
  ::setenv("TMP", dir().c_str(), 1);
  fs::error_code ec;
  // An empty TMPDIR counts as set, so the search stops there and the valid directory in TMP is not
  // tried.
  EXPECT_TRUE(fs::temp_directory_path(ec).empty());
  EXPECT_TRUE(HasError(ec, ENOTDIR, "system"));
  EXPECT_TRUE(ThrowsFsError([] { fs::temp_directory_path(); }, ENOTDIR, "system", temp_message));
  EXPECT_EQ(fault::calls("stat"), 0);
}

TEST_F(TempDir, ACandidateThatIsNoDirectoryIsStillReturned) {
  const std::string file = make_file("file").native();
  const std::string missing = at("missing").native();
  make_symlink("file", "to_file");
  const std::string to_file = at("to_file").native();
  for (const std::string& value : {file, missing, to_file}) {
    SCOPED_TRACE(value);
    ::setenv("TMP", value.c_str(), 1);
    fs::error_code ec;
    // The code form hands back the rejected candidate along with the error, so a non-empty result
    // alone does not mean success.
    EXPECT_EQ(fs::temp_directory_path(ec).native(), value);
    EXPECT_TRUE(HasError(ec, ENOTDIR, "system"));  // replaces the query's ENOENT
    EXPECT_TRUE(
        ThrowsFsError([] { fs::temp_directory_path(); }, ENOTDIR, "system", temp_message, value));
  }
  // A link to a directory is followed.
  make_symlink(dir().native(), "to_dir");
  ::setenv("TMP", at("to_dir").c_str(), 1);
  EXPECT_EQ(fs::temp_directory_path().native(), at("to_dir").native());
}

TEST_F(TempDir, AFailingStatusQueryThrowsWithItsOwnMessage) {
  ::setenv("TMPDIR", dir().c_str(), 1);
  fault::fail("stat", EACCES);
  // The throwing form lets the exception of the status query through, with its EACCES. The code
  // form below turns the same failure into ENOTDIR and still returns the path.
  EXPECT_TRUE(ThrowsFsError([] { fs::temp_directory_path(); }, EACCES, "system",
                            "orvex::filesystem::status", dir()));
  fault::fail("stat", EACCES);
  fs::error_code ec;
  EXPECT_EQ(fs::temp_directory_path(ec).native(), dir().native());
  EXPECT_TRUE(HasError(ec, ENOTDIR, "system"));
}

// --- absolute and system_complete --------------------------------------------

TEST(Absolute, ComposesWithTheBaseByRootNameAndRootDirectory) {
  // Missing root parts come from the base. "/a" against "//net/x" has a root directory but no root
  // name, so it takes "//net" and drops "/x". "//net" against "/x/y" has only the root name, so it
  // takes the base's directory and the rest.
  const struct {
    const char* p;
    const char* base;
    const char* expected;
  } rows[] = {
      {"a/b", "/x", "/x/a/b"},      {"", "/x", "/x"},
      {"/a", "/x", "/a"},           {"../a/./b", "/x/y", "/x/y/../a/./b"},  // never normalised
      {"a", "/x/", "/x/a"},         {"a", "//net/x", "//net/x/a"},
      {"/a", "//net/x", "//net/a"}, {"//net", "/x/y", "//net/x/y"},
      {"//net/a", "/x", "//net/a"},
  };
  fault::scope faults;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.p) + " against " + row.base);
    EXPECT_EQ(fs::absolute(row.p, row.base).native(), row.expected);
  }
  // Each base in the table is absolute already, so the working directory is not needed.
  EXPECT_EQ(fault::calls("getcwd"), 0);
}

TEST_F(WorkingDir, AbsoluteAndSystemCompleteReadTheWorkingDirectoryOnlyWhenNeeded) {
  ASSERT_EQ(::chdir(dir().c_str()), 0);
  fault::reset();
  // A relative base is itself completed from the working directory first. This call and the next
  // two read it once each, which gives the count of 3.
  EXPECT_EQ(fs::absolute("a", "rel").native(), real_ + "/rel/a");
  EXPECT_EQ(fs::absolute("a").native(), real_ + "/a");
  EXPECT_EQ(fs::absolute("").native(), real_);
  EXPECT_EQ(fault::calls("getcwd"), 3);

  // system_complete never touches the code, not even on success.
  fault::reset();
  fs::error_code ec(EIO, orvex::system::system_category());
  // An empty path stays empty here, whereas absolute turns it into the working directory.
  EXPECT_EQ(fs::system_complete("", ec).native(), "");
  EXPECT_EQ(fs::system_complete("/a/../b", ec).native(), "/a/../b");
  EXPECT_EQ(fault::calls("getcwd"), 0);
  EXPECT_EQ(fs::system_complete("a/./b", ec).native(), real_ + "/a/./b");
  EXPECT_EQ(fs::system_complete("a").native(), real_ + "/a");
  EXPECT_TRUE(HasError(ec, EIO, "system"));

  // A failure to read the working directory throws, code or not.
  fault::fail("getcwd", EACCES, 1, 2);
  EXPECT_TRUE(
      ThrowsFsError([&] { fs::system_complete("a", ec); }, EACCES, "system", current_path_message));
  EXPECT_TRUE(
      ThrowsFsError([] { fs::absolute("a", "rel"); }, EACCES, "system", current_path_message));
  // The code still holds the EIO from the start, so the EACCES travelled in the exception alone.
  EXPECT_TRUE(HasError(ec, EIO, "system"));
}

}  // namespace

// SPDX-License-Identifier: MIT

// Canonical, weakly canonical, relative and proximate paths, resolved against
// real trees
// and checked against the C library's realpath wherever the path exists.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
using orvex_test::HasError;
using orvex_test::real_path;
using orvex_test::ThrowsFsError;
namespace fault = orvex_test::fault;

const char canonical_message[] = "orvex::filesystem::canonical";
const char weakly_message[] = "orvex::filesystem::weakly_canonical";
const char relative_message[] = "orvex::filesystem::relative";
const char proximate_message[] = "orvex::filesystem::proximate";

// Runs the test in its directory and returns to the former working
// directory afterwards.
class CwdGuard {
 public:
  CwdGuard() {
    char* c = ::getcwd(nullptr, 0);
    if (c) saved_ = c;
    std::free(c);
  }
  ~CwdGuard() { EXPECT_EQ(::chdir(saved_.c_str()), 0); }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  std::string saved_;
};

// The test directory as the system resolves it (the temporary directory may
// itself lie behind a link), and a tree with links of every kind under it:
//
//   a/b  a/c  e/g  e/f (file)  base/y/z
//   d/abs -> <real>/e        d/rel -> ../e/g     d/up -> <real>/e/g
//   d/tofile -> ../e/f       base/x -> y/z       c1 -> c2 -> a
//   lnk -> a/b               loop1 <-> loop2     dangling -> nowhere
class Resolve : public orvex_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    real_ = real_path(dir());
    ASSERT_FALSE(real_.empty());
    for (const char* d : {"a", "a/b", "a/c", "a/d", "e", "e/g", "d", "base", "base/y", "base/y/z"})
      make_dir(d);
    make_file("e/f", "f");
    make_symlink(real_ + "/e", "d/abs");
    make_symlink("../e/g", "d/rel");
    make_symlink(real_ + "/e/g", "d/up");
    make_symlink("../e/f", "d/tofile");
    make_symlink("y/z", "base/x");
    make_symlink("c2", "c1");
    make_symlink("a", "c2");
    make_symlink("a/b", "lnk");
    make_symlink("loop2", "loop1");
    make_symlink("loop1", "loop2");
    make_symlink("nowhere", "dangling");
  }

  // A path below the resolved test directory.
  fs::path real(const std::string& relative) const {
    return relative.empty() ? fs::path(real_) : fs::path(real_ + "/" + relative);
  }

  // The test directory as plain text, and with a root name.
  std::vector<std::string> tops() const { return {real_, "/" + real_}; }

  std::string real_;
};

// --- canonical -----------------------------------------------------------------

struct canonical_row {
  const char* input;     // below the test directory
  const char* expected;  // below its resolved form
};

TEST_F(Resolve, CanonicalResolvesLinksDotsAndDotDots) {
  const canonical_row rows[] = {
      {"a/./b/../c", "a/c"},
      {"a//b/", "a/b"},
      {"d/abs/f", "e/f"},     // absolute link text
      {"d/rel", "e/g"},       // relative link text, last element
      {"d/rel/", "e/g"},      // a trailing separator after a link
      {"d/rel/../f", "e/f"},  // '..' applied inside the link's target
      {"d/up/..", "e"},       // not 'd': '..' follows the resolved link
      {"d/tofile", "e/f"},    // a link to a file
      {"c1/b", "a/b"},        // a chain of links
      {"base/x/../../x", "base/y/z"},
      {"lnk/../../d/abs/g/..", "e"},
  };
  for (const canonical_row& row : rows) {
    SCOPED_TRACE(row.input);
    const fs::path input = at(row.input);
    const fs::path expected = real(row.expected);
    EXPECT_EQ(fs::canonical(input).native(), expected.native());
    fs::error_code ec(EIO, orvex::system::system_category());
    EXPECT_EQ(fs::canonical(input, ec).native(), expected.native());
    EXPECT_TRUE(HasError(ec, 0, "system"));
    EXPECT_EQ(real_path(input), expected.native());
  }
  // '..' at the root does nothing.
  EXPECT_EQ(fs::canonical("/..").native(), "/");
  EXPECT_EQ(fs::canonical("/../.").native(), real_path("/../."));

  // A link to '/' followed by names: the names are joined to it as one
  // separator, not two (which would make a root name).
  make_symlink("/", "toroot");
  const fs::path through_root = at("toroot" + real_ + "/a");
  EXPECT_EQ(fs::canonical(through_root).native(), real("a").native());
  EXPECT_EQ(real_path(through_root), real("a").native());
}

TEST_F(Resolve, CanonicalKeepsARootName) {
  // '//x/...' has the root name '//x'; the system reads it as '/x/...'. The
  // root name is kept until a link with an absolute text replaces it, so
  // these results differ from realpath's by the leading separator, and '..'
  // never climbs above '//x/', where the system would.
  const std::string named = "/" + real_;
  const std::string root_name = named.substr(0, named.find('/', 2));
  make_symlink(named + "/e", "named");
  const struct {
    std::string input;
    std::string expected;
    bool same_file;  // whether the system finds the input at the result
  } rows[] = {
      {named + "/a/./b/../c", named + "/a/c", true},
      {named + "/d/rel", named + "/e/g", true},          // relative text: the root name stays
      {named + "/d/abs/f", real("e/f").native(), true},  // absolute text: replaced
      {real("named/f").native(), named + "/e/f", true},  // a link into a root name
      {named + "/named/../a", named + "/a", true},
      {named + "/../../..", root_name + "/", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    fs::error_code ec(EIO, orvex::system::system_category());
    EXPECT_EQ(fs::canonical(row.input, ec).native(), row.expected);
    EXPECT_TRUE(HasError(ec, 0, "system"));
    if (row.same_file) {
      EXPECT_EQ(real_path(row.input), real_path(row.expected));
    }
  }
}

TEST_F(Resolve, CanonicalTakesARelativePathAgainstTheBase) {
  EXPECT_EQ(fs::canonical("x", at("base")).native(), real("base/y/z").native());
  EXPECT_EQ(real_path(at("base/x")), real("base/y/z").native());

  // A relative base, and no base at all, are taken against the working
  // directory.
  CwdGuard guard;
  ASSERT_EQ(::chdir(dir().c_str()), 0);
  EXPECT_EQ(fs::canonical("x", "base").native(), real("base/y/z").native());
  EXPECT_EQ(fs::canonical("d/abs/f").native(), real("e/f").native());
  fs::error_code ec;
  EXPECT_EQ(fs::canonical("d/up/..", ec).native(), real("e").native());
  EXPECT_TRUE(HasError(ec, 0, "system"));
}

TEST_F(Resolve, CanonicalOfAMissingPathIsENOENTInTheGenericCategory) {
  for (const char* missing : {"missing/x", "dangling", "e/f/x"}) {
    SCOPED_TRACE(missing);
    const fs::path absolute = dir() / missing;  // reported instead of the relative input
    fs::error_code ec;
    EXPECT_TRUE(fs::canonical(missing, dir(), ec).empty());
    EXPECT_TRUE(HasError(ec, ENOENT, "generic"));
    EXPECT_TRUE(ThrowsFsError([&] { fs::canonical(missing, dir()); }, ENOENT, "generic",
                              canonical_message, absolute));
  }
}

TEST_F(Resolve, CanonicalOfACycleReportsTheStatusQuerysELOOP) {
  const fs::path p = at("loop1/x");
  fault::only_under(dir().native());
  fs::error_code ec;
  EXPECT_TRUE(fs::canonical(p, ec).empty());
  EXPECT_TRUE(HasError(ec, ELOOP, "system"));
  EXPECT_EQ(fault::calls("lstat"), 0);  // caught before the scan
  EXPECT_TRUE(ThrowsFsError([&] { fs::canonical(p); }, ELOOP, "system", canonical_message, p));
}

// The tests of the scan's failures run twice: on the resolved test directory,
// and on the same directory named with a root name ('//tmp/...'), whose
// elements the scan walks one by one.
TEST_F(Resolve, CanonicalFollowsAsManyLinksAsTheSystemDoes) {
  // l1 -> a, l2 -> l1, ..., l40 -> l39: the longest chain stat resolves.
  std::string previous = "a";
  for (int i = 1; i <= 41; ++i) {
    const std::string name = "l" + std::to_string(i);
    make_symlink(previous, name);
    previous = name;
  }
  for (const std::string& top : tops()) {
    SCOPED_TRACE(top);
    fault::reset();
    fault::only_under(top);
    EXPECT_EQ(fs::canonical(top + "/l40").native(), top + "/a");
    EXPECT_EQ(real_path(top + "/l40"), real("a").native());
    EXPECT_EQ(fault::calls("readlink"), 40);  // one restart per link

    fs::error_code ec;
    EXPECT_TRUE(fs::canonical(top + "/l41", ec).empty());
    EXPECT_TRUE(HasError(ec, ELOOP, "system"));
  }
}

TEST_F(Resolve, CanonicalGivesUpOnLinksThatKeepChangingDuringTheScan) {
  // 'flip' leads to a directory when the whole path is checked; when the scan
  // reads it, it has become one half of a cycle that stat never saw.
  const fs::path flip = real("flip");
  const fs::path flop = real("flop");
  auto arm = [&](const std::string& top) {
    ::unlink(flop.c_str());
    ::unlink(flip.c_str());
    ASSERT_EQ(::symlink("a", flip.c_str()), 0);
    fault::reset();
    fault::only_under(top);
    auto flipped = std::make_shared<bool>(false);
    fault::on_call("readlink", [=](const char*) {
      if (*flipped) return;
      *flipped = true;
      ::unlink(flip.c_str());
      (void)::symlink("flop", flip.c_str());
      (void)::symlink("flip", flop.c_str());
    });
  };
  for (const std::string& top : tops()) {
    SCOPED_TRACE(top);
    const fs::path p = top + "/flip/b";
    arm(top);
    fs::error_code ec;
    EXPECT_TRUE(fs::canonical(p, ec).empty());
    EXPECT_TRUE(HasError(ec, ELOOP, "system"));
    EXPECT_EQ(fault::calls("readlink"), 40);  // 40 restarts, then no more
    EXPECT_EQ(fault::calls("stat"), 1);

    arm(top);
    EXPECT_TRUE(ThrowsFsError([&] { fs::canonical(p); }, ELOOP, "system", canonical_message, p));
  }
}

TEST_F(Resolve, CanonicalReportsAFailingElementQueryWithItsOwnMessage) {
  for (const std::string& top : tops()) {
    const fs::path p = top + "/a/b";
    // Counted under the directory: top itself is the first lstat, top/a the
    // second.
    for (int err : {EIO, ENOENT}) {
      SCOPED_TRACE(top + ": " + std::to_string(err));
      fault::reset();
      fault::only_under(top);
      fault::fail("lstat", err, 2);
      fs::error_code ec;
      EXPECT_TRUE(fs::canonical(p, ec).empty());
      EXPECT_TRUE(HasError(ec, err, "system"));
      // Without a code, even a vanished element is thrown, not taken for a
      // plain name.
      fault::fail("lstat", err, 2);
      EXPECT_TRUE(ThrowsFsError([&] { fs::canonical(p); }, err, "system",
                                "orvex::filesystem::status", top + "/a"));
    }

    SCOPED_TRACE(top + ": readlink");
    const fs::path through = top + "/d/abs/f";
    fault::fail("readlink", EIO);
    fs::error_code ec;
    EXPECT_TRUE(fs::canonical(through, ec).empty());
    EXPECT_TRUE(HasError(ec, EIO, "system"));
    fault::fail("readlink", EIO);
    EXPECT_TRUE(ThrowsFsError([&] { fs::canonical(through); }, EIO, "system",
                              "orvex::filesystem::read_symlink", top + "/d/abs"));
  }
}

TEST_F(Resolve, CanonicalReportsAnUnsearchableDirectoryUnchanged) {
  make_dir("locked");
  make_dir("locked/inner");
  ASSERT_EQ(::chmod(at("locked").c_str(), 0), 0);
  const fs::path p = at("locked/inner");
  EXPECT_TRUE(orvex_test::RunUnprivileged([&]() -> std::string {
    fs::error_code ec;
    if (!fs::canonical(p, ec).empty()) return "result not empty";
    if (!HasError(ec, EACCES, "system")) return "ec: " + ec.message();
    ::testing::AssertionResult thrown =
        ThrowsFsError([&] { fs::canonical(p); }, EACCES, "system", canonical_message, p);
    return thrown ? std::string() : std::string(thrown.message());
  }));
}

TEST_F(Resolve, TheWorkingDirectoryIsReadInItsThrowingForm) {
  fault::fail("getcwd", EACCES);
  fs::error_code ec;
  EXPECT_TRUE(ThrowsFsError([&] { fs::canonical("a", ec); }, EACCES, "system",
                            "orvex::filesystem::current_path"));
  // An absolute path needs no working directory.
  fault::fail("getcwd", EACCES);
  EXPECT_EQ(fs::canonical(at("a"), ec).native(), real("a").native());
}

// --- weakly canonical ---------------------------------------------------------

TEST_F(Resolve, WeaklyCanonicalResolvesTheExistingHeadAndAppendsTheTail) {
  const canonical_row rows[] = {
      {"lnk", "a/b"},
      {"lnk/", "a/b"},
      {"lnk/missing", "a/b/missing"},
      {"lnk/missing/more", "a/b/missing/more"},
      {"lnk/missing/../x", "a/b/x"},
      {"lnk/missing/./y/..", "a/b/missing"},
      {"lnk/../missing", "a/missing"},
      {"d/up/../gone", "e/gone"},
  };
  for (const canonical_row& row : rows) {
    SCOPED_TRACE(row.input);
    fs::error_code ec(EIO, orvex::system::system_category());
    EXPECT_EQ(fs::weakly_canonical(at(row.input), ec).native(), real(row.expected).native());
    EXPECT_TRUE(HasError(ec, 0, "system"));
  }
  // An existing path comes out as canonical does.
  EXPECT_EQ(fs::weakly_canonical(at("d/abs/f")).native(), real_path(at("d/abs/f")));
  // The tail is rebuilt element by element, so only its separators change.
  EXPECT_EQ(fs::weakly_canonical(at("lnk/new//x")).native(), real("a/b/new/x").native());
}

TEST_F(Resolve, WeaklyCanonicalOfAPathWithNoExistingPartIsItsNormalForm) {
  CwdGuard guard;
  ASSERT_EQ(::chdir(dir().c_str()), 0);
  fs::error_code ec(EIO, orvex::system::system_category());
  EXPECT_EQ(fs::weakly_canonical("no/such/../x", ec).native(), "no/x");
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_EQ(fs::weakly_canonical("no/./such").native(), "no/such");
  // With an existing head the result is absolute.
  EXPECT_EQ(fs::weakly_canonical("lnk/no/such").native(), real("a/b/no/such").native());
  ec.assign(EIO, orvex::system::system_category());
  EXPECT_TRUE(fs::weakly_canonical("", ec).empty());
  EXPECT_TRUE(HasError(ec, 0, "system"));
}

TEST_F(Resolve, WeaklyCanonicalReportsInTheSystemCategoryWithTheHead) {
  const fs::path p = real("lnk/missing");
  fault::only_under(real_);
  // The status query of the first head fails.
  fault::fail("stat", EACCES);
  fs::error_code ec;
  EXPECT_TRUE(fs::weakly_canonical(p, ec).empty());
  EXPECT_TRUE(HasError(ec, EACCES, "system"));
  fault::fail("stat", EACCES);
  EXPECT_TRUE(ThrowsFsError([&] { fs::weakly_canonical(p); }, EACCES, "system", weakly_message, p));

  // canonical of the existing head fails: stat of 'lnk/missing', of 'lnk',
  // then canonical's own stat of 'lnk'. Its generic ENOENT keeps its value
  // and changes category.
  fault::reset();
  fault::only_under(real_);
  fault::fail("stat", ENOENT, 3);
  EXPECT_TRUE(fs::weakly_canonical(p, ec).empty());
  EXPECT_TRUE(HasError(ec, ENOENT, "system"));
  fault::fail("stat", ENOENT, 3);
  EXPECT_TRUE(ThrowsFsError([&] { fs::weakly_canonical(p); }, ENOENT, "system", weakly_message,
                            real("lnk")));
}

// --- relative ------------------------------------------------------------------

struct relative_row {
  const char* p;
  const char* base;
  const char* expected;
};

TEST_F(Resolve, RelativeComparesTheResolvedPaths) {
  const relative_row rows[] = {
      {"a/b/c", "a/d", "../b/c"},
      {"a/b/c", "lnk", "c"},  // lexically '../a/b/c': the base is a link
      {"lnk/c", "a/d", "../b/c"},
      {"a", "d/up", "../../a"},
      {"lnk/new/x", "a/d/gone", "../../b/new/x"},
      {"a/b", "a/b/", "."},
      {"e/f", "d/abs", "f"},
  };
  for (const relative_row& row : rows) {
    SCOPED_TRACE(std::string(row.p) + " against " + row.base);
    fs::error_code ec(EIO, orvex::system::system_category());
    EXPECT_EQ(fs::relative(at(row.p), at(row.base), ec).native(), row.expected);
    EXPECT_TRUE(HasError(ec, 0, "system"));
    EXPECT_EQ(fs::relative(at(row.p), at(row.base)).native(), row.expected);
  }
}

TEST_F(Resolve, RelativeAndProximateReportWhicheverOperandFailed) {
  const fs::path p = real("a/b");
  const fs::path base = real("a/d");
  const struct {
    const char* message;
    std::function<fs::path(fs::error_code*)> call;
  } operations[] = {
      {relative_message,
       [&](fs::error_code* ec) { return ec ? fs::relative(p, base, *ec) : fs::relative(p, base); }},
      {proximate_message,
       [&](fs::error_code* ec) {
         return ec ? fs::proximate(p, base, *ec) : fs::proximate(p, base);
       }},
  };
  for (const auto& op : operations) {
    // Making the base weakly canonical costs two stats; the third is the
    // operand's.
    for (int nth : {1, 3}) {
      SCOPED_TRACE(std::string(op.message) + ", stat " + std::to_string(nth));
      const fs::path& failed = nth == 1 ? base : p;
      fault::reset();
      fault::only_under(real_);
      fault::fail("stat", EACCES, nth);
      fs::error_code ec;
      EXPECT_TRUE(op.call(&ec).empty());
      EXPECT_TRUE(HasError(ec, EACCES, "system"));
      fault::reset();
      fault::only_under(real_);
      fault::fail("stat", EACCES, nth);
      EXPECT_TRUE(ThrowsFsError([&] { op.call(nullptr); }, EACCES, "system", op.message, failed));
    }
  }
}

// --- proximate -----------------------------------------------------------------

// The relative form of the resolved paths, or the resolved path where there
// is none: a path of which nothing exists stays relative (its normal form),
// so it shares no first element with an absolute base.
TEST_F(Resolve, ProximateIsTheRelativeFormOrTheResolvedPath) {
  CwdGuard guard;
  ASSERT_EQ(::chdir(dir().c_str()), 0);
  const struct {
    fs::path p;
    fs::path base;
    std::string expected;
  } rows[] = {
      {at("a/b/c"), at("a/d"), "../b/c"},
      {at("lnk/c"), at("a/d"), "../b/c"},
      {at("a/b"), at("a/b/"), "."},
      {"missing/./x", at("a"), "missing/x"},
      {at("a"), "missing", real("a").native()},
      {"lnk", at("a"), "b"},  // a relative path is resolved in the working directory
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.p.native() + " against " + row.base.native());
    fs::error_code ec(EIO, orvex::system::system_category());
    EXPECT_EQ(fs::proximate(row.p, row.base, ec).native(), row.expected);
    EXPECT_TRUE(HasError(ec, 0, "system"));
    EXPECT_EQ(fs::proximate(row.p, row.base).native(), row.expected);
  }
  // Without a base: the working directory.
  fs::error_code ec(EIO, orvex::system::system_category());
  EXPECT_EQ(fs::proximate(at("lnk"), ec).native(), "a/b");
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_EQ(fs::proximate("d/abs").native(), "e");
  EXPECT_EQ(fs::proximate("missing/../x").native(), "x");
}

// Without a base, a working directory that cannot be read is the failure.
TEST_F(Resolve, ProximateWithoutABaseReportsTheWorkingDirectory) {
  fault::fail("getcwd", EACCES);
  fs::error_code ec;
  EXPECT_TRUE(fs::proximate(real("a/b"), ec).empty());
  EXPECT_TRUE(HasError(ec, EACCES, "system"));
}

// --- NUL bytes -----------------------------------------------------------------

TEST_F(Resolve, PathsHoldingANulByteAreRejectedBeforeTheSystemIsAsked) {
  const fs::path bad(std::string("a\0b", 3));
  const fs::path absolute_bad = dir() / bad;
  const fs::path good = at("a");
  struct row {
    const char* message;
    const fs::path* reported;
    std::function<fs::path(fs::error_code*)> call;
  };
  const row rows[] = {
      {canonical_message, &absolute_bad,
       [&](fs::error_code* ec) {
         return ec ? fs::canonical(bad, dir(), *ec) : fs::canonical(bad, dir());
       }},
      {weakly_message, &absolute_bad,
       [&](fs::error_code* ec) {
         return ec ? fs::weakly_canonical(absolute_bad, *ec) : fs::weakly_canonical(absolute_bad);
       }},
      {relative_message, &absolute_bad,
       [&](fs::error_code* ec) {
         return ec ? fs::relative(good, absolute_bad, *ec) : fs::relative(good, absolute_bad);
       }},
      {relative_message, &absolute_bad,
       [&](fs::error_code* ec) {
         return ec ? fs::relative(absolute_bad, good, *ec) : fs::relative(absolute_bad, good);
       }},
      {proximate_message, &absolute_bad,
       [&](fs::error_code* ec) {
         return ec ? fs::proximate(good, absolute_bad, *ec) : fs::proximate(good, absolute_bad);
       }},
      {proximate_message, &absolute_bad,
       [&](fs::error_code* ec) {
         return ec ? fs::proximate(absolute_bad, good, *ec) : fs::proximate(absolute_bad, good);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    fault::reset();
    fs::error_code ec;
    EXPECT_TRUE(r.call(&ec).empty());
    EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
    EXPECT_TRUE(ThrowsFsError([&] { r.call(nullptr); }, EINVAL, "generic", r.message, *r.reported));
    EXPECT_EQ(fault::calls("stat") + fault::calls("lstat"), 0);
  }
}

}  // namespace

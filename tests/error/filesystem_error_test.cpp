// SPDX-License-Identifier: MIT

// filesystem_error's text and shared record, the "codecvt" category, and the
// reporting convention every operation follows (stored or thrown, cleared on
// success, both paths named, NUL bytes refused).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orvex/filesystem.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
using orvex::system::error_code;
using orvex::system::system_category;
using orvex_test::HasError;
using orvex_test::ThrowsFsError;

// Held as a std::string because strerror may reuse its buffer on later calls.
const std::string exists_text = std::strerror(EEXIST);

TEST(FilesystemError, WhatNamesTheOperationAndPaths) {
  struct row {
    const char* p1;
    const char* p2;
    std::string what;
  };
  const std::string head = "orvex::filesystem::copy_file: " + exists_text;
  // The first path follows ": " and the second ", ", each in quotes, and an empty path goes
  // together with its separator. With only the second path set, the text therefore runs on with a
  // comma: message, then , "b".
  const row rows[] = {
      {"a", "b", head + ": \"a\", \"b\""},
      {"a", "", head + ": \"a\""},
      {"", "b", head + ", \"b\""},
      {"", "", head},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::filesystem_error e("orvex::filesystem::copy_file", r.p1, r.p2,
                                 error_code(EEXIST, system_category()));
    EXPECT_EQ(e.what(), r.what);
    // The accessors give the paths as passed in, without the quotes that what() adds.
    EXPECT_EQ(e.path1().native(), r.p1);
    EXPECT_EQ(e.path2().native(), r.p2);
  }
  const fs::filesystem_error no_paths("m", error_code(EEXIST, system_category()));
  EXPECT_EQ(no_paths.what(), "m: " + exists_text);
  const fs::filesystem_error one("m", fs::path("x"), error_code(EEXIST, system_category()));
  EXPECT_EQ(one.what(), "m: " + exists_text + ": \"x\"");
}

TEST(FilesystemError, CopiesShareTheComposedText) {
  const fs::filesystem_error original("m", fs::path("a"), error_code(ENOENT, system_category()));
  // Copied before any what() call, so the equal pointers below come from one shared record and not
  // from text that was already there to copy.
  const fs::filesystem_error copy = original;
  const char* text = copy.what();
  EXPECT_EQ(original.what(), text);  // the first what() on a copy serves them all
  fs::filesystem_error assigned("other", error_code(EIO, system_category()));
  assigned = original;
  // Assignment gives up the record made for "other" and joins the original's, so the text's
  // address and the code both change over.
  EXPECT_EQ(assigned.what(), text);
  EXPECT_EQ(assigned.code().value(), ENOENT);
}

TEST(FilesystemError, CopiesReleasedOnManyThreads) {
  const fs::filesystem_error original("m", fs::path("a"), fs::path("b"),
                                      error_code(ENOENT, system_category()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread makes and drops 1000 copies, 4000 in all, while the others do the same to the
    // one shared record. The capture is by reference, so `original` has to outlive the threads.
    threads.emplace_back([&original] {
      for (int i = 0; i < 1000; ++i) {
        fs::filesystem_error copy = original;
        (void)copy;
      }
    });
  }
  // Joining first ensures that all copies are gone before the paths are read, so the check below
  // shows that the last release of a copy left the original's record alive.
  for (auto& t : threads) t.join();
  EXPECT_EQ(original.path2().native(), "b");
}

TEST(FilesystemError, IsASystemError) {
  try {
    throw fs::filesystem_error("m", fs::path("p"), error_code(EIO, system_category()));
  } catch (const orvex::system::system_error& e) {
    EXPECT_EQ(e.code().value(), EIO);
    EXPECT_EQ(std::string(e.what()), std::string("m: ") + std::strerror(EIO) + ": \"p\"");
  }
}

TEST(CodecvtCategory, NamesTheConversionResults) {
  const auto& cat = fs::codecvt_error_category();
  EXPECT_STREQ(cat.name(), "codecvt");
  // Each call must return the same object, so that codes built from separate calls share one
  // category.
  EXPECT_EQ(&cat, &fs::codecvt_error_category());
  EXPECT_EQ(cat.id(), 0u);
  // 0 to 3 are the results of std::codecvt_base in their declared order. 4 and -1 lie just outside
  // on either side and share the fallback text.
  const std::pair<int, const char*> rows[] = {
      {0, "ok"},     {1, "partial"},       {2, "error"},
      {3, "noconv"}, {4, "unknown error"}, {-1, "unknown error"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.first);
    EXPECT_EQ(cat.message(r.first), r.second);
  }
  EXPECT_FALSE(error_code(0, cat));
  // A partial conversion counts as a failure, because 1 is nonzero.
  EXPECT_TRUE(error_code(1, cat));
  EXPECT_NE(cat, orvex::system::generic_category());
}

// The reporting convention, seen through small operations: a failure is
// stored with a code and thrown without one; success clears a code.
class ReportingConvention : public orvex_test::TempDirTest {};

TEST_F(ReportingConvention, OnePathFailureStoredOrThrown) {
  const fs::path missing = at("missing");
  // Starts with a different error, so finding ENOENT afterwards proves that the call stored its
  // own.
  error_code ec(EIO, system_category());
  EXPECT_TRUE(fs::read_symlink(missing, ec).empty());
  EXPECT_TRUE(HasError(ec, ENOENT, "system"));
  EXPECT_TRUE(ThrowsFsError([&] { fs::read_symlink(missing); }, ENOENT, "system",
                            "orvex::filesystem::read_symlink", missing));
}

TEST_F(ReportingConvention, SuccessClearsAStaleCode) {
  const fs::path link = make_symlink("target", "l");
  error_code ec(EIO, system_category());
  // The link's text comes back as written. Nothing named "target" is created here, so the call
  // must not depend on the target existing.
  EXPECT_EQ(fs::read_symlink(link, ec).native(), "target");
  // Success leaves 0 in the system category, the same state as a default-constructed code.
  EXPECT_TRUE(HasError(ec, 0, "system"));
}

TEST_F(ReportingConvention, TwoPathFailureNamesBoth) {
  const fs::path a = make_file("a");
  const fs::path b = make_file("b");
  error_code ec;
  // `b` already exists, which is what makes the link fail with EEXIST.
  fs::create_hard_link(a, b, ec);
  EXPECT_TRUE(HasError(ec, EEXIST, "system"));
  EXPECT_TRUE(ThrowsFsError([&] { fs::create_hard_link(a, b); }, EEXIST, "system",
                            "orvex::filesystem::create_hard_link", a, b));
  // Loads a stale error again, so the successful link to the new name "c" has something to clear.
  ec.assign(EIO, system_category());
  fs::create_hard_link(a, at("c"), ec);
  EXPECT_TRUE(HasError(ec, 0, "system"));
}

TEST_F(ReportingConvention, NulBytesNeverReachTheSystem) {
  // 'f\0x' would reach the system as 'f', an existing file.
  make_file("f");
  // The NUL is appended as a counted string, because a literal such as "\0x" would be read as a C
  // string and end at its first byte.
  const fs::path bad(std::string(at("f").native() + std::string(1, '\0') + "x"));
  error_code ec;
  EXPECT_TRUE(fs::read_symlink(bad, ec).empty());
  // The refusal carries the generic category, unlike the system category of the failures above.
  EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
  EXPECT_EQ(fs::status(bad, ec).type(), fs::status_error);
  EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
  EXPECT_TRUE(
      ThrowsFsError([&] { fs::status(bad); }, EINVAL, "generic", "orvex::filesystem::status", bad));
  // Here the bad path is the second argument and the first is a valid file, so the refusal must
  // come from checking the new name. Cut at the NUL, that name would be the existing 'f', and the
  // error would be EEXIST instead.
  fs::create_hard_link(at("f"), bad, ec);
  EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
}

}  // namespace

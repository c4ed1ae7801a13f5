// SPDX-License-Identifier: MIT

// Paths, error codes and conditions passed to and from the standard
// library: names that are not UTF-8 kept byte for byte, codes that compare
// with std::errc after conversion, and the adapters that carry the other
// categories across and back. Built twice: as usual, and without run-time
// type information, which the header must not need.
#include "orvex/filesystem/std_interop.hpp"

#if defined(ORVEX_TEST_WITHOUT_RTTI) && (defined(__GXX_RTTI) || defined(__cpp_rtti))
#error "this build of the test was meant to be without run-time type information"
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <ios>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "orvex/filesystem.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
namespace sys = orvex::system;

class StdInterop : public orvex_test::TempDirTest {};

TEST(StdInteropPath, TextCrossesByteForByteBothWays) {
  const std::string texts[] = {
      "",
      "/",
      "a/b",
      "//net/share/x",
      "trailing/",
      "dir/\xff\xfe",
      "dir/\xc0\xae\xc0\xae",  // an overlong "..", not a ".." to either side
      "caf\xc3\xa9/\x80",
      std::string("nul\0inside", 10),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const std::filesystem::path there = fs::to_std(fs::path(text));
    EXPECT_EQ(there.native(), text);
    EXPECT_EQ(fs::from_std(there).native(), text);
    EXPECT_EQ(fs::from_std(std::filesystem::path(text)).native(), text);
  }
}

// A file with a name that is not UTF-8, made by one library and found by
// the other.
TEST_F(StdInterop, AFileNamedInBytesIsFoundFromBothSides) {
  const fs::path made = make_file("\xff\xfe-\xe9.txt", "data");
  EXPECT_TRUE(std::filesystem::is_regular_file(fs::to_std(made)));
  std::vector<fs::path> listed;
  for (const std::filesystem::directory_entry& e :
       std::filesystem::directory_iterator(fs::to_std(dir())))
    listed.push_back(fs::from_std(e.path()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].native(), made.native());
  EXPECT_EQ(fs::file_size(listed[0]), 4u);
}

TEST_F(StdInterop, CodesCompareWithErrcAfterConversion) {
  // A failure of this library, reported in the system category.
  fs::error_code ec;
  fs::file_size(at("missing"), ec);
  ASSERT_TRUE(orvex_test::HasError(ec, ENOENT, "system"));
  const std::error_code there = fs::to_std(ec);
  EXPECT_EQ(there, std::errc::no_such_file_or_directory);
  EXPECT_EQ(there.category(), std::system_category());
  EXPECT_EQ(there.message(), ec.message());
  EXPECT_NE(there, std::errc::permission_denied);

  // A condition the library judged itself, in the generic category.
  fs::file_size(fs::path(std::string("a\0b", 3)), ec);
  ASSERT_TRUE(orvex_test::HasError(ec, EINVAL, "generic"));
  EXPECT_EQ(fs::to_std(ec), std::errc::invalid_argument);
  EXPECT_EQ(fs::to_std(ec).category(), std::generic_category());

  // A failure of the standard library, compared here after conversion.
  std::error_code std_ec;
  (void)std::filesystem::file_size(fs::to_std(at("missing")), std_ec);
  ASSERT_TRUE(std_ec);
  const fs::error_code here = fs::from_std(std_ec);
  EXPECT_EQ(here, sys::error_condition(ENOENT, sys::generic_category()));
  EXPECT_EQ(here.message(), std_ec.message());

  // Success stays success.
  EXPECT_FALSE(fs::to_std(fs::error_code()));
  EXPECT_FALSE(fs::from_std(std::error_code()));
}

TEST(StdInteropCode, GenericAndSystemMapBothWays) {
  const struct {
    int value;
    const sys::error_category& here;
    const std::error_category& there;
  } rows[] = {
      {ENOENT, sys::system_category(), std::system_category()},
      {EACCES, sys::generic_category(), std::generic_category()},
      {0, sys::system_category(), std::system_category()},
      {0, sys::generic_category(), std::generic_category()},
      {4242, sys::system_category(), std::system_category()},  // no errno value
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.here.name()) + ":" + std::to_string(r.value));
    const sys::error_code here(r.value, r.here);
    const std::error_code there(r.value, r.there);
    EXPECT_EQ(sys::to_std(here), there);
    EXPECT_EQ(sys::from_std(there), here);
    EXPECT_EQ(sys::from_std(sys::to_std(here)), here);

    const sys::error_condition cond(r.value, r.here);
    const std::error_condition std_cond(r.value, r.there);
    EXPECT_EQ(sys::to_std(cond), std_cond);
    EXPECT_EQ(sys::from_std(std_cond), cond);
  }
  EXPECT_EQ(sys::from_std(std::make_error_code(std::errc::file_exists)),
            sys::error_code(EEXIST, sys::generic_category()));
}

// The codecvt category has no standard counterpart: an adapter with its
// name and messages carries it across, the same adapter every time, and
// converting back gives the category itself.
TEST(StdInteropCode, CodecvtCategoryCrossesThroughAnAdapterAndBack) {
  sys::error_code ec;
  try {
    (void)fs::path("\xff").wstring();  // not UTF-8: the conversion fails
  } catch (const sys::system_error& e) {
    ec = e.code();
  }
  ASSERT_EQ(ec.category(), fs::codecvt_error_category());
  const std::error_code there = sys::to_std(ec);
  EXPECT_STREQ(there.category().name(), "codecvt");
  EXPECT_EQ(there.value(), ec.value());
  for (int v = 0; v <= 4; ++v) {
    SCOPED_TRACE(v);
    const std::error_code code(v, there.category());
    EXPECT_EQ(code.message(), sys::error_code(v, fs::codecvt_error_category()).message());
    EXPECT_EQ(code.default_error_condition(), std::error_condition(v, there.category()));
  }
  EXPECT_EQ(&sys::to_std(ec).category(), &there.category());
  EXPECT_EQ(sys::to_std(ec), there);
  EXPECT_NE(there, std::error_code(ec.value(), std::generic_category()));
  EXPECT_NE(there, std::error_code(ec.value(), std::system_category()));

  const sys::error_code back = sys::from_std(there);
  EXPECT_EQ(back, ec);
  EXPECT_EQ(&back.category(), &fs::codecvt_error_category());
  EXPECT_EQ(sys::from_std(sys::to_std(sys::error_condition(2, fs::codecvt_error_category()))),
            sys::error_condition(2, fs::codecvt_error_category()));
}

// A standard category other than generic and system crosses the other way.
TEST(StdInteropCode, OtherStandardCategoryCrossesThroughAnAdapterAndBack) {
  const std::error_code there = std::make_error_code(std::io_errc::stream);
  const sys::error_code here = sys::from_std(there);
  EXPECT_STREQ(here.category().name(), there.category().name());
  EXPECT_EQ(here.value(), there.value());
  EXPECT_EQ(here.message(), there.message());
  EXPECT_TRUE(here.failed());
  EXPECT_EQ(&sys::from_std(there).category(), &here.category());
  EXPECT_NE(here, sys::error_code(there.value(), sys::generic_category()));

  const std::error_code again = sys::to_std(here);
  EXPECT_EQ(&again.category(), &std::iostream_category());
  EXPECT_EQ(again, std::io_errc::stream);
}

// Threads making the first crossing of a category at once all get the same
// adapter.
TEST(StdInteropCode, ThreadsShareOneAdapter) {
  // A category nothing else in this program converts.
  class own_category final : public sys::error_category {
   public:
    const char* name() const noexcept override { return "own"; }
    std::string message(int) const override { return "own failure"; }
  };
  static const own_category own;
  std::vector<const std::error_category*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back(
        [&seen, i] { seen[i] = &sys::to_std(sys::error_code(1, own)).category(); });
  for (std::thread& t : threads) t.join();
  for (const std::error_category* c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_STREQ(seen[0]->name(), "own");
  EXPECT_EQ(seen[0]->message(1), "own failure");
}

}  // namespace

// SPDX-License-Identifier: MIT

// Link reading under forced failures: the growing buffers and every way out.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "orvex/filesystem.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
using orvex_test::HasError;
using orvex_test::ThrowsFsError;
namespace fault = orvex_test::fault;

class ReadSymlinkFault : public orvex_test::TempDirTest {};

TEST_F(ReadSymlinkFault, TextLongerThanTheLocalBufferGrowsIt) {
  orvex_test::NoDescriptorLeak guard;
  fault::only_under(dir().native());
  // 3000 bytes fill the buffers of 1024 and 2048 and fit in 4096, so the third call is the one
  // that returns the whole text.
  const std::string long_text(3000, 'x');
  const fs::path link = make_symlink(long_text, "long");
  fs::error_code ec(EIO, orvex::system::system_category());
  EXPECT_EQ(fs::read_symlink(link, ec).native(), long_text);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_EQ(fault::calls("readlink"), 3);  // 1024 local, then 2048 and 4096
}

TEST_F(ReadSymlinkFault, TextFillingTheLargestBufferIsTooLong) {
  orvex_test::NoDescriptorLeak guard;
  const fs::path link = make_symlink("t", "l");
  fault::only_under(dir().native());
  // The sizes double from 2^10 to 2^24, which makes 15 attempts. Each of them is made to look full
  // although the real text is one byte, so the reader has to give up after the last size.
  fault::fill("readlink", 1, 15);  // 1024 local, then 2048 ... 2^24
  fs::error_code ec;
  EXPECT_TRUE(fs::read_symlink(link, ec).empty());
  EXPECT_TRUE(HasError(ec, ENAMETOOLONG, "system"));
  // Exactly 15 calls: no size is skipped and none is tried beyond the largest.
  EXPECT_EQ(fault::calls("readlink"), 15);
  fault::fill("readlink", 1, 15);
  EXPECT_TRUE(ThrowsFsError([&] { fs::read_symlink(link); }, ENAMETOOLONG, "system",
                            "orvex::filesystem::read_symlink", link));
  // One attempt short of the largest still succeeds with the real text.
  fault::fill("readlink", 1, 14);
  EXPECT_EQ(fs::read_symlink(link, ec).native(), "t");
}

TEST_F(ReadSymlinkFault, FailureOnALaterAttemptIsReported) {
  orvex_test::NoDescriptorLeak guard;
  // 1500 bytes do not fit in the local 1024, so a second call is certain to happen and the failure
  // set for call 2 is reached. A text shorter than 1024 bytes would finish before it.
  const std::string long_text(1500, 'y');
  const fs::path link = make_symlink(long_text, "l");
  fault::fail("readlink", EIO, 2);
  fs::error_code ec;
  // The 1024 bytes already read by the first call must not come back as a partial result.
  EXPECT_TRUE(fs::read_symlink(link, ec).empty());
  EXPECT_TRUE(HasError(ec, EIO, "system"));
  fault::fail("readlink", EIO, 2);
  EXPECT_TRUE(ThrowsFsError([&] { fs::read_symlink(link); }, EIO, "system",
                            "orvex::filesystem::read_symlink", link));
}

}  // namespace

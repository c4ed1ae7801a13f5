// SPDX-License-Identifier: MIT

// unique_path: the digits it writes, when and how often it opens the random
// device, and every way a fill can fail. Device calls are counted and failed
// through the test fault layer, which also supplies known device contents.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
namespace fault = orvex_test::fault;
using orvex_test::HasError;

const char* const message = "orvex::filesystem::unique_path";

// Empty when `result` is `model` with each '%' turned into a lower-case
// hexadecimal digit and everything else kept; otherwise what differs.
std::string check_digits(const std::string& model, const std::string& result) {
  if (result.size() != model.size()) return "'" + result + "' is not as long as '" + model + "'";
  for (std::size_t i = 0; i < model.size(); ++i) {
    const char c = result[i];
    const bool ok =
        model[i] == '%' ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) : c == model[i];
    if (!ok) return "'" + result + "' from '" + model + "' at " + std::to_string(i);
  }
  return std::string();
}

// Checks that `call` throws system_error (not filesystem_error) with
// `value` in the system category and the operation's message.
::testing::AssertionResult ThrowsUniquePathError(const std::function<void()>& call, int value) {
  try {
    call();
  } catch (const fs::filesystem_error& e) {
    return ::testing::AssertionFailure() << "threw filesystem_error: " << e.what();
  } catch (const orvex::system::system_error& e) {
    if (!HasError(e.code(), value, "system"))
      return ::testing::AssertionFailure() << "code is " << e.code();
    const std::string want =
        std::string(message) + ": " + orvex::system::system_category().message(value);
    if (want != e.what())
      return ::testing::AssertionFailure()
             << "what() is '" << e.what() << "', expected '" << want << "'";
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "nothing thrown";
}

class UniquePath : public orvex_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fault::only_under("/dev/");
  }

  // Opens of either random device, reads and closes so far.
  static int opens() { return fault::calls("open"); }
  static int reads() { return fault::calls("read"); }
  static int closes() { return fault::calls("close"); }
};

TEST_F(UniquePath, EveryPercentBecomesALowerCaseHexDigit) {
  orvex_test::NoDescriptorLeak guard;
  const std::vector<std::string> models = {"%",         "a%b%%c",    "d%/%%.tmp",
                                           "/%%/x%%/%", "%%%%-%%%%", std::string(100, '%')};
  for (const std::string& model : models) {
    SCOPED_TRACE(model);
    fs::error_code ec(EIO, orvex::system::system_category());
    const std::string result = fs::unique_path(model, ec).native();
    EXPECT_TRUE(HasError(ec, 0, "system"));
    EXPECT_EQ(check_digits(model, result), "");
    EXPECT_EQ(check_digits(model, fs::unique_path(model).native()), "");
  }
  // The default model, and two results that differ (16 random digits).
  const std::string first = fs::unique_path().native();
  EXPECT_EQ(check_digits("%%%%-%%%%-%%%%-%%%%", first), "");
  EXPECT_NE(fs::unique_path().native(), first);
  // All sixteen digits turn up in a long result.
  const std::string long_result = fs::unique_path(std::string(640, '%')).native();
  EXPECT_EQ(std::set<char>(long_result.begin(), long_result.end()).size(), 16u);
  EXPECT_EQ(opens(), closes());
}

TEST_F(UniquePath, NoPercentOpensNoDevice) {
  const std::vector<std::string> models = {"", "tmp-file", "a/b.c", std::string("n\0ul", 4)};
  for (const std::string& model : models) {
    SCOPED_TRACE(model);
    fs::error_code ec(EIO, orvex::system::system_category());
    EXPECT_EQ(fs::unique_path(model, ec).native(), model);
    EXPECT_TRUE(HasError(ec, 0, "system"));
  }
  EXPECT_EQ(opens(), 0);
  // A NUL byte is ordinary text: the model never reaches the system.
  const std::string with_nul("a\0%", 3);
  EXPECT_EQ(check_digits(with_nul, fs::unique_path(with_nul).native()), "");
}

// One fill gives 32 digits; each further 32 reopen the device.
TEST_F(UniquePath, DeviceOpenedOncePerThirtyTwoDigits) {
  orvex_test::NoDescriptorLeak guard;
  struct row {
    std::size_t percents;
    int opens;
  };
  for (const row& r : std::vector<row>{{1, 1}, {32, 1}, {33, 2}, {64, 2}, {65, 3}}) {
    SCOPED_TRACE(r.percents);
    fault::reset();
    fault::only_under("/dev/");
    const std::string model = "x" + std::string(r.percents, '%');
    EXPECT_EQ(check_digits(model, fs::unique_path(model).native()), "");
    EXPECT_EQ(opens(), r.opens);
    EXPECT_EQ(closes(), r.opens);
  }
}

TEST_F(UniquePath, LowNibbleFirstFromKnownBytes) {
  orvex_test::NoDescriptorLeak guard;
  // 0x3C first; then bytes whose nibbles count up, low before high.
  std::string bytes = "\x3C";
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>(((2 * i + 1) << 4) | (2 * i));
  bytes += std::string(7, '\0');
  ASSERT_EQ(bytes.size(), 16u);

  fault::supply("read", bytes);
  EXPECT_EQ(fs::unique_path("x-%%").native(), "x-c3");

  // The 33rd digit refills the buffer from a fresh open of the device.
  fault::supply("read", bytes, 1, 2);
  EXPECT_EQ(fs::unique_path("%%/" + std::string(31, '%')).native(),
            "c3/0123456789abcdef" + std::string(14, '0') + "c");
  EXPECT_EQ(opens(), 3);
  EXPECT_EQ(closes(), 3);
}

// A device that runs dry must not make the fill loop: EIO, device closed.
TEST_F(UniquePath, ZeroByteReadIsEIO) {
  orvex_test::NoDescriptorLeak guard;
  struct row {
    std::string first;  // what the first read gives
    int reads;          // reads made before giving up
  };
  for (const row& r : std::vector<row>{{"", 1}, {"12345", 2}}) {
    SCOPED_TRACE(r.first.size());
    fault::reset();
    fault::only_under("/dev/");
    fault::supply("read", r.first);
    fault::supply("read", "", 2);
    fs::error_code ec;
    EXPECT_TRUE(fs::unique_path("a%", ec).empty());
    EXPECT_TRUE(HasError(ec, EIO, "system"));
    EXPECT_EQ(reads(), r.reads);
    EXPECT_EQ(opens(), 1);
    EXPECT_EQ(closes(), 1);

    fault::supply("read", "", 1);
    EXPECT_TRUE(ThrowsUniquePathError([] { fs::unique_path("%"); }, EIO));
  }
}

TEST_F(UniquePath, BothDevicesFailingReportsTheSecondOpen) {
  orvex_test::NoDescriptorLeak guard;
  fault::fail("open", ENOENT, 1);
  fault::fail("open", EACCES, 2);
  fs::error_code ec;
  EXPECT_TRUE(fs::unique_path("a%", ec).empty());
  EXPECT_TRUE(HasError(ec, EACCES, "system"));
  EXPECT_EQ(opens(), 2);
  EXPECT_EQ(reads(), 0);
  EXPECT_EQ(closes(), 0);

  fault::fail("open", ENOENT, 1);
  fault::fail("open", EPERM, 2);
  EXPECT_TRUE(ThrowsUniquePathError([] { fs::unique_path("%"); }, EPERM));
}

TEST_F(UniquePath, FallsBackToDevRandom) {
  orvex_test::NoDescriptorLeak guard;
  std::vector<std::string> opened;
  fault::on_call("open", [&](const char* p) { opened.push_back(p); });
  fault::fail("open", ENOENT, 1);
  fs::error_code ec(EIO, orvex::system::system_category());
  EXPECT_EQ(check_digits("r-%%", fs::unique_path("r-%%", ec).native()), "");
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_EQ(opened, (std::vector<std::string>{"/dev/urandom", "/dev/random"}));
  EXPECT_EQ(closes(), 1);
}

TEST_F(UniquePath, FailedReadClosesTheDeviceAndIsNotRetried) {
  orvex_test::NoDescriptorLeak guard;
  struct row {
    int err;
    std::size_t percents;
    int failing_read;
    int opens;
  };
  // EINTR is a failure like any other; a failure in the second fill.
  for (const row& r : std::vector<row>{{EINTR, 1, 1, 1}, {EIO, 1, 1, 1}, {EIO, 33, 2, 2}}) {
    SCOPED_TRACE(std::to_string(r.err) + " at read " + std::to_string(r.failing_read));
    fault::reset();
    fault::only_under("/dev/");
    fault::fail("read", r.err, r.failing_read);
    fs::error_code ec;
    EXPECT_TRUE(fs::unique_path(std::string(r.percents, '%'), ec).empty());
    EXPECT_TRUE(HasError(ec, r.err, "system"));
    EXPECT_EQ(reads(), r.failing_read);
    EXPECT_EQ(opens(), r.opens);
    EXPECT_EQ(closes(), r.opens);

    fault::fail("read", r.err, r.failing_read);
    EXPECT_TRUE(
        ThrowsUniquePathError([&] { fs::unique_path(std::string(r.percents, '%')); }, r.err));
  }
}

TEST_F(UniquePath, ShortReadsAreContinued) {
  orvex_test::NoDescriptorLeak guard;
  fault::limit("read", 5, 1, 3);  // 5 + 5 + 5, then the last byte
  const std::string model(32, '%');
  EXPECT_EQ(check_digits(model, fs::unique_path(model).native()), "");
  EXPECT_EQ(reads(), 4);
  EXPECT_EQ(opens(), 1);
  EXPECT_EQ(closes(), 1);
}

}  // namespace

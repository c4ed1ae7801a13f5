// unique_path: the digits it writes, when and how often it opens the random
// device, and every way a fill can fail. Device calls are counted and failed
// through the test fault layer; known device contents come from a regular
// file bound over /dev/urandom in a child's private mount namespace.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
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

  // Runs `check` in a forked child in which /dev/urandom is a regular file
  // holding `bytes`. Returns "skip: ..." when the child cannot get a mount
  // namespace of its own, otherwise the check's description of a failure
  // (empty on success).
  std::string with_urandom(const std::string& bytes, const std::function<std::string()>& check) {
    const fs::path file = make_file("urandom", bytes);
    int fds[2];
    if (::pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return std::string("fork: ") + std::strerror(errno);
    }
    if (pid == 0) {
      ::close(fds[0]);
      std::string result;
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(file.c_str(), "/dev/urandom", nullptr, MS_BIND, nullptr) != 0) {
        result = std::string("skip: no private mount namespace: ") + std::strerror(errno);
      } else {
        fault::reset();
        fault::only_under("/dev/");
        try {
          result = check();
        } catch (const std::exception& e) {
          result = std::string("unexpected exception: ") + e.what();
        }
      }
      const char* data = result.data();
      std::size_t left = result.size();
      while (left > 0) {
        const ssize_t n = ::write(fds[1], data, left);
        if (n <= 0) break;
        data += n;
        left -= static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
      result.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) result += " (child died)";
    return result;
  }
};

#define EXPECT_IN_CHILD(outcome)                                   \
  do {                                                             \
    const std::string outcome_ = (outcome);                        \
    if (outcome_.rfind("skip:", 0) == 0) GTEST_SKIP() << outcome_; \
    EXPECT_EQ(outcome_, "");                                       \
  } while (0)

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
  EXPECT_IN_CHILD(with_urandom(bytes, [] {
    std::string problems;
    const std::string two = fs::unique_path("x-%%").native();
    if (two != "x-c3") problems += "x-%% gave " + two + "; ";
    // The device is reopened for the 33rd digit, so the file is read from
    // its start again.
    const std::string many = fs::unique_path("%%/" + std::string(31, '%')).native();
    const std::string want = "c3/0123456789abcdef" + std::string(14, '0') + "c";
    if (many != want) problems += "got " + many + ", expected " + want + "; ";
    const std::string more = fs::unique_path(std::string(33, '%')).native();
    if (more !=
        "c3"
        "0123456789abcdef" +
            std::string(14, '0') + "c")
      problems += "33 digits gave " + more + "; ";
    if (fault::calls("open") != 5) problems += " opens: " + std::to_string(fault::calls("open"));
    return problems;
  }));
}

// A device that runs dry must not make the fill loop: EIO, device closed.
TEST_F(UniquePath, ZeroByteReadIsEIO) {
  orvex_test::NoDescriptorLeak guard;
  for (const std::string& content : {std::string(), std::string("12345")}) {
    SCOPED_TRACE(content.size());
    EXPECT_IN_CHILD(with_urandom(content, [&] {
      std::string problems;
      const int before = orvex_test::open_descriptor_count();
      fs::error_code ec;
      const fs::path result = fs::unique_path("a%", ec);
      if (!result.empty()) problems += "result '" + result.native() + "'; ";
      if (!HasError(ec, EIO, "system")) problems += "ec is " + ec.message() + "; ";
      const int expected_reads = content.empty() ? 1 : 2;  // the short read, then 0 bytes
      if (fault::calls("read") != expected_reads)
        problems += "reads: " + std::to_string(fault::calls("read")) + "; ";
      if (!ThrowsUniquePathError([] { fs::unique_path("%"); }, EIO))
        problems += "throwing form differs; ";
      if (fault::calls("open") != 2 || fault::calls("close") != 2) problems += "not closed; ";
      if (orvex_test::open_descriptor_count() != before) problems += "descriptor leaked";
      return problems;
    }));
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

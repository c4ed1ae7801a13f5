// SPDX-License-Identifier: MIT

// The first filling of the initial path, raced by several threads. A program
// of its own, so that no earlier call has filled it already.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "orvex/filesystem.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
namespace fault = orvex_test::fault;

class InitialPath : public orvex_test::TempDirTest {};

TEST_F(InitialPath, ThreadsMakingTheFirstCallTogetherAllGetOneValue) {
  char* c = ::getcwd(nullptr, 0);
  ASSERT_NE(c, nullptr);
  const std::string saved(c);
  std::free(c);
  const std::string one = make_dir("one").native();
  const std::string two = make_dir("two").native();
  ASSERT_EQ(::chdir(one.c_str()), 0);

  // Every reading of the working directory first waits a little and then
  // finds it moved, so two fillings would give two different answers.
  std::atomic<int> readings{0};
  fault::reset();
  fault::on_call("getcwd", [&](const char*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)::chdir(readings++ % 2 == 0 ? two.c_str() : one.c_str());
  });

  constexpr int thread_count = 8;
  std::vector<std::string> results(thread_count);
  std::vector<std::string> errors(thread_count);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < thread_count; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < thread_count) std::this_thread::yield();
      fs::error_code ec;
      results[i] = fs::initial_path(ec).native();
      if (ec) errors[i] = ec.message();
    });
  }
  for (std::thread& t : threads) t.join();
  fault::reset();

  for (int i = 0; i < thread_count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(results[i], results[0]);
  }
  EXPECT_EQ(readings.load(), 1);
  char* resolved = ::realpath(two.c_str(), nullptr);
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(results[0], resolved);
  std::free(resolved);
  EXPECT_EQ(fs::initial_path().native(), results[0]);
  EXPECT_EQ(::chdir(saved.c_str()), 0);
}

}  // namespace

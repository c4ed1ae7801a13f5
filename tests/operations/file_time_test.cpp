// SPDX-License-Identifier: MIT

// Modification and access times to the nanosecond: setting and reading them
// back, each setter leaving the other time alone, times before 1970, the
// flooring conversion to whole seconds, and the failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "orvex/filesystem.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
namespace fault = orvex_test::fault;
using fs::error_code;
using fs::file_time_type;
using orvex_test::HasError;
using orvex_test::stale;
using orvex_test::ThrowsFsError;

// Takes a count of nanoseconds since 1970, negative for earlier times, so the rows below can state
// exact ticks.
file_time_type at_ns(std::int64_t count) { return file_time_type(std::chrono::nanoseconds(count)); }

struct times_of {
  struct timespec access;
  struct timespec modification;
};

// Asks the system directly, not the library, so the setters are checked against what the file
// really holds. With follow false it reads the times of a link itself instead of those of its
// target.
times_of stat_times(const fs::path& p, bool follow = true) {
  struct stat st;
  const int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  EXPECT_EQ(rc, 0) << p.native();
  return {st.st_atim, st.st_mtim};
}

// Puts both times at known values without using the library. utimensat takes the access time first
// and the modification time second, and flags of 0 make it follow links. The return type must stay
// void, because ASSERT_EQ leaves the function with a plain return.
void set_times(const fs::path& p, struct timespec access, struct timespec modification) {
  const struct timespec times[2] = {access, modification};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p.native();
}

::testing::AssertionResult Same(const struct timespec& got, std::int64_t sec, long nsec) {
  if (got.tv_sec == sec && got.tv_nsec == nsec) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << got.tv_sec << ", " << got.tv_nsec
                                       << "), expected (" << sec << ", " << nsec << ")";
}

class FileTime : public orvex_test::TempDirTest {};

// Each row: the time in nanoseconds since 1970 and the (seconds,
// nanoseconds) the system must hold for it, the fraction never negative.
struct time_row {
  std::int64_t count;
  std::int64_t sec;
  long nsec;
};
// Before 1970 the seconds round down and the fraction counts upward from there: -500000000 is -1 s
// plus 500000000 ns. The 1920 row lies one nanosecond after a whole second, so
// -1577923199999999999 is -1577923200 s plus 1 ns; truncating toward zero would give -1577923199
// and a negative fraction, which the system does not accept.
const time_row time_rows[] = {
    {INT64_C(1797816300123456789), 1797816300, 123456789},
    {INT64_C(1000000001), 1, 1},
    {0, 0, 0},
    {-1, -1, 999999999},
    {INT64_C(-500000000), -1, 500000000},
    {INT64_C(-1577923199999999999), -1577923200, 1},        // 1920
    {INT64_C(4102444800999999999), 4102444800, 999999999},  // 2100
};

TEST_F(FileTime, EachTimeSetAndReadBackToTheNanosecondLeavingTheOther) {
  const fs::path f = make_file("f", "x");
  // Differs from every row in both seconds and fraction, so a setter that also wrote the other
  // time would show.
  const struct timespec other = {1000000000, 987654321};
  for (const time_row& r : time_rows) {
    SCOPED_TRACE(r.count);
    const file_time_type t = at_ns(r.count);

    // Both times go back to the known value before each setter runs, so the time it must leave
    // alone can be compared exactly and nothing carries over from the previous row.
    set_times(f, other, other);
    error_code ec = stale;
    fs::last_write_time(f, t, ec);
    EXPECT_TRUE(HasError(ec, 0, "system"));
    times_of now = stat_times(f);
    EXPECT_TRUE(Same(now.modification, r.sec, r.nsec));
    EXPECT_TRUE(Same(now.access, other.tv_sec, other.tv_nsec));
    EXPECT_EQ(fs::last_write_file_time(f), t);
    // The setter has just left ec at zero, so it is made stale again; otherwise the check after
    // the read could pass on the earlier result.
    ec = stale;
    EXPECT_EQ(fs::last_write_file_time(f, ec), t);
    EXPECT_TRUE(HasError(ec, 0, "system"));
    // The whole-second reading and the flooring conversion agree.
    EXPECT_EQ(fs::last_write_time(f), r.sec);
    // For the row -1 both give -1, not 0: one nanosecond before 1970 belongs to the second that
    // starts at -1.
    EXPECT_EQ(fs::to_time_t(t), r.sec);

    set_times(f, other, other);
    // The throwing form of the setter is used here, while the modification time above was set
    // through the ec form.
    fs::last_access_time(f, t);
    now = stat_times(f);
    EXPECT_TRUE(Same(now.access, r.sec, r.nsec));
    EXPECT_TRUE(Same(now.modification, other.tv_sec, other.tv_nsec));
    ec = stale;
    EXPECT_EQ(fs::last_access_time(f, ec), t);
    EXPECT_TRUE(HasError(ec, 0, "system"));
    EXPECT_EQ(fs::last_access_time(f), t);
  }
}

TEST_F(FileTime, LinksAreFollowed) {
  const fs::path f = make_file("f", "x");
  const fs::path link = make_symlink(f.native(), "link");
  // Taken with lstat before the setters run, to show afterwards that the link's own modification
  // time did not move.
  const times_of link_before = stat_times(link, false);
  // The two times differ in seconds and in fraction, so a setter or reader that took the wrong one
  // would be caught.
  const file_time_type t = at_ns(INT64_C(1234567890123456789));
  const file_time_type u = at_ns(INT64_C(1111111111222222222));
  fs::last_write_time(link, t);
  fs::last_access_time(link, u);
  EXPECT_TRUE(Same(stat_times(f).modification, 1234567890, 123456789));
  EXPECT_TRUE(Same(stat_times(f).access, 1111111111, 222222222));
  EXPECT_EQ(fs::last_write_file_time(link), t);
  EXPECT_EQ(fs::last_access_time(link), u);
  // Only the modification time of the link is compared, since merely following a link may update
  // its access time.
  const times_of link_after = stat_times(link, false);
  EXPECT_TRUE(Same(link_after.modification, link_before.modification.tv_sec,
                   link_before.modification.tv_nsec));
}

TEST_F(FileTime, ToTimeTRoundsTowardNegativeInfinity) {
  static_assert(fs::to_time_t(file_time_type(std::chrono::nanoseconds(-1))) == -1,
                "usable in constant expressions");
  // A whole second stays as it is, and any fraction below it goes down: -1000000000 gives -1, but
  // -1000000001 gives -2. The last two rows are the ends of a signed 64-bit count: the lowest,
  // -9223372036854775808 ns, rounds down to -9223372037, and the highest rounds down to
  // 9223372036.
  const struct {
    file_time_type t;
    std::time_t expected;
  } rows[] = {
      {at_ns(0), 0},
      {at_ns(999999999), 0},
      {at_ns(1000000000), 1},
      {at_ns(-1), -1},
      {at_ns(-1000000000), -1},
      {at_ns(-1000000001), -2},
      {at_ns(INT64_C(-86400000000001)), -86401},
      {file_time_type::min(), -9223372037},
      {file_time_type::max(), 9223372036},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.t.time_since_epoch().count());
    EXPECT_EQ(fs::to_time_t(r.t), r.expected);
  }
}

TEST_F(FileTime, FailuresInBothForms) {
  const fs::path f = make_file("f");
  const fs::path missing = at("missing");
  // The length 3 keeps the NUL and the x after it; built from the bare literal, the string would
  // end at "f".
  const fs::path bad(std::string("f\0x", 3));
  const file_time_type t = at_ns(5);
  // The neutral result of the reading functions: with an error in ec they return the lowest time
  // there is.
  const file_time_type failed = file_time_type::min();
  struct row {
    const char* name;
    // The `ec` form; true when it returned the neutral result.
    std::function<bool(const fs::path&, error_code&)> with_code;
    std::function<void(const fs::path&)> throwing;
    // Picks the system call to make fail further down: utimensat for a setter, stat for a reader.
    bool is_setter;
  };
  const row rows[] = {
      {"last_write_file_time",
       [&](const fs::path& p, error_code& ec) { return fs::last_write_file_time(p, ec) == failed; },
       [&](const fs::path& p) { fs::last_write_file_time(p); }, false},
      {"last_access_time",
       [&](const fs::path& p, error_code& ec) { return fs::last_access_time(p, ec) == failed; },
       [&](const fs::path& p) { fs::last_access_time(p); }, false},
      {"last_write_time",
       [&](const fs::path& p, error_code& ec) {
         // A setter has no result to compare, so this form returns true and the row rests on ec
         // alone.
         fs::last_write_time(p, t, ec);
         return true;
       },
       [&](const fs::path& p) { fs::last_write_time(p, t); }, true},
      {"last_access_time",
       [&](const fs::path& p, error_code& ec) {
         fs::last_access_time(p, t, ec);
         return true;
       },
       [&](const fs::path& p) { fs::last_access_time(p, t); }, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The reader and the setter of the access time are overloads of one name, so their two rows
    // expect the same message.
    const std::string message = std::string("orvex::filesystem::") + r.name;
    error_code ec;
    // ENOENT comes from the system call and carries the system category; the refusal of the NUL
    // byte below is the library's own and carries the generic one.
    EXPECT_TRUE(r.with_code(missing, ec));
    EXPECT_TRUE(HasError(ec, ENOENT, "system"));
    EXPECT_TRUE(ThrowsFsError([&] { r.throwing(missing); }, ENOENT, "system", message, missing));

    // A NUL byte is refused before the system is asked.
    fault::reset();
    ec.clear();
    EXPECT_TRUE(r.with_code(bad, ec));
    EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
    EXPECT_TRUE(ThrowsFsError([&] { r.throwing(bad); }, EINVAL, "generic", message, bad));
    // Neither call may have been made since the reset, in either form. The sum covers readers and
    // setters with one check.
    EXPECT_EQ(fault::calls("stat") + fault::calls("utimensat"), 0);

    // The file is there but the time cannot be read or set.
    const char* call = r.is_setter ? "utimensat" : "stat";
    fault::fail(call, EPERM);
    ec.clear();
    EXPECT_TRUE(r.with_code(f, ec));
    EXPECT_TRUE(HasError(ec, EPERM, "system"));
    // Armed afresh, so that the throwing form meets a failure of its own.
    fault::fail(call, EPERM);
    EXPECT_TRUE(ThrowsFsError([&] { r.throwing(f); }, EPERM, "system", message, f));
  }
}

TEST_F(FileTime, ATimeBeyondTheSpanIsOverflow) {
  const fs::path f = make_file("f");
  // A signed 64-bit count of nanoseconds ends at 9223372036 seconds, in 2262, so 10000000000
  // seconds cannot be held in a file_time_type though a timespec has room for it.
  const struct timespec year_2286 = {10000000000, 0};
  set_times(f, year_2286, year_2286);
  // A file system with a narrower range may store another time without an error, so the value is
  // read back before anything is expected of it.
  if (stat_times(f).modification.tv_sec != year_2286.tv_sec)
    GTEST_SKIP() << "the file system does not keep times past 2262";
  error_code ec;
  // The lowest time is returned here too, so only ec tells this failure from a file that really
  // holds that time.
  EXPECT_EQ(fs::last_write_file_time(f, ec), file_time_type::min());
  EXPECT_TRUE(HasError(ec, EOVERFLOW, "generic"));
  EXPECT_EQ(fs::last_access_time(f, ec), file_time_type::min());
  EXPECT_TRUE(HasError(ec, EOVERFLOW, "generic"));
  EXPECT_TRUE(ThrowsFsError([&] { fs::last_write_file_time(f); }, EOVERFLOW, "generic",
                            "orvex::filesystem::last_write_file_time", f));
  // The whole-second reading has the room.
  EXPECT_EQ(fs::last_write_time(f), year_2286.tv_sec);
}

}  // namespace

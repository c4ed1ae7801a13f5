// SPDX-License-Identifier: MIT

// The status queries and the attribute queries and setters: what stat,
// statfs, utimensat and fchmodat tell or change about one path.

#include "orvex/filesystem/operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/features.hpp"
#if ORVEX_FS_HAVE_STATFS
#include <sys/statfs.h>
#else
#include <sys/statvfs.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "internal.hpp"
#include "orvex/filesystem/directory.hpp"
#include "orvex/filesystem/file_status.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

namespace detail {

// --- status ----------------------------------------------------------------------

file_status status(const path& p, error_code* ec) { return query_status(p, ec, true); }

file_status symlink_status(const path& p, error_code* ec) { return query_status(p, ec, false); }

// --- attributes ------------------------------------------------------------------

namespace {

// stat on a path already checked for NUL bytes; 0 or errno.
int stat_errno(const path& p, struct stat& st) noexcept {
  return ::stat(p.c_str(), &st) == 0 ? 0 : errno;
}

}  // namespace

bool possible_large_file_size_support() noexcept { return true; }

bool equivalent(const path& p1, const path& p2, error_code* ec) {
  if (reject_nul(p1, p2, ec, message_of::equivalent)) return false;
  struct stat st2;
  const int e2 = stat_errno(p2, st2);
  struct stat st1;
  const int e1 = stat_errno(p1, st1);
  if (e1 != 0 && e2 != 0) {
    // Neither can be queried: the first path's failure is the one reported,
    // as it is the one the caller named first.
    error(e1, p1, p2, ec, message_of::equivalent);
    return false;
  }
  if (e1 != 0 || e2 != 0) {
    // Something that exists is not the same as nothing: no failure.
    clear_code(ec);
    return false;
  }
  return st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino && st1.st_size == st2.st_size &&
         st1.st_mtime == st2.st_mtime;
}

std::uint64_t file_size(const path& p, error_code* ec) {
  constexpr std::uint64_t failed = static_cast<std::uint64_t>(-1);
  if (reject_nul(p, ec, message_of::file_size)) return failed;
  struct stat st;
  if (error(stat_errno(p, st), p, ec, message_of::file_size)) return failed;
  if (!S_ISREG(st.st_mode)) {
    error(EPERM, p, ec, message_of::file_size);
    return failed;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t hard_link_count(const path& p, error_code* ec) {
  if (reject_nul(p, ec, message_of::hard_link_count)) return 0;
  struct stat st;
  if (error(stat_errno(p, st), p, ec, message_of::hard_link_count)) return 0;
  return static_cast<std::uint64_t>(st.st_nlink);
}

bool is_empty(const path& p, error_code* ec) {
  if (reject_nul(p, ec, message_of::is_empty)) return false;
  struct stat st;
  if (error(stat_errno(p, st), p, ec, message_of::is_empty)) return false;
  if (!S_ISDIR(st.st_mode)) return st.st_size == 0;
  if (!ec) return directory_iterator(p) == end_dir_itr;
  // A directory that cannot be opened or read is not known to be empty: a
  // caller reading the answer without looking at the code must not take
  // it for empty.
  const directory_iterator it(p, *ec);
  if (*ec) return false;
  return it == end_dir_itr;
}

std::time_t last_write_time(const path& p, error_code* ec) {
  if (reject_nul(p, ec, message_of::last_write_time)) return -1;
  struct stat st;
  if (error(stat_errno(p, st), p, ec, message_of::last_write_time)) return -1;
  return st.st_mtime;
}

namespace {

using nanoseconds = std::chrono::nanoseconds;
constexpr nanoseconds::rep nanoseconds_per_second = 1000000000;

// The system's (seconds, nanoseconds) as a file time; false when it lies
// beyond the span of file_time_type.
bool to_file_time(const struct timespec& ts, file_time_type& out) noexcept {
  nanoseconds::rep seconds = ts.tv_sec;
  nanoseconds::rep fraction = ts.tv_nsec;
  // Before 1970 the fraction is added to a negative second: borrowing one
  // second keeps the product in range down to the very first nanosecond.
  if (seconds < 0 && fraction > 0) {
    ++seconds;
    fraction -= nanoseconds_per_second;
  }
  nanoseconds::rep count;
  if (__builtin_mul_overflow(seconds, nanoseconds_per_second, &count) ||
      __builtin_add_overflow(count, fraction, &count))
    return false;
  out = file_time_type(nanoseconds(count));
  return true;
}

// A file time as the system's (seconds, nanoseconds), the fraction always in
// [0, 1 s): half a second before 1970 is (-1, 500000000).
struct timespec to_timespec(file_time_type t) noexcept {
  const nanoseconds::rep count = t.time_since_epoch().count();
  nanoseconds::rep seconds = count / nanoseconds_per_second;
  nanoseconds::rep fraction = count % nanoseconds_per_second;
  if (fraction < 0) {
    --seconds;
    fraction += nanoseconds_per_second;
  }
  struct timespec ts;
  ts.tv_sec = static_cast<std::time_t>(seconds);
  ts.tv_nsec = static_cast<long>(fraction);
  return ts;
}

enum which_time { access_time = 0, modification_time = 1 };

file_time_type read_time(const path& p, which_time which, error_code* ec, const char* message) {
  constexpr file_time_type failed = file_time_type::min();
  if (reject_nul(p, ec, message)) return failed;
  struct stat st;
  if (error(stat_errno(p, st), p, ec, message)) return failed;
  file_time_type t;
  if (!to_file_time(which == modification_time ? st.st_mtim : st.st_atim, t)) {
    report(error_code(EOVERFLOW, generic_category()), p, ec, message);
    return failed;
  }
  return t;
}

// Sets one time (links followed). UTIME_OMIT leaves the other exactly as it
// is, to the nanosecond: reading it first and writing it back would race
// with whoever else touches the file.
void write_time(const path& p, const struct timespec& value, which_time which, error_code* ec,
                const char* message) {
  if (reject_nul(p, ec, message)) return;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = times[0];
  times[which] = value;
  error(::utimensat(AT_FDCWD, p.c_str(), times, 0) == 0 ? 0 : errno, p, ec, message);
}

}  // namespace

void last_write_time(const path& p, std::time_t new_time, error_code* ec) {
  struct timespec value;
  value.tv_sec = new_time;
  value.tv_nsec = 0;
  write_time(p, value, modification_time, ec, message_of::last_write_time);
}

file_time_type last_write_file_time(const path& p, error_code* ec) {
  return read_time(p, modification_time, ec, message_of::last_write_file_time);
}

void last_write_time(const path& p, file_time_type new_time, error_code* ec) {
  write_time(p, to_timespec(new_time), modification_time, ec, message_of::last_write_time);
}

file_time_type last_access_time(const path& p, error_code* ec) {
  return read_time(p, access_time, ec, message_of::last_access_time);
}

void last_access_time(const path& p, file_time_type new_time, error_code* ec) {
  write_time(p, to_timespec(new_time), access_time, ec, message_of::last_access_time);
}

void permissions(const path& p, perms prms, error_code* ec) {
  // Adding and removing at once is no request at all.
  if ((prms & add_perms) && (prms & remove_perms)) return;
  if (reject_nul(p, ec, message_of::permissions)) return;
  const bool on_link = (prms & symlink_perms) != 0;
  error_code local;
  const file_status current = on_link ? symlink_status(p, &local) : status(p, &local);
  if (local) {
    report(local, p, ec, message_of::permissions);
    return;
  }
  perms wanted = prms;
  if (prms & add_perms)
    wanted = prms | current.permissions();
  else if (prms & remove_perms)
    wanted = current.permissions() & ~prms;
  const mode_t mode = static_cast<mode_t>(wanted & active_bits);
  if (::fchmodat(AT_FDCWD, p.c_str(), mode, on_link ? AT_SYMLINK_NOFOLLOW : 0) != 0)
    report(error_code(errno, generic_category()), p, ec, message_of::permissions);
}

space_info space(const path& p, error_code* ec) {
  space_info info{0, 0, 0};
  if (reject_nul(p, ec, message_of::space)) return info;
#if ORVEX_FS_HAVE_STATFS
  struct statfs vfs;
  if (error(::statfs(p.c_str(), &vfs) == 0 ? 0 : errno, p, ec, message_of::space)) return info;
  const std::uint64_t block = static_cast<std::uint64_t>(vfs.f_bsize);
#else
  // POSIX counts the blocks in fragments (f_frsize).
  struct statvfs vfs;
  if (error(::statvfs(p.c_str(), &vfs) == 0 ? 0 : errno, p, ec, message_of::space)) return info;
  const std::uint64_t block = static_cast<std::uint64_t>(vfs.f_frsize);
#endif
  info.capacity = static_cast<std::uint64_t>(vfs.f_blocks) * block;
  info.free = static_cast<std::uint64_t>(vfs.f_bfree) * block;
  info.available = static_cast<std::uint64_t>(vfs.f_bavail) * block;
  return info;
}

}  // namespace detail

}  // namespace filesystem
}  // namespace orvex

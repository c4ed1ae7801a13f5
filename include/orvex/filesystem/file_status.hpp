// SPDX-License-Identifier: MIT

// orvex/filesystem/file_status.hpp
//
// How the library describes what exists at a path: the kind of file
// (`file_type`), its permission bits (`perms`) and the pair of both
// (`file_status`), with the predicates on a status; also `space_info`,
// `file_time_type` and `copy_option`, the value types of the attribute and
// copy operations.
//
// Thread safety: plain values and pure functions.

#ifndef ORVEX_FILESYSTEM_FILE_STATUS_HPP
#define ORVEX_FILESYSTEM_FILE_STATUS_HPP

#include "orvex/system/config.hpp"
#ifdef ORVEX_CXX17

#include <chrono>
#include <cstdint>
#include <ctime>

namespace orvex {
namespace filesystem {

// The kind of a file, or why its kind is not known.
enum file_type : std::int32_t {
  status_error = 0,    // the status could not be obtained
  file_not_found = 1,  // nothing exists at the path
  regular_file = 2,
  directory_file = 3,
  symlink_file = 4,  // only from symlink_status
  block_file = 5,
  character_file = 6,
  fifo_file = 7,
  socket_file = 8,
  reparse_file = 9,   // never produced on POSIX
  type_unknown = 10,  // something exists, of none of the kinds above
};

// Permission bits with the values of the POSIX mode bits, and the modifier
// bits that requests to `permissions` carry.
enum perms : std::int32_t {
  no_perms = 0,

  owner_read = 0400,
  owner_write = 0200,
  owner_exe = 0100,
  owner_all = 0700,

  group_read = 040,
  group_write = 020,
  group_exe = 010,
  group_all = 070,

  others_read = 04,
  others_write = 02,
  others_exe = 01,
  others_all = 07,

  all_all = 0777,

  set_uid_on_exe = 04000,
  set_gid_on_exe = 02000,
  sticky_bit = 01000,

  perms_mask = 07777,        // every meaningful permission bit
  perms_not_known = 0xFFFF,  // the permissions could not be learned

  add_perms = 0x1000,      // permissions(): add the given bits
  remove_perms = 0x2000,   // permissions(): clear the given bits
  symlink_perms = 0x4000,  // permissions(): act on a link itself
};

// The bitwise operators of the permission bits.
constexpr perms operator|(perms a, perms b) noexcept {
  return static_cast<perms>(static_cast<std::int32_t>(a) | static_cast<std::int32_t>(b));
}
constexpr perms operator&(perms a, perms b) noexcept {
  return static_cast<perms>(static_cast<std::int32_t>(a) & static_cast<std::int32_t>(b));
}
constexpr perms operator^(perms a, perms b) noexcept {
  return static_cast<perms>(static_cast<std::int32_t>(a) ^ static_cast<std::int32_t>(b));
}
constexpr perms operator~(perms a) noexcept {
  return static_cast<perms>(~static_cast<std::int32_t>(a));
}
inline perms& operator|=(perms& a, perms b) noexcept { return a = a | b; }
inline perms& operator&=(perms& a, perms b) noexcept { return a = a & b; }
inline perms& operator^=(perms& a, perms b) noexcept { return a = a ^ b; }

// A kind and permission bits. The default is (status_error, perms_not_known).
class file_status {
 public:
  // (status_error, perms_not_known), or the given kind and bits.
  constexpr file_status() noexcept : m_value(status_error), m_perms(perms_not_known) {}
  constexpr explicit file_status(file_type type, perms prms = perms_not_known) noexcept
      : m_value(type), m_perms(prms) {}

  // The kind and the permission bits, read and set.
  constexpr file_type type() const noexcept { return m_value; }
  constexpr perms permissions() const noexcept { return m_perms; }
  void type(file_type value) noexcept { m_value = value; }
  void permissions(perms value) noexcept { m_perms = value; }

  friend constexpr bool operator==(const file_status& a, const file_status& b) noexcept {
    return a.m_value == b.m_value && a.m_perms == b.m_perms;
  }
  friend constexpr bool operator!=(const file_status& a, const file_status& b) noexcept {
    return !(a == b);
  }

 private:
  file_type m_value;
  perms m_perms;
};

// Whether the status was learned at all, and whether something exists.
constexpr bool status_known(file_status s) noexcept { return s.type() != status_error; }
constexpr bool exists(file_status s) noexcept {
  return s.type() != status_error && s.type() != file_not_found;
}
// Whether the status is of the one kind each names.
constexpr bool is_regular_file(file_status s) noexcept { return s.type() == regular_file; }
constexpr bool is_directory(file_status s) noexcept { return s.type() == directory_file; }
constexpr bool is_symlink(file_status s) noexcept { return s.type() == symlink_file; }
constexpr bool is_block_file(file_status s) noexcept { return s.type() == block_file; }
constexpr bool is_character_file(file_status s) noexcept { return s.type() == character_file; }
constexpr bool is_fifo(file_status s) noexcept { return s.type() == fifo_file; }
constexpr bool is_socket(file_status s) noexcept { return s.type() == socket_file; }
// Something exists that is neither a regular file, a directory nor a link.
constexpr bool is_other(file_status s) noexcept {
  return exists(s) && !is_regular_file(s) && !is_directory(s) && !is_symlink(s);
}

// Sizes of a file system, in bytes.
struct space_info {
  std::uint64_t capacity;   // total size
  std::uint64_t free;       // free space
  std::uint64_t available;  // free space available to an unprivileged caller
};

// A file's time to the nanosecond: a point on the system clock, whose epoch
// is the one of the system's file times (1970-01-01 00:00:00 UTC). It spans
// the years 1677 to 2262; `file_time_type::min()` is what the `ec` forms of
// the time queries return on failure.
using file_time_type = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The whole second holding `t`, rounded toward negative infinity as the
// system's own whole-second times are: half a second before 1970 is -1, not
// 0, so it agrees with `last_write_time(p)` for every time.
constexpr std::time_t to_time_t(file_time_type t) noexcept {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

namespace detail {
// How `copy_file` treats an existing destination. Only `fail_on_existing`
// (0) selects exclusive creation; any other value overwrites.
enum class copy_option : std::int32_t {
  fail_on_existing = 0,
  overwrite_existing = 1,
};
}  // namespace detail
using detail::copy_option;

}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_CXX17
#endif  // ORVEX_FILESYSTEM_FILE_STATUS_HPP

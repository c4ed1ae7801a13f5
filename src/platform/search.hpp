// SPDX-License-Identifier: MIT

// src/platform/search.hpp (not installed)
//
// Directories opened only to make, open or ask about names in them: with
// O_PATH (or POSIX's O_SEARCH) that takes no read permission on the
// directory; where the platform has neither, the open is O_RDONLY, which
// does. And the climb from a directory to the root by "..", which goes on
// past directories that may be searched but not read in either case.

#ifndef ORVEX_FS_SRC_PLATFORM_SEARCH_HPP
#define ORVEX_FS_SRC_PLATFORM_SEARCH_HPP

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "platform/features.hpp"

namespace orvex {
namespace filesystem {
namespace detail {
namespace platform {

// The access mode of an open for lookups alone, to be or-ed with
// O_DIRECTORY and the rest; whether it takes read permission.
#if ORVEX_FS_HAVE_O_PATH
constexpr int search_access = O_PATH;
constexpr bool search_needs_read = false;
#elif defined(O_SEARCH) && !ORVEX_FS_PORTABLE_BUILD
constexpr int search_access = O_SEARCH;
constexpr bool search_needs_read = false;
#else
constexpr int search_access = O_RDONLY;
constexpr bool search_needs_read = true;
#endif

#ifdef PATH_MAX
constexpr std::size_t climb_step_size = PATH_MAX;
#else
constexpr std::size_t climb_step_size = 4096;  // the system sets no limit of its own
#endif

// Climbs from a directory towards the root, one parent at a time, holding
// at most one descriptor of its own (closed with it). It stands on a
// directory named relative to a descriptor: `status` tells about that
// directory, `up` moves to its parent. Where a directory on the way cannot
// be opened for want of read permission (the open takes it), its parent is
// reached by one more ".." in the name, relative to the last directory
// opened, so that the climb goes wherever a search may go.
class climb {
 public:
  // Stands on `name` (a name, "." or "name/..", links followed) in `dir`,
  // which stays the caller's. A name that does not fit makes every call
  // fail with ENAMETOOLONG.
  climb(int dir, const char* name) noexcept : m_from(dir) {
    const std::size_t n = std::strlen(name);
    if (n >= sizeof m_step) {
      m_len = sizeof m_step;
      return;
    }
    std::memcpy(m_step, name, n + 1);
    m_len = n;
  }
  climb(const climb&) = delete;
  climb& operator=(const climb&) = delete;
  ~climb() {
    if (m_fd >= 0) ::close(m_fd);
  }

  // The status of the directory it stands on: 0 or an errno.
  int status(struct stat& st) const noexcept {
    if (m_len >= sizeof m_step) return ENAMETOOLONG;
    return ::fstatat(m_from, m_step, &st, 0) == 0 ? 0 : errno;
  }

  // Moves on to the parent of the directory it stands on: 0 or an errno.
  int up() noexcept {
    if (m_len >= sizeof m_step) return ENAMETOOLONG;
    const int fd = ::openat(m_from, m_step, search_access | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      if (m_fd >= 0) ::close(m_fd);
      m_fd = m_from = fd;
      std::memcpy(m_step, "..", sizeof "..");
      m_len = 2;
      return 0;
    }
    const int e = errno;
    if (!search_needs_read || e != EACCES || m_len + 3 >= sizeof m_step) return e;
    std::memcpy(m_step + m_len, "/..", sizeof "/..");
    m_len += 3;
    return 0;
  }

 private:
  int m_from;
  int m_fd = -1;
  char m_step[climb_step_size];
  std::size_t m_len = 0;
};

}  // namespace platform
}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_FS_SRC_PLATFORM_SEARCH_HPP

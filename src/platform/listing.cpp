// SPDX-License-Identifier: MIT

// Directory listings for the tree engine (see listing.hpp): getdents64 into
// the caller's buffer, or readdir on a stream copied into it.

#include "platform/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvex {
namespace filesystem {
namespace detail {
namespace platform {

#if ORVEX_FS_HAVE_GETDENTS64

listing& listing::operator=(listing&&) noexcept { return *this; }

listing::~listing() = default;

// A directory removed while it is being listed (by another thread of a
// removal, or anyone) has nothing more to give: the system says ENOENT,
// which is the end of the listing, as the C library's reader takes it too.
ssize_t listing::read(int fd, char* buffer, std::size_t size) noexcept {
  ssize_t n;
  do n = ::getdents64(fd, buffer, size);
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno == ENOENT) return 0;
  return n;
}

int listing::close(int fd) noexcept { return ::close(fd); }

int listing::hand_over(int fd) noexcept { return fd; }

long count_members(const char* path) noexcept {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  alignas(listing_record) char buffer[4096];
  long count = 0;
  listing l;
  for (;;) {
    const ssize_t n = l.read(fd, buffer, sizeof buffer);
    if (n < 0) count = -1;
    if (n <= 0) break;
    for (ssize_t pos = 0; pos < n;) {
      const listing_record* r = reinterpret_cast<const listing_record*>(buffer + pos);
      if (r->d_name[0] != '.') ++count;
      pos += r->d_reclen;
    }
  }
  l.close(fd);
  return count;
}

#else

namespace {

constexpr std::size_t name_offset = offsetof(listing_record, d_name);

// The bytes a record of a name of `n` bytes takes, its NUL and the padding
// that keeps the next record aligned included.
std::size_t record_size(std::size_t n) noexcept {
  constexpr std::size_t align = alignof(listing_record);
  return (name_offset + n + 1 + align - 1) / align * align;
}

// Whether the stream's entry fits in the `room` left; it is then copied
// there.
bool put(const struct dirent* d, char* at, std::size_t room) noexcept {
  const std::size_t n = std::strlen(d->d_name);
  const std::size_t size = record_size(n);
  if (size > room || size > UINT16_MAX) return false;
  listing_record* r = reinterpret_cast<listing_record*>(at);
  r->d_reclen = static_cast<std::uint16_t>(size);
#if ORVEX_FS_HAVE_D_TYPE
  r->d_type = d->d_type;
#else
  r->d_type = kind_unknown;
#endif
  std::memcpy(at + name_offset, d->d_name, n + 1);
  return true;
}

}  // namespace

listing& listing::operator=(listing&& other) noexcept {
  if (this != &other) {
    if (m_dir) ::closedir(m_dir);
    m_dir = other.m_dir;
    m_pending = other.m_pending;
    m_error = other.m_error;
    m_end = other.m_end;
    other.forget();
  }
  return *this;
}

listing::~listing() {
  if (m_dir) ::closedir(m_dir);
}

void listing::forget() noexcept {
  m_dir = nullptr;
  m_pending = nullptr;
  m_error = 0;
  m_end = false;
}

// Entries are copied until the next one would not fit; the one that did
// not is kept for the next read. The end of the stream is remembered, so
// that a listing costs the C library no read past the one that found its
// end (the engine asks once more to learn that there is nothing more).
ssize_t listing::read(int fd, char* buffer, std::size_t size) noexcept {
  if (m_error != 0) {
    errno = m_error;
    m_error = 0;
    m_end = true;
    return -1;
  }
  if (m_end) return 0;
  if (!m_dir) {
    m_dir = ::fdopendir(fd);
    if (!m_dir) return -1;
  }
  std::size_t filled = 0;
  if (m_pending) {
    if (!put(m_pending, buffer, size)) {
      // A name longer than the whole buffer: no read can take it, and the
      // listing ends there.
      m_pending = nullptr;
      m_end = true;
      errno = ENAMETOOLONG;
      return -1;
    }
    filled = record_size(std::strlen(m_pending->d_name));
    m_pending = nullptr;
  }
  for (;;) {
    errno = 0;
    const struct dirent* d = ::readdir(m_dir);
    if (!d) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e != 0 && e != ENOENT) {
        if (filled == 0) {
          errno = e;
          return -1;
        }
        m_error = e;
      } else {
        m_end = true;
      }
      break;
    }
    if (!put(d, buffer + filled, size - filled)) {
      m_pending = d;
      break;
    }
    filled += reinterpret_cast<const listing_record*>(buffer + filled)->d_reclen;
  }
  return static_cast<ssize_t>(filled);
}

int listing::close(int fd) noexcept {
  if (!m_dir) return ::close(fd);
  DIR* dir = m_dir;
  forget();
  return ::closedir(dir);
}

int listing::hand_over(int fd) noexcept {
  if (!m_dir) return fd;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return -1;
  // The duplicate shares the open directory: nothing of it is lost with
  // the stream's own descriptor, whatever its close says.
  close(fd);
  return copy;
}

long count_members(const char* path) noexcept {
  DIR* dir = ::opendir(path);
  if (!dir) return -1;
  long count = 0;
  for (;;) {
    errno = 0;
    const struct dirent* d = ::readdir(dir);
    if (!d) {
      if (errno == EINTR) continue;
      if (errno != 0) count = -1;
      break;
    }
    if (d->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

#endif

}  // namespace platform
}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

// SPDX-License-Identifier: MIT

// The owner and the extended attributes of a copy (see copy_attributes.hpp).

#include "copy_attributes.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/features.hpp"

#if ORVEX_FS_HAVE_XATTR
#include <sys/xattr.h>
#endif

namespace orvex {
namespace filesystem {
namespace detail {

namespace {

int change_owner(const attribute_side& to, uid_t uid, gid_t gid) noexcept {
  const int rc = to.fd >= 0 ? ::fchown(to.fd, uid, gid)
                            : ::fchownat(to.dir, to.name, uid, gid, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? 0 : errno;
}

}  // namespace

int give_owner(const attribute_side& to, const struct stat& from, struct stat& made) noexcept {
  const bool same_owner = made.st_uid == from.st_uid;
  const bool same_group = made.st_gid == from.st_gid;
  if (same_owner && same_group) return 0;
  if (::geteuid() == 0) {
    const int e = change_owner(to, from.st_uid, from.st_gid);
    if (e != 0) return e;
    made.st_uid = from.st_uid;
    made.st_gid = from.st_gid;
    return 0;
  }
  // Without privilege the owner cannot be given away; the group can, to a
  // group the caller belongs to. A refusal of either is no failure.
  if (same_group) return 0;
  const int e = change_owner(to, static_cast<uid_t>(-1), from.st_gid);
  if (e == 0) {
    made.st_gid = from.st_gid;
    return 0;
  }
  return e == EPERM || e == EINVAL ? 0 : e;
}

#if ORVEX_FS_HAVE_XATTR

namespace {

// The calls of one side, by descriptor or by a name reached through the
// directory's descriptor in /proc/self/fd.
class side_calls {
 public:
  explicit side_calls(const attribute_side& s) noexcept : m_fd(s.fd), m_follow(s.follow) {
    if (m_fd >= 0) return;
    if (s.dir == AT_FDCWD) {
      m_name = s.name;
      return;
    }
    const int n = std::snprintf(m_path, sizeof m_path, "/proc/self/fd/%d/%s", s.dir, s.name);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof m_path) m_name = m_path;
  }

  bool usable() const noexcept { return m_fd >= 0 || m_name != nullptr; }
  bool by_name() const noexcept { return m_fd < 0; }

  ssize_t list(char* buffer, std::size_t size) const noexcept {
    if (m_fd >= 0) return ::flistxattr(m_fd, buffer, size);
    return m_follow ? ::listxattr(m_name, buffer, size) : ::llistxattr(m_name, buffer, size);
  }
  ssize_t get(const char* name, void* buffer, std::size_t size) const noexcept {
    if (m_fd >= 0) return ::fgetxattr(m_fd, name, buffer, size);
    return m_follow ? ::getxattr(m_name, name, buffer, size)
                    : ::lgetxattr(m_name, name, buffer, size);
  }
  int set(const char* name, const void* value, std::size_t size) const noexcept {
    const int rc = m_fd >= 0 ? ::fsetxattr(m_fd, name, value, size, 0)
                             : ::lsetxattr(m_name, name, value, size, 0);
    return rc == 0 ? 0 : errno;
  }

 private:
  int m_fd;
  bool m_follow;
  const char* m_name = nullptr;
  char m_path[sizeof "/proc/self/fd/" + 3 * sizeof(int) + 1 + NAME_MAX + 1];
};

// A buffer on the stack for the usual sizes, on the heap past them.
class grow_buffer {
 public:
  grow_buffer() noexcept = default;
  grow_buffer(const grow_buffer&) = delete;
  grow_buffer& operator=(const grow_buffer&) = delete;
  ~grow_buffer() { std::free(m_heap); }

  char* data() noexcept { return m_heap ? m_heap : m_local; }
  std::size_t size() const noexcept { return m_heap ? m_heap_size : sizeof m_local; }
  // At least `n` bytes; false when they cannot be had.
  bool reserve(std::size_t n) noexcept {
    if (n <= size()) return true;
    char* p = static_cast<char*>(std::malloc(n));
    if (!p) return false;
    std::free(m_heap);
    m_heap = p;
    m_heap_size = n;
    return true;
  }

 private:
  char m_local[4096];
  char* m_heap = nullptr;
  std::size_t m_heap_size = 0;
};

bool unsupported(int e) noexcept { return e == ENOTSUP || e == EOPNOTSUPP; }

// Runs `call(buffer, size)` (a list or a get) until the buffer holds the
// whole answer: a value that grew meanwhile is asked for again. The length,
// or -1 with errno set.
template <class Call>
ssize_t read_whole(grow_buffer& buffer, Call call) noexcept {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t n = call(buffer.data(), buffer.size());
    if (n >= 0 || errno != ERANGE) return n;
    const ssize_t need = call(nullptr, 0);
    if (need < 0) return -1;
    if (!buffer.reserve(static_cast<std::size_t>(need) + 256)) {
      errno = ENOMEM;
      return -1;
    }
  }
  errno = ERANGE;
  return -1;
}

}  // namespace

int copy_xattrs(const attribute_side& from, const attribute_side& to) noexcept {
  const side_calls source(from), copy(to);
  if (!source.usable() || !copy.usable()) return 0;  // a name too long for /proc: none to reach
  grow_buffer names;
  const ssize_t listed =
      read_whole(names, [&](char* b, std::size_t n) { return source.list(b, n); });
  if (listed < 0) {
    const int e = errno;
    // The source's file system holds none; or, by name, /proc is not there.
    if (unsupported(e) || (source.by_name() && e == ENOENT)) return 0;
    return e;
  }
  grow_buffer value;
  for (std::size_t pos = 0; pos < static_cast<std::size_t>(listed);) {
    const char* name = names.data() + pos;
    pos += std::strlen(name) + 1;
    const ssize_t n =
        read_whole(value, [&](char* b, std::size_t size) { return source.get(name, b, size); });
    if (n < 0) {
      if (errno == ENODATA) continue;  // removed since it was listed
      return errno;
    }
    const int e = copy.set(name, value.data(), static_cast<std::size_t>(n));
    if (e != 0 && !unsupported(e) && !(copy.by_name() && e == ENOENT)) return e;
  }
  return 0;
}

#else

// The system offers no attribute calls: there is nothing the library can
// read or set.
int copy_xattrs(const attribute_side&, const attribute_side&) noexcept { return 0; }

#endif

int give_attributes(copy_options options, const attribute_side& from, const attribute_side& to,
                    const struct stat& from_st, struct stat& made) noexcept {
  if (has(options, copy_options::keep_owner)) {
    const int e = give_owner(to, from_st, made);
    if (e != 0) return e;
  }
  if (has(options, copy_options::keep_xattrs)) return copy_xattrs(from, to);
  return 0;
}

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

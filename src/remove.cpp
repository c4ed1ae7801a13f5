// Removing one object or a whole tree, renaming, resizing. The tree removal
// works relative to open directories so that it never leaves the tree.

#include "orvex/filesystem/operations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "internal.hpp"
#include "orvex/filesystem/file_status.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

namespace detail {

namespace {

// Removes one object of a known kind. An object that is gone by the time it
// is removed (ENOENT, or ENOTDIR for a path that no longer leads anywhere)
// counts as removed: the caller wanted it gone, and it is.
bool remove_file_or_directory(const path& p, file_type kind, error_code* ec) {
  if (kind == file_not_found) {
    clear_code(ec);
    return false;
  }
  const int rc = kind == directory_file ? ::rmdir(p.c_str()) : ::unlink(p.c_str());
  if (rc != 0) {
    const int e = errno;
    if (e != ENOENT && e != ENOTDIR) {
      error(e, p, ec, message_of::remove);
      return false;
    }
  }
  clear_code(ec);
  return true;
}

// Removes the members of a tree below a directory that is already open.
// Every directory is opened relative to its open parent, without following a
// link, and every member is queried and removed relative to the directory
// that listed it. A directory that someone swaps for a symbolic link
// mid-walk is therefore removed as the link it has become; the walk never
// reaches anything outside the tree. Only reports name members by full path,
// so that path is kept as one growing string rather than built per member.
class tree_remover {
 public:
  tree_remover(const path& top, error_code* ec) : m_where(top.native()), m_ec(ec) {}

  std::uint64_t count() const noexcept { return m_count; }

  // Removes every member of the directory open as `fd`, whose path is the
  // current one. Takes over `fd`. False when a failure was reported.
  bool empty_directory(int fd) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      const int e = errno;
      ::close(fd);
      return fail(e, message_of::directory_construct);
    }
    dir_stream stream(d);
    const std::size_t base = m_where.size();
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(d);
      if (!entry) {
        const int e = errno;
        if (e != 0) return fail(e, message_of::directory_increment);
        break;
      }
      const char* name = entry->d_name;
      if (is_dot_or_dot_dot(name)) continue;
      if (!m_where.empty() && m_where.back() != '/') m_where += '/';
      m_where += name;
      if (!remove_member(::dirfd(d), name)) return false;
      m_where.resize(base);
    }
    const int e = stream.close();
    if (e != 0) return fail(e, message_of::directory_increment);
    return true;
  }

 private:
  // Removes member `name` of the directory open as `dir_fd` (and everything
  // below it); the current path is the member's.
  bool remove_member(int dir_fd, const char* name) {
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int e = errno;
      // Gone since it was listed: nothing was removed, so nothing counts.
      if (e == ENOENT || e == ENOTDIR) return true;
      return fail(e, message_of::status);
    }
    if (!S_ISDIR(st.st_mode)) return unlink_member(dir_fd, name, 0);

    const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == ENOENT) return true;  // gone since it was queried
      // No longer a directory (swapped for a link, most dangerously): remove
      // the object that is there now, never what it points to.
      if (e == ELOOP || e == ENOTDIR) return unlink_member(dir_fd, name, 0);
      return fail(e, message_of::directory_construct);
    }
    if (!empty_directory(fd)) return false;
    return unlink_member(dir_fd, name, AT_REMOVEDIR);
  }

  // As remove_file_or_directory, relative to `dir_fd`.
  bool unlink_member(int dir_fd, const char* name, int flags) {
    if (::unlinkat(dir_fd, name, flags) != 0) {
      const int e = errno;
      if (e != ENOENT && e != ENOTDIR) return fail(e, message_of::remove);
    }
    ++m_count;
    return true;
  }

  bool fail(int e, const char* message) {
    error(e, path(m_where), m_ec, message);
    return false;
  }

  std::string m_where;  // the path of the directory or member at hand
  error_code* m_ec;
  std::uint64_t m_count = 0;
};

// The kind of `p` itself (a link not followed), which decides how it is
// removed. False when a failure, a NUL byte or a status that cannot be
// learned, has been reported.
bool kind_to_remove(const path& p, error_code* ec, const char* message, file_type& kind) {
  if (reject_nul(p, ec, message)) return false;
  error_code local;
  kind = symlink_status(p, &local).type();
  if (kind != status_error) return true;
  error(local.value(), p, ec, message);
  return false;
}

std::uint64_t remove_all_aux(const path& p, file_type kind, error_code* ec) {
  if (kind != directory_file) return remove_file_or_directory(p, kind, ec) ? 1 : 0;

  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) {  // gone since it was queried
      clear_code(ec);
      return 0;
    }
    if (e == ELOOP || e == ENOTDIR) return remove_file_or_directory(p, type_unknown, ec) ? 1 : 0;
    error(e, p, ec, message_of::directory_construct);
    return 0;
  }
  tree_remover walk(p, ec);
  if (!walk.empty_directory(fd)) return walk.count();
  return walk.count() + (remove_file_or_directory(p, directory_file, ec) ? 1 : 0);
}

}  // namespace

bool remove(const path& p, error_code* ec) {
  file_type kind;
  if (!kind_to_remove(p, ec, message_of::remove, kind)) return false;
  return remove_file_or_directory(p, kind, ec);
}

std::uint64_t remove_all(const path& p, error_code* ec) {
  file_type kind;
  if (!kind_to_remove(p, ec, message_of::remove_all, kind)) return 0;
  clear_code(ec);
  if (kind == file_not_found) return 0;
  return remove_all_aux(p, kind, ec);
}

void rename(const path& from, const path& to, error_code* ec) {
  call_on_two_paths(::rename, from, to, ec, message_of::rename);
}

void resize_file(const path& p, std::uint64_t size, error_code* ec) {
  if (reject_nul(p, ec, message_of::resize_file)) return;
  if (size > static_cast<std::uint64_t>(INT64_MAX)) {
    error(EFBIG, p, ec, message_of::resize_file);
    return;
  }
  error(::truncate(p.c_str(), static_cast<off_t>(size)) == 0 ? 0 : errno, p, ec,
        message_of::resize_file);
}

}  // namespace detail

}  // namespace filesystem
}  // namespace orvex

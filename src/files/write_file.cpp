// SPDX-License-Identifier: MIT

// A file saved whole: a new file made beside the old one, flushed, given the
// old one's attributes and renamed over it; or the bytes appended, or
// written in place, where a replacement is not what the caller wants.

#include "orvex/filesystem/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "files/files_internal.hpp"
#include "internal.hpp"
#include "orvex/filesystem/operations.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

namespace {

using files::failure;
using files::outcome;
using files::refusal;
using files::retry_interrupted;
using files::temporary_size;

// Follows the link `text` names, and the links it leads to, to the path of
// the file at the end of the chain (which need not exist). As many links
// as the system follows in one path.
constexpr int link_limit = 40;

outcome follow_links(std::string& text) {
  for (int i = 0; i < link_limit; ++i) {
    error_code e;
    const path target = detail::read_symlink(path(text), &e);
    if (e) {
      // Not a link (EINVAL), or nothing there: this is the end of the chain.
      if (e.value() == EINVAL || e.value() == ENOENT) return outcome();
      return failure(e.value());
    }
    if (target.native().empty()) return failure(ENOENT);
    if (target.native()[0] == '/') {
      text = target.native();
    } else {
      const std::size_t slash = text.rfind('/');
      text = (slash == std::string::npos ? std::string() : text.substr(0, slash + 1)) +
             target.native();
    }
  }
  return failure(ELOOP);
}

// What the replacement replaces: nothing, a link (replaced as itself), or
// a regular file whose attributes it takes. Anything else is refused.
outcome examine_old(int dir, const char* name, bool& keep, struct stat& old) {
  keep = false;
  if (::fstatat(dir, name, &old, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? outcome() : failure(errno);
  if (S_ISDIR(old.st_mode)) return refusal(EISDIR);
  if (S_ISLNK(old.st_mode)) return outcome();
  if (!S_ISREG(old.st_mode)) return refusal(EINVAL);
  keep = true;
  return outcome();
}

// Writes the bytes into the new file `fd` (status `made`), gives it the old
// file's attributes and flushes it. 0 or an errno.
int fill(int fd, const struct stat& made, const char* data, std::size_t size,
         const struct stat* old) noexcept {
  int e = files::write_all(fd, data, size);
  if (e == 0 && old) e = files::take_attributes(fd, made, *old);
  if (e == 0) e = files::flush_all(fd);
  return e;
}

// The new file without a name, linked to a temporary name `tmp` once it is
// complete and flushed. 0 or an errno; `unavailable` when the system turned
// out to have no way to link it. On failure nothing of it is left: a file
// without a name goes with its descriptor.
int make_unnamed(int dir, const char* name, int fd_made, const char* data, std::size_t size,
                 const struct stat* old, char (&tmp)[temporary_size], bool& unavailable) {
  descriptor fd(fd_made);
  unavailable = false;
  struct stat made;
  if (::fstat(fd.get(), &made) != 0) return errno;
  int e = fill(fd.get(), made, data, size, old);
  if (e == 0) e = files::link_unnamed_temporary(fd.get(), dir, name, tmp, unavailable);
  if (e != 0) return e;
  e = fd.close();
  if (e != 0) files::remove_made(dir, tmp, made);
  return e;
}

// The new file under a temporary name `tmp` created exclusively. 0 or an
// errno; on failure nothing of it is left.
int make_named(int dir, const char* name, mode_t mode, const char* data, std::size_t size,
               const struct stat* old, char (&tmp)[temporary_size]) {
  descriptor fd(files::create_temporary(dir, name, O_WRONLY, mode, tmp));
  if (!fd.valid()) return errno;
  struct stat made;
  if (::fstat(fd.get(), &made) != 0) {
    const int e = errno;
    fd.close();
    ::unlinkat(dir, tmp, 0);  // created exclusively by this call a moment ago
    return e;
  }
  int e = fill(fd.get(), made, data, size, old);
  // A failing close may be the first news of a failed write (a full disk
  // on a network file system): it decides like any other failure.
  const int closed = fd.close();
  if (e == 0) e = closed;
  if (e != 0) files::remove_made(dir, tmp, made);
  return e;
}

outcome replace(const std::string& text, const char* data, std::size_t size, bool durable) {
  std::string dir_text, name;
  const outcome placed = files::split_place(text, dir_text, name);
  if (placed.error != 0) return placed;
  descriptor dir(files::open_directory(dir_text, durable));
  if (!dir.valid()) return failure(errno);

  bool keep;
  struct stat old;
  const outcome examined = examine_old(dir.get(), name.c_str(), keep, old);
  if (examined.error != 0) return examined;
  const struct stat* from = keep ? &old : nullptr;
  // A new file gets what open gives (0666 less the creation mask, or what
  // a default ACL says); a replacement is its owner's alone until it has
  // the old file's bits.
  const mode_t mode = keep ? 0600 : 0666;

  char tmp[temporary_size];
  bool made = false;
  if (files::unnamed_linkable()) {
    const int fd = files::open_unnamed(dir.get(), O_WRONLY, mode);
    if (fd >= 0) {
      bool unavailable = false;
      const int e = make_unnamed(dir.get(), name.c_str(), fd, data, size, from, tmp, unavailable);
      if (e != 0 && !unavailable) return failure(e);
      made = e == 0;
    } else if (!files::unnamed_unsupported(errno)) {
      return failure(errno);
    }
  }
  if (!made) {
    const int e = make_named(dir.get(), name.c_str(), mode, data, size, from, tmp);
    if (e != 0) return failure(e);
  }

  if (::renameat(dir.get(), tmp, dir.get(), name.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(dir.get(), tmp, 0);  // the rename failed: it still holds the new file
    return failure(e);
  }
  // The new contents are in place from here on; a failure to flush the
  // directory is still reported, since the save may not survive a crash.
  if (durable) {
    const int e = files::flush_all(dir.get());
    if (e != 0) return failure(e);
  }
  const int closed = dir.close();
  if (closed != 0) return failure(closed);
  return outcome();
}

// Append and in place: the file itself, opened without blocking (a FIFO
// put in its place must not hold the call) and confirmed a regular file
// before a byte is written.
outcome write_into(std::string text, const char* data, std::size_t size,
                   const write_options& options) {
  const bool append = options.mode == write_mode::append;
  struct stat st;
  bool existed = true;
  const int rc = options.follow_link ? ::stat(text.c_str(), &st) : ::lstat(text.c_str(), &st);
  if (rc == 0) {
    if (S_ISLNK(st.st_mode)) return failure(ELOOP);
    if (S_ISDIR(st.st_mode)) return refusal(EISDIR);
    if (!S_ISREG(st.st_mode)) return refusal(EINVAL);
  } else if (errno == ENOENT) {
    existed = false;
  } else {
    return failure(errno);
  }
  const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                    (options.follow_link ? 0 : O_NOFOLLOW) | (append ? O_APPEND : 0);
  descriptor fd(retry_interrupted([&] { return ::open(text.c_str(), flags, 0666); }));
  if (!fd.valid()) return failure(errno);
  if (::fstat(fd.get(), &st) != 0) return failure(errno);
  if (!S_ISREG(st.st_mode)) return refusal(EINVAL);
  // Blocking on again (O_APPEND kept), then the old bytes cut only now
  // that the file is known to be a regular one.
  if (::fcntl(fd.get(), F_SETFL, append ? O_APPEND : 0) != 0) return failure(errno);
  if (!append && ::ftruncate(fd.get(), 0) != 0) return failure(errno);
  int e = files::write_all(fd.get(), data, size);
  if (e == 0 && options.durable) e = files::flush_data(fd.get());
  const int closed = fd.close();
  if (e == 0) e = closed;
  if (e != 0) return failure(e);
  if (options.durable && !existed) {
    // A file this call created has a new name, which the directory holds.
    if (options.follow_link) {
      const outcome followed = follow_links(text);
      if (followed.error != 0) return followed;
    }
    std::string dir_text, name;
    const outcome placed = files::split_place(text, dir_text, name);
    if (placed.error != 0) return placed;
    descriptor dir(files::open_directory(dir_text, true));
    if (!dir.valid()) return failure(errno);
    const int flushed = files::flush_all(dir.get());
    if (flushed != 0) return failure(flushed);
    const int dir_closed = dir.close();
    if (dir_closed != 0) return failure(dir_closed);
  }
  return outcome();
}

}  // namespace

void write_file(const path& p, const char* data, std::size_t size, const write_options& options,
                error_code* ec) {
  if (reject_nul(p, ec, files::file_message::write_file)) return;
  outcome r;
  switch (options.mode) {
    case write_mode::replace: {
      std::string text = p.native();
      if (options.follow_link) r = follow_links(text);
      if (r.error == 0) r = replace(text, data, size, options.durable);
      break;
    }
    case write_mode::append:
    case write_mode::in_place:
      r = write_into(p.native(), data, size, options);
      break;
    default:
      r = refusal(EINVAL);
      break;
  }
  if (r.error != 0) {
    report(files::code_of(r), p, ec, files::file_message::write_file);
    return;
  }
  clear_code(ec);
}

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

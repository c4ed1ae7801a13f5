// SPDX-License-Identifier: MIT

// Renames under options, and moves: a rename, or across file systems a copy
// under a temporary name, flushed, renamed into place, and only then the
// source's removal.

#include "orvex/filesystem/move.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "files/files_internal.hpp"
#include "internal.hpp"
#include "orvex/filesystem/copy.hpp"
#include "orvex/filesystem/operations.hpp"
#include "orvex/filesystem/walk.hpp"
#include "platform/features.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

namespace {

using files::failure;
using files::outcome;
using files::refusal;
using files::temporary_size;

// The copy a move across file systems makes: everything that makes the tree
// what it is (links as links, modes, owners, times, hard links, extended
// attributes, sockets and devices), as a rename would have kept it.
constexpr copy_options move_copy = copy_options::archive;

// --- the source's mount points -------------------------------------------------------

// Whether `name` in `dir` lies on another file system than `dev`, or is a
// mount point of its own one (a bind mount; known only where statx tells).
// 0 or an errno in `err`.
bool is_mount(int dir, const char* name, dev_t dev, int& err) noexcept {
  err = 0;
#if ORVEX_FS_HAVE_STATX && defined(STATX_ATTR_MOUNT_ROOT)
  struct statx sx;
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0) {
    err = errno;
    return false;
  }
  if (makedev(sx.stx_dev_major, sx.stx_dev_minor) != dev) return true;
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
    return false;
  }
  return st.st_dev != dev;
#endif
}

// The first mount point inside the tree `root` (on the device `dev`), in
// `found`; empty when there is none.
outcome find_mount(const path& root, dev_t dev, path& found) {
  int err = 0;
  const auto visit = [&](const walk_entry& e) {
    if (is_mount(e.directory_descriptor(), e.name(), dev, err)) {
      found = e.path();
      return walk_action::stop;
    }
    if (err == ENOENT) err = 0;  // gone since it was listed: nothing to move
    return err == 0 ? walk_action::proceed : walk_action::stop;
  };
  error_code e;
  walk(root, visit, walk_options(), e);
  if (e) return failure(e.value());
  return failure(err);
}

// --- flushing the copy ------------------------------------------------------------------

outcome flush_entry(int dir, const char* name, bool directory) noexcept {
  const int fd = files::retry_interrupted([&] {
    return ::openat(
        dir, name,
        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  });
  if (fd < 0) return failure(errno);
  descriptor owner(fd);
  const int e = files::flush_all(fd);
  const int closed = owner.close();
  return failure(e != 0 ? e : closed);
}

// Flushes every regular file and directory of the copy at `root` (links
// and FIFOs are held by their directories), the root last.
outcome flush_copy(const path& root, bool tree) {
  if (tree) {
    outcome r;
    const auto visit = [&](const walk_entry& e) {
      if (e.type() != regular_file && e.type() != directory_file) return walk_action::proceed;
      r = flush_entry(e.directory_descriptor(), e.name(), e.type() == directory_file);
      return r.error == 0 ? walk_action::proceed : walk_action::stop;
    };
    error_code e;
    walk(root, visit, walk_options(), e);
    if (e) return failure(e.value());
    if (r.error != 0) return r;
  }
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return failure(errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return outcome();
  return flush_entry(AT_FDCWD, root.c_str(), S_ISDIR(st.st_mode));
}

// --- across file systems ----------------------------------------------------------------

// What the final rename would say of an existing `name` in `dir`, asked
// before anything is copied.
outcome check_destination(int dir, const char* name, const path& to, bool tree, bool no_replace) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? outcome() : failure(errno);
  if (no_replace) return failure(EEXIST);
  const bool is_dir = S_ISDIR(st.st_mode);
  if (tree && !is_dir) return failure(ENOTDIR);
  if (!tree && is_dir) return failure(EISDIR);
  if (tree) {
    error_code e;
    const bool empty = detail::is_empty(to, &e);
    if (e) return failure(e.value());
    if (!empty) return failure(ENOTEMPTY);
  }
  return outcome();
}

// A temporary name for `name` in `dir` that nothing holds: the copy of a
// directory would merge into one that exists.
outcome pick_temporary(int dir, const char* name, char (&tmp)[temporary_size]) noexcept {
  for (int attempt = 0; attempt < 64; ++attempt) {
    files::temporary_name(tmp, name);
    struct stat st;
    if (::fstatat(dir, tmp, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? outcome() : failure(errno);
  }
  return failure(EEXIST);
}

// Removes what the move made under its temporary name, after a failure that
// is what gets reported.
void discard(const path& made) {
  error_code ignored;
  detail::remove_all(made, &ignored);
}

void move_across(const path& from, const path& to, bool no_replace, error_code* ec) {
  const char* message = files::file_message::move;
  const auto fail = [&](const outcome& r) { report(files::code_of(r), from, to, ec, message); };
  struct stat from_st;
  if (::lstat(from.c_str(), &from_st) != 0) return fail(failure(errno));
  const bool tree = S_ISDIR(from_st.st_mode);
  std::string to_text = without_trailing_separators(to.native());
  // Only a directory may be named with a trailing separator.
  if (!tree && to_text.size() != to.native().size()) return fail(failure(ENOTDIR));
  std::string dir_text, name;
  const outcome placed = files::split_place(to_text, dir_text, name);
  if (placed.error != 0) return fail(placed);
  descriptor dir(files::open_directory(dir_text, true));
  if (!dir.valid()) return fail(failure(errno));

  outcome r = check_destination(dir.get(), name.c_str(), to, tree, no_replace);
  if (r.error != 0) return fail(r);
  if (tree) {
    // A mount inside the tree could not be removed once copied: refused
    // before anything is made, with its path.
    path mount;
    r = find_mount(from, from_st.st_dev, mount);
    if (r.error != 0) return fail(r);
    if (!mount.empty()) {
      report(error_code(EXDEV, system_category()), mount, to, ec, message);
      return;
    }
  }

  char tmp[temporary_size];
  r = pick_temporary(dir.get(), name.c_str(), tmp);
  if (r.error != 0) return fail(r);
  const path made = dir_text.empty() ? path(tmp) : path(dir_text) / tmp;
  error_code copied;
  try {
    detail::copy(from, made, move_copy, nullptr, nullptr, nullptr, nullptr, &copied);
    if (!copied) {
      r = flush_copy(made, tree);
      if (r.error == 0) {
        if (no_replace)
          r = files::rename_no_replace(dir.get(), tmp, dir.get(), name.c_str());
        else if (::renameat(dir.get(), tmp, dir.get(), name.c_str()) != 0)
          r = failure(errno);
      }
    }
  } catch (...) {
    // Out of memory while the copy still has its temporary name: it goes,
    // as after any other failure.
    discard(made);
    throw;
  }
  if (copied) {
    discard(made);
    report(copied, from, to, ec, message);
    return;
  }
  if (r.error != 0) {
    discard(made);
    return fail(r);
  }
  // `to` is complete from here on; `from` is whole still.
  const int flushed = files::flush_all(dir.get());
  if (flushed != 0) return fail(failure(flushed));
  const int closed = dir.close();
  if (closed != 0) return fail(failure(closed));

  try {
    detail::remove_all(from, nullptr);
  } catch (const filesystem_error& e) {
    // The destination is complete: the failure names what is left.
    report(e.code(), e.path1(), ec, message);
    return;
  }
  clear_code(ec);
}

}  // namespace

void rename(const path& from, const path& to, rename_options options, error_code* ec) {
  if (reject_nul(from, to, ec, message_of::rename)) return;
  outcome r;
  switch (options) {
    case rename_options::none:
      if (::rename(from.c_str(), to.c_str()) != 0) r = failure(errno);
      break;
    case rename_options::no_replace:
      r = files::rename_no_replace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
      break;
    case rename_options::exchange:
#if ORVEX_FS_HAVE_RENAMEAT2
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0)
        r = failure(errno);
#else
      r = refusal(ENOTSUP);
#endif
      break;
    default:  // both, or bits that mean nothing
      r = refusal(EINVAL);
      break;
  }
  if (r.error != 0) {
    report(files::code_of(r), from, to, ec, message_of::rename);
    return;
  }
  clear_code(ec);
}

void move(const path& from, const path& to, move_options options, error_code* ec) {
  const char* message = files::file_message::move;
  if (reject_nul(from, to, ec, message)) return;
  if ((static_cast<std::uint32_t>(options) &
       ~static_cast<std::uint32_t>(move_options::no_replace)) != 0) {
    report(error_code(EINVAL, generic_category()), from, to, ec, message);
    return;
  }
  const bool no_replace = options == move_options::no_replace;
  outcome r;
  if (no_replace)
    r = files::rename_no_replace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
  else if (::rename(from.c_str(), to.c_str()) != 0)
    r = failure(errno);
  if (r.error == EXDEV && !r.judged) return move_across(from, to, no_replace, ec);
  if (r.error != 0) {
    report(files::code_of(r), from, to, ec, message);
    return;
  }
  clear_code(ec);
}

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

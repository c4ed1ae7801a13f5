// SPDX-License-Identifier: MIT

// src/copy/regular_copy.hpp (not installed)
//
// One regular file copied under `copy_options`, by descriptors of the
// directories on both sides: the work behind copy_file with options, and
// what the recursive copy calls for each regular file of a tree; and the
// pieces the copy of other kinds shares with it (the mode rule, the
// temporary names of a replacement).
//
// For a tree: validate the options once (`valid_copy_options`), then for a
// regular file found as `name` in the source directory open as `from_dir`,
// call `copy_regular_at(from_dir, name, follow, to_dir, name, options)`
// with the open destination directory, `follow` true only under
// `follow_links`. Nothing here throws, allocates on the heap (but the copy
// buffer), or reports: the result says what happened and the caller
// reports it with its own paths and message, `code_of` giving the code.

#ifndef ORVEX_FS_SRC_REGULAR_COPY_HPP
#define ORVEX_FS_SRC_REGULAR_COPY_HPP

#include <sys/stat.h>

#include <cstddef>

#include "internal.hpp"
#include "orvex/filesystem/copy.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

// What became of one file's copy.
struct copy_result {
  int error = 0;        // 0, or the errno of the failure
  bool judged = false;  // the failure is the library's own refusal (generic category),
                        // not a system call's (system category)
  bool copied = false;  // a copy was made; false on failure and when an existing
                        // destination was left alone (keep_existing, replace_older)
};

// The code a result reports: cleared on success.
inline error_code code_of(const copy_result& r) noexcept {
  if (r.error == 0) return error_code();
  return error_code(r.error, r.judged ? generic_category() : system_category());
}

constexpr copy_options existing_group =
    copy_options::keep_existing | copy_options::replace_existing | copy_options::replace_older;

inline bool same_file(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `a` is a later time than `b`, to the nanosecond.
inline bool later(const struct timespec& a, const struct timespec& b) noexcept {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// The permission bits a copy of `from` takes, `made` being the copy's own
// status: the source's, but a set-ID bit of another owner or group would
// lend the caller's identity to whoever runs the copy. When the source's
// owner was asked for (`owner_asked`, keep_owner) and could not be given,
// neither set-ID bit stays, as `cp -a` has it: the program is no longer
// the one its owner made set-ID.
inline mode_t copied_mode(const struct stat& from, const struct stat& made,
                          bool owner_asked = false) noexcept {
  mode_t mode = from.st_mode & 07777;
  if (made.st_uid != from.st_uid)
    mode &= ~static_cast<mode_t>(owner_asked ? S_ISUID | S_ISGID : S_ISUID);
  if (made.st_gid != from.st_gid) mode &= ~static_cast<mode_t>(S_ISGID);
  return mode;
}

// The temporary beside `name` that a replacement is made under:
// ".", at most 200 bytes of the name, ".", 16 random hex digits, "~",
// within the 255 bytes a name may have. It is created exclusively, so a
// name taken is only a matter of another try.
constexpr std::size_t temporary_size = 1 + 200 + 1 + 16 + 1 + 1;
ORVEX_FS_HIDDEN void temporary_name(char (&out)[temporary_size], const char* name) noexcept;

// Met with EEXIST when a copy makes `name` in `to_dir` for a source of
// status `from_st` that is not a regular file (a link, FIFO, socket or
// device made anew, or a hard link to a copy): whether what stands there is
// to be replaced, through a temporary name (true), or the copy of the entry
// ends with `result` (false): failed (EEXIST without an existing-file
// option), left alone (keep_existing; replace_older and not older; already
// `linked`, the file a hard link is to lead to), refused (a directory, a
// kind a copy does not replace, the source itself) or a failure to tell.
// What went since is made anew (true).
ORVEX_FS_HIDDEN bool replaces_existing(const struct stat& from_st, int to_dir, const char* name,
                                       copy_options options, copy_result& result,
                                       const struct stat* linked = nullptr) noexcept;

// False when `options` holds two choices of one group (existing
// destination; links), which the copies refuse with EINVAL (generic).
ORVEX_FS_HIDDEN bool valid_copy_options(copy_options options) noexcept;

// Opens `name` in `dir` (a directory descriptor or AT_FDCWD) as the source
// of a copy: read-only, without blocking and without becoming the
// controlling terminal, a link in the last element followed only when
// `follow` is true; confirms with fstat that it is a regular file, then
// clears O_NONBLOCK. On success `fd` (close-on-exec) belongs to the caller
// and `st` is its status. A directory is refused with EISDIR, anything
// else that is not a regular file (a link that is not followed included)
// with EINVAL, both judged, and never read; `fd` is then -1.
ORVEX_FS_HIDDEN copy_result open_copy_source(int dir, const char* name, bool follow, int& fd,
                                             struct stat& st) noexcept;

// Makes `to_name` in `to_dir` a copy of the open source `from_fd` (status
// `from_st`, as open_copy_source gives them) under valid `options`. Takes
// `from_fd` over and closes it, whatever happens.
//
// A new destination is created with openat(O_CREAT|O_EXCL|O_NOFOLLOW),
// mode 0600 until its bytes are in. An existing one: none of the
// existing-destination options fails with EEXIST; keep_existing leaves it;
// replace_existing and replace_older (when the source's modification time
// is later than the destination's own, a link's time for a link) check
// that it may be replaced (the source itself, or a link to it, is EINVAL;
// a directory EISDIR; a device, pipe or socket EINVAL; all judged), copy
// into a temporary ".<name>.<16 hex digits>~" made exclusively in
// `to_dir`, and rename that over `to_name` once the copy is complete and
// closed. The copy's mode is the source's (set-user-ID only for the same
// owner, set-group-ID only for the same group), fchmod'ed after the bytes;
// keep_times sets its access and modification times after that. On
// failure, the new or temporary file made is removed (when the name still
// holds it) and an old destination is as it was. `clone` decides whether
// the bytes may, must or must not share the source's blocks (copy_data.hpp).
ORVEX_FS_HIDDEN copy_result copy_opened_regular(int from_fd, const struct stat& from_st,
                                                int to_dir, const char* to_name,
                                                copy_options options,
                                                clone_mode clone = clone_mode::automatic) noexcept;

// open_copy_source, then copy_opened_regular; refuses invalid options
// first.
ORVEX_FS_HIDDEN copy_result copy_regular_at(int from_dir, const char* from_name, bool follow,
                                            int to_dir, const char* to_name,
                                            copy_options options) noexcept;

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_FS_SRC_REGULAR_COPY_HPP

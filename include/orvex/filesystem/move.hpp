// SPDX-License-Identifier: MIT

// orvex/filesystem/move.hpp
//
// Renames under options (`rename_options`: without replacing, or
// exchanging two names) and `move`, a rename that also crosses file
// systems, moving a whole tree as a copy followed by the source's removal.
//
// Both operations have a throwing form, which throws `filesystem_error`
// ("orvex::filesystem::rename" or "orvex::filesystem::move", the code, both
// paths) on failure, and an `error_code&` form that stores the failure and
// clears the code on success; both may throw `std::bad_alloc`. A path
// holding a NUL byte is EINVAL (generic category) before any system call.
//
// Thread safety: the operations keep no state of their own and may run on
// any thread. `move` across file systems starts no threads.

#ifndef ORVEX_FILESYSTEM_MOVE_HPP
#define ORVEX_FILESYSTEM_MOVE_HPP

#include "orvex/system/config.hpp"
#ifdef ORVEX_CXX17

#include <cstdint>

#include "orvex/filesystem/exception.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

using system::error_code;

// How `rename` treats an existing destination: at most one option.
enum class rename_options : std::uint32_t {
  // As rename(from, to): an existing `to` is replaced where the system
  // allows it.
  none = 0,
  // An existing `to` (of any kind, a link leading nowhere too) is never
  // replaced: EEXIST (system category) and nothing changes. Made by one
  // rename that cannot replace where the system offers one. Where it does
  // not (a build without it, or a file system that refuses it), a file,
  // link or FIFO is renamed by a hard link at `to`, which cannot replace
  // either, and the removal of `from`: two steps, so a crash between them
  // leaves both names on the one file, and file systems without hard
  // links (or a `from` the caller may not hard-link) refuse what a rename
  // would do (EPERM). A directory then is EEXIST when `to` exists, and
  // otherwise ENOTSUP (generic category), since no such two steps exist
  // for it without a moment in which something could be replaced.
  no_replace = 1u << 0,
  // `from` and `to`, both existing, trade places atomically (any kinds, a
  // directory and a file too). Where the system offers no such rename, or
  // the file system refuses it, nothing changes: ENOTSUP (generic) in a
  // build without it, the system's code (EINVAL) otherwise.
  exchange = 1u << 1,
};

// Whether `move` may replace an existing destination.
enum class move_options : std::uint32_t {
  none = 0,
  // An existing `to` is never replaced (EEXIST), on one file system as
  // rename_options::no_replace does it, across file systems by a check
  // before the copy and a final rename that cannot replace.
  no_replace = 1u << 0,
};

namespace detail {
ORVEX_API void rename(const path& from, const path& to, rename_options options, error_code* ec);
ORVEX_API void move(const path& from, const path& to, move_options options, error_code* ec);
}  // namespace detail

// Renames `from` to `to` under `options` (see rename_options; `none` is the
// plain rename of operations.hpp). Both options together are EINVAL
// (generic) before anything is touched.
inline void rename(const path& from, const path& to, rename_options options) {
  detail::rename(from, to, options, nullptr);
}
inline void rename(const path& from, const path& to, rename_options options, error_code& ec) {
  detail::rename(from, to, options, &ec);
}

// Moves `from` (a file, link, FIFO or directory tree; a link is moved as
// itself) to the name `to`, the way `mv` does:
//
// On one file system, a rename (an existing `to` replaced as rename
// replaces it: a file by a file, an empty directory by a directory).
//
// Across file systems (the rename says EXDEV), a copy: the tree is copied
// to a temporary name in `to`'s directory (".", at most 200 bytes of `to`'s
// name, ".", 16 random hex digits, "~") as `copy_options::archive` copies
// it (modes, symbolic links as links, times, hard links, extended
// attributes and ACLs, owner and group where the caller may give them,
// sockets and devices where the caller may make them); every file and
// directory of the copy is flushed, the copy is renamed to `to`, `to`'s
// directory is flushed, and only then is `from` removed (never through a
// link). What the archive copy reports (a device an unprivileged caller may
// not make, an attribute the destination refuses other than by not holding
// attributes at all) fails the move, the source left whole.
//
// Refused across file systems before anything is made: a tree holding a
// mount point, since its removal could not complete (EXDEV, system
// category, with the mount point's path and `to`). A mount point is found
// by its device; a bind mount of the tree's own file system only where the
// build can ask the system which directories are mount points (statx).
// Also refused before the copy, with what the final rename would say: an
// existing `to` under `no_replace` (EEXIST), a directory onto anything but
// a directory (ENOTDIR), anything else onto a directory (EISDIR), a
// directory onto a non-empty directory (ENOTEMPTY).
//
// A failure before the final rename leaves `from` whole and removes the
// copy, reported with both paths. A failure while removing `from` is
// reported with the path that could not be removed alone (a one-path
// failure: `from` or a path below it): `to` is then complete, and what is
// left of `from` stays. A crash (a killed process) leaves `from` whole, or
// `to` complete, with at most one temporary name beside `to`.
inline void move(const path& from, const path& to, move_options options = move_options::none) {
  detail::move(from, to, options, nullptr);
}
inline void move(const path& from, const path& to, error_code& ec) {
  detail::move(from, to, move_options::none, &ec);
}
inline void move(const path& from, const path& to, move_options options, error_code& ec) {
  detail::move(from, to, options, &ec);
}

}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_CXX17
#endif  // ORVEX_FILESYSTEM_MOVE_HPP

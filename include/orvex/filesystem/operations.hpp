// SPDX-License-Identifier: MIT

// orvex/filesystem/operations.hpp
//
// The operations on the file system: status and attribute queries, creating
// directories and links, copying, removal, renaming and resizing, the
// working, initial and temporary directories, absolute, canonical,
// relative and proximate paths, and unique names.
//
// Every operation comes in two forms. The form without an `error_code`
// throws `filesystem_error` (message "orvex::filesystem::<name>", the code,
// and the paths involved) on failure. The form taking `error_code& ec`
// stores the failure in `ec` and returns a neutral result (stated per
// operation); on success it clears `ec` unless stated otherwise. Both forms
// may still throw `std::bad_alloc`. A path whose text holds a NUL byte is
// rejected with EINVAL before the system is asked, since the system would
// stop reading at the NUL and act on a different file.
//
// The exported primitives in namespace `detail` take an `error_code*` last:
// null selects the throwing form.
//
// Thread safety: the operations keep no state of their own and may run on
// any thread. The working directory is process-wide state of the system;
// changing it affects every thread.

#ifndef ORVEX_FILESYSTEM_OPERATIONS_HPP
#define ORVEX_FILESYSTEM_OPERATIONS_HPP

#include "orvex/system/config.hpp"
#ifdef ORVEX_CXX17

#include <cstdint>
#include <ctime>

#include "orvex/filesystem/exception.hpp"
#include "orvex/filesystem/file_status.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

using system::error_code;

namespace detail {

// Status (links followed / not followed in the last element). Nothing at
// the path gives (file_not_found, 0) without a throw, but ENOENT or ENOTDIR
// is still stored in a given code.
ORVEX_API file_status status(const path& p, error_code* ec);
ORVEX_API file_status symlink_status(const path& p, error_code* ec);

// Attributes.
ORVEX_API bool possible_large_file_size_support() noexcept;
ORVEX_API bool equivalent(const path& p1, const path& p2, error_code* ec);
ORVEX_API std::uint64_t file_size(const path& p, error_code* ec);
ORVEX_API std::uint64_t hard_link_count(const path& p, error_code* ec);
ORVEX_API bool is_empty(const path& p, error_code* ec);
ORVEX_API std::time_t last_write_time(const path& p, error_code* ec);
ORVEX_API void last_write_time(const path& p, std::time_t new_time, error_code* ec);
ORVEX_API file_time_type last_write_file_time(const path& p, error_code* ec);
ORVEX_API void last_write_time(const path& p, file_time_type new_time, error_code* ec);
ORVEX_API file_time_type last_access_time(const path& p, error_code* ec);
ORVEX_API void last_access_time(const path& p, file_time_type new_time, error_code* ec);
ORVEX_API void permissions(const path& p, perms prms, error_code* ec);
ORVEX_API space_info space(const path& p, error_code* ec);

// Directories and links.
ORVEX_API bool create_directory(const path& p, error_code* ec);
ORVEX_API bool create_directories(const path& p, error_code* ec);
ORVEX_API path read_symlink(const path& p, error_code* ec);
ORVEX_API void create_symlink(const path& target, const path& new_link, error_code* ec);
ORVEX_API void create_directory_symlink(const path& target, const path& new_link, error_code* ec);
ORVEX_API void create_hard_link(const path& existing, const path& new_link, error_code* ec);

// Copying.
ORVEX_API void copy(const path& from, const path& to, error_code* ec);
ORVEX_API void copy_file(const path& from, const path& to, copy_option option, error_code* ec);
ORVEX_API void copy_directory(const path& from, const path& to, error_code* ec);
ORVEX_API void copy_symlink(const path& existing_link, const path& new_link, error_code* ec);

// Removal, renaming and resizing.
ORVEX_API bool remove(const path& p, error_code* ec);
ORVEX_API std::uint64_t remove_all(const path& p, error_code* ec);
ORVEX_API std::uint64_t remove_all(const path& p, unsigned threads, error_code* ec);
ORVEX_API void rename(const path& from, const path& to, error_code* ec);
ORVEX_API void resize_file(const path& p, std::uint64_t size, error_code* ec);

// Working, initial and temporary directories.
ORVEX_API path current_path(error_code* ec);
ORVEX_API void current_path(const path& p, error_code* ec);
ORVEX_API path initial_path(error_code* ec);
ORVEX_API path temp_directory_path(error_code* ec);

// Resolution.
ORVEX_API path system_complete(const path& p, error_code* ec);
ORVEX_API path canonical(const path& p, const path& base, error_code* ec);
ORVEX_API path weakly_canonical(const path& p, error_code* ec);
ORVEX_API path relative(const path& p, const path& base, error_code* ec);
ORVEX_API path proximate(const path& p, const path& base, error_code* ec);

// Unique names; throws `system_error` (no path) in its throwing form.
ORVEX_API path unique_path(const path& model, error_code* ec);

}  // namespace detail

// --- status ----------------------------------------------------------------

// The status of `p`, following symbolic links. Throws `filesystem_error`
// ("orvex::filesystem::status") on a failure other than ENOENT/ENOTDIR; the
// `ec` form returns (status_error, perms_not_known) then.
inline file_status status(const path& p) { return detail::status(p, nullptr); }
inline file_status status(const path& p, error_code& ec) { return detail::status(p, &ec); }

// As `status`, but a symbolic link in the last element is reported as
// `symlink_file` rather than followed.
inline file_status symlink_status(const path& p) { return detail::symlink_status(p, nullptr); }
inline file_status symlink_status(const path& p, error_code& ec) {
  return detail::symlink_status(p, &ec);
}

// Predicates on a path: the status is queried with links followed (but for
// `is_symlink`). The throwing forms throw as `status` does; the `ec` forms
// answer false on failure, with ENOENT/ENOTDIR left in `ec` for a missing
// path.
inline bool status_known(const path& p) { return status_known(status(p)); }
inline bool status_known(const path& p, error_code& ec) { return status_known(status(p, ec)); }
inline bool exists(const path& p) { return exists(status(p)); }
inline bool exists(const path& p, error_code& ec) { return exists(status(p, ec)); }
inline bool is_regular_file(const path& p) { return is_regular_file(status(p)); }
inline bool is_regular_file(const path& p, error_code& ec) {
  return is_regular_file(status(p, ec));
}
inline bool is_directory(const path& p) { return is_directory(status(p)); }
inline bool is_directory(const path& p, error_code& ec) { return is_directory(status(p, ec)); }
inline bool is_symlink(const path& p) { return is_symlink(symlink_status(p)); }
inline bool is_symlink(const path& p, error_code& ec) { return is_symlink(symlink_status(p, ec)); }
inline bool is_other(const path& p) { return is_other(status(p)); }
inline bool is_other(const path& p, error_code& ec) { return is_other(status(p, ec)); }
inline bool is_block_file(const path& p) { return is_block_file(status(p)); }
inline bool is_block_file(const path& p, error_code& ec) { return is_block_file(status(p, ec)); }
inline bool is_character_file(const path& p) { return is_character_file(status(p)); }
inline bool is_character_file(const path& p, error_code& ec) {
  return is_character_file(status(p, ec));
}
inline bool is_fifo(const path& p) { return is_fifo(status(p)); }
inline bool is_fifo(const path& p, error_code& ec) { return is_fifo(status(p, ec)); }
inline bool is_socket(const path& p) { return is_socket(status(p)); }
inline bool is_socket(const path& p, error_code& ec) { return is_socket(status(p, ec)); }

// --- attributes ------------------------------------------------------------

// True: sizes and times are 64-bit values.
inline bool possible_large_file_size_support() noexcept {
  return detail::possible_large_file_size_support();
}

// Whether `p1` and `p2` name the same file (device, inode, size and
// modification time agree). One missing path gives false and clears `ec`;
// neither queryable is a failure (the first path's error, both paths
// reported). Success with both paths existing leaves `ec` untouched.
inline bool equivalent(const path& p1, const path& p2) {
  return detail::equivalent(p1, p2, nullptr);
}
inline bool equivalent(const path& p1, const path& p2, error_code& ec) {
  return detail::equivalent(p1, p2, &ec);
}

// The size of a regular file (links followed); EPERM for any other kind.
// On failure the `ec` form returns all bits set.
inline std::uint64_t file_size(const path& p) { return detail::file_size(p, nullptr); }
inline std::uint64_t file_size(const path& p, error_code& ec) { return detail::file_size(p, &ec); }

// The number of hard links; 0 on failure.
inline std::uint64_t hard_link_count(const path& p) { return detail::hard_link_count(p, nullptr); }
inline std::uint64_t hard_link_count(const path& p, error_code& ec) {
  return detail::hard_link_count(p, &ec);
}

// A directory without members, or a file of length 0. False on every
// failure, also for a directory that cannot be opened or read (the throwing
// form then throws the directory iterator's `filesystem_error`).
inline bool is_empty(const path& p) { return detail::is_empty(p, nullptr); }
inline bool is_empty(const path& p, error_code& ec) { return detail::is_empty(p, &ec); }

// The modification time in whole seconds; -1 on failure.
inline std::time_t last_write_time(const path& p) { return detail::last_write_time(p, nullptr); }
inline std::time_t last_write_time(const path& p, error_code& ec) {
  return detail::last_write_time(p, &ec);
}
// Sets the modification time to exactly `new_time` seconds (links followed),
// leaving the access time exactly as it was.
inline void last_write_time(const path& p, std::time_t new_time) {
  detail::last_write_time(p, new_time, nullptr);
}
inline void last_write_time(const path& p, std::time_t new_time, error_code& ec) {
  detail::last_write_time(p, new_time, &ec);
}

// The modification time to the nanosecond, links followed. Throws
// `filesystem_error` ("orvex::filesystem::last_write_file_time") on
// failure; the `ec` form returns `file_time_type::min()` then. A time the
// file system holds beyond the span of `file_time_type` is EOVERFLOW
// (generic category).
inline file_time_type last_write_file_time(const path& p) {
  return detail::last_write_file_time(p, nullptr);
}
inline file_time_type last_write_file_time(const path& p, error_code& ec) {
  return detail::last_write_file_time(p, &ec);
}
// Sets the modification time to exactly `new_time`, links followed, leaving
// the access time exactly as it was. Throws as the whole-second setter does
// ("orvex::filesystem::last_write_time").
inline void last_write_time(const path& p, file_time_type new_time) {
  detail::last_write_time(p, new_time, nullptr);
}
inline void last_write_time(const path& p, file_time_type new_time, error_code& ec) {
  detail::last_write_time(p, new_time, &ec);
}
// The access time to the nanosecond, as `last_write_file_time` reads the
// modification time ("orvex::filesystem::last_access_time").
inline file_time_type last_access_time(const path& p) {
  return detail::last_access_time(p, nullptr);
}
inline file_time_type last_access_time(const path& p, error_code& ec) {
  return detail::last_access_time(p, &ec);
}
// Sets the access time to exactly `new_time`, links followed, leaving the
// modification time exactly as it was ("orvex::filesystem::last_access_time").
inline void last_access_time(const path& p, file_time_type new_time) {
  detail::last_access_time(p, new_time, nullptr);
}
inline void last_access_time(const path& p, file_time_type new_time, error_code& ec) {
  detail::last_access_time(p, new_time, &ec);
}

// Sets the permission bits: `prms` itself, or added to (`add_perms`) or
// removed from (`remove_perms`) the current bits; `symlink_perms` acts on a
// link itself. Both modifiers together do nothing. A failed change is
// reported in the generic category. Success leaves `ec` untouched.
inline void permissions(const path& p, perms prms) { detail::permissions(p, prms, nullptr); }
inline void permissions(const path& p, perms prms, error_code& ec) {
  detail::permissions(p, prms, &ec);
}

// Capacity, free and available bytes of the file system holding `p`; all
// zero on failure.
inline space_info space(const path& p) { return detail::space(p, nullptr); }
inline space_info space(const path& p, error_code& ec) { return detail::space(p, &ec); }

// --- creating directories and links ---------------------------------------

// Makes one directory (mode 0777 less the creation mask). True when this
// call made it; an existing directory gives false and is not an error.
inline bool create_directory(const path& p) { return detail::create_directory(p, nullptr); }
inline bool create_directory(const path& p, error_code& ec) {
  return detail::create_directory(p, &ec);
}

// Makes `p` and every missing ancestor. True when this call made `p`
// itself. An empty path is EINVAL (generic category); a failing ancestor is
// reported once, with `p.parent_path()`.
inline bool create_directories(const path& p) { return detail::create_directories(p, nullptr); }
inline bool create_directories(const path& p, error_code& ec) {
  return detail::create_directories(p, &ec);
}

// The text of a symbolic link, verbatim; empty on failure.
inline path read_symlink(const path& p) { return detail::read_symlink(p, nullptr); }
inline path read_symlink(const path& p, error_code& ec) { return detail::read_symlink(p, &ec); }

// Makes a symbolic link `new_link` whose text is `target`; the target need
// not exist.
inline void create_symlink(const path& target, const path& new_link) {
  detail::create_symlink(target, new_link, nullptr);
}
inline void create_symlink(const path& target, const path& new_link, error_code& ec) {
  detail::create_symlink(target, new_link, &ec);
}
inline void create_directory_symlink(const path& target, const path& new_link) {
  detail::create_directory_symlink(target, new_link, nullptr);
}
inline void create_directory_symlink(const path& target, const path& new_link, error_code& ec) {
  detail::create_directory_symlink(target, new_link, &ec);
}

// Makes a hard link `new_link` to `existing`.
inline void create_hard_link(const path& existing, const path& new_link) {
  detail::create_hard_link(existing, new_link, nullptr);
}
inline void create_hard_link(const path& existing, const path& new_link, error_code& ec) {
  detail::create_hard_link(existing, new_link, &ec);
}

// --- copying ---------------------------------------------------------------

// Copies a regular file, a directory (itself only, not its members) or a
// symbolic link (its text), by the kind of `from`; never overwrites. Other
// kinds are ENOSYS.
inline void copy(const path& from, const path& to) { detail::copy(from, to, nullptr); }
inline void copy(const path& from, const path& to, error_code& ec) { detail::copy(from, to, &ec); }

// Copies the bytes of a regular file (links followed). Any other source is
// refused before the destination is opened or created: a directory with
// EISDIR, anything else (a FIFO, a device, a socket) with EINVAL, both in
// the generic category. With `fail_on_existing` (the default)
// an existing destination is EEXIST; with `overwrite_existing` it is
// truncated and rewritten, keeping its own permissions. A new copy takes
// the source's permission bits less the creation mask, with its
// set-user-id (set-group-id) bit only when the copy's owner (group) is the
// source's, so that no copy runs with rights its source never granted. A destination that
// is the source itself (the same name, a link to it, another hard link) is
// EINVAL in the generic category and is left intact. Opens, reads and
// writes interrupted by a signal (EINTR) are made again. A failed copy
// leaves what it wrote.
inline void copy_file(const path& from, const path& to,
                      copy_option option = copy_option::fail_on_existing) {
  detail::copy_file(from, to, option, nullptr);
}
inline void copy_file(const path& from, const path& to, error_code& ec) {
  detail::copy_file(from, to, copy_option::fail_on_existing, &ec);
}
inline void copy_file(const path& from, const path& to, copy_option option, error_code& ec) {
  detail::copy_file(from, to, option, &ec);
}

// Makes directory `to` with the mode of directory `from`.
inline void copy_directory(const path& from, const path& to) {
  detail::copy_directory(from, to, nullptr);
}
inline void copy_directory(const path& from, const path& to, error_code& ec) {
  detail::copy_directory(from, to, &ec);
}

// Makes `new_link` with the text of the symbolic link `existing_link`.
inline void copy_symlink(const path& existing_link, const path& new_link) {
  detail::copy_symlink(existing_link, new_link, nullptr);
}
inline void copy_symlink(const path& existing_link, const path& new_link, error_code& ec) {
  detail::copy_symlink(existing_link, new_link, &ec);
}

// --- removal, renaming, resizing -------------------------------------------

// Removes a file, a link (never its target) or an empty directory. True
// when the object is gone by this call (also when someone else removed it
// first); false when nothing was there. A path ending in a separator names
// a directory: when its last element is a link (which the system would
// follow) or anything else but a directory, nothing is removed and the
// result is ENOTDIR.
inline bool remove(const path& p) { return detail::remove(p, nullptr); }
inline bool remove(const path& p, error_code& ec) { return detail::remove(p, &ec); }

// Removes `p` and, for a directory, everything below it, never following
// links: each directory is opened relative to its parent without following
// a link, so a directory swapped for a link during the walk is removed as
// that link and nothing outside the tree is touched. Trailing separators
// as for `remove`. Returns the number of objects this call removed; on a
// failure with `ec`, the number removed before it. An object that someone
// else removes first is skipped without an error and not counted, so calls
// racing on one tree count each object once between them. A path whose
// last element is '.' or '..' (trailing separators aside), and the root
// directory however it is named, are refused before anything is touched:
// EINVAL in the generic category, count 0. A link to the root is a link.
// A directory that may not be opened (EACCES, EPERM), the operand or a
// member, is removed and counted when it is empty, as `rm -rf` removes it;
// one that is not empty (or cannot be removed either) ends the removal with
// the refused opening ("orvex::filesystem::directory_iterator::construct",
// its path).
inline std::uint64_t remove_all(const path& p) { return detail::remove_all(p, nullptr); }
inline std::uint64_t remove_all(const path& p, error_code& ec) {
  return detail::remove_all(p, &ec);
}

// As remove_all, on `threads` threads (0 counts as 1): disjoint subtrees are
// removed side by side, each directory listed by one thread and removed
// after everything below it, under the same rules (the refusals, never
// through a link, only what this call removed counted). Like the other
// operations on whole trees, it starts threads only when asked for more than
// one; all have joined before it returns. The first failure ends the removal on
// every thread and is the one reported; objects other threads removed
// meanwhile are counted. The number of threads is a request: fewer may run
// when the process's descriptor limit would not keep them all, and a thread
// the system will not start is not an error; the rest of the removal is done
// by those that started, the caller's thread among them.
inline std::uint64_t remove_all(const path& p, unsigned threads) {
  return detail::remove_all(p, threads, nullptr);
}
inline std::uint64_t remove_all(const path& p, unsigned threads, error_code& ec) {
  return detail::remove_all(p, threads, &ec);
}

// Renames `from` to `to`, replacing an existing `to` where the system allows.
inline void rename(const path& from, const path& to) { detail::rename(from, to, nullptr); }
inline void rename(const path& from, const path& to, error_code& ec) {
  detail::rename(from, to, &ec);
}

// Sets the length of a file; above 2^63 - 1 it is EFBIG.
inline void resize_file(const path& p, std::uint64_t size) {
  detail::resize_file(p, size, nullptr);
}
inline void resize_file(const path& p, std::uint64_t size, error_code& ec) {
  detail::resize_file(p, size, &ec);
}

// --- working, initial and temporary directories ---------------------------

// The working directory; empty on failure.
inline path current_path() { return detail::current_path(nullptr); }
inline path current_path(error_code& ec) { return detail::current_path(&ec); }
// Changes the working directory of the whole process.
inline void current_path(const path& p) { detail::current_path(p, nullptr); }
inline void current_path(const path& p, error_code& ec) { detail::current_path(p, &ec); }

// The working directory at the first successful call; later changes of the
// working directory do not affect it. Threads making the first call at the
// same time all get the same value. A failed first reading is reported as
// by `current_path` and retried by the next call.
inline path initial_path() { return detail::initial_path(nullptr); }
inline path initial_path(error_code& ec) { return detail::initial_path(&ec); }

// The directory for temporary files: the first of TMPDIR, TMP, TEMP and
// TEMPDIR that is set (an empty value included), else "/tmp". ENOTDIR when
// it is not a directory; the candidate is returned even then.
inline path temp_directory_path() { return detail::temp_directory_path(nullptr); }
inline path temp_directory_path(error_code& ec) { return detail::temp_directory_path(&ec); }

// --- absolute, canonical, relative ----------------------------------------

// `p` made absolute against `base` (itself made absolute against the working
// directory), without normalising. Throws only if the working directory
// must be read and cannot be.
ORVEX_API path absolute(const path& p, const path& base);
inline path absolute(const path& p) { return absolute(p, current_path()); }

// A relative, non-empty `p` composed with the working directory. The `ec`
// form never writes `ec`: failing to read the working directory throws
// ("orvex::filesystem::current_path") in both forms.
inline path system_complete(const path& p) { return detail::system_complete(p, nullptr); }
inline path system_complete(const path& p, error_code& ec) {
  return detail::system_complete(p, &ec);
}

// The absolute path of an existing file with every link, "." and ".."
// resolved; a relative `p` is taken against `base`. Empty on failure. A
// missing file is ENOENT in the generic category, reported with the
// absolute path; more than 40 links met during the scan (a tree changing
// under it) is ELOOP. A working directory that is needed and cannot be read
// throws in both forms.
inline path canonical(const path& p, const path& base) {
  return detail::canonical(p, base, nullptr);
}
// Without a base the working directory is read only when `p` is relative.
inline path canonical(const path& p) { return detail::canonical(p, path(), nullptr); }
inline path canonical(const path& p, error_code& ec) { return detail::canonical(p, path(), &ec); }
inline path canonical(const path& p, const path& base, error_code& ec) {
  return detail::canonical(p, base, &ec);
}

// The longest existing leading part made canonical, the rest appended (and
// normalised when it holds "." or ".."); `p.lexically_normal()` when no
// leading part exists. Empty on failure. Reads the working directory, in
// its throwing form, whenever some leading part exists.
inline path weakly_canonical(const path& p) { return detail::weakly_canonical(p, nullptr); }
inline path weakly_canonical(const path& p, error_code& ec) {
  return detail::weakly_canonical(p, &ec);
}

// `p` relative to `base`, both made weakly canonical first. Empty on failure,
// which is reported with the operand that failed.
inline path relative(const path& p, const path& base) { return detail::relative(p, base, nullptr); }
inline path relative(const path& p) { return detail::relative(p, current_path(), nullptr); }
inline path relative(const path& p, const path& base, error_code& ec) {
  return detail::relative(p, base, &ec);
}

// As `relative`, but where `p` has no relative form against `base` (their
// resolved forms share no first element), the resolved `p` itself. Without
// a base, the working directory is the base: failing to read it is reported
// as `current_path` reports it. Empty on failure, which is reported
// ("orvex::filesystem::proximate") with the operand that failed.
inline path proximate(const path& p, const path& base) {
  return detail::proximate(p, base, nullptr);
}
inline path proximate(const path& p) { return detail::proximate(p, current_path(), nullptr); }
inline path proximate(const path& p, error_code& ec) {
  const path base = current_path(ec);
  if (ec) return path();
  return detail::proximate(p, base, &ec);
}
inline path proximate(const path& p, const path& base, error_code& ec) {
  return detail::proximate(p, base, &ec);
}

// --- unique names ----------------------------------------------------------

// `model` with every '%' replaced by a random lower-case hexadecimal digit
// from the system's random device. Throws `system_error`
// ("orvex::filesystem::unique_path", no path) when the device fails; the
// `ec` form returns an empty path then.
inline path unique_path(const path& model = "%%%%-%%%%-%%%%-%%%%") {
  return detail::unique_path(model, nullptr);
}
inline path unique_path(const path& model, error_code& ec) {
  return detail::unique_path(model, &ec);
}

}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_CXX17
#endif  // ORVEX_FILESYSTEM_OPERATIONS_HPP

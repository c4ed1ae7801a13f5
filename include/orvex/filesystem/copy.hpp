// orvex/filesystem/copy.hpp
//
// Copies under options: `copy_options`, the bit mask that says what a copy
// does with a destination file that already exists, with symbolic links,
// with directories and with times, and `copy_file` of one regular file
// under those options.
//
// A copy made here never writes into an existing file and never through a
// symbolic link found at the destination. A new destination is created
// exclusively, relative to a descriptor of its directory. An existing one
// is replaced: the copy is made under a temporary name in the destination's
// directory and renamed over the old name only once it is complete and
// closed, so a copy that fails part-way leaves the old file whole and
// removes what it made. The copy's permission bits are the source's exactly
// (the caller's umask does not apply), but for the set-user-ID bit, kept
// only when the copy's owner is the source's, and the set-group-ID bit,
// kept only when their groups agree; until the bytes are in, the new file
// is readable and writable by its owner alone. The copy belongs to the
// caller (owner and group as for any file the caller creates).
//
// The bytes move by the cheapest way the file systems offer: a shared-block
// clone where the file system supports one, else a copy inside the kernel,
// else reads and writes through a buffer of 1 MiB. Holes of a sparse source
// stay holes in the copy.
//
// Thread safety: the copy keeps no state of its own. Copies may run at the
// same time on any threads, into one directory too (each replacement has a
// temporary name of its own). A source changed while it is copied gives a
// copy of no particular moment; a destination changed meanwhile is
// replaced all the same.

#ifndef ORVEX_FILESYSTEM_COPY_HPP
#define ORVEX_FILESYSTEM_COPY_HPP

#include <cstdint>

#include "orvex/filesystem/exception.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/system/config.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

using system::error_code;

// Options of a copy, combined with `|`. At most one option of each group
// below may be given; a mask holding two of one group is refused (EINVAL,
// generic category) before anything is touched. `none` asks for the
// defaults: an existing destination file is a failure (EEXIST), symbolic
// links in a tree are copied as links, the times are the copy's own.
enum class copy_options : std::uint32_t {
  none = 0,

  // What an existing destination file gets.
  keep_existing = 1u << 0,     // left alone: nothing is copied, the copy reports false
  replace_existing = 1u << 1,  // replaced by the copy
  replace_older = 1u << 2,     // replaced only when the source's modification time is later
                               // than the destination's own (a symbolic link's, not its
                               // target's), to the nanosecond; else left alone (reports false)

  // Symbolic links met inside a tree (a copy of one file always follows a
  // link given as its source).
  skip_links = 1u << 4,    // neither copied nor followed
  follow_links = 1u << 5,  // copied as what they lead to

  // Trees.
  recursive = 1u << 8,          // a directory is copied with everything below it
  only_directories = 1u << 9,   // of a tree, the directories alone

  // Attributes.
  keep_times = 1u << 12,  // the copy takes the source's access and modification times,
                          // to the nanosecond
};

constexpr copy_options operator|(copy_options a, copy_options b) noexcept {
  return static_cast<copy_options>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr copy_options operator&(copy_options a, copy_options b) noexcept {
  return static_cast<copy_options>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}
constexpr copy_options operator^(copy_options a, copy_options b) noexcept {
  return static_cast<copy_options>(static_cast<std::uint32_t>(a) ^ static_cast<std::uint32_t>(b));
}
constexpr copy_options operator~(copy_options a) noexcept {
  return static_cast<copy_options>(~static_cast<std::uint32_t>(a));
}
inline copy_options& operator|=(copy_options& a, copy_options b) noexcept { return a = a | b; }
inline copy_options& operator&=(copy_options& a, copy_options b) noexcept { return a = a & b; }
inline copy_options& operator^=(copy_options& a, copy_options b) noexcept { return a = a ^ b; }

// Whether `options` holds any of the bits of `which`.
constexpr bool has(copy_options options, copy_options which) noexcept {
  return (options & which) != copy_options::none;
}

namespace detail {
ORVEX_API bool copy_file(const path& from, const path& to, copy_options options, error_code* ec);
}  // namespace detail

// Makes `to` a copy of the regular file `from` (a symbolic link as `from` is
// followed) under `options`; of them it reads the group for an existing
// destination and `keep_times`, and ignores the options for trees and links.
// Returns true when a copy was made, false when `keep_existing` or
// `replace_older` left an existing destination alone.
//
// Refusals, all before the destination is touched, in the generic category:
// a directory as `from` is EISDIR, any other kind that is not a regular
// file (device, pipe, socket) is EINVAL and is never read, so a pipe or a
// terminal cannot block the call; `to` ending in a separator, "." or ".."
// is EISDIR, an empty `to` ENOENT. When an existing `to` is to be replaced,
// `to` being the source itself (the same name, a second hard link, or a
// symbolic link to it) is EINVAL, a directory EISDIR, and any other kind
// than a regular file or a symbolic link EINVAL (a device or a pipe is
// never replaced by a file).
//
// Replacing gives `to` a new file: the link `to` names is pointed at the
// copy, so other hard links to the old file keep the old content, and a
// symbolic link at `to` is itself replaced while its target stays as it
// was. Replacing needs write permission on `to`'s directory, as creating
// does. A failed copy leaves the old file whole, and removes a new or
// temporary file it had made.
//
// Throws `filesystem_error` ("orvex::filesystem::copy_file", both paths) on
// failure; the `ec` form returns false then.
inline bool copy_file(const path& from, const path& to, copy_options options) {
  return detail::copy_file(from, to, options, nullptr);
}
inline bool copy_file(const path& from, const path& to, copy_options options, error_code& ec) {
  return detail::copy_file(from, to, options, &ec);
}

}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_FILESYSTEM_COPY_HPP

// orvex/filesystem/copy.hpp
//
// Copies under options: `copy_options`, the bit mask that says what a copy
// does with a destination file that already exists, with symbolic links,
// with directories and with times; `copy_file` of one regular file under
// those options; and `copy` of anything, whole trees included.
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
// stay holes in the copy. A file whose reads end before its size (files of
// /sys) is copied to the bytes read, never padded.
//
// Thread safety: the copies keep no state of their own and start no
// threads; the callbacks of `copy` run on the caller's thread. Copies may
// run at the same time on any threads, into one directory too (each
// replacement has a temporary name of its own). A source changed while it
// is copied gives a copy of no particular moment; a destination changed
// meanwhile is replaced all the same.

#ifndef ORVEX_FILESYSTEM_COPY_HPP
#define ORVEX_FILESYSTEM_COPY_HPP

#include "orvex/system/config.hpp"
#ifdef ORVEX_CXX17

#include <cstdint>
#include <type_traits>

#include "orvex/filesystem/exception.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/filesystem/walk.hpp"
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

  // Directories (for `copy`; without either, a directory is copied as
  // itself alone).
  recursive = 1u << 8,         // a directory is copied with everything below it
  only_directories = 1u << 9,  // a directory is copied with the directories below it,
                               // nothing else (with or without `recursive`)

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

// What a `copy` has made so far, as its progress callback is told.
struct copy_progress {
  std::uint64_t entries = 0;  // files, directories, links and FIFOs made or replaced
  std::uint64_t bytes = 0;    // the sizes of the regular files among them
};

namespace detail {
ORVEX_API bool copy_file(const path& from, const path& to, copy_options options, error_code* ec);

using copy_progress_fn = void (*)(void* context, const copy_progress& progress);

// The copy behind the public forms: `on_error` null reports through `ec`
// (null: throw); `on_progress` may be null.
ORVEX_API void copy(const path& from, const path& to, copy_options options, walk_error_fn on_error,
                    void* error_context, copy_progress_fn on_progress, void* progress_context,
                    error_code* ec);

template <class OnProgress>
void copy_progress_call(void* context, const copy_progress& progress) {
  (*static_cast<OnProgress*>(context))(progress);
}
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

// Makes `to` a copy of `from` under `options`, whatever `from` is:
// - a regular file: as `copy_file` with the same options;
// - a symbolic link: a link with the same text (`to` a link, as a file
//   would be, is replaced under the options for an existing destination),
//   nothing at all under `skip_links`, what it leads to under
//   `follow_links` (a link that leads nowhere is then a failure);
// - a FIFO: a new FIFO with its mode;
// - a directory: with `recursive`, the directory with everything below
//   it; with `only_directories`, with the directories below it alone;
//   with neither, the directory alone, as the copy without options makes
//   it (but with the source's mode exactly and, with `keep_times`, its
//   times). A device or a socket is not copied: a failure (ENOTSUP,
//   generic category).
// Trailing separators on `from` change nothing: a link is a link with or
// without them. `to`'s last element is never followed: a link there is
// replaced by a file, link or FIFO under the options, and is no directory
// to copy a directory into (to copy into the directory a link leads to,
// name it as "link/.").
//
// A directory copied onto an existing directory `to` is merged into it:
// `from`'s members become `to`'s members (never `to/from`), recursively;
// a member that exists already is handled by the options for an existing
// destination (`none`: a failure, EEXIST). Directories that the copy
// makes get the source's mode (set-ID bits as for files) and, with
// `keep_times`, its times, both once their contents are in, so that a
// read-only source directory copies; until then they are their owner's
// alone. Directories that existed keep their mode and times. Where the
// source and the destination disagree on a directory, nothing is replaced:
// a directory onto anything but a directory is ENOTDIR (generic), its
// contents not copied; a file, link or FIFO onto a directory is EEXIST
// without an option for an existing destination, left alone under
// `keep_existing`, and EISDIR (generic) under the replacing ones. Links in
// a tree are copied as links, skipped (`skip_links`), or followed
// (`follow_links`; a link leading back to a directory on the way down, or
// to the destination, a directory above it or one below it, is ELOOP,
// system category, and is not entered; the copy goes on). Hard links are
// copied as separate files.
// Devices and sockets in a tree are left out, each a failure (ENOTSUP,
// generic) that does not end the copy. The owner of every copy is the
// caller.
//
// A tree is read and written relative to descriptors of its directories
// (at most 16 open at once on either side, any depth and path length): the
// source's directories are opened without following links unless asked,
// and every destination is created relative to its directory's descriptor
// (its directories opened without following links), so that a link that
// appears in either tree meanwhile never leads the copy elsewhere.
//
// Refused before anything is made, in the generic category: two options of
// one group, or a path holding a NUL byte (EINVAL); with `recursive` or
// `only_directories`, a directory `to` that is `from` itself or lies below
// it, judged by device and inode of `to` and its parents, not by the text
// (EINVAL); an empty `to` (ENOENT); a `to` ending in a separator, ".", or
// ".." for anything but a directory (EISDIR).
//
// Every failure names the source and the destination of the entry that
// failed ("orvex::filesystem::copy"). What a failed copy made stays; an
// entry that failed is as `copy_file` leaves it (an old file whole).
//
// Throws `filesystem_error` at the first failure (a device or socket:
// after the rest of the copy), once the directories made are given their
// modes; exceptions from allocation propagate.
inline void copy(const path& from, const path& to, copy_options options) {
  detail::copy(from, to, options, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// As above; the first failure is stored in `ec` instead of thrown.
inline void copy(const path& from, const path& to, copy_options options, error_code& ec) {
  detail::copy(from, to, options, nullptr, nullptr, nullptr, nullptr, &ec);
}

// As above; every failure goes, as the `filesystem_error` the throwing form
// would throw, to `on_error(const filesystem_error&)`, whose `walk_action`
// decides: `proceed` goes on without the entry that failed (a directory
// that could not be made or opened: without its contents), `skip` leaves
// out the rest of the source directory listing that entry too, `stop` ends
// the copy (the directories made are then given their modes). Exceptions
// from `on_error` end the copy and propagate.
template <class OnError,
          class = std::enable_if_t<!std::is_same<std::decay_t<OnError>, error_code>::value>>
void copy(const path& from, const path& to, copy_options options, OnError&& on_error) {
  using E = std::remove_reference_t<OnError>;
  detail::copy(from, to, options, &detail::walk_error_call<E>, detail::walk_context(on_error),
               nullptr, nullptr, nullptr);
}

// As above, and `on_progress(const copy_progress&)` is called after each
// entry made or replaced, with the totals so far (for a display: it costs
// the copy one call per entry). Exceptions from it end the copy and
// propagate.
template <class OnError, class OnProgress>
void copy(const path& from, const path& to, copy_options options, OnError&& on_error,
          OnProgress&& on_progress) {
  using E = std::remove_reference_t<OnError>;
  using P = std::remove_reference_t<OnProgress>;
  detail::copy(from, to, options, &detail::walk_error_call<E>, detail::walk_context(on_error),
               &detail::copy_progress_call<P>, detail::walk_context(on_progress), nullptr);
}

}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_CXX17
#endif  // ORVEX_FILESYSTEM_COPY_HPP

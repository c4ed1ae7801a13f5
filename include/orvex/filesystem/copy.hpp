// SPDX-License-Identifier: MIT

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
// caller (owner and group as for any file the caller creates) unless
// `keep_owner` asks for the source's; it has no extended attributes of its
// source unless `keep_xattrs` asks for them.
//
// The bytes move by the cheapest way the file systems offer: a shared-block
// clone where the file system supports one, else a copy inside the kernel,
// else reads and writes through a buffer of 1 MiB. Holes of a sparse source
// stay holes in the copy. A file whose reads end before its size (files of
// /sys) is copied to the bytes read, never padded.
//
// Thread safety: the copies keep no state of their own beyond the call.
// `copy` starts threads only when its settings ask for more than one
// (`copy_settings::threads`), and all of them have joined before it
// returns, also when it throws; its callbacks are then called from all of
// those threads, the caller's among them, but never two at once, so a
// callback needs no lock of its own. With one thread everything runs on the
// caller's thread. Copies may run at the same time on any threads, into one
// directory too (each replacement has a temporary name of its own). A
// source changed while it is copied gives a copy of no particular moment; a
// destination changed meanwhile is replaced all the same.

#ifndef ORVEX_FILESYSTEM_COPY_HPP
#define ORVEX_FILESYSTEM_COPY_HPP

#include "orvex/system/config.hpp"
#ifdef ORVEX_CXX17

#include <cstdint>
#include <functional>
#include <type_traits>

#include "orvex/filesystem/exception.hpp"
#include "orvex/filesystem/file_status.hpp"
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

  // Attributes and kinds.
  keep_times = 1u << 12,          // the copy takes the source's access and modification times,
                                  // to the nanosecond
  keep_hard_links = 1u << 13,     // in a tree, names that share a file (device and inode) share
                                  // its one copy: the first is copied, the others are made hard
                                  // links to that copy
  keep_xattrs = 1u << 14,         // the copy takes every extended attribute of its source that
                                  // the caller may read there and set here, POSIX ACLs included
  keep_owner = 1u << 15,          // the copy takes the source's owner and group where the caller
                                  // may give them (the owner needs privilege; a group the caller
                                  // belongs to does not)
  keep_special_files = 1u << 16,  // sockets and devices in a tree are made anew (mknod), where
                                  // the caller may (devices need privilege)

  // What `cp -a` keeps, in one word: the whole tree, links as links, times,
  // hard links, extended attributes and ACLs, owners, sockets and devices.
  archive =
      recursive | keep_times | keep_hard_links | keep_xattrs | keep_owner | keep_special_files,
};

// The bitwise operators of the mask.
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
  std::uint64_t entries = 0;  // files, directories, links, FIFOs, sockets and devices made
                              // or replaced, hard links made
  std::uint64_t bytes = 0;    // the sizes of the regular files among them (a hard link
                              // made to a copy adds none)
};

/// Whether the copies of regular files share their source's blocks (a
/// clone, where the file systems offer one) or take blocks of their own.
enum class clone_mode : unsigned char {
  /// The blocks are never shared: no clone, and no in-kernel
  /// `copy_file_range` either, which may share blocks on some file systems;
  /// the bytes move by `sendfile` or through the buffer.
  never,
  /// A clone where the file systems can make one, else the bytes are copied
  /// (the cheapest way first): what the copies without settings do.
  automatic,
  /// Every regular file's bytes are cloned. Where the file systems cannot
  /// clone between the two files (a clone refused with EOPNOTSUPP, EXDEV or
  /// EINVAL, or a build without clones), that file fails with ENOTSUP
  /// (system category), reported for it as any other failure, and no
  /// partial copy is left (an existing destination stays whole). A file
  /// whose size reads 0 has nothing to clone: it is copied as it reads.
  always,
};

/// An entry a `copy` is about to make or replace, as its `on_entry`
/// callback is told (valid during the call only).
struct copy_event {
  const path& from;  ///< the source entry
  const path& to;    ///< its destination
  file_type type;    ///< the source's type as the copy treats it (what a followed link leads to)
  bool replaces;     ///< a destination stands there: a file, link or FIFO the copy is about to
                     ///< replace, or a directory it is about to merge into
};

// What a `copy` is to do, for the forms that take a whole record: the
// options, the threads, and the callbacks. Built by member, e.g.
// `copy_settings s; s.options = copy_options::archive; s.threads = 8;`.
struct copy_settings {
  // What the copy does (see `copy_options`).
  copy_options options = copy_options::none;
  // At most this many threads copy a tree, the caller's among them; 0 and 1
  // ask for the caller's thread alone. A request: fewer run when the
  // process's descriptor limit would not keep them all, or when the system
  // will not start one (not a failure). Only a directory copied with
  // `recursive` or `only_directories` uses more than one.
  unsigned threads = 1;
  // Each failure, as the form without it would throw it: the answer decides
  // how the copy goes on (see the callback form of `copy`). Empty: the
  // first failure ends the copy and is thrown, or stored in `ec`.
  std::function<walk_action(const filesystem_error&)> on_error;
  // Called after each entry made or replaced with the totals so far. Empty:
  // none.
  std::function<void(const copy_progress&)> on_progress;
  /// How the bytes of regular files are copied (see `clone_mode`).
  clone_mode clone = clone_mode::automatic;
  /// Called before each entry the copy is about to make or replace, once the
  /// options have decided that it will: an existing destination that
  /// `keep_existing` keeps, or `replace_older` because it is not older, or
  /// one that is a failure (no option for it, or of a kind not replaced)
  /// gets no call. A directory gets one before it is made, and before an
  /// existing directory is merged into (`replaces` true); a hard link made
  /// under `keep_hard_links` gets one like the copy it stands for. The
  /// answer: `proceed` makes it; `skip` leaves it, nothing reported (a
  /// directory with everything below it); `stop` ends the copy, which is
  /// then no failure (the directories made get their modes). Called from
  /// any thread, never two at once, nor at the same time as `on_error` or
  /// `on_progress`; an exception from it ends the copy on every thread and
  /// propagates. Empty: none.
  std::function<walk_action(const copy_event&)> on_entry;
};

namespace detail {
ORVEX_API bool copy_file(const path& from, const path& to, copy_options options, error_code* ec);

using copy_progress_fn = void (*)(void* context, const copy_progress& progress);

// The copy behind the public forms: `on_error` null reports through `ec`
// (null: throw); `on_progress` may be null; `threads` as copy_settings has
// it. The form without `threads` copies on the caller's thread.
ORVEX_API void copy(const path& from, const path& to, copy_options options, unsigned threads,
                    walk_error_fn on_error, void* error_context, copy_progress_fn on_progress,
                    void* progress_context, error_code* ec);
ORVEX_API void copy(const path& from, const path& to, copy_options options, walk_error_fn on_error,
                    void* error_context, copy_progress_fn on_progress, void* progress_context,
                    error_code* ec);

using copy_entry_fn = walk_action (*)(void* context, const copy_event& event);

/// The copy behind the settings forms: as above, with the clone mode and
/// the per-entry callback (`on_entry` may be null).
ORVEX_API void copy(const path& from, const path& to, copy_options options, unsigned threads,
                    clone_mode clone, walk_error_fn on_error, void* error_context,
                    copy_progress_fn on_progress, void* progress_context, copy_entry_fn on_entry,
                    void* entry_context, error_code* ec);

template <class OnEntry>
walk_action copy_entry_call(void* context, const copy_event& event) {
  return (*static_cast<OnEntry*>(context))(event);
}

template <class OnProgress>
void copy_progress_call(void* context, const copy_progress& progress) {
  (*static_cast<OnProgress*>(context))(progress);
}

// An error callback is anything callable with a failure that answers with
// a walk_action; an error_code or a number is none.
template <class OnError>
using if_error_callback =
    std::enable_if_t<!std::is_same<std::decay_t<OnError>, error_code>::value &&
                     std::is_convertible<std::invoke_result_t<std::remove_reference_t<OnError>&,
                                                              const filesystem_error&>,
                                         walk_action>::value>;

inline void copy_with(const path& from, const path& to, const copy_settings& s, error_code* ec) {
  using E = const std::function<walk_action(const filesystem_error&)>;
  using P = const std::function<void(const copy_progress&)>;
  using N = const std::function<walk_action(const copy_event&)>;
  detail::copy(from, to, s.options, s.threads, s.clone,
               s.on_error ? &walk_error_call<E> : nullptr,
               s.on_error ? walk_context(s.on_error) : nullptr,
               s.on_progress ? &copy_progress_call<P> : nullptr,
               s.on_progress ? walk_context(s.on_progress) : nullptr,
               s.on_entry ? &copy_entry_call<N> : nullptr,
               s.on_entry ? walk_context(s.on_entry) : nullptr, ec);
}
}  // namespace detail

// Makes `to` a copy of the regular file `from` (a symbolic link as `from` is
// followed) under `options`; of them it reads the group for an existing
// destination, `keep_times`, `keep_owner` and `keep_xattrs`, and ignores
// the options for trees, links and kinds.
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
// - a socket or a device: with `keep_special_files`, a new one of the same
//   kind (and device number) with its mode (mknod; a device needs
//   privilege, EPERM otherwise); without it, not copied: a failure
//   (ENOTSUP, generic category);
// - a directory: with `recursive`, the directory with everything below
//   it; with `only_directories`, with the directories below it alone;
//   with neither, the directory alone, as the copy without options makes
//   it (but with the source's mode exactly and, with the options that keep
//   them, its times, owner and extended attributes).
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
// copied as separate files, unless `keep_hard_links` is given: then the
// names in the tree that share a file (device and inode; a followed link:
// its target's) share one copy, the first name met being copied and the
// others made hard links to that copy (linkat, relative to a descriptor of
// the destination root, and checked to lead to it; a link that fails is a
// failure of that name); a name whose group's first copy was not made (an
// existing destination left alone, or a failure) is copied on its own, and
// its copy is then the one shared. Only names inside the tree count.
// Devices and sockets in a tree are left out, each a failure (ENOTSUP,
// generic) that does not end the copy, unless `keep_special_files` is
// given. The owner of every copy is the caller, unless `keep_owner` is
// given.
//
// What each entry made gets, in this order: its bytes (a directory: its
// contents), then with `keep_owner` the source's owner and group (as root
// both, a refusal being a failure; otherwise the group where the caller
// belongs to it, and nothing else: a refusal is passed over, as `cp -a`
// does), then with `keep_xattrs` every extended attribute the caller may
// read on the source and set on the copy (user.*, security.*, the ACLs
// system.posix_acl_access and system.posix_acl_default, trusted.* when
// privileged; by descriptor for files and directories, by name relative to
// the directory for links, FIFOs, sockets and devices, where the system
// offers that, else none for them; a destination that holds no attributes,
// or not of that kind, refuses with ENOTSUP or EOPNOTSUPP, which is passed
// over as `cp -a` does, and any other failure is reported for the entry:
// a file, link or special file is then removed, a directory still gets its
// mode and times), then its mode (the set-ID rule deciding by the owner it
// ended with; without privilege, when the owner could not be given, no
// set-ID bit at all),
// then with `keep_times` its times; a replacement is renamed into place
// after all of these. A change of owner clears `security.capability`, so
// the attributes come after it; a directory's default ACL comes after its
// contents, so that no member inherits it.
//
// A tree is read and written relative to descriptors of its directories
// (at most 16 open at once on either side per thread, any depth and path
// length; a directory whose last part another thread copies is closed
// meanwhile and reached again from the destination root, directory by
// directory without following links, for its mode): the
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
  detail::copy(from, to, options, 1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// As above; the first failure is stored in `ec` instead of thrown.
inline void copy(const path& from, const path& to, copy_options options, error_code& ec) {
  detail::copy(from, to, options, 1, nullptr, nullptr, nullptr, nullptr, &ec);
}

// As above, under `settings`: its options, on up to `settings.threads`
// threads, with its callbacks (each as the callback forms below take it;
// without `on_error`, the first failure is thrown). With several threads
// the subdirectories of a tree are handed to idle threads; a directory
// still gets its mode and times only once all of its contents are in
// (whichever thread finishes the last part of them), a hard link is made
// only once the copy it shares exists, and a `stop` answer or an exception
// from a callback ends every thread before any further file or directory
// is opened. All threads have joined before the call returns or throws.
inline void copy(const path& from, const path& to, const copy_settings& settings) {
  detail::copy_with(from, to, settings, nullptr);
}

// As above; without `settings.on_error`, the first failure is stored in
// `ec` instead of thrown (with it, every failure goes there and `ec` is
// cleared).
inline void copy(const path& from, const path& to, const copy_settings& settings, error_code& ec) {
  detail::copy_with(from, to, settings, &ec);
}

// As above; every failure goes, as the `filesystem_error` the throwing form
// would throw, to `on_error(const filesystem_error&)`, whose `walk_action`
// decides: `proceed` goes on without the entry that failed (a directory
// that could not be made or opened: without its contents), `skip` leaves
// out the rest of the source directory listing that entry too, `stop` ends
// the copy (the directories made are then given their modes). Exceptions
// from `on_error` end the copy and propagate.
// (A number is no callback: threads are asked for in `copy_settings`.)
template <class OnError, class = detail::if_error_callback<OnError>>
void copy(const path& from, const path& to, copy_options options, OnError&& on_error) {
  using E = std::remove_reference_t<OnError>;
  detail::copy(from, to, options, 1, &detail::walk_error_call<E>, detail::walk_context(on_error),
               nullptr, nullptr, nullptr);
}

// As above, and `on_progress(const copy_progress&)` is called after each
// entry made or replaced, with the totals so far (for a display: it costs
// the copy one call per entry). Exceptions from it end the copy and
// propagate.
template <class OnError, class OnProgress, class = detail::if_error_callback<OnError>>
void copy(const path& from, const path& to, copy_options options, OnError&& on_error,
          OnProgress&& on_progress) {
  using E = std::remove_reference_t<OnError>;
  using P = std::remove_reference_t<OnProgress>;
  detail::copy(from, to, options, 1, &detail::walk_error_call<E>, detail::walk_context(on_error),
               &detail::copy_progress_call<P>, detail::walk_context(on_progress), nullptr);
}

}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_CXX17
#endif  // ORVEX_FILESYSTEM_COPY_HPP

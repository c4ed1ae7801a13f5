// SPDX-License-Identifier: MIT

// orvex/filesystem/disk_usage.hpp
//
// `disk_usage`: how much space a tree takes, as `du` counts it, in one walk
// on the tree engine that `walk` uses: the bytes the file system allocated
// (`st_blocks` × 512, what `du -s --block-size=1` gives), the apparent
// bytes (`st_size`, what `du -sb` gives), and how many regular files,
// directories, symbolic links and other objects there are. Each inode is
// counted once: an object with more than one hard link (by device and
// inode, as `du` does) is counted at its first name and never again,
// whether its other names are inside the tree or not; a record is kept only
// for objects with more than one link, so memory does not grow with
// ordinary files. The root itself is counted, as `du` counts it.
//
// Links are not followed unless asked: a link counts as itself (its own
// blocks and length). Every directory is opened relative to its parent's
// descriptor, every entry asked about relative to its directory's, at any
// depth and path length with a small, fixed number of open descriptors.
// One status query per entry (as `du` makes): the allocated size is in no
// listing.
//
// Failures (a directory that cannot be opened or read, an entry whose
// status cannot be learned, an evicted directory that cannot be re-entered
// as itself, a cycle of followed links) come in the three forms of `walk`
// ("orvex::filesystem::disk_usage", the path concerned): thrown at the
// first one; stored in an `error_code` at the first one, which ends the
// walk and gives the empty record; or handed one by one to
// `on_error(const filesystem_error&)`, whose `walk_action` decides
// (`proceed` goes on and the totals leave out what could not be seen —
// a directory that could not be opened is counted itself, without its
// contents —, `skip` leaves the rest of that directory, `stop` ends the
// walk with what was counted). With `skip_denied`, a directory that may
// not be opened is counted without its contents and not reported. A root
// that does not exist is a failure like any other. An entry gone between
// its listing and its status query is not counted and not reported. A path
// holding a NUL byte is EINVAL (generic category). Exceptions from the
// callbacks and from allocation propagate.
//
// Thread safety: `disk_usage` starts threads only when
// `disk_usage_options::threads` asks for more than one, and every one has
// joined before it returns (also when it throws); the callbacks are then
// called from all of them at once, the caller's among them, and must be
// safe for that. With one thread everything runs on the caller's thread.
// The number is a request, as for `walk`: fewer may run (the descriptor
// limit, a thread the system will not start). Calls may run at the same
// time on any threads.

#ifndef ORVEX_FILESYSTEM_DISK_USAGE_HPP
#define ORVEX_FILESYSTEM_DISK_USAGE_HPP

#include "orvex/system/config.hpp"
#ifdef ORVEX_CXX17

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "orvex/filesystem/exception.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/filesystem/walk.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

// What a tree takes, each inode counted once.
struct disk_usage_info {
  std::uint64_t allocated = 0;    // bytes allocated: st_blocks × 512
  std::uint64_t apparent = 0;     // bytes of content: st_size
  std::uint64_t files = 0;        // regular files
  std::uint64_t directories = 0;  // the root among them, when it is one
  std::uint64_t symlinks = 0;     // symbolic links
  std::uint64_t others = 0;  // devices, FIFOs, sockets

  // Adds `o`'s counts to these.
  disk_usage_info& operator+=(const disk_usage_info& o) noexcept {
    allocated += o.allocated;
    apparent += o.apparent;
    files += o.files;
    directories += o.directories;
    symlinks += o.symlinks;
    others += o.others;
    return *this;
  }
  // Equal when every count is.
  friend bool operator==(const disk_usage_info& a, const disk_usage_info& b) noexcept {
    return a.allocated == b.allocated && a.apparent == b.apparent && a.files == b.files &&
           a.directories == b.directories && a.symlinks == b.symlinks && a.others == b.others;
  }
  friend bool operator!=(const disk_usage_info& a, const disk_usage_info& b) noexcept {
    return !(a == b);
  }
};

// How `disk_usage` walks and what it counts.
struct disk_usage_options {
  // Count what links lead to, and walk into linked directories (a root
  // given as a link is followed too), as `du -L`: an object reached twice,
  // by its name and through a link or through two links, is counted (and a
  // directory walked) once; this keeps a record of every object met. A link
  // that leads nowhere (or round a loop of links) is a failure (its errno,
  // the link's path) and is not counted, as `du -L` reports it.
  bool follow_symlinks = false;
  // A directory that may not be opened (EACCES, EPERM) is counted without
  // its contents and not reported.
  bool skip_denied = false;
  // Leave out directories on another file system than the root's, and
  // everything below them (as `du -x`: the mount point is not counted).
  bool same_file_system = false;
  // Threads to walk on; 0 counts as 1.
  unsigned threads = 1;
};

namespace detail {
struct disk_usage_access;
}  // namespace detail

// A directory with everything below it counted, for a `du`-style listing:
// valid during the callback only.
class ORVEX_API disk_usage_entry {
 public:
  // The directory's path (the root's as given, then the names on the way
  // down joined by '/').
  const std::string& native() const noexcept { return *m_path; }
  filesystem::path path() const { return filesystem::path(*m_path); }
  // 0 for the root, 1 for its subdirectories, and so on.
  std::size_t depth() const noexcept { return m_depth; }
  // The directory itself and what is below it, each inode counted where the
  // walk met it first.
  const disk_usage_info& usage() const noexcept { return m_usage; }

 private:
  friend struct detail::disk_usage_access;
  disk_usage_entry() = default;
  const std::string* m_path = nullptr;
  std::size_t m_depth = 0;
  disk_usage_info m_usage;
};

namespace detail {

using disk_usage_dir_fn = walk_action (*)(void* context, const disk_usage_entry& directory);

// The walk behind the public forms: `on_directory` may be null; `on_error`
// null reports through `ec` (null: throw) and stops at the first failure.
ORVEX_API disk_usage_info disk_usage(const path& p, const disk_usage_options& options,
                                     disk_usage_dir_fn on_directory, void* directory_context,
                                     walk_error_fn on_error, void* error_context,
                                     system::error_code* ec);

template <class OnDirectory>
walk_action disk_usage_dir_call(void* context, const disk_usage_entry& directory) {
  OnDirectory& f = *static_cast<OnDirectory*>(context);
  using result = decltype(f(directory));
  if constexpr (std::is_void<result>::value) {
    f(directory);
    return walk_action::proceed;
  } else {
    return f(directory);
  }
}

template <class T>
using not_disk_usage_options =
    std::enable_if_t<!std::is_same<std::decay_t<T>, disk_usage_options>::value>;

}  // namespace detail

// What `p` takes: the tree below a directory, or one object of any other
// kind. Throws `filesystem_error` at the first failure (see above).
inline disk_usage_info disk_usage(const path& p,
                                  const disk_usage_options& options = disk_usage_options()) {
  return detail::disk_usage(p, options, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// As above; the first failure is stored in `ec`, and the record is empty.
inline disk_usage_info disk_usage(const path& p, const disk_usage_options& options,
                                  system::error_code& ec) {
  return detail::disk_usage(p, options, nullptr, nullptr, nullptr, nullptr, &ec);
}

// As above; every failure goes to `on_error(const filesystem_error&)`,
// whose answer decides how the walk goes on.
template <class OnError, class = std::enable_if_t<
              !std::is_same<std::decay_t<OnError>, system::error_code>::value>>
disk_usage_info disk_usage(const path& p, const disk_usage_options& options, OnError&& on_error) {
  using E = std::remove_reference_t<OnError>;
  return detail::disk_usage(p, options, nullptr, nullptr, &detail::walk_error_call<E>,
                            detail::walk_context(on_error), nullptr);
}

// The forms above, and `on_directory(const disk_usage_entry&)` is called
// once per directory counted, after everything below it (so a directory
// after its subdirectories, the root last, as `du` lists them), from the
// same walk. It returns a `walk_action` (or nothing, meaning `proceed`):
// `stop` ends the walk; the others go on.
template <class OnDirectory, class = detail::not_disk_usage_options<OnDirectory>>
disk_usage_info disk_usage(const path& p, OnDirectory&& on_directory,
                           const disk_usage_options& options = disk_usage_options()) {
  using D = std::remove_reference_t<OnDirectory>;
  return detail::disk_usage(p, options, &detail::disk_usage_dir_call<D>,
                            detail::walk_context(on_directory), nullptr, nullptr, nullptr);
}

// As above, with `on_directory`; the first failure is stored in `ec`.
template <class OnDirectory>
disk_usage_info disk_usage(const path& p, OnDirectory&& on_directory,
                           const disk_usage_options& options, system::error_code& ec) {
  using D = std::remove_reference_t<OnDirectory>;
  return detail::disk_usage(p, options, &detail::disk_usage_dir_call<D>,
                            detail::walk_context(on_directory), nullptr, nullptr, &ec);
}

// As above, with `on_directory`; every failure goes to `on_error`.
template <class OnDirectory, class OnError, class = std::enable_if_t<
              !std::is_same<std::decay_t<OnError>, system::error_code>::value>>
disk_usage_info disk_usage(const path& p, OnDirectory&& on_directory,
                           const disk_usage_options& options, OnError&& on_error) {
  using D = std::remove_reference_t<OnDirectory>;
  using E = std::remove_reference_t<OnError>;
  return detail::disk_usage(p, options, &detail::disk_usage_dir_call<D>,
                            detail::walk_context(on_directory), &detail::walk_error_call<E>,
                            detail::walk_context(on_error), nullptr);
}

}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_CXX17
#endif  // ORVEX_FILESYSTEM_DISK_USAGE_HPP

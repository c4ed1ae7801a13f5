// SPDX-License-Identifier: MIT

// orvex/filesystem/walk.hpp
//
// `walk`: a whole tree, depth first, handed to a callback one entry at a
// time. It works at any depth and path length with a small, fixed number of
// open descriptors, takes each entry's kind from the directory listing (a
// status query only when the listing does not tell, when following a link,
// or when the callback asks), and can run on several threads.
//
// Every directory is opened relative to the descriptor of its parent, never
// through a link unless links are followed, and every query is made relative
// to the directory that lists the entry: no system call receives a path the
// walk built, so a tree changed during the walk cannot lead it outside the
// tree. The full path of each entry is built for the callback's use (to show,
// or to hand to calls of its own).
//
// Three ways to learn of failures (a directory that cannot be opened or read,
// an entry whose status cannot be learned, a cycle of links, an evicted
// directory that cannot be re-entered as itself):
// - `walk(root, visit, options)` throws `filesystem_error`
//   ("orvex::filesystem::walk", the code, the path concerned) at the first
//   one, and the walk is over;
// - `walk(root, visit, options, ec)` stores the first one in `ec` and ends
//   the walk (`ec` is cleared when there is none);
// - `walk(root, visit, options, on_error)` hands each one, as the
//   `filesystem_error` the throwing form would throw, to
//   `on_error(const filesystem_error&)`, which answers with a `walk_action`:
//   `proceed` goes on past it, `skip` leaves the rest of the directory being
//   listed, `stop` ends the walk.
// The root is opened as the directory iterators open it (a link naming it is
// followed); failing that is a failure like any other, except that with
// `skip_denied` a root the system refuses to open for lack of permission
// is passed over as any other such directory, and as the recursive
// iterator passes it over with `skip_permission_denied`: nothing is
// visited, nothing reported (`ec` cleared, `on_error` not called). A path
// holding a NUL byte is EINVAL (generic category); every other code is the
// system's.
//
// The callback `visit(const walk_entry&)` returns a `walk_action` (or
// nothing, meaning `proceed`): on a directory's visit before its contents,
// `skip` keeps the walk out of it; on any other visit `skip` leaves the rest
// of the directory being listed; `stop` ends the walk. Exceptions thrown by
// the callbacks end the walk and propagate to the caller.
//
// Threads: `walk` starts threads only when `walk_options::threads` asks for
// more than one, and every thread it started has joined before it returns
// (also when it throws). With several threads the callbacks are called from
// all of them at once, the caller's thread among them, so they must be safe
// for that; entries then come in no fixed order (a directory still comes
// before its contents and after them, as asked). A `stop` answer takes
// effect before any further directory is opened; the first exception thrown
// by a callback ends the walk on every thread and is rethrown on the
// caller's thread once all have joined. The library starts threads nowhere
// else but in the tree removal, `glob`, `disk_usage` and the copy of a tree
// asked to use several (`remove_all(p, threads)`, their `threads` options
// and settings). With one thread, everything runs on the caller's thread. The
// number of threads is a request: fewer may run when the process's
// descriptor limit would not keep them all, and a thread the system will not
// start is not an error; the rest of the work is done by those that started,
// the caller's thread among them.

#ifndef ORVEX_FILESYSTEM_WALK_HPP
#define ORVEX_FILESYSTEM_WALK_HPP

#include "orvex/system/config.hpp"
#ifdef ORVEX_CXX17

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "orvex/filesystem/exception.hpp"
#include "orvex/filesystem/file_status.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

namespace detail {
struct walk_entry_access;
}  // namespace detail

// What a callback answers.
enum class walk_action { proceed, skip, stop };

// Which visit an entry is getting.
enum class walk_event {
  leaf,  // anything but a directory (a link the walk does not follow too)
  pre,   // a directory, before its contents
  post,  // a directory, after its contents
};

// How `walk` goes through a tree.
struct walk_options {
  // Follow symbolic links to directories. A link that leads back to a
  // directory on the current branch is a cycle: reported as ELOOP (system
  // category) with the link's path, and not entered. A link that leads
  // nowhere is visited as a link.
  bool follow_symlinks = false;
  // A directory that cannot be opened for lack of permission (EACCES, EPERM)
  // is visited but not entered, and not reported; such a root gives an
  // empty walk.
  bool skip_denied = false;
  // Do not enter directories on another file system than the root's (they
  // are visited, not entered).
  bool same_file_system = false;
  // Names within each directory in byte order (the whole directory is read
  // before its first entry is visited).
  bool sorted = false;
  // Visit directories before their contents, after them, or both. A
  // directory not entered (depth, skip, permission, another file system, a
  // cycle) gets each visit asked for all the same.
  bool pre_order = true;
  bool post_order = false;
  // The depth of the deepest entries visited: the root's members are at
  // depth 1, and directories at `max_depth` are not entered. 0 visits
  // nothing.
  std::size_t max_depth = static_cast<std::size_t>(-1);
  // Threads to walk on (see the thread-safety notes above); 0 counts as 1.
  unsigned threads = 1;
};

// The entry being visited: valid during the callback only.
class ORVEX_API walk_entry {
 public:
  // The entry's name, NUL-terminated, and its full path (the root's path,
  // then the names on the way down, joined by '/').
  const char* name() const noexcept { return m_name; }
  const std::string& native() const noexcept { return *m_path; }
  filesystem::path path() const { return filesystem::path(*m_path); }

  // 1 for the root's members, one more per level below.
  std::size_t depth() const noexcept { return m_depth; }
  // The kind, from the directory listing when it tells: symlink_file for a
  // link unless links are followed, then the kind of its target (a link
  // leading nowhere stays symlink_file).
  file_type type() const noexcept { return m_type; }
  walk_event event() const noexcept { return m_event; }

  // A descriptor of the directory that lists the entry, for race-free calls
  // of the caller's own relative to it (`fstatat(directory_descriptor(),
  // name(), ...)`). Valid during the callback only: never closed or kept.
  int directory_descriptor() const noexcept { return m_dir_fd; }

  // The entry's status, links not followed unless the walk follows them
  // (then the target's; a link leading nowhere: its own). Asked of the
  // system once, at the first call that needs it (none when the walk already
  // knows it), and kept. Throws `filesystem_error`
  // ("orvex::filesystem::status" with the entry's path) on failure; the `ec`
  // form stores it and returns (status_error, perms_not_known). An entry
  // gone since it was listed is (file_not_found, no_perms) with ENOENT.
  file_status status() const { return m_get_status(nullptr); }
  file_status status(system::error_code& ec) const { return m_get_status(&ec); }

 private:
  friend struct detail::walk_entry_access;
  walk_entry() = default;
  file_status m_get_status(system::error_code* ec) const;

  const std::string* m_path = nullptr;
  const char* m_name = nullptr;
  std::size_t m_depth = 0;
  int m_dir_fd = -1;
  int m_stat_flags = 0;
  file_type m_type = status_error;
  walk_event m_event = walk_event::leaf;
  mutable bool m_status_known = false;
  mutable file_status m_status;
};

namespace detail {

using walk_visit_fn = walk_action (*)(void* context, const walk_entry& entry);
using walk_error_fn = walk_action (*)(void* context, const filesystem_error& failure);

// The walk behind the three public forms: `on_error` null reports through
// `ec` (null: throw) and stops at the first failure.
ORVEX_API void walk(const path& root, const walk_options& options, walk_visit_fn visit,
                    void* visit_context, walk_error_fn on_error, void* error_context,
                    system::error_code* ec);

// The callbacks travel as an untyped pointer to the caller's object.
template <class T>
void* walk_context(T& object) noexcept {
  return const_cast<void*>(static_cast<const void*>(&object));
}

template <class Visit>
walk_action walk_call(void* context, const walk_entry& entry) {
  Visit& visit = *static_cast<Visit*>(context);
  using result = decltype(visit(entry));
  if constexpr (std::is_void<result>::value) {
    visit(entry);
    return walk_action::proceed;
  } else {
    return visit(entry);
  }
}

template <class OnError>
walk_action walk_error_call(void* context, const filesystem_error& failure) {
  return (*static_cast<OnError*>(context))(failure);
}

}  // namespace detail

// Walks the tree under `root` (the root itself is not visited), calling
// `visit(const walk_entry&)` for every entry. Throws `filesystem_error` at
// the first failure (see above); exceptions of `visit` propagate.
template <class Visit>
void walk(const path& root, Visit&& visit, const walk_options& options = walk_options()) {
  using V = std::remove_reference_t<Visit>;
  detail::walk(root, options, &detail::walk_call<V>, detail::walk_context(visit), nullptr, nullptr,
               nullptr);
}

// As above; the first failure is stored in `ec` and ends the walk.
template <class Visit>
void walk(const path& root, Visit&& visit, const walk_options& options, system::error_code& ec) {
  using V = std::remove_reference_t<Visit>;
  detail::walk(root, options, &detail::walk_call<V>, detail::walk_context(visit), nullptr, nullptr,
               &ec);
}

// As above; every failure goes to `on_error(const filesystem_error&)`,
// whose answer decides how the walk goes on.
template <class Visit, class OnError,
          class = std::enable_if_t<!std::is_same<std::decay_t<OnError>, system::error_code>::value>>
void walk(const path& root, Visit&& visit, const walk_options& options, OnError&& on_error) {
  using V = std::remove_reference_t<Visit>;
  using E = std::remove_reference_t<OnError>;
  detail::walk(root, options, &detail::walk_call<V>, detail::walk_context(visit),
               &detail::walk_error_call<E>, detail::walk_context(on_error), nullptr);
}

}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_CXX17
#endif  // ORVEX_FILESYSTEM_WALK_HPP

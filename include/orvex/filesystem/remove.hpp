// SPDX-License-Identifier: MIT

// orvex/filesystem/remove.hpp
//
// `remove_all` under settings: the tree removal of `remove_all(p)` and
// `remove_all(p, threads)` (operations.hpp), with a callback for its
// failures, so that a removal can go on past what it cannot remove and
// report each failure, and a callback told of each object removed (for a
// listing such as `rm -v` prints).
//
// Thread safety: the removal keeps no state beyond the call. It starts
// threads only when its settings ask for more than one, and all of them
// have joined before it returns, also when it throws. Its callbacks are
// then called from all of those threads, the caller's among them, but
// never two at once, so a callback needs no lock of its own. With one
// thread everything runs on the caller's thread.

#ifndef ORVEX_FILESYSTEM_REMOVE_HPP
#define ORVEX_FILESYSTEM_REMOVE_HPP

#include "orvex/system/config.hpp"
#ifdef ORVEX_CXX17

#include <cstdint>
#include <functional>

#include "orvex/filesystem/exception.hpp"
#include "orvex/filesystem/file_status.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/filesystem/walk.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

using system::error_code;

/// What a `remove_all` under settings is to do. Built by member, e.g.
/// `remove_settings s; s.threads = 8; s.on_error = ...;`.
struct remove_settings {
  /// At most this many threads remove a tree, the caller's among them, as
  /// `remove_all(p, threads)` has it: a request; 0 and 1 ask for the
  /// caller's thread alone.
  unsigned threads = 1;
  /// Each failure, as the form without it would throw it (the message of
  /// the call that failed, "orvex::filesystem::remove_all" for the refusals
  /// of the operand, "orvex::filesystem::remove" for an object that could
  /// not be removed, the directory iterator's for a directory that could
  /// not be opened or read; the failing path). The answer decides how the
  /// removal goes on: `proceed` goes on past it, `skip` leaves the rest of
  /// the directory being listed, `stop` ends the removal. A directory above
  /// anything left by a failure is known not to be empty: it is neither
  /// removed nor reported, so each failing path is reported once. Empty:
  /// the first failure ends the removal and is thrown, or stored in `ec`.
  std::function<walk_action(const filesystem_error&)> on_error;
  /// Called after each object removed (a directory after everything below
  /// it) with its path, the operand as given joined with the names below
  /// it, and its type as the removal found it (a symbolic link is
  /// `symlink_file`, never what it leads to). Empty: none.
  std::function<void(const path&, file_type)> on_removed;
};

namespace detail {
using removed_fn = void (*)(void* context, const path& p, file_type type);

/// The removal behind the settings forms: `on_error` null reports through
/// `ec` (null: throw); `on_removed` may be null.
ORVEX_API std::uint64_t remove_all(const path& p, unsigned threads, walk_error_fn on_error,
                                   void* error_context, removed_fn on_removed,
                                   void* removed_context, error_code* ec);

template <class OnRemoved>
void removed_call(void* context, const path& p, file_type type) {
  (*static_cast<OnRemoved*>(context))(p, type);
}

inline std::uint64_t remove_all_with(const path& p, const remove_settings& s, error_code* ec) {
  using E = const std::function<walk_action(const filesystem_error&)>;
  using R = const std::function<void(const path&, file_type)>;
  return detail::remove_all(p, s.threads, s.on_error ? &walk_error_call<E> : nullptr,
                            s.on_error ? walk_context(s.on_error) : nullptr,
                            s.on_removed ? &removed_call<R> : nullptr,
                            s.on_removed ? walk_context(s.on_removed) : nullptr, ec);
}
}  // namespace detail

/// Removes `p` and, when it is a directory, everything below it, as
/// `remove_all(p, threads)` does (the same refusals, never through a link,
/// a directory that may not be opened removed when it is empty), on up to
/// `settings.threads` threads, with the callbacks of `settings`.
///
/// Returns the number of objects removed, also when failures were passed
/// over; what other threads removed before a failure that ended the
/// removal is counted too.
///
/// Without `settings.on_error`, the first failure ends the removal on
/// every thread and is thrown as `filesystem_error` (its message and path
/// as above). With it, every failure goes there instead, nothing is thrown
/// for it, and the removal goes on as the answer says. An exception from a
/// callback ends the removal on every thread and propagates once all have
/// joined; `std::bad_alloc` may be thrown.
inline std::uint64_t remove_all(const path& p, const remove_settings& settings) {
  return detail::remove_all_with(p, settings, nullptr);
}

/// As above; without `settings.on_error`, the first failure is stored in
/// `ec` instead of thrown (the count is that of the objects removed before
/// it). With it, every failure goes to the callback and `ec` is cleared, as
/// `copy` under settings does.
inline std::uint64_t remove_all(const path& p, const remove_settings& settings, error_code& ec) {
  return detail::remove_all_with(p, settings, &ec);
}

}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_CXX17
#endif  // ORVEX_FILESYSTEM_REMOVE_HPP

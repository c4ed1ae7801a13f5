// SPDX-License-Identifier: MIT

// The public walker: the tree engine reporting the library's way (a throw,
// an error_code, or a callback per failure).

#include "orvex/filesystem/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "internal.hpp"
#include "orvex/filesystem/exception.hpp"
#include "orvex/filesystem/file_status.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/system/error_code.hpp"
#include "tree_engine.hpp"

namespace orvex {
namespace filesystem {

namespace detail {

// Carries an engine entry over into the public walk_entry that walk_visitor hands to the callback.
struct walk_entry_access {
  static void fill(walk_entry& w, const tree::entry& e) noexcept {
    w.m_path = e.path;
    // The name points into the engine's path buffer and the descriptor is the engine's own, so
    // both serve only while the callback runs: the next entry rewrites the buffer.
    w.m_name = e.name;
    w.m_depth = e.depth;
    w.m_dir_fd = e.dir_fd;
    w.m_stat_flags = e.stat_flags();
    w.m_type = e.type;
    w.m_event = e.what == tree::event::leaf  ? walk_event::leaf
                : e.what == tree::event::pre ? walk_event::pre
                                             : walk_event::post;
    w.m_status_known = e.has_stat;
    // A stat the engine already made is passed on, which spares m_get_status its own query. The
    // second argument is true when no link was followed.
    if (e.has_stat) w.m_status = classify(e.st.st_mode, !e.followed);
  }
  static walk_entry make() noexcept { return walk_entry(); }
};

namespace {

class walk_visitor final : public tree::visitor {
 public:
  walk_visitor(walk_visit_fn visit_fn, void* visit_context, walk_error_fn error_fn,
               void* error_context, error_code* ec)
      : m_visit(visit_fn),
        m_visit_context(visit_context),
        m_on_error(error_fn),
        m_error_context(error_context),
        m_ec(ec) {}

  tree::step visit(tree::entry& e) override {
    walk_entry w = walk_entry_access::make();
    walk_entry_access::fill(w, e);
    return tree::step_of(m_visit(m_visit_context, w));
  }

  tree::step failed(const tree::failure& f) override {
    return fail(error_code(f.code, system_category()), *f.path);
  }

  // The first failure ends the walk unless a callback decides otherwise.
  tree::step fail(const error_code& code, const std::string& where) {
    // No lock is held here, so in a walk on several threads the callback can run on more than one
    // at once.
    if (m_on_error)
      return tree::step_of(
          m_on_error(m_error_context, filesystem_error(message_of::walk, path(where), code)));
    // On a parallel walk the throw does not leave the thread: worker::serve catches it, and
    // tree::run rethrows the first one once the threads are joined.
    if (!m_ec) throw filesystem_error(message_of::walk, path(where), code);
    std::lock_guard<std::mutex> lock(m_mutex);  // threads may fail at once
    // Other threads can still fail before they see the stop, and their codes must not replace the
    // first.
    if (!m_failed) *m_ec = code;
    m_failed = true;
    return tree::step::stop;
  }

 private:
  walk_visit_fn m_visit;
  void* m_visit_context;
  walk_error_fn m_on_error;
  void* m_error_context;
  error_code* m_ec;
  std::mutex m_mutex;
  bool m_failed = false;
};

}  // namespace

void walk(const path& root, const walk_options& options, walk_visit_fn visit, void* visit_context,
          walk_error_fn on_error, void* error_context, error_code* ec) {
  clear_code(ec);
  walk_visitor v(visit, visit_context, on_error, error_context, ec);
  // Checked before the open, since c_str() would be cut at the NUL: "a\0b" would walk "a".
  if (holds_nul(root)) {
    if (on_error) {
      on_error(error_context,
               filesystem_error(message_of::walk, root, error_code(EINVAL, generic_category())));
      return;
    }
    report(error_code(EINVAL, generic_category()), root, ec, message_of::walk);
    return;
  }
  // Without O_NOFOLLOW a root that is a link to a directory is walked even when follow_symlinks is
  // off; a root that is no directory fails with ENOTDIR.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // The root is passed over as any directory the walk may not open, as
    // the recursive iterator passes it over: an empty walk, no failure.
    if (options.skip_denied && (err == EACCES || err == EPERM)) return;
    v.fail(error_code(err, system_category()), root.native());
    return;
  }
  tree::options opts;
  opts.follow = options.follow_symlinks;
  opts.skip_denied = options.skip_denied;
  opts.same_device = options.same_file_system;
  opts.sorted = options.sorted;
  opts.pre = options.pre_order;
  opts.post = options.post_order;
  opts.max_depth = options.max_depth;
  opts.threads = options.threads == 0 ? 1 : options.threads;
  // The engine takes over fd and closes it. Its result is dropped because failures have already
  // gone through v.
  tree::run(fd, root.native(), opts, v);
}

}  // namespace detail

// Queries at most once on success and keeps the answer; a failure is not kept, so the next call
// asks again.
file_status walk_entry::m_get_status(system::error_code* ec) const {
  if (m_status_known) {
    clear_code(ec);
    return m_status;
  }
  struct stat st;
  if (::fstatat(m_dir_fd, m_name, &st, m_stat_flags) != 0) return status_failure(errno, path(), ec);
  m_status = classify(st.st_mode, m_stat_flags != 0);
  m_status_known = true;
  clear_code(ec);
  return m_status;
}

}  // namespace filesystem
}  // namespace orvex

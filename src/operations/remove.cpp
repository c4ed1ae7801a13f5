// SPDX-License-Identifier: MIT

// Removing one object or a whole tree, renaming, resizing. The tree removal
// runs on the tree engine, relative to open directories, so that it never
// leaves the tree.

#include "orvex/filesystem/operations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal.hpp"
#include "orvex/filesystem/exception.hpp"
#include "orvex/filesystem/file_status.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/filesystem/remove.hpp"
#include "orvex/filesystem/walk.hpp"
#include "orvex/system/error_code.hpp"
#include "tree/tree_engine.hpp"

namespace orvex {
namespace filesystem {

namespace detail {

namespace {

// Whether anything is at `text` (a link not followed). A failure to tell
// counts as something there, so that nothing is taken for gone unseen.
bool still_there(const std::string& text) noexcept {
  struct stat st;
  return ::lstat(text.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// How the removal of one object went.
enum class removal { removed, gone, failed };

// Removes one object of a known kind, named by `text` (`p` as the caller
// gave it, without trailing separators). An object that is gone before
// this call could remove it (ENOENT, or ENOTDIR for a path that no longer
// leads anywhere) is `gone`: the caller wanted it gone, and it is, but this
// call did not remove it. ENOTDIR while the object is still there means it
// is no longer the directory it was, and is a failure (its errno in `err`).
removal remove_object(const std::string& text, file_type kind, int& err) noexcept {
  const int rc = kind == directory_file ? ::rmdir(text.c_str()) : ::unlink(text.c_str());
  if (rc == 0) return removal::removed;
  err = errno;
  if (err == ENOENT || (err == ENOTDIR && !still_there(text))) return removal::gone;
  return removal::failed;
}

// Where the failures and the removals of one tree removal go. Without the
// caller's error callback the first failure is reported (stored in `ec`, or
// thrown) and ends the removal; with it, each failure goes there and its
// answer decides. The callbacks are called under one lock: never two at
// once, whichever threads the removal runs on.
class removal_report {
 public:
  removal_report(walk_error_fn on_error, void* error_context, removed_fn on_removed,
                 void* removed_context, error_code* ec) noexcept
      : m_on_error(on_error),
        m_error_context(error_context),
        m_on_removed(on_removed),
        m_removed_context(removed_context),
        m_ec(ec) {}

  bool passes_over() const noexcept { return m_on_error != nullptr; }
  bool has_failed() const noexcept { return m_failed.load(); }

  // An exception from a callback has ended the removal: no callback is
  // called after it, on any thread.
  bool ended() const noexcept { return m_ended.load(std::memory_order_relaxed); }

  walk_action fail(const error_code& code, const path& where, const char* message) {
    if (m_on_error) {
      const filesystem_error failure(message, where, code);
      std::lock_guard<std::mutex> hold(m_lock);
      if (ended()) return walk_action::stop;
      try {
        return m_on_error(m_error_context, failure);
      } catch (...) {
        m_ended.store(true);
        throw;
      }
    }
    if (m_failed.exchange(true)) return walk_action::stop;
    report(code, where, m_ec, message);
    return walk_action::stop;
  }
  walk_action fail(int err, const path& where, const char* message) {
    return fail(error_code(err, system_category()), where, message);
  }

  void removed(const std::string& text, file_type type) {
    if (!m_on_removed) return;
    const path p(text);
    std::lock_guard<std::mutex> hold(m_lock);
    if (ended()) return;
    try {
      m_on_removed(m_removed_context, p, type);
    } catch (...) {
      m_ended.store(true);
      throw;
    }
  }

 private:
  walk_error_fn m_on_error;
  void* m_error_context;
  removed_fn m_on_removed;
  void* m_removed_context;
  error_code* m_ec;
  std::mutex m_lock;
  std::atomic<bool> m_failed{false};
  std::atomic<bool> m_ended{false};
};

// Removes the members of a tree below a directory that is already open, on
// the tree engine: directories after their members, every directory opened
// relative to its parent without following a link, every member removed
// relative to the directory that listed it, the kind of each taken from the
// listing. A directory that someone swaps for a symbolic link mid-walk is
// therefore removed as the link it has become; the walk never reaches
// anything outside the tree, and any depth or path length will do with a
// bounded number of descriptors. On several threads each takes whole
// subtrees; the count is kept atomically.
//
// A removal that goes on past failures keeps a mark per directory on the
// branch (the directory's tag): a failure marks the directory it leaves
// something in and every directory above it, which are then neither
// removed nor reported, since they cannot be empty. Marks are taken from a
// pool and given back at the post visit, so they number the directories
// pending at once, not those of the tree.
class tree_remover final : public tree::visitor {
 public:
  explicit tree_remover(removal_report& report) : m_report(report) {}

  std::uint64_t count() const noexcept { return m_count.load(); }
  // Whether the directories are marked (a removal that goes on past
  // failures): the engine is then asked for pre visits, where marks are
  // had, and the root's tag is `root_tag()`.
  bool marks() const noexcept { return m_report.passes_over(); }
  std::uintptr_t root_tag() noexcept { return reinterpret_cast<std::uintptr_t>(&m_root); }
  // The operand is to be left: something below it was, or the removal was
  // told to stop.
  bool root_left() const noexcept {
    return m_root.left.load(std::memory_order_acquire) || m_stopped.load();
  }

  // A directory the walk may not open (EACCES, EPERM) is passed over by
  // the engine and gets its post visit all the same, where it is removed if
  // it is empty, as `rm -rf` removes it: it needs no listing to be removed.
  // One that is not empty cannot be, and its refused opening is what is
  // reported (see `refused_open`): a directory that cannot be listed still
  // stops the removal there.
  tree::step visit(tree::entry& e) override {
    if (m_stopped.load(std::memory_order_relaxed) || m_report.ended()) return tree::step::stop;
    if (e.what == tree::event::pre) {
      e.tag = reinterpret_cast<std::uintptr_t>(take(mark_of(e.parent_tag)));
      return tree::step::proceed;
    }
    if (e.what == tree::event::post) {
      if (mark* own = mark_of(e.tag)) {
        const bool left = own->left.load(std::memory_order_acquire);
        give_back(own);
        if (left) return tree::step::proceed;  // reported below it
      }
    }
    const int flags = e.what == tree::event::post ? AT_REMOVEDIR : 0;
    if (::unlinkat(e.dir_fd, e.name, flags) == 0) {
      m_count.fetch_add(1, std::memory_order_relaxed);
      m_report.removed(*e.path, flags == 0 ? e.type : directory_file);
      return tree::step::proceed;
    }
    const int err = errno;
    // Gone already, removed by someone else: skipped, not counted.
    if (err == ENOENT) return tree::step::proceed;
    // Listed as a file, a directory now: it is removed as what it is.
    if (err == EISDIR && flags == 0) return tree::step::requery;
    if (flags == AT_REMOVEDIR) {
      const int refused = refused_open(e);
      if (refused != 0) return fail(refused, e, message_of::directory_construct);
    }
    // Relative to the open directory ENOTDIR cannot mean a vanished path:
    // the member is there and no longer a directory, which is reported.
    return fail(err, e, message_of::remove);
  }

  tree::step failed(const tree::failure& f) override {
    const char* message =
        f.call == tree::failed_call::read_directory || f.call == tree::failed_call::close_directory
            ? message_of::directory_increment
        : f.call == tree::failed_call::status ? message_of::status
                                              : message_of::directory_construct;
    leave(mark_of(f.tag));
    return answer(m_report.fail(f.code, path(*f.path), message));
  }

  // A directory that had its pre visit (so only in a marked removal) and
  // is gone, or is something else now: that is removed as what it is.
  void vanished(const tree::entry& e) override {
    give_back(mark_of(e.tag));
    struct stat st;
    if (::fstatat(e.dir_fd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return;
    if (::unlinkat(e.dir_fd, e.name, 0) == 0) {
      m_count.fetch_add(1, std::memory_order_relaxed);
      m_report.removed(*e.path, tree::kind_of(st.st_mode));
    } else if (errno != ENOENT) {
      const int err = errno;
      leave(mark_of(e.parent_tag));
      answer(m_report.fail(err, path(*e.path), message_of::remove));
    }
  }

 private:
  struct mark {
    std::atomic<bool> left{false};
    mark* parent = nullptr;
    mark* next_free = nullptr;
  };

  mark* mark_of(std::uintptr_t tag) const noexcept { return reinterpret_cast<mark*>(tag); }

  mark* take(mark* parent) {
    std::lock_guard<std::mutex> hold(m_pool_lock);
    mark* m = m_free;
    if (m) {
      m_free = m->next_free;
    } else {
      m_pool.emplace_back(new mark);
      m = m_pool.back().get();
    }
    m->left.store(false, std::memory_order_relaxed);
    m->parent = parent;
    return m;
  }

  void give_back(mark* m) noexcept {
    if (!m || m == &m_root) return;
    std::lock_guard<std::mutex> hold(m_pool_lock);
    m->next_free = m_free;
    m_free = m;
  }

  // Marks `m` and every directory above it as left. One found marked
  // already has its ancestors marked (or being marked) too.
  static void leave(mark* m) noexcept {
    for (; m; m = m->parent)
      if (m->left.exchange(true, std::memory_order_acq_rel)) break;
  }

  // The EACCES or EPERM with which the system refuses to open the directory
  // `e` (the walk was kept out of it by that), else 0. Asked again only once
  // its removal has failed: a removal that succeeds pays nothing for it.
  static int refused_open(const tree::entry& e) noexcept {
    const int fd = ::openat(e.dir_fd, e.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);  // nothing was done with it; the failure reported is the removal's
      return 0;
    }
    const int err = errno;
    return err == EACCES || err == EPERM ? err : 0;
  }

  // A failure about the entry `e`: the directory listing it is left.
  tree::step fail(int err, const tree::entry& e, const char* message) {
    leave(mark_of(e.parent_tag));
    return answer(m_report.fail(err, path(*e.path), message));
  }

  tree::step answer(walk_action a) noexcept {
    if (a == walk_action::stop) m_stopped.store(true);
    return tree::step_of(a);
  }

  removal_report& m_report;
  std::atomic<std::uint64_t> m_count{0};
  std::atomic<bool> m_stopped{false};
  mark m_root;
  std::mutex m_pool_lock;
  std::vector<std::unique_ptr<mark>> m_pool;
  mark* m_free = nullptr;
};

// What `text` (without trailing separators) names, a link not followed, in
// `kind` and `st`: file_not_found when nothing is there. `p` had trailing
// separators when it is longer than `text`; then it names a directory, and
// anything else there, a link above all, removes nothing and is ENOTDIR:
// the system would otherwise act on what the link points to. 0, or the
// errno of the failure.
int examine(const path& p, const std::string& text, file_type& kind, struct stat& st) noexcept {
  if (::lstat(text.c_str(), &st) != 0) {
    const int e = errno;
    if (e != ENOENT && e != ENOTDIR) return e;
    kind = file_not_found;
    return 0;
  }
  kind = classify(st.st_mode, true).type();
  if (kind != directory_file && text.size() != p.native().size()) return ENOTDIR;
  return 0;
}

// A tree removal of '.' or '..' would empty the working directory or its
// parent (siblings included) before failing on the directory itself; one of
// the root would empty the whole file system. Both are refused before
// anything is touched, as requests of the library's own judging (EINVAL).
bool ends_in_dot_or_dot_dot(const std::string& text) noexcept {
  const std::size_t slash = text.rfind('/');
  return is_dot_or_dot_dot(text.c_str() + (slash == std::string::npos ? 0 : slash + 1));
}

const error_code refusal(EINVAL, generic_category());

// Whether the directory `st` is the root, however it was spelt ("//", a
// bind of the root). `st` is of the object itself, a link not followed, so
// a link to the root is never the root. 0, or the errno of a failure to
// tell.
int is_root(const struct stat& st, bool& root) noexcept {
  struct stat r;
  if (::lstat("/", &r) != 0) return errno;
  root = r.st_dev == st.st_dev && r.st_ino == st.st_ino;
  return 0;
}

// Removes the operand `p` (`text` without its trailing separators) of the
// kind `kind`: a directory with everything below it.
std::uint64_t remove_all_aux(const path& p, const std::string& text, file_type kind,
                             unsigned threads, removal_report& r) {
  int err = 0;
  if (kind != directory_file) {
    const removal done = remove_object(text, kind, err);
    if (done == removal::failed) r.fail(err, p, message_of::remove);
    if (done != removal::removed) return 0;
    r.removed(p.native(), kind);
    return 1;
  }

  const int fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return 0;  // gone since it was queried
    if (e == ELOOP || e == ENOTDIR) {
      struct stat st;
      const file_type now =
          ::lstat(text.c_str(), &st) == 0 ? classify(st.st_mode, true).type() : type_unknown;
      const removal done = remove_object(text, type_unknown, err);
      if (done == removal::failed) r.fail(err, p, message_of::remove);
      if (done != removal::removed) return 0;
      r.removed(p.native(), now);
      return 1;
    }
    // A directory that may not be opened is still removed when it is empty,
    // as its members are (see tree_remover); otherwise the refusal stands.
    if ((e == EACCES || e == EPERM) && ::rmdir(text.c_str()) == 0) {
      r.removed(p.native(), directory_file);
      return 1;
    }
    r.fail(e, p, message_of::directory_construct);
    return 0;
  }
  tree_remover remover(r);
  tree::options opts;
  opts.pre = remover.marks();
  opts.post = true;
  opts.skip_denied = true;
  opts.threads = threads == 0 ? 1 : threads;
  if (remover.marks()) opts.root_tag = remover.root_tag();
  tree::run(fd, p.native(), opts, remover);
  if (r.has_failed() || remover.root_left()) return remover.count();
  const removal done = remove_object(text, directory_file, err);
  if (done == removal::failed) r.fail(err, p, message_of::remove);
  if (done != removal::removed) return remover.count();
  r.removed(p.native(), directory_file);
  return remover.count() + 1;
}

}  // namespace

bool remove(const path& p, error_code* ec) {
  if (reject_nul(p, ec, message_of::remove)) return false;
  const std::string text = without_trailing_separators(p.native());
  file_type kind;
  struct stat st;
  int err = examine(p, text, kind, st);
  if (err != 0) {
    error(err, p, ec, message_of::remove);
    return false;
  }
  if (kind == file_not_found) {
    clear_code(ec);
    return false;
  }
  const removal done = remove_object(text, kind, err);
  if (done == removal::failed) {
    error(err, p, ec, message_of::remove);
    return false;
  }
  clear_code(ec);
  return true;
}

std::uint64_t remove_all(const path& p, error_code* ec) { return remove_all(p, 1, ec); }

std::uint64_t remove_all(const path& p, unsigned threads, error_code* ec) {
  return remove_all(p, threads, nullptr, nullptr, nullptr, nullptr, ec);
}

std::uint64_t remove_all(const path& p, unsigned threads, walk_error_fn on_error,
                         void* error_context, removed_fn on_removed, void* removed_context,
                         error_code* ec) {
  removal_report r(on_error, error_context, on_removed, removed_context, ec);
  // With a callback every failure goes there, and `ec` holds none.
  if (r.passes_over()) clear_code(ec);
  if (holds_nul(p)) {
    r.fail(refusal, p, message_of::remove_all);
    return 0;
  }
  const std::string text = without_trailing_separators(p.native());
  if (ends_in_dot_or_dot_dot(text)) {
    r.fail(refusal, p, message_of::remove_all);
    return 0;
  }
  file_type kind;
  struct stat st;
  int err = examine(p, text, kind, st);
  bool root = false;
  if (err == 0 && kind == directory_file) err = is_root(st, root);
  if (err != 0 || root) {
    r.fail(root ? refusal : error_code(err, system_category()), p, message_of::remove_all);
    return 0;
  }
  clear_code(ec);
  if (kind == file_not_found) return 0;
  const std::uint64_t n = remove_all_aux(p, text, kind, threads, r);
  if (!r.has_failed()) clear_code(ec);
  return n;
}

void rename(const path& from, const path& to, error_code* ec) {
  call_on_two_paths(::rename, from, to, ec, message_of::rename);
}

void resize_file(const path& p, std::uint64_t size, error_code* ec) {
  if (reject_nul(p, ec, message_of::resize_file)) return;
  if (size > static_cast<std::uint64_t>(INT64_MAX)) {
    error(EFBIG, p, ec, message_of::resize_file);
    return;
  }
  error(::truncate(p.c_str(), static_cast<off_t>(size)) == 0 ? 0 : errno, p, ec,
        message_of::resize_file);
}

}  // namespace detail

}  // namespace filesystem
}  // namespace orvex

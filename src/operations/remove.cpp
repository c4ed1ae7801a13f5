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
#include <string>

#include "internal.hpp"
#include "orvex/filesystem/file_status.hpp"
#include "orvex/filesystem/path.hpp"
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
// gave it, without trailing separators; failures name `p`). An object that
// is gone before this call could remove it (ENOENT, or ENOTDIR for a path
// that no longer leads anywhere) is `gone`: the caller wanted it gone, and
// it is, but this call did not remove it. ENOTDIR while the object is still
// there means it is no longer the directory it was, and is reported.
removal remove_object(const path& p, const std::string& text, file_type kind, error_code* ec) {
  const int rc = kind == directory_file ? ::rmdir(text.c_str()) : ::unlink(text.c_str());
  if (rc == 0) {
    clear_code(ec);
    return removal::removed;
  }
  const int e = errno;
  if (e == ENOENT || (e == ENOTDIR && !still_there(text))) {
    clear_code(ec);
    return removal::gone;
  }
  error(e, p, ec, message_of::remove);
  return removal::failed;
}

// Removes the members of a tree below a directory that is already open, on
// the tree engine: directories after their members, every directory opened
// relative to its parent without following a link, every member removed
// relative to the directory that listed it, the kind of each taken from the
// listing. A directory that someone swaps for a symbolic link mid-walk is
// therefore removed as the link it has become; the walk never reaches
// anything outside the tree, and any depth or path length will do with a
// bounded number of descriptors. On several threads each takes whole
// subtrees; the count is kept atomically and the first failure ends the
// removal on every thread.
class tree_remover final : public tree::visitor {
 public:
  explicit tree_remover(error_code* ec) : m_ec(ec) {}

  std::uint64_t count() const noexcept { return m_count.load(); }

  // A directory the walk may not open (EACCES, EPERM) is passed over by
  // the engine and gets its post visit all the same, where it is removed if
  // it is empty, as `rm -rf` removes it: it needs no listing to be removed.
  // One that is not empty cannot be, and its refused opening is what is
  // reported (see `refused_open`): a directory that cannot be listed still
  // stops the removal there.
  tree::step visit(tree::entry& e) override {
    const int flags = e.what == tree::event::post ? AT_REMOVEDIR : 0;
    if (::unlinkat(e.dir_fd, e.name, flags) == 0) {
      m_count.fetch_add(1, std::memory_order_relaxed);
      return tree::step::proceed;
    }
    const int err = errno;
    // Gone already, removed by someone else: skipped, not counted.
    if (err == ENOENT) return tree::step::proceed;
    // Listed as a file, a directory now: it is removed as what it is.
    if (err == EISDIR && flags == 0) return tree::step::requery;
    if (flags == AT_REMOVEDIR) {
      const int refused = refused_open(e);
      if (refused != 0) return fail(refused, *e.path, message_of::directory_construct);
    }
    // Relative to the open directory ENOTDIR cannot mean a vanished path:
    // the member is there and no longer a directory, which is reported.
    return fail(err, *e.path, message_of::remove);
  }

  tree::step failed(const tree::failure& f) override {
    const char* message =
        f.call == tree::failed_call::read_directory || f.call == tree::failed_call::close_directory
            ? message_of::directory_increment
        : f.call == tree::failed_call::status ? message_of::status
                                              : message_of::directory_construct;
    return fail(f.code, *f.path, message);
  }

  bool has_failed() const noexcept { return m_failed.load(); }

 private:
  // The EACCES or EPERM with which the system refuses to open the directory
  // `e` (the walk was kept out of it by that), else 0. Asked again only once
  // its removal has failed, which ends the walk: a removal that succeeds
  // pays nothing for it.
  static int refused_open(const tree::entry& e) noexcept {
    const int fd = ::openat(e.dir_fd, e.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);  // nothing was done with it; the failure reported is the removal's
      return 0;
    }
    const int err = errno;
    return err == EACCES || err == EPERM ? err : 0;
  }

  // The first failure is reported (thrown without `ec`); the removal ends.
  tree::step fail(int err, const std::string& where, const char* message) {
    if (m_failed.exchange(true)) return tree::step::stop;
    error(err, path(where), m_ec, message);
    return tree::step::stop;
  }

  error_code* m_ec;
  std::atomic<std::uint64_t> m_count{0};
  std::atomic<bool> m_failed{false};
};

// What `text` (without trailing separators) names, a link not followed, in
// `kind` and `st`: file_not_found when nothing is there. `p` had trailing
// separators when it is longer than `text`; then it names a directory, and
// anything else there, a link above all, removes nothing and is ENOTDIR:
// the system would otherwise act on what the link points to. False when a
// failure has been reported.
bool examine(const path& p, const std::string& text, error_code* ec, const char* message,
             file_type& kind, struct stat& st) {
  if (::lstat(text.c_str(), &st) != 0) {
    const int e = errno;
    if (e != ENOENT && e != ENOTDIR) {
      error(e, p, ec, message);
      return false;
    }
    kind = file_not_found;
    return true;
  }
  kind = classify(st.st_mode, true).type();
  if (kind != directory_file && text.size() != p.native().size()) {
    error(ENOTDIR, p, ec, message);
    return false;
  }
  return true;
}

// A tree removal of '.' or '..' would empty the working directory or its
// parent (siblings included) before failing on the directory itself; one of
// the root would empty the whole file system. Both are refused before
// anything is touched, as requests of the library's own judging (EINVAL).
bool ends_in_dot_or_dot_dot(const std::string& text) noexcept {
  const std::size_t slash = text.rfind('/');
  return is_dot_or_dot_dot(text.c_str() + (slash == std::string::npos ? 0 : slash + 1));
}

void refuse_tree_removal(const path& p, error_code* ec) {
  report(error_code(EINVAL, generic_category()), p, ec, message_of::remove_all);
}

// Refuses the directory `st` when it is the root, however it was spelt
// ("//", a bind of the root). `st` is of the object itself, a link not
// followed, so a link to the root is never the root. True when a refusal
// (or a failure to tell) has been reported.
bool refuse_root(const path& p, const struct stat& st, error_code* ec) {
  struct stat root;
  if (::lstat("/", &root) != 0) return error(errno, p, ec, message_of::remove_all);
  if (root.st_dev != st.st_dev || root.st_ino != st.st_ino) return false;
  refuse_tree_removal(p, ec);
  return true;
}

std::uint64_t remove_all_aux(const path& p, const std::string& text, file_type kind,
                             unsigned threads, error_code* ec) {
  if (kind != directory_file) return remove_object(p, text, kind, ec) == removal::removed;

  const int fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) {  // gone since it was queried
      clear_code(ec);
      return 0;
    }
    if (e == ELOOP || e == ENOTDIR)
      return remove_object(p, text, type_unknown, ec) == removal::removed;
    // A directory that may not be opened is still removed when it is empty,
    // as its members are (see tree_remover); otherwise the refusal stands.
    if ((e == EACCES || e == EPERM) && ::rmdir(text.c_str()) == 0) {
      clear_code(ec);
      return 1;
    }
    error(e, p, ec, message_of::directory_construct);
    return 0;
  }
  tree::options opts;
  opts.pre = false;
  opts.post = true;
  opts.skip_denied = true;
  opts.threads = threads == 0 ? 1 : threads;
  tree_remover remover(ec);
  tree::run(fd, p.native(), opts, remover);
  if (remover.has_failed()) return remover.count();
  return remover.count() + (remove_object(p, text, directory_file, ec) == removal::removed);
}

}  // namespace

bool remove(const path& p, error_code* ec) {
  if (reject_nul(p, ec, message_of::remove)) return false;
  const std::string text = without_trailing_separators(p.native());
  file_type kind;
  struct stat st;
  if (!examine(p, text, ec, message_of::remove, kind, st)) return false;
  if (kind == file_not_found) {
    clear_code(ec);
    return false;
  }
  return remove_object(p, text, kind, ec) != removal::failed;
}

std::uint64_t remove_all(const path& p, error_code* ec) { return remove_all(p, 1, ec); }

std::uint64_t remove_all(const path& p, unsigned threads, error_code* ec) {
  if (reject_nul(p, ec, message_of::remove_all)) return 0;
  const std::string text = without_trailing_separators(p.native());
  if (ends_in_dot_or_dot_dot(text)) {
    refuse_tree_removal(p, ec);
    return 0;
  }
  file_type kind;
  struct stat st;
  if (!examine(p, text, ec, message_of::remove_all, kind, st)) return 0;
  if (kind == directory_file && refuse_root(p, st, ec)) return 0;
  clear_code(ec);
  if (kind == file_not_found) return 0;
  return remove_all_aux(p, text, kind, threads, ec);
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

// SPDX-License-Identifier: MIT

// The copy of anything under copy_options: one entry by its kind, a whole
// tree on the tree engine (its visitor in tree_copier.cpp).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "copy_entry.hpp"
#include "internal.hpp"
#include "orvex/filesystem/copy.hpp"
#include "orvex/filesystem/file_status.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/filesystem/walk.hpp"
#include "orvex/system/error_code.hpp"
#include "platform/search.hpp"
#include "regular_copy.hpp"
#include "tree/tree_engine.hpp"
#include "tree_copier.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

copy_result open_destination_directory(int parent, const char* name, bool& made, int& fd) noexcept {
  made = ::mkdirat(parent, name, 0700) == 0;
  if (!made && errno != EEXIST) return copy_result{errno, false, false};
  fd = ::openat(parent, name, (made ? O_RDONLY : platform::search_access) | O_DIRECTORY | O_NOFOLLOW |
                    O_CLOEXEC);
  if (fd >= 0) return copy_result{};
  const int e = errno;
  // Made a moment ago and never to get its mode: removed (empty, or the
  // removal fails), rather than left its owner's alone.
  if (made) ::unlinkat(parent, name, AT_REMOVEDIR);
  if (!made && (e == ENOTDIR || e == ELOOP)) return copy_result{ENOTDIR, true, false};
  return copy_result{e, false, false};
}

namespace {

error_code judged(int e) noexcept { return error_code(e, generic_category()); }
error_code from_system(int e) noexcept { return error_code(e, system_category()); }

// Whether the directory `from_st` is `name` in `parent` (not followed) or
// any directory above it, by device and inode up to the root; `ancestors`,
// when given, gets the identities of `parent` and every directory above
// it. 0, or the errno of a failure to tell.
int holds_destination(const struct stat& from_st, int parent, const char* name, bool& inside,
                      std::vector<dir_identity>* ancestors) {
  inside = false;
  struct stat st;
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode) && same_file(st, from_st)) {
      inside = true;
      return 0;
    }
  } else if (errno != ENOENT) {
    return errno;  // not knowing what is there, the copy would not know it is not the source
  }
  platform::climb climb(parent, ".");
  int err = climb.status(st);
  while (err == 0) {
    if (same_file(st, from_st)) {
      inside = true;
      break;
    }
    if (ancestors) ancestors->push_back(dir_identity_of(st));
    struct stat up_st;
    err = climb.up();
    if (err == 0) err = climb.status(up_st);
    if (err != 0) break;
    if (same_file(up_st, st)) break;  // the root, its own parent
    st = up_st;
  }
  return err;
}

// The destination `to_text` (no trailing separators) as a directory and a
// name in it; the root is its own ".".
void split_destination(const std::string& to_text, std::string& dir, std::string& name) {
  if (to_text == "/") {
    dir = "/";
    name = ".";
    return;
  }
  const std::size_t slash = to_text.rfind('/');
  dir = slash == std::string::npos ? std::string(".") : to_text.substr(0, slash == 0 ? 1 : slash);
  name = to_text.substr(slash == std::string::npos ? 0 : slash + 1);
}

struct copy_request {
  const path& from;
  const path& to;
  copy_options options;
  unsigned threads;
  copy_reporter& report;
  copy_counter& count;
  copy_gate& gate;

  void fail(const error_code& code) { report.fail(code, from.native(), to.native()); }
  void fail(const copy_result& r) { fail(code_of(r)); }
};

// A directory: itself, or (recursive, only_directories) its tree on the
// engine, the destination root made or merged into.
void copy_directory_as_asked(copy_request& q, const std::string& from_text, bool follow,
                             struct stat st, int parent, const char* name,
                             const std::string& to_text) {
  const bool tree_asked = has(q.options, copy_options::recursive | copy_options::only_directories);
  descriptor source(tree_asked ? ::open(from_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                                                               (follow ? 0 : O_NOFOLLOW))
                               : -1);
  const bool follow_links = tree_asked && has(q.options, copy_options::follow_links);
  std::vector<dir_identity> ancestors;
  if (tree_asked) {
    if (!source.valid() || ::fstat(source.get(), &st) != 0) return q.fail(from_system(errno));
    bool inside = false;
    const int e = holds_destination(st, parent, name, inside, follow_links ? &ancestors : nullptr);
    if (e != 0) return q.fail(from_system(e));
    if (inside) return q.fail(judged(EINVAL));
  }
  if (q.gate.ask_for(q.from.native(), q.to.native(), st, parent, name, q.options) !=
      walk_action::proceed)
    return;  // left, or the copy ends here: no failure either way
  tree_copier copier(q.options, q.report, q.count, q.gate, from_text, to_text);
  bool made = false;
  int fd = -1;
  const copy_result r = open_destination_directory(parent, name, made, fd);
  if (r.error != 0) return q.fail(r);
  std::uintptr_t root_tag = 0;
  try {
    root_tag = copier.set_root(fd, made, st, follow);
  } catch (...) {
    // Out of memory before the copier holds the root: the directory made
    // a moment ago would never get its mode; it is empty, and removed.
    if (made) ::unlinkat(parent, name, AT_REMOVEDIR);
    throw;
  }
  if (follow_links) {
    const int e = copier.judge_links(std::move(ancestors));
    if (e != 0) return q.fail(from_system(e));
  }
  if (made) q.count.made(0);
  if (tree_asked) {
    tree::options opts;
    opts.follow = has(q.options, copy_options::follow_links);
    opts.post = true;
    // Each source level has its destination level open beside it, and a
    // file's copy holds its source and its destination: the engine keeps
    // the two sides together within the bound a walk keeps alone.
    opts.mirrored = true;
    opts.visitor_descriptors = 2;
    opts.threads = q.threads > 1 ? q.threads : 1;
    opts.root_tag = root_tag;
    tree::run(source.release(), from_text, opts, copier);
  }
  copier.finish();
}

void copy_as_asked(copy_request& q) {
  if (holds_nul(q.from) || holds_nul(q.to) || !valid_copy_options(q.options))
    return q.fail(judged(EINVAL));
  const std::string from_text = without_trailing_separators(q.from.native());
  struct stat st;
  if (::lstat(from_text.c_str(), &st) != 0) return q.fail(from_system(errno));
  bool follow = false;
  if (S_ISLNK(st.st_mode)) {
    if (has(q.options, copy_options::skip_links)) return;
    if (has(q.options, copy_options::follow_links)) {
      if (::stat(from_text.c_str(), &st) != 0) return q.fail(from_system(errno));
      follow = true;
    }
  }

  // The destination is a name in a directory, which is opened first: all
  // that the copy makes is then made relative to descriptors.
  const std::string to_text = without_trailing_separators(q.to.native());
  if (to_text.empty()) return q.fail(judged(ENOENT));
  std::string dir_text, name;
  split_destination(to_text, dir_text, name);
  const bool directory = S_ISDIR(st.st_mode);
  if (!directory && (to_text.size() != q.to.native().size() || is_dot_or_dot_dot(name.c_str())))
    return q.fail(judged(EISDIR));
  descriptor parent(::open(dir_text.c_str(), platform::search_access | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return q.fail(from_system(errno));

  if (directory)
    return copy_directory_as_asked(q, from_text, follow, st, parent.get(), name.c_str(), to_text);
  if (S_ISREG(st.st_mode)) {
    int fd = -1;
    struct stat from_st;
    copy_result r = open_copy_source(AT_FDCWD, from_text.c_str(), follow, fd, from_st);
    if (r.error != 0) return q.fail(r);
    descriptor source(fd);
    if (q.gate.ask_for(q.from.native(), q.to.native(), from_st, parent.get(), name.c_str(),
                       q.options) != walk_action::proceed)
      return;
    r = copy_opened_regular(source.release(), from_st, parent.get(), name.c_str(), q.options,
                            q.gate.clone());
    if (r.error != 0) return q.fail(r);
    if (r.copied) q.count.made(static_cast<std::uint64_t>(from_st.st_size));
    return;
  }
  const bool node = S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
  if (!S_ISLNK(st.st_mode) && !S_ISFIFO(st.st_mode) &&
      !(node && has(q.options, copy_options::keep_special_files)))
    return q.fail(judged(ENOTSUP));
  std::string text;
  if (S_ISLNK(st.st_mode)) {
    const int e = read_link_at(AT_FDCWD, from_text.c_str(), text);
    if (e != 0) return q.fail(from_system(e));
  }
  if (q.gate.ask_for(q.from.native(), q.to.native(), st, parent.get(), name.c_str(), q.options) !=
      walk_action::proceed)
    return;
  const special_source src{S_ISLNK(st.st_mode) ? text.c_str() : nullptr, &st, AT_FDCWD,
                           from_text.c_str(), follow};
  const copy_result r = copy_special(src, parent.get(), name.c_str(), q.options);
  if (r.error != 0) return q.fail(r);
  if (r.copied) q.count.made(0);
}

}  // namespace

void copy(const path& from, const path& to, copy_options options, unsigned threads,
          clone_mode clone, walk_error_fn on_error, void* error_context,
          copy_progress_fn on_progress, void* progress_context, copy_entry_fn on_entry,
          void* entry_context, error_code* ec) {
  std::mutex callbacks;
  copy_reporter report(on_error, error_context, callbacks);
  copy_counter count(on_progress, progress_context, callbacks);
  copy_gate gate(clone, on_entry, entry_context, callbacks);
  copy_request q{from, to, options, threads, report, count, gate};
  copy_as_asked(q);
  report.finish(ec);
}

void copy(const path& from, const path& to, copy_options options, unsigned threads,
          walk_error_fn on_error, void* error_context, copy_progress_fn on_progress,
          void* progress_context, error_code* ec) {
  copy(from, to, options, threads, clone_mode::automatic, on_error, error_context, on_progress,
       progress_context, nullptr, nullptr, ec);
}

void copy(const path& from, const path& to, copy_options options, walk_error_fn on_error,
          void* error_context, copy_progress_fn on_progress, void* progress_context,
          error_code* ec) {
  copy(from, to, options, 1, on_error, error_context, on_progress, progress_context, ec);
}

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

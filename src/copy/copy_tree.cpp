// The copy of anything under copy_options: one entry by its kind, a whole
// tree on the tree engine. The destination is mirrored level for level by
// descriptors of its own, so every entry is made relative to the
// descriptor of its directory at any depth, and the destination side keeps
// the engine's bound on open descriptors by following its evictions.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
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

namespace orvex {
namespace filesystem {
namespace detail {

namespace {

constexpr std::size_t no_depth = static_cast<std::size_t>(-1);

error_code judged(int e) noexcept { return error_code(e, generic_category()); }
error_code from_system(int e) noexcept { return error_code(e, system_category()); }

// Opens the destination directory `name` in `parent`, making it first when
// missing (0700: its contents go in before it gets its mode). One made here
// is opened for reading, so that its mode and times can be set by
// descriptor; one that existed only as a place to make things in
// (platform::search_access), since it is never changed. A link there is
// never followed and,
// like anything else that is not a directory, is ENOTDIR (judged).
copy_result open_destination_directory(int parent, const char* name, bool& made, int& fd) noexcept {
  made = ::mkdirat(parent, name, 0700) == 0;
  if (!made && errno != EEXIST) return copy_result{errno, false, false};
  fd = ::openat(parent, name,
                (made ? O_RDONLY : platform::search_access) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return copy_result{};
  const int e = errno;
  if (!made && (e == ENOTDIR || e == ELOOP)) return copy_result{ENOTDIR, true, false};
  return copy_result{e, false, false};
}

// Whether the directory `from_st` is `name` in `parent` (not followed) or
// any directory above it, by device and inode up to the root; `ancestors`,
// when given, gets the identities of `parent` and every directory above
// it. 0, or the errno of a failure to tell.
int holds_destination(const struct stat& from_st, int parent, const char* name, bool& inside,
                      std::vector<dir_identity>* ancestors) {
  inside = false;
  struct stat st;
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      same_file(st, from_st)) {
    inside = true;
    return 0;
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

// One level of the destination, mirroring the source level at its depth.
struct destination_level {
  int fd = -1;         // -1 while evicted
  bool ready = false;  // a destination directory stands for the source's level
  bool made = false;   // made by this copy: it takes the source's mode (and times)
  bool lost = false;   // could not be re-entered: its entries are left out
  bool id_known = false;
  struct stat id;      // its device and inode, recorded when evicted
  struct stat source;  // the source directory's status
  std::string name;    // for messages once the walk has moved on
};

class tree_copier final : public tree::visitor {
 public:
  tree_copier(copy_options options, copy_reporter& report, copy_counter& count,
              const std::string& from, const std::string& to)
      : m_options(options),
        m_dirs_only(has(options, copy_options::only_directories)),
        m_keep_times(has(options, copy_options::keep_times)),
        m_report(report),
        m_count(count),
        m_from(from),
        m_to(to) {}
  tree_copier(const tree_copier&) = delete;
  tree_copier& operator=(const tree_copier&) = delete;
  // After an exception: the directories made get their modes if they can,
  // without a word (the exception is the report), and every descriptor is
  // closed.
  ~tree_copier() {
    m_quiet = true;
    finish_from(0);
  }

  // The destination root, open as `fd` (taken over once its level is had),
  // copy of the source directory `st`.
  void set_root(descriptor& fd, bool made, const struct stat& st) {
    destination_level& root = level(0);
    root.fd = fd.release();
    root.ready = true;
    root.made = made;
    root.source = st;
    root.id_known = ::fstat(root.fd, &root.id) == 0;
    m_used = 1;
  }

  // Links are followed: the destination root is open as `fd`, its
  // ancestors are `ancestors`. 0 or an errno.
  int judge_links(int fd, std::vector<dir_identity> ancestors) {
    return m_judge.set_destination(fd, std::move(ancestors));
  }

  // Gives every destination level still standing its mode and closes it.
  void finish() { finish_from(0); }

  tree::step visit(tree::entry& e) override {
    if (m_stop_pending) return tree::step::stop;
    if (m_followed_depth != no_depth) {
      const tree::step s = recheck_followed(e);
      if (s != tree::step::proceed) return s;
    }
    switch (e.what) {
      case tree::event::pre:
        return enter(e);
      case tree::event::post:
        return leave(e);
      default:
        return leaf(e);
    }
  }

  tree::step failed(const tree::failure& f) override {
    return tree::step_of(m_report.fail(from_system(f.code), *f.path, destination_of(*f.path)));
  }

  void level_closed(std::size_t depth) override {
    if (depth >= m_used) return;
    destination_level& l = m_levels[depth];
    if (!l.ready || l.fd < 0) return;
    if (!l.id_known) {
      if (::fstat(l.fd, &l.id) != 0) return;  // it stays open: no way back without it
      l.id_known = true;
    }
    const int fd = l.fd;
    l.fd = -1;
    if (::close(fd) != 0) note(fail_level(errno, depth));
  }

  void level_reopened(std::size_t depth, int) override {
    if (depth >= m_used) return;
    destination_level& l = m_levels[depth];
    if (!l.ready || l.fd >= 0 || l.lost) return;
    const destination_level* child = depth + 1 < m_used ? &m_levels[depth + 1] : nullptr;
    reenter(depth, child && child->ready ? child->fd : -1);
  }

 private:
  destination_level& level(std::size_t depth) {
    if (m_levels.size() <= depth) m_levels.resize(depth + 1);
    return m_levels[depth];
  }

  // --- paths, for messages only ----------------------------------------------

  static void append(std::string& base, const std::string& rest) {
    if (!rest.empty() && rest[0] != '/' && !base.empty() && base.back() != '/') base += '/';
    base += rest;
  }
  // The destination of the source entry at `source` (the source root's path,
  // then the rest).
  std::string destination_of(const std::string& source) const {
    std::string to = m_to;
    append(to, source.substr(m_from.size()));
    return to;
  }
  std::string source_path(std::size_t depth) const {
    std::string p = m_from;
    for (std::size_t i = 1; i <= depth; ++i) append(p, m_levels[i].name);
    return p;
  }
  walk_action fail_entry(const error_code& code, const tree::entry& e, bool deferred = false) {
    return m_report.fail(code, *e.path, destination_of(*e.path), deferred);
  }
  walk_action fail_level(int e, std::size_t depth) {
    if (m_quiet) return walk_action::proceed;
    const std::string source = source_path(depth);
    return m_report.fail(from_system(e), source, destination_of(source));
  }
  // An answer about something other than the entry being visited: only a
  // stop is kept, for the next visit.
  void note(walk_action a) noexcept {
    if (a == walk_action::stop) m_stop_pending = true;
  }

  // A failure about a directory at its pre visit: never entered; `skip`
  // leaves the rest of its parent too, from the post visit that follows.
  tree::step refuse_directory(walk_action a, std::size_t depth) noexcept {
    if (a == walk_action::stop) return tree::step::stop;
    if (a == walk_action::skip) m_abandon = depth;
    return tree::step::skip;
  }

  // The visit of an entry whose kind proved other than listed may ask the
  // engine to look again, once; the second time it is a failure.
  bool may_requery(const tree::entry& e) {
    if (m_requeried_depth == e.depth && m_requeried_fd == e.dir_fd && m_requeried == e.name)
      return false;
    m_requeried_depth = e.depth;
    m_requeried_fd = e.dir_fd;
    m_requeried = e.name;
    return true;
  }

  // The destination directory for the members of the source level `depth`,
  // or null when it could not be had (then its listing is left).
  const destination_level* directory_for(std::size_t depth) const noexcept {
    if (depth >= m_used) return nullptr;
    const destination_level& l = m_levels[depth];
    return l.ready && l.fd >= 0 ? &l : nullptr;
  }

  // --- directories -------------------------------------------------------------

  tree::step enter(tree::entry& e) {
    const std::size_t depth = e.depth;
    finish_from(depth);
    // The level is had before its directory is opened, so that no
    // descriptor is left without an owner should the memory run out.
    level(depth);
    const destination_level* parent = directory_for(depth - 1);
    if (!parent) return refuse_directory(walk_action::skip, depth);
    struct stat st;
    if (e.has_stat) {
      st = e.st;
    } else if (::fstatat(e.dir_fd, e.name, &st, e.stat_flags()) != 0) {
      if (errno == ENOENT) return tree::step::skip;  // gone since it was listed
      return refuse_directory(fail_entry(from_system(errno), e), depth);
    }
    if (!S_ISDIR(st.st_mode)) {
      // No longer a directory: copied as what it is now, and not entered.
      e.type = tree::kind_of(st.st_mode);
      e.st = st;
      e.has_stat = true;
      m_requeried_depth = no_depth;
      may_requery(e);
      return leaf(e) == tree::step::stop ? tree::step::stop : tree::step::skip;
    }
    // Through a followed link the walk may come upon the copy itself, or
    // what holds it: entered, it would be copied into itself until the
    // disk is full. Without links, only a mount could lead back to it.
    if (e.followed) {
      bool inside = false;
      const int err = m_judge.judge(e.dir_fd, e.name, st, inside);
      if (err == ENOENT) return tree::step::skip;  // gone since it was listed
      if (err != 0 || inside)
        return refuse_directory(fail_entry(from_system(inside ? ELOOP : err), e), depth);
      m_followed_depth = depth;
      m_followed = dir_identity_of(st);
    } else {
      const destination_level& root = m_levels[0];
      if (root.id_known && same_file(st, root.id))
        return refuse_directory(fail_entry(judged(EINVAL), e), depth);
    }
    bool made = false;
    int fd = -1;
    const copy_result r = open_destination_directory(parent->fd, e.name, made, fd);
    if (r.error != 0) return refuse_directory(fail_entry(code_of(r), e), depth);
    destination_level& l = level(depth);
    l.fd = fd;
    l.ready = true;
    l.made = made;
    l.lost = false;
    l.id_known = false;
    l.source = st;
    l.name.assign(e.name);
    m_used = depth + 1;
    if (made) m_count.made(0);
    return tree::step::proceed;
  }

  // The visit after a directory entered through a link: at its first
  // member, what the walk opened is seen from its own descriptor, and
  // judged again if it is not the directory judged at the link (the link
  // changed in between). One that is the copy is left with nothing copied.
  tree::step recheck_followed(const tree::entry& e) {
    const std::size_t depth = m_followed_depth;
    m_followed_depth = no_depth;
    if (e.depth != depth + 1) return tree::step::proceed;  // not entered
    struct stat now;
    bool inside = false;
    int err = ::fstat(e.dir_fd, &now) == 0 ? 0 : errno;
    if (err == 0 && !(dir_identity_of(now) == m_followed))
      err = m_judge.judge(e.dir_fd, ".", now, inside);
    if (err == 0 && !inside) return tree::step::proceed;
    if (fail_level(inside ? ELOOP : err, depth) == walk_action::stop) return tree::step::stop;
    // The rest of its listing is left; from a member's pre visit, by way
    // of that member's post visit.
    return e.what == tree::event::pre ? refuse_directory(walk_action::skip, e.depth)
                                      : tree::step::skip;
  }

  tree::step leave(const tree::entry& e) {
    const std::size_t depth = e.depth;
    finish_from(depth + 1);
    walk_action a = walk_action::proceed;
    if (depth < m_used) {
      a = finish_level(depth);
      m_used = depth;
    }
    if (m_abandon == depth) {
      m_abandon = no_depth;
      if (a == walk_action::proceed) a = walk_action::skip;
    }
    return tree::step_of(a);
  }

  // A made directory gets the source's mode (set-ID bits as for files) and,
  // if asked, its times, now that its contents are in; then it is closed.
  walk_action finish_level(std::size_t depth) {
    destination_level& l = m_levels[depth];
    if (!l.ready) return walk_action::proceed;
    l.ready = false;
    if (l.fd < 0) return walk_action::proceed;
    int err = 0;
    if (l.made) {
      mode_t mode = l.source.st_mode & 07777;
      struct stat own;
      if (mode & (S_ISUID | S_ISGID)) {
        if (::fstat(l.fd, &own) == 0)
          mode = copied_mode(l.source, own);
        else
          err = errno;
      }
      if (err == 0 && ::fchmod(l.fd, mode) != 0) err = errno;
      const struct timespec times[2] = {l.source.st_atim, l.source.st_mtim};
      if (err == 0 && m_keep_times && ::futimens(l.fd, times) != 0) err = errno;
    }
    const int fd = l.fd;
    l.fd = -1;
    if (::close(fd) != 0 && err == 0) err = errno;
    return err == 0 ? walk_action::proceed : fail_level(err, depth);
  }

  // Finishes the destination levels at `depth` and deeper, deepest first:
  // those the walk left without a post visit (a directory gone meanwhile),
  // or all of them at the end. One evicted meanwhile is re-entered from its
  // child before the child is closed.
  void finish_from(std::size_t depth) {
    while (m_used > depth) {
      const std::size_t k = m_used - 1;
      destination_level& l = m_levels[k];
      if (l.ready && k > depth && l.fd >= 0) {
        const destination_level& up = m_levels[k - 1];
        if (up.ready && up.fd < 0 && !up.lost) reenter(k - 1, l.fd);
      }
      note(finish_level(k));
      m_used = k;
    }
  }

  // Re-enters the evicted level `depth` through ".." from its child's
  // descriptor, accepted only as the directory it was (else ESTALE).
  void reenter(std::size_t depth, int child_fd) {
    destination_level& l = m_levels[depth];
    int err = ESTALE;
    int fd = -1;
    if (child_fd >= 0) {
      fd = ::openat(child_fd, "..",
                    (l.made ? O_RDONLY : platform::search_access) | O_DIRECTORY | O_CLOEXEC);
      struct stat st;
      if (fd < 0 || ::fstat(fd, &st) != 0)
        err = errno;
      else if (l.id_known && same_file(st, l.id))
        err = 0;
    }
    if (err == 0) {
      l.fd = fd;
      return;
    }
    if (fd >= 0) ::close(fd);
    l.lost = true;
    note(fail_level(err, depth));
  }

  // --- everything else -----------------------------------------------------------

  tree::step leaf(tree::entry& e) {
    finish_from(e.depth);
    const destination_level* dir = directory_for(e.depth - 1);
    if (!dir) return tree::step::skip;
    const bool skip_links = has(m_options, copy_options::skip_links);
    switch (e.type) {
      case regular_file:
        return m_dirs_only ? tree::step::proceed : copy_file_entry(e, dir->fd);
      case symlink_file:
        if (m_dirs_only || skip_links) return tree::step::proceed;
        // Followed, a link still a link leads nowhere (or into a loop).
        if (has(m_options, copy_options::follow_links)) return unfollowable(e);
        return copy_special_entry(e, dir->fd);
      case fifo_file:
        return m_dirs_only ? tree::step::proceed : copy_special_entry(e, dir->fd);
      default:
        if (m_dirs_only) return tree::step::proceed;
        return tree::step_of(fail_entry(judged(ENOTSUP), e, true));
    }
  }

  tree::step copy_file_entry(const tree::entry& e, int to_dir) {
    int fd = -1;
    struct stat st;
    const copy_result opened = open_copy_source(e.dir_fd, e.name, e.followed, fd, st);
    if (opened.error != 0) {
      if (opened.error == ENOENT && !opened.judged && !e.followed)
        return tree::step::proceed;  // gone since it was listed
      if (opened.judged && may_requery(e)) return tree::step::requery;
      return tree::step_of(fail_entry(code_of(opened), e));
    }
    const copy_result r = copy_opened_regular(fd, st, to_dir, e.name, m_options);
    if (r.error != 0) return tree::step_of(fail_entry(code_of(r), e));
    if (r.copied) m_count.made(static_cast<std::uint64_t>(st.st_size));
    return tree::step::proceed;
  }

  // A link (copied as a link) or a FIFO (followed or not).
  tree::step copy_special_entry(const tree::entry& e, int to_dir) {
    const bool fifo = e.type == fifo_file;
    struct stat st;
    if (e.has_stat) {
      st = e.st;
    } else if (::fstatat(e.dir_fd, e.name, &st, e.stat_flags()) != 0) {
      if (errno == ENOENT) return tree::step::proceed;  // gone since it was listed
      return tree::step_of(fail_entry(from_system(errno), e));
    }
    const bool as_listed = fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode);
    int err = as_listed ? 0 : EINVAL;
    std::string text;
    if (err == 0 && !fifo) err = read_link_at(e.dir_fd, e.name, text);
    if (err == EINVAL && may_requery(e)) return tree::step::requery;
    if (err != 0) return tree::step_of(fail_entry(err == EINVAL ? judged(err) : from_system(err), e));
    const copy_result r =
        copy_special(special_source{fifo ? nullptr : text.c_str(), &st}, to_dir, e.name, m_options);
    if (r.error != 0) return tree::step_of(fail_entry(code_of(r), e));
    if (r.copied) m_count.made(0);
    return tree::step::proceed;
  }

  tree::step unfollowable(const tree::entry& e) {
    struct stat st;
    if (::fstatat(e.dir_fd, e.name, &st, 0) == 0) {  // it leads somewhere now
      if (may_requery(e)) return tree::step::requery;
      return tree::step_of(fail_entry(from_system(ENOENT), e));
    }
    const int err = errno;
    if (err == ENOENT && ::fstatat(e.dir_fd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT)
      return tree::step::proceed;  // the link itself is gone since it was listed
    return tree::step_of(fail_entry(from_system(err), e));
  }

  const copy_options m_options;
  const bool m_dirs_only;
  const bool m_keep_times;
  copy_reporter& m_report;
  copy_counter& m_count;
  const std::string& m_from;
  const std::string& m_to;
  std::vector<destination_level> m_levels;
  std::size_t m_used = 0;  // levels [0, m_used) are the current branch's
  std::size_t m_abandon = no_depth;
  bool m_stop_pending = false;
  bool m_quiet = false;
  std::size_t m_requeried_depth = no_depth;
  int m_requeried_fd = -1;
  std::string m_requeried;
  followed_judge m_judge;
  std::size_t m_followed_depth = no_depth;  // a directory just entered through a link
  dir_identity m_followed{0, 0};            // and what it was judged as
};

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
  copy_reporter& report;
  copy_counter& count;

  void fail(const error_code& code) { report.fail(code, from.native(), to.native()); }
  void fail(const copy_result& r) { fail(code_of(r)); }
};

// A directory: itself, or (recursive, only_directories) its tree on the
// engine, the destination root made or merged into.
void copy_directory_as_asked(copy_request& q, const std::string& from_text, bool follow,
                             struct stat st, int parent, const char* name,
                             const std::string& to_text) {
  const bool tree_asked =
      has(q.options, copy_options::recursive | copy_options::only_directories);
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
  bool made = false;
  int fd = -1;
  const copy_result r = open_destination_directory(parent, name, made, fd);
  if (r.error != 0) return q.fail(r);
  descriptor destination(fd);
  tree_copier copier(q.options, q.report, q.count, from_text, to_text);
  copier.set_root(destination, made, st);
  if (follow_links) {
    const int e = copier.judge_links(fd, std::move(ancestors));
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
    if (r.error == 0) r = copy_opened_regular(fd, from_st, parent.get(), name.c_str(), q.options);
    if (r.error != 0) return q.fail(r);
    if (r.copied) q.count.made(static_cast<std::uint64_t>(from_st.st_size));
    return;
  }
  if (!S_ISLNK(st.st_mode) && !S_ISFIFO(st.st_mode)) return q.fail(judged(ENOTSUP));
  std::string text;
  if (S_ISLNK(st.st_mode)) {
    const int e = read_link_at(AT_FDCWD, from_text.c_str(), text);
    if (e != 0) return q.fail(from_system(e));
  }
  const special_source src{S_ISLNK(st.st_mode) ? text.c_str() : nullptr, &st};
  const copy_result r = copy_special(src, parent.get(), name.c_str(), q.options);
  if (r.error != 0) return q.fail(r);
  if (r.copied) q.count.made(0);
}

}  // namespace

void copy(const path& from, const path& to, copy_options options, walk_error_fn on_error,
          void* error_context, copy_progress_fn on_progress, void* progress_context,
          error_code* ec) {
  copy_reporter report(on_error, error_context);
  copy_counter count(on_progress, progress_context);
  copy_request q{from, to, options, report, count};
  copy_as_asked(q);
  report.finish(ec);
}

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

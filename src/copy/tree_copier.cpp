// SPDX-License-Identifier: MIT

// The copy of a directory tree on the tree engine (see tree_copier.hpp):
// a record of the destination per directory entered, the entries made
// relative to it, its attributes once its last part is in.

#include "tree_copier.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "copy_attributes.hpp"
#include "copy_entry.hpp"
#include "copy_links.hpp"
#include "internal.hpp"
#include "orvex/filesystem/copy.hpp"
#include "orvex/filesystem/file_status.hpp"
#include "orvex/system/error_code.hpp"
#include "platform/features.hpp"
#include "platform/search.hpp"
#include "regular_copy.hpp"
#include "tree/tree_engine.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

namespace {

error_code judged(int e) noexcept { return error_code(e, generic_category()); }
error_code from_system(int e) noexcept { return error_code(e, system_category()); }

// The tag of a directory refused at its pre visit in a way that leaves the
// rest of its parent too: its post visit, which follows at once, answers
// skip. It has no record.
char abandon_mark;
std::uintptr_t abandon_tag() noexcept { return reinterpret_cast<std::uintptr_t>(&abandon_mark); }

constexpr int through_flags = platform::search_access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void append(std::string& base, const std::string& rest) {
  if (!rest.empty() && rest[0] != '/' && !base.empty() && base.back() != '/') base += '/';
  base += rest;
}

}  // namespace

// One destination directory, from its pre visit to its post visit.
struct tree_copier::record {
  record() = default;
  record(const record&) = delete;
  record& operator=(const record&) = delete;
  ~record() {
    if (fd >= 0) ::close(fd);
  }

  int fd = -1;            // -1 while evicted (or once lost)
  bool made = false;      // made by this copy: it takes the source's mode and attributes
  bool lost = false;      // could not be re-entered: its entries are left out
  bool id_known = false;  // `id` holds its device and inode
  bool followed = false;  // the source was entered through a followed link
  bool recheck = false;   // and is judged again at its first member
  bool unopened = false;  // the source could not be opened, which was reported: nothing
                          // more is read of it
  dir_identity judged_as{0, 0};
  struct stat id;
  struct stat source;      // the source directory's status
  std::string rel;         // its path below the roots ("" for the root), for messages
  record* prev = nullptr;  // the list of records held
  record* next = nullptr;
};

tree_copier::tree_copier(copy_options options, copy_reporter& report, copy_counter& count,
                         copy_gate& gate, const std::string& from, const std::string& to)
    : m_options(options),
      m_dirs_only(has(options, copy_options::only_directories)),
      m_keep_times(has(options, copy_options::keep_times)),
      m_report(report),
      m_count(count),
      m_gate(gate),
      m_from(from),
      m_to(to) {}

tree_copier::~tree_copier() {
  m_quiet = true;
  finish();
}

std::uintptr_t tree_copier::set_root(int fd, bool made, const struct stat& st, bool follow) {
  descriptor owner(fd);
  std::unique_ptr<record> r(new record);
  r->made = made;
  r->source = st;
  r->fd = owner.release();
  r->id_known = ::fstat(r->fd, &r->id) == 0;
  // Without it the root could be neither re-entered nor told apart from a
  // directory leading back to it: the copy does not start.
  if (!r->id_known) note(fail_record(errno, *r));
  m_root_id = r->id;
  m_root_id_known = r->id_known;
  m_root_follow = follow;
  m_root = r.get();
  const std::uintptr_t tag = hold(std::move(r));
  // Hard links are made relative to a descriptor of the root of its own
  // (the root record's may be evicted); without one, they are made
  // relative to nothing and fail (EBADF), reported per name.
  m_root_fd = ::fcntl(m_root->fd, F_DUPFD_CLOEXEC, 0);
  if (m_root_fd < 0) note(fail_record(errno, *m_root));
  if (has(m_options, copy_options::keep_hard_links)) m_links.reset(new link_groups(m_root_fd));
  return tag;
}

int tree_copier::judge_links(std::vector<dir_identity> ancestors) {
  return m_judge.set_destination(m_root->fd, std::move(ancestors));
}

// --- the records held -------------------------------------------------------------

tree_copier::record* tree_copier::record_of(std::uintptr_t tag) const noexcept {
  if (tag == 0 || tag == abandon_tag()) return nullptr;
  return reinterpret_cast<record*>(tag);
}

std::uintptr_t tree_copier::hold(std::unique_ptr<record> r) {
  std::lock_guard<std::mutex> lock(m_held_mutex);
  record* p = r.release();
  p->next = m_held;
  if (m_held) m_held->prev = p;
  m_held = p;
  return reinterpret_cast<std::uintptr_t>(p);
}

void tree_copier::release(record* r) noexcept {
  {
    std::lock_guard<std::mutex> lock(m_held_mutex);
    if (r->prev) r->prev->next = r->next;
    if (r->next) r->next->prev = r->prev;
    if (m_held == r) m_held = r->next;
  }
  if (r == m_root) m_root = nullptr;
  delete r;
}

void tree_copier::finish() {
  for (;;) {
    record* deepest = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_held_mutex);
      for (record* r = m_held; r; r = r->next)
        if (!deepest || r->rel.size() > deepest->rel.size()) deepest = r;
    }
    if (!deepest) break;
    record& r = *deepest;
    if (r.fd < 0 && !r.lost && r.made) {
      const int e = reopen_from_root(r);
      if (e != 0) {
        r.lost = true;
        note(fail_record(e, r));
      }
    }
    // The source is reached by its path here, only for its attributes, and
    // taken only as the directory it was.
    std::string source;
    bool have_source = false;
    if (!m_quiet && has(m_options, copy_options::keep_xattrs)) {
      source = m_from;
      append(source, r.rel);
      have_source = true;
    }
    note(finish_record(r, AT_FDCWD, have_source ? source.c_str() : nullptr,
                       &r == m_root ? m_root_follow : r.followed));
    release(deepest);
  }
  if (m_root_fd >= 0) ::close(m_root_fd);
  m_root_fd = -1;
}

// --- paths, for messages only ---------------------------------------------------------

std::string tree_copier::relative(const std::string& source) const {
  std::string rel = source.substr(m_from.size());
  if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  return rel;
}

std::string tree_copier::destination_of(const std::string& source) const {
  std::string to = m_to;
  append(to, source.substr(m_from.size()));
  return to;
}

walk_action tree_copier::fail_entry(const error_code& code, const tree::entry& e, bool deferred) {
  return m_report.fail(code, *e.path, destination_of(*e.path), deferred);
}

walk_action tree_copier::fail_record(int e, const record& r) {
  if (m_quiet) return walk_action::proceed;
  std::string source = m_from;
  append(source, r.rel);
  return m_report.fail(from_system(e), source, destination_of(source));
}

// An answer about something other than the entry being visited: only a
// stop is kept, for the next visit on any thread.
void tree_copier::note(walk_action a) noexcept {
  if (a == walk_action::stop) m_stop_pending.store(true, std::memory_order_relaxed);
}

// A failure about a directory at its pre visit: never entered; `skip`
// leaves the rest of its parent too, from the post visit that follows.
tree::step tree_copier::refuse_directory(walk_action a, tree::entry& e) noexcept {
  if (a == walk_action::stop) return tree::step::stop;
  if (a == walk_action::skip) e.tag = abandon_tag();
  return tree::step::skip;
}

// The destination directory for the members of the directory listing `e`,
// or null when it could not be had (then its listing is left).
const tree_copier::record* tree_copier::directory_for(const tree::entry& e) const noexcept {
  const record* r = record_of(e.parent_tag);
  return r && r->fd >= 0 ? r : nullptr;
}

// --- the engine's calls ---------------------------------------------------------------

tree::step tree_copier::visit(tree::entry& e) {
  if (m_stop_pending.load(std::memory_order_relaxed)) return tree::step::stop;
  if (record* parent = record_of(e.parent_tag)) {
    if (parent->recheck) {
      const tree::step s = recheck_followed(e, *parent);
      if (s != tree::step::proceed) return s;
    }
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

tree::step tree_copier::failed(const tree::failure& f) {
  if (f.call == tree::failed_call::open_directory) {
    if (record* r = record_of(f.tag)) r->unopened = true;
  }
  return tree::step_of(m_report.fail(from_system(f.code), *f.path, destination_of(*f.path)));
}

void tree_copier::level_closed(std::size_t, std::uintptr_t tag) {
  record* r = record_of(tag);
  if (!r || r->fd < 0) return;
  if (!r->id_known) {
    if (::fstat(r->fd, &r->id) != 0) return;  // it stays open: no way back without it
    r->id_known = true;
  }
  const int fd = r->fd;
  r->fd = -1;
  if (::close(fd) != 0) note(fail_record(errno, *r));
}

void tree_copier::level_reopened(std::size_t, int, std::uintptr_t tag, std::uintptr_t child_tag) {
  record* r = record_of(tag);
  if (!r || r->fd >= 0 || r->lost) return;
  const record* child = record_of(child_tag);
  reenter(*r, child && child->fd >= 0 ? child->fd : -1);
}

void tree_copier::vanished(const tree::entry& e) {
  record* r = record_of(e.tag);
  if (!r) return;
  // Its source is gone or another kind now: it keeps what it was given
  // at its pre visit, and its mode.
  const walk_action a = finish_record(*r, -1, nullptr, false);
  release(r);
  note(a);
}

// --- directories ------------------------------------------------------------------------

tree::step tree_copier::enter(tree::entry& e) {
  const record* parent = directory_for(e);
  if (!parent) return refuse_directory(walk_action::skip, e);
  struct stat st;
  if (e.has_stat) {
    st = e.st;
  } else if (::fstatat(e.dir_fd, e.name, &st, e.stat_flags()) != 0) {
    if (errno == ENOENT) return tree::step::skip;  // gone since it was listed
    return refuse_directory(fail_entry(from_system(errno), e), e);
  }
  if (!S_ISDIR(st.st_mode)) {
    // No longer a directory: copied as what it is now, and not entered.
    e.type = tree::kind_of(st.st_mode);
    e.st = st;
    e.has_stat = true;
    e.requeried = true;
    return leaf(e) == tree::step::stop ? tree::step::stop : tree::step::skip;
  }
  // Through a followed link the walk may come upon the copy itself, or
  // what holds it: entered, it would be copied into itself until the disk
  // is full. Without links, only a mount could lead back to it.
  if (e.followed) {
    bool inside = false;
    int err;
    {
      std::lock_guard<std::mutex> lock(m_judge_mutex);
      err = m_judge.judge(e.dir_fd, e.name, st, inside);
    }
    if (err == ENOENT) return tree::step::skip;  // gone since it was listed
    if (err != 0 || inside)
      return refuse_directory(fail_entry(from_system(inside ? ELOOP : err), e), e);
  } else if (m_root_id_known && same_file(st, m_root_id)) {
    return refuse_directory(fail_entry(judged(EINVAL), e), e);
  }
  const walk_action asked =
      m_gate.ask_for(*e.path, destination_of(*e.path), st, parent->fd, e.name, m_options);
  // Skipped, it is left with everything below it, and its parent goes on.
  if (asked != walk_action::proceed) return tree::step_of(asked);
  // The record is had before the directory is opened, so that no
  // descriptor is left without an owner should the memory run out.
  std::unique_ptr<record> r(new record);
  r->rel = relative(*e.path);
  r->source = st;
  r->followed = e.followed;
  r->recheck = e.followed;
  r->judged_as = dir_identity_of(st);
  bool made = false;
  int fd = -1;
  const copy_result opened = open_destination_directory(parent->fd, e.name, made, fd);
  if (opened.error != 0) return refuse_directory(fail_entry(code_of(opened), e), e);
  r->fd = fd;
  r->made = made;
  e.tag = hold(std::move(r));
  if (made) m_count.made(0);
  return tree::step::proceed;
}

// The first member of a directory entered through a link: what the walk
// opened is seen from its own descriptor, and judged again if it is not
// the directory judged at the link (the link changed in between). One that
// is the copy is left with nothing copied.
tree::step tree_copier::recheck_followed(tree::entry& e, record& r) {
  r.recheck = false;
  struct stat now;
  bool inside = false;
  int err = ::fstat(e.dir_fd, &now) == 0 ? 0 : errno;
  if (err == 0 && !(dir_identity_of(now) == r.judged_as)) {
    std::lock_guard<std::mutex> lock(m_judge_mutex);
    err = m_judge.judge(e.dir_fd, ".", now, inside);
  }
  if (err == 0 && !inside) return tree::step::proceed;
  if (fail_record(inside ? ELOOP : err, r) == walk_action::stop) return tree::step::stop;
  // The rest of its listing is left; from a member's pre visit, by way of
  // that member's post visit.
  return e.what == tree::event::pre ? refuse_directory(walk_action::skip, e) : tree::step::skip;
}

tree::step tree_copier::leave(const tree::entry& e) {
  if (e.tag == abandon_tag()) return tree::step::skip;
  record* r = record_of(e.tag);
  if (!r) return tree::step::proceed;
  walk_action a = walk_action::proceed;
  // A directory whose last part another thread copied was closed when its
  // own thread was done with it: it is reached again from the root.
  if (r->fd < 0 && !r->lost && r->made) {
    const int err = reopen_from_root(*r);
    if (err != 0) {
      r->lost = true;
      a = fail_record(err, *r);
    }
  }
  if (a == walk_action::proceed) a = finish_record(*r, e.dir_fd, e.name, e.followed);
  release(r);
  return tree::step_of(a);
}

// A made directory gets, now that its contents are in, the source's owner
// and extended attributes (as asked; the attributes read from the source
// `source_name` in `source_dir`, opened for them and taken only as the
// directory it was; none without a name), then its mode (set-ID bits as
// for files), then its times (as asked); then it is closed. A default ACL
// set earlier would have been inherited by every member made.
walk_action tree_copier::finish_record(record& r, int source_dir, const char* source_name,
                                       bool follow) {
  if (r.fd < 0) return walk_action::proceed;  // lost: reported when it was
  int err = 0;  // the first failure, the one reported
  const auto keep = [&err](int e) {
    if (err == 0) err = e;
  };
  if (r.made) {
    const bool keep_owner = has(m_options, copy_options::keep_owner);
    mode_t mode = r.source.st_mode & 07777;
    struct stat own;
    const bool need_own = keep_owner || (mode & (S_ISUID | S_ISGID)) != 0;
    const bool own_known = !need_own || ::fstat(r.fd, &own) == 0;
    if (!own_known) keep(errno);
    if (own_known && keep_owner) keep(give_owner(by_descriptor(r.fd), r.source, own));
    if (source_name && !r.unopened && has(m_options, copy_options::keep_xattrs)) {
      descriptor from(::openat(source_dir, source_name,
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
      struct stat from_st;
      if (!from.valid()) {
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) keep(errno);
      } else if (::fstat(from.get(), &from_st) != 0) {
        keep(errno);
      } else if (same_file(from_st, r.source)) {
        keep(copy_xattrs(by_descriptor(from.get()), by_descriptor(r.fd)));
      }  // else another directory meanwhile: nothing of it is taken
    }
    // The mode and times whatever failed before them: a directory the copy
    // made is never left its owner's alone (without a known owner, no
    // set-ID bit).
    if (need_own)
      mode = own_known ? copied_mode(r.source, own, keep_owner)
                       : mode & ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (::fchmod(r.fd, mode) != 0) keep(errno);
    const struct timespec times[2] = {r.source.st_atim, r.source.st_mtim};
    if (m_keep_times && ::futimens(r.fd, times) != 0) keep(errno);
  }
  const int fd = r.fd;
  r.fd = -1;
  if (::close(fd) != 0) keep(errno);
  return err == 0 ? walk_action::proceed : fail_record(err, r);
}

// Re-enters the evicted `r` through ".." from its child's descriptor,
// accepted only as the directory it was (else ESTALE).
void tree_copier::reenter(record& r, int child_fd) {
  int err = ESTALE;
  int fd = -1;
  if (child_fd >= 0) {
    fd = ::openat(child_fd, "..", (r.made ? O_RDONLY : platform::search_access) | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0)
      err = errno;
    else if (r.id_known && same_file(st, r.id))
      err = 0;
  }
  if (err == 0) {
    r.fd = fd;
    return;
  }
  if (fd >= 0) ::close(fd);
  r.lost = true;
  note(fail_record(err, r));
}

// At the end, a made directory left evicted (the walk stopped below it) is
// reached again from the root, directory by directory without following a
// link, and taken only as the directory it was. 0 or an errno.
int tree_copier::reopen_from_root(record& r) noexcept {
  if (m_root_fd < 0 || !r.id_known) return ESTALE;
  if (r.rel.empty()) {  // the root itself
    r.fd = ::fcntl(m_root_fd, F_DUPFD_CLOEXEC, 0);
    return r.fd < 0 ? errno : 0;
  }
  int dir = m_root_fd;
  int err = 0;
  std::size_t pos = 0;
  while (err == 0) {
    const std::size_t slash = r.rel.find('/', pos);
    const std::size_t n = (slash == std::string::npos ? r.rel.size() : slash) - pos;
    char element[NAME_MAX + 1];
    if (n > NAME_MAX) {
      err = ENAMETOOLONG;
      break;
    }
    std::memcpy(element, r.rel.data() + pos, n);
    element[n] = '\0';
    const bool last = slash == std::string::npos;
    const int fd = ::openat(dir, element,
                            last ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC : through_flags);
    if (fd < 0) err = errno;
    if (dir != m_root_fd) ::close(dir);
    dir = fd;
    if (last || err != 0) break;
    pos = slash + 1;
  }
  struct stat st;
  if (err == 0 && (::fstat(dir, &st) != 0 || !same_file(st, r.id))) err = ESTALE;
  if (err == 0) {
    r.fd = dir;
    return 0;
  }
  if (dir >= 0 && dir != m_root_fd) ::close(dir);
  return err;
}

// --- everything else -----------------------------------------------------------------

tree::step tree_copier::leaf(tree::entry& e) {
  const record* dir = directory_for(e);
  if (!dir) return tree::step::skip;
  if (m_dirs_only) return tree::step::proceed;
  switch (e.type) {
    case regular_file:
      return copy_file_entry(e, dir->fd);
    case symlink_file:
      if (has(m_options, copy_options::skip_links)) return tree::step::proceed;
      // Followed, a link still a link leads nowhere (or into a loop).
      if (has(m_options, copy_options::follow_links)) return unfollowable(e);
      return copy_special_entry(e, dir->fd);
    case fifo_file:
      return copy_special_entry(e, dir->fd);
    case socket_file:
    case block_file:
    case character_file:
      if (has(m_options, copy_options::keep_special_files)) return copy_special_entry(e, dir->fd);
      return tree::step_of(fail_entry(judged(ENOTSUP), e, true));
    default:
      return tree::step_of(fail_entry(judged(ENOTSUP), e, true));
  }
}

// After the copy of a non-directory: the hard-link group of the source
// learns of the copy made, if it is the group's (before anything is
// reported, so that no name waits on a callback), then the failure or the
// entry made is reported.
walk_action tree_copier::made_entry(const copy_result& r, std::uint64_t bytes,
                                    link_groups::ticket& t, const tree::entry& e, int to_dir,
                                    std::string& rel) {
  int identity_error = 0;
  if (m_links) {
    // Only a file of several links has a group waiting for its copy.
    struct stat made_st;
    if (r.copied && t.claimed() && ::fstatat(to_dir, e.name, &made_st, AT_SYMLINK_NOFOLLOW) == 0) {
      m_links->settle(t, &rel, &made_st);
    } else {
      if (r.copied && t.claimed()) identity_error = errno;  // its other names cannot be linked
      m_links->settle(t, nullptr, nullptr);
    }
  }
  if (r.error != 0) return fail_entry(code_of(r), e);
  if (identity_error != 0) return fail_entry(from_system(identity_error), e);
  if (r.copied) m_count.made(bytes);
  return walk_action::proceed;
}

// A name of a file of several links, under keep_hard_links: true when it
// was made a link to the group's copy (or that failed, reported as
// `answer`); false when it is to be copied, `t` then holding the claim.
bool tree_copier::linked(const tree::entry& e, const struct stat& st, int to_dir,
                         link_groups::ticket& t, std::string& rel, walk_action& answer) {
  if (!m_links || st.st_nlink <= 1) return false;
  rel = relative(*e.path);
  m_links->claim(st, t);
  if (t.copies()) return false;
  const copy_result r = m_links->link(t, to_dir, e.name, st, m_options);
  if (r.error != 0)
    answer = fail_entry(code_of(r), e);
  else if (r.copied)
    m_count.made(0);
  return true;
}

// What comes before an entry other than a directory is made: the per-entry
// callback's answer, then a hard link to a copy made already. True when
// either settled the entry (`out` is the walk's step), false when it is to
// be copied (`t` and `rel` then carry its place among hard links).
bool tree_copier::settled_before_making(const tree::entry& e, const struct stat& st, int to_dir,
                                        link_groups::ticket& t, std::string& rel,
                                        tree::step& out) {
  const walk_action asked =
      m_gate.ask_for(*e.path, destination_of(*e.path), st, to_dir, e.name, m_options);
  if (asked != walk_action::proceed) {
    out = asked == walk_action::stop ? tree::step::stop : tree::step::proceed;
    return true;
  }
  walk_action answer = walk_action::proceed;
  if (!linked(e, st, to_dir, t, rel, answer)) return false;
  out = tree::step_of(answer);
  return true;
}

tree::step tree_copier::copy_file_entry(tree::entry& e, int to_dir) {
  int fd = -1;
  struct stat st;
  const copy_result opened = open_copy_source(e.dir_fd, e.name, e.followed, fd, st);
  if (opened.error != 0) {
    if (opened.error == ENOENT && !opened.judged && !e.followed)
      return tree::step::proceed;  // gone since it was listed
    if (opened.judged && may_requery(e)) return tree::step::requery;
    return tree::step_of(fail_entry(code_of(opened), e));
  }
  descriptor source(fd);
  link_groups::ticket t;
  std::string rel;
  tree::step settled;
  if (settled_before_making(e, st, to_dir, t, rel, settled)) return settled;
  const copy_result r =
      copy_opened_regular(source.release(), st, to_dir, e.name, m_options, m_gate.clone());
  return tree::step_of(made_entry(r, static_cast<std::uint64_t>(st.st_size), t, e, to_dir, rel));
}

// A link (copied as a link), a FIFO (followed or not), a socket or a
// device.
tree::step tree_copier::copy_special_entry(tree::entry& e, int to_dir) {
  struct stat st;
  if (e.has_stat) {
    st = e.st;
  } else if (::fstatat(e.dir_fd, e.name, &st, e.stat_flags()) != 0) {
    if (errno == ENOENT) return tree::step::proceed;  // gone since it was listed
    return tree::step_of(fail_entry(from_system(errno), e));
  }
  const bool link = e.type == symlink_file;
  const bool as_listed = tree::kind_of(st.st_mode) == e.type;
  int err = as_listed ? 0 : EINVAL;
  std::string text;
  if (err == 0 && link) err = read_link_at(e.dir_fd, e.name, text);
  if (err == EINVAL && may_requery(e)) return tree::step::requery;
  if (err != 0) return tree::step_of(fail_entry(err == EINVAL ? judged(err) : from_system(err), e));
  link_groups::ticket t;
  std::string rel;
  tree::step settled;
  if (settled_before_making(e, st, to_dir, t, rel, settled)) return settled;
  const special_source source{link ? text.c_str() : nullptr, &st, e.dir_fd, e.name, e.followed};
  const copy_result r = copy_special(source, to_dir, e.name, m_options);
  return tree::step_of(made_entry(r, 0, t, e, to_dir, rel));
}

tree::step tree_copier::unfollowable(tree::entry& e) {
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

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

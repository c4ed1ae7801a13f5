// SPDX-License-Identifier: MIT

// The pieces of the copy of anything that are not about trees: its
// failures reported with both paths, links and FIFOs copied under the
// options for an existing destination, and the judgement of directories
// reached through followed links.

#include "copy_entry.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "copy_attributes.hpp"
#include "internal.hpp"
#include "orvex/filesystem/copy.hpp"
#include "orvex/filesystem/exception.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/system/error_code.hpp"
#include "platform/search.hpp"
#include "regular_copy.hpp"
#include "tree/tree_engine.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

walk_action copy_reporter::fail(const error_code& code, const std::string& from,
                                const std::string& to, bool deferred) {
  if (m_on_error) {
    filesystem_error failure(message_of::copy, path(from), path(to), code);
    std::lock_guard<std::mutex> hold(m_lock);
    return m_on_error(m_context, failure);
  }
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_ended) return walk_action::stop;
  if (!m_kept || !deferred) {
    m_code = code;
    m_from = from;
    m_to = to;
    m_kept = true;
  }
  if (deferred) return walk_action::proceed;
  m_ended = true;
  return walk_action::stop;
}

walk_action copy_gate::ask(const std::string& from, const std::string& to, file_type type,
                           bool replaces) {
  const path from_path(from), to_path(to);
  const copy_event event{from_path, to_path, type, replaces};
  std::lock_guard<std::mutex> hold(m_lock);
  return m_on_entry(m_context, event);
}

walk_action copy_gate::ask_for(const std::string& from, const std::string& to,
                               const struct stat& from_st, int to_dir, const char* name,
                               copy_options options) {
  if (!m_on_entry) return walk_action::proceed;
  struct stat to_st;
  bool replaces = false;
  if (::fstatat(to_dir, name, &to_st, AT_SYMLINK_NOFOLLOW) == 0) {
    // What stands there is judged as the copy will judge it; where the
    // copy will leave it, or fail on it, nothing is about to be made.
    const copy_options existing = options & existing_group;
    if (S_ISDIR(from_st.st_mode)) {
      if (!S_ISDIR(to_st.st_mode)) return walk_action::proceed;
    } else if (existing == copy_options::none || existing == copy_options::keep_existing ||
               S_ISDIR(to_st.st_mode) || same_file(to_st, from_st) ||
               !(S_ISREG(to_st.st_mode) || S_ISLNK(to_st.st_mode) ||
                 (S_ISFIFO(to_st.st_mode) && !S_ISREG(from_st.st_mode))) ||
               (existing == copy_options::replace_older &&
                !later(from_st.st_mtim, to_st.st_mtim))) {
      return walk_action::proceed;
    }
    replaces = true;
  }  // else nothing there (or nothing known): it is to be made, and the copy tells
  return ask(from, to, tree::kind_of(from_st.st_mode), replaces);
}

void copy_reporter::finish(error_code* ec) {
  if (m_kept) {
    report(m_code, path(m_from), path(m_to), ec, message_of::copy);
    return;
  }
  clear_code(ec);
}

int read_link_at(int dir, const char* name, std::string& text) {
  int err = 0;
  const bool done = read_growing([&](char* buffer, std::size_t size) {
    const ssize_t n = ::readlinkat(dir, name, buffer, size);
    if (n < 0) {
      err = errno;
      return true;
    }
    if (static_cast<std::size_t>(n) == size) return false;  // perhaps cut short
    text.assign(buffer, static_cast<std::size_t>(n));
    return true;
  });
  return done ? err : ENAMETOOLONG;
}

namespace {

copy_result failure(int e) noexcept { return copy_result{e, false, false}; }
copy_result made() noexcept { return copy_result{0, false, true}; }

bool is_node(const struct stat& st) noexcept {
  return S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
}

// Makes the link, FIFO, socket or device itself: anything but a link its
// owner's alone until its mode is set.
int make(const special_source& src, int dir, const char* name) noexcept {
  int rc;
  if (src.link_text)
    rc = ::symlinkat(src.link_text, dir, name);
  else if (is_node(*src.st))
    rc = ::mknodat(dir, name, (src.st->st_mode & S_IFMT) | 0600, src.st->st_rdev);
  else
    rc = ::mkfifoat(dir, name, 0600);
  return rc == 0 ? 0 : errno;
}

// Whether `name` in `dir` still holds what `make` made (`made_st`).
bool still_there(int dir, const char* name, const struct stat& made_st) noexcept {
  struct stat now;
  return ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, made_st);
}

// The mode of a socket or device made as `name` in `dir`, which is never
// opened (opening a device may act on it): by name, not following a link
// put there meanwhile; where the system cannot refuse to follow, after a
// check that the name still holds the node.
int chmod_node(int dir, const char* name, mode_t mode, const struct stat& made_st) noexcept {
  if (::fchmodat(dir, name, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  const int e = errno;
  if (e != ENOTSUP && e != EOPNOTSUPP) return e;
  if (!still_there(dir, name, made_st)) return EEXIST;
  return ::fchmodat(dir, name, mode, 0) == 0 ? 0 : errno;
}

// Gives what `make` made as `name` its owner and attributes (as asked), its
// mode (anything but a link) and the source's times (with keep_times), then
// removes it if that failed. A FIFO is opened for this without blocking and
// without following a link, so that nothing put in its place meanwhile is
// changed through its name; links, sockets and devices are changed by name
// without following a link. 0 or an errno.
int finish(const special_source& src, int dir, const char* name, copy_options options) noexcept {
  const bool keep_times = has(options, copy_options::keep_times);
  const struct timespec times[2] = {src.st->st_atim, src.st->st_mtim};
  const attribute_side from = by_name(src.dir, src.name, src.follow);
  if (src.link_text || is_node(*src.st)) {
    // A link's own status is needed only for its owner.
    const bool need_status = !src.link_text || has(options, copy_options::keep_owner);
    struct stat made_st = {};
    bool known = false;
    int e = 0;
    if (need_status) {
      known = ::fstatat(dir, name, &made_st, AT_SYMLINK_NOFOLLOW) == 0;
      if (!known) {
        e = errno;
        ::unlinkat(dir, name, 0);  // made by this call a moment ago, and never finished
        return e;
      }
      if ((made_st.st_mode & S_IFMT) != (src.st->st_mode & S_IFMT)) return EEXIST;  // not ours
    }
    if (src.link_text && !has(options, copy_options::keep_owner | copy_options::keep_xattrs) &&
        !keep_times)
      return 0;
    e = give_attributes(options, from, by_name(dir, name), *src.st, made_st);
    if (e == 0 && !src.link_text)
      e = chmod_node(dir, name,
                     copied_mode(*src.st, made_st, has(options, copy_options::keep_owner)),
                     made_st);
    if (e == 0 && keep_times && ::utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW) != 0) e = errno;
    if (e == 0) return 0;
    struct stat now;
    if (known ? still_there(dir, name, made_st)
              : ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(now.st_mode))
      ::unlinkat(dir, name, 0);
    return e;
  }
  descriptor fd(::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    const int e = errno;
    ::unlinkat(dir, name, 0);  // made by this call a moment ago, and never finished
    return e;
  }
  struct stat made_st;
  const bool known = ::fstat(fd.get(), &made_st) == 0;
  int e = known ? 0 : errno;
  if (e == 0 && !S_ISFIFO(made_st.st_mode)) return EEXIST;  // not the FIFO made: left alone
  if (e == 0) e = give_attributes(options, from, by_descriptor(fd.get()), *src.st, made_st);
  if (e == 0 && ::fchmod(fd.get(), copied_mode(*src.st, made_st,
                                               has(options, copy_options::keep_owner))) != 0)
    e = errno;
  if (e == 0 && keep_times && ::futimens(fd.get(), times) != 0) e = errno;
  const int closed = fd.close();
  if (e == 0) e = closed;
  if (e != 0 && (known ? still_there(dir, name, made_st) : true)) ::unlinkat(dir, name, 0);
  return e;
}

}  // namespace

copy_result copy_special(const special_source& src, int to_dir, const char* to_name,
                         copy_options options) noexcept {
  int e = make(src, to_dir, to_name);
  if (e == 0) {
    e = finish(src, to_dir, to_name, options);
    return e == 0 ? made() : failure(e);
  }
  if (e != EEXIST) return failure(e);
  copy_result kept;
  if (!replaces_existing(*src.st, to_dir, to_name, options, kept)) return kept;

  char tmp[temporary_size];
  for (int attempt = 0;; ++attempt) {
    temporary_name(tmp, to_name);
    e = make(src, to_dir, tmp);
    if (e != EEXIST || attempt == 63) break;
  }
  if (e == 0) e = finish(src, to_dir, tmp, options);
  if (e != 0) return failure(e);
  if (::renameat(to_dir, tmp, to_dir, to_name) != 0) {
    e = errno;
    ::unlinkat(to_dir, tmp, 0);
    return failure(e);
  }
  return made();
}

// --- directories reached through followed links ----------------------------------

int followed_judge::set_destination(int root_fd, std::vector<dir_identity> ancestors) {
  struct stat st;
  if (::fstat(root_fd, &st) != 0) return errno;
  m_root = dir_identity_of(st);
  std::sort(ancestors.begin(), ancestors.end());
  m_ancestors = std::move(ancestors);
  return 0;
}

bool followed_judge::is_root(const dir_identity& id) const noexcept { return id == m_root; }

bool followed_judge::is_ancestor(const dir_identity& id) const noexcept {
  return std::binary_search(m_ancestors.begin(), m_ancestors.end(), id);
}

std::size_t followed_judge::index_of(const dir_identity& id) noexcept {
  const std::uint64_t dev = static_cast<std::uint64_t>(id.dev);
  const std::uint64_t h =
      (static_cast<std::uint64_t>(id.ino) ^ (dev << 32 | dev >> 32)) * 0x9e3779b97f4a7c15u;
  return static_cast<std::size_t>(h >> (64 - table_bits));
}

followed_judge::standing followed_judge::recorded(const dir_identity& id) const noexcept {
  if (m_table.empty()) return standing::unknown;
  const slot& s = m_table[index_of(id)];
  return s.id == id ? s.where : standing::unknown;
}

void followed_judge::record(const dir_identity& id, standing where) {
  if (m_table.empty())
    m_table.assign(std::size_t(1) << table_bits, slot{{0, 0}, standing::unknown});
  m_table[index_of(id)] = slot{id, where};
}

int followed_judge::judge(int dir, const char* name, const struct stat& st, bool& inside) {
  const dir_identity self = dir_identity_of(st);
  inside = is_root(self) || is_ancestor(self);
  if (inside) return 0;
  standing where = recorded(self);
  if (where != standing::unknown) {
    inside = where == standing::inside;
    return 0;
  }

  // The climb starts at the parent of what the link leads to: "name/.."
  // resolves the link, then goes up from its target. Each step asks for the
  // status of the next directory up, and only when that does not settle it
  // opens it to go on from there.
  const std::size_t n = std::strlen(name);
  char up_name[NAME_MAX + sizeof "/.."];
  if (n > NAME_MAX) return ENAMETOOLONG;
  std::memcpy(up_name, name, n);
  std::memcpy(up_name + n, "/..", sizeof "/..");

  // The directories passed on the way, to record with the answer (the
  // nearest ones: those the next links are likeliest to lead among).
  constexpr std::size_t kept_most = 32;
  dir_identity passed[kept_most];
  std::size_t kept = 0;
  passed[kept++] = self;
  dir_identity below = self;
  platform::climb climb(dir, up_name);
  int err = 0;
  for (;;) {
    struct stat up;
    err = climb.status(up);
    if (err != 0) break;
    const dir_identity id = dir_identity_of(up);
    if (is_root(id)) {
      where = standing::inside;
    } else if (is_ancestor(id) || id == below) {  // beside the root, or "/" itself
      where = standing::outside;
    } else {
      where = recorded(id);
    }
    if (where != standing::unknown) break;
    if (kept < kept_most) passed[kept++] = id;
    below = id;
    err = climb.up();
    if (err != 0) break;
  }
  if (err != 0) return err;
  for (std::size_t i = 0; i < kept; ++i) record(passed[i], where);
  inside = where == standing::inside;
  return 0;
}

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

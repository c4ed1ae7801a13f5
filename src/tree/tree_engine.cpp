// SPDX-License-Identifier: MIT

// The tree engine (see tree_engine.hpp): one walking thread's branch of
// levels, its read buffer and its descriptor cache. The walk on several
// threads is in tree_threads.cpp.

#include "tree_engine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "internal.hpp"
#include "orvex/filesystem/file_status.hpp"
#include "tree_worker.hpp"

namespace orvex {
namespace filesystem {
namespace detail {
namespace tree {

file_type kind_of(mode_t mode) noexcept {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return regular_file;
    case S_IFDIR:
      return directory_file;
    case S_IFLNK:
      return symlink_file;
    case S_IFBLK:
      return block_file;
    case S_IFCHR:
      return character_file;
    case S_IFIFO:
      return fifo_file;
    case S_IFSOCK:
      return socket_file;
    default:
      return type_unknown;
  }
}

namespace {

const record* record_at(const char* p) noexcept { return reinterpret_cast<const record*>(p); }

file_type kind_of_listing(unsigned char d_type) noexcept {
#if !ORVEX_FS_HAVE_D_TYPE
  // The platform's listings carry no kinds: each entry is asked about.
  (void)d_type;
  return type_unknown;
#else
  switch (d_type) {
    case DT_REG:
      return regular_file;
    case DT_DIR:
      return directory_file;
    case DT_LNK:
      return symlink_file;
    case DT_BLK:
      return block_file;
    case DT_CHR:
      return character_file;
    case DT_FIFO:
      return fifo_file;
    case DT_SOCK:
      return socket_file;
    default:
      return type_unknown;  // DT_UNKNOWN: the file system does not say
  }
#endif
}

}  // namespace

void worker::reset() noexcept {
  for (std::size_t i = 0; i < m_top; ++i) {
    level& l = m_levels[i];
    if (l.fd >= 0) l.listing.close(l.fd);
    l.fd = -1;
  }
  m_top = 0;
  m_open = 0;
  m_lowest_open = 0;
  m_followed = 0;
  m_share_from = 0;
  m_buffer_pos = m_buffer_end = 0;
  m_branch.clear();
}

// The next record of the top level `l`, or null at its end (m_read_error
// then tells whether a read failed).
const record* worker::next_record(level& l) {
  if (m_opts.sorted) {
    if (l.order_pos == l.order.size()) return nullptr;
    return record_at(l.held.data() + l.order[l.order_pos++]);
  }
  for (;;) {
    if (l.held_pos < l.held.size()) {
      const record* r = record_at(l.held.data() + l.held_pos);
      l.held_pos += r->d_reclen;
      return r;
    }
    if (m_buffer_pos < m_buffer_end) {
      const record* r = record_at(m_buffer.get() + m_buffer_pos);
      m_buffer_pos += r->d_reclen;
      return r;
    }
    if (l.eof || l.fd < 0) return nullptr;
    l.held.clear();
    l.held_pos = 0;
    const ssize_t n = l.listing.read(l.fd, m_buffer.get(), read_buffer_size);
    if (n <= 0) {
      l.eof = true;
      if (n < 0) m_read_error = errno;
      return nullptr;
    }
    m_buffer_pos = 0;
    m_buffer_end = static_cast<std::size_t>(n);
  }
}

void worker::abandon_rest(level& l) noexcept {
  l.eof = true;
  l.held.clear();
  l.held_pos = 0;
  l.order.clear();
  l.order_pos = 0;
  if (&l == &top()) m_buffer_pos = m_buffer_end = 0;
}

// The read buffer is about to serve a new level: what the top level has not
// consumed of it moves into the level's own memory. Each record moves at
// most once, so this costs at most one copy of the listing.
void worker::stash_top() {
  if (m_buffer_pos == m_buffer_end) return;
  level& l = top();
  if (l.held_pos > 0) {
    l.held.erase(l.held.begin(), l.held.begin() + static_cast<std::ptrdiff_t>(l.held_pos));
    l.held_pos = 0;
  }
  l.held.insert(l.held.end(), m_buffer.get() + m_buffer_pos, m_buffer.get() + m_buffer_end);
  m_buffer_pos = m_buffer_end = 0;
}

// Keeps the open levels below the cache's size, before a new level is
// opened.
void worker::make_room() {
  while (m_open >= m_max_open && evict_one()) {
  }
}

// Evicts the shallowest open level that can be re-entered through "..".
// The top stays open (a new level opens relative to it), and so does a
// parent of a level entered through a link. False when none could go.
bool worker::evict_one() {
  while (m_lowest_open + 1 < m_top && m_levels[m_lowest_open].fd < 0) ++m_lowest_open;
  std::size_t i = m_lowest_open;
  while (i + 1 < m_top && (m_levels[i].fd < 0 || m_levels[i + 1].followed)) ++i;
  return i + 1 < m_top && evict(i);
}

// openat of a directory by the engine: -1 with `err` on failure. Short of
// descriptors (the limit is the process's, shared with every thread and
// with whatever else the process opens), one of this thread's own levels
// makes room and the open is tried once more.
int worker::open_at(int dir, const char* name, int flags, int& err) {
  int fd = ::openat(dir, name, flags);
  err = fd < 0 ? errno : 0;
  if (fd < 0 && out_of_descriptors(err) && evict_one()) {
    fd = ::openat(dir, name, flags);
    err = fd < 0 ? errno : 0;
  }
  return fd;
}

// Reads what is left of the listing of the level `l` (not the top) into
// its held records; a failure to read is reported for it and ends its
// listing.
void worker::read_rest(level& l) {
  while (!l.eof) {
    const ssize_t n = l.listing.read(l.fd, m_buffer.get(), read_buffer_size);
    if (n <= 0) {
      l.eof = true;
      if (n < 0 && report_apart(failed_call::read_directory, errno, l) == step::stop)
        request_stop();
      break;
    }
    if (l.held_pos > 0 && l.held_pos == l.held.size()) {
      l.held.clear();
      l.held_pos = 0;
    }
    l.held.insert(l.held.end(), m_buffer.get(), m_buffer.get() + n);
  }
}

// Why an evicted level reads the rest of its listing into memory before its
// descriptor is closed, rather than keeping its read position to seek back
// to: the position a directory stream hands out need not mean the same place
// in a new open of the directory on every file system (hashed cookies, and a
// removal in progress shifts positions on some), while what was read stays
// right. The cost is memory for the rest of the listings of the levels
// evicted, which are those deeper than the cache; in deep trees they are
// mostly chains with little left to list.
bool worker::evict(std::size_t index) {
  level& l = m_levels[index];
  if (!l.id_known) {
    struct stat st;
    if (::fstat(l.fd, &st) != 0) return false;  // it stays open: no way back without it
    l.id = identity_of(st);
    l.id_known = true;
  }
  read_rest(l);
  const int fd = l.fd;
  l.fd = -1;
  --m_open;
  if (l.listing.close(fd) != 0) act(report_apart(failed_call::close_directory, errno, l));
  m_visitor.level_closed(l.depth, l.tag);
  return true;
}

// A failure about the level `l` while m_path holds an entry below it (an
// eviction is made while the walk is about to open that entry by its name
// in m_path): it is named by a path of its own.
step worker::report_apart(failed_call call, int code, const level& l) {
  const std::string where(m_path, 0, l.path_len);
  return m_visitor.failed(failure{call, code, &where, l.depth, l.tag});
}

// Re-enters the evicted level `index` through ".." from its child, open as
// `child_fd`, and accepts it only as the directory it recorded. 0, or the
// errno of the failure (ESTALE: ".." is another directory now).
int worker::reenter(std::size_t index, int child_fd) {
  int e = 0;
  owned_fd fd(open_at(child_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC, e));
  level& l = m_levels[index];
  if (fd.valid()) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
      e = errno;
    else if (!(identity_of(st) == l.id))
      e = ESTALE;
  }
  if (e != 0) return e;
  l.fd = fd.release();
  ++m_open;
  if (index < m_lowest_open) m_lowest_open = index;
  m_visitor.level_reopened(l.depth, l.fd, l.tag, m_levels[index + 1].tag);
  return 0;
}

// Sorted: the whole listing is read when the level is entered and its
// records are taken in byte order of their names.
void worker::read_sorted(level& l) {
  for (;;) {
    const ssize_t n = l.listing.read(l.fd, m_buffer.get(), read_buffer_size);
    if (n <= 0) {
      if (n < 0) {
        const int e = errno;
        m_path.resize(l.path_len);
        act(report(failed_call::read_directory, e, l.depth, l.tag));
      }
      break;
    }
    l.held.insert(l.held.end(), m_buffer.get(), m_buffer.get() + n);
  }
  l.eof = true;
  for (std::size_t pos = 0; pos < l.held.size(); pos += record_at(l.held.data() + pos)->d_reclen) {
    if (!is_dot_or_dot_dot(record_at(l.held.data() + pos)->d_name))
      l.order.push_back(static_cast<std::uint32_t>(pos));
  }
  const char* base = l.held.data();
  std::sort(l.order.begin(), l.order.end(), [base](std::uint32_t a, std::uint32_t b) {
    return std::strcmp(record_at(base + a)->d_name, record_at(base + b)->d_name) < 0;
  });
}

// Whether the top level visibly has more to give than the entry at hand
// (only then is a subdirectory worth handing to another thread).
bool worker::top_has_more() const noexcept {
  const level& l = m_levels[m_top - 1];
  if (m_opts.sorted) return l.order_pos < l.order.size();
  for (std::size_t pos = l.held_pos; pos < l.held.size();) {
    const record* r = record_at(l.held.data() + pos);
    if (!is_dot_or_dot_dot(r->d_name)) return true;
    pos += r->d_reclen;
  }
  for (std::size_t pos = m_buffer_pos; pos < m_buffer_end;) {
    const record* r = record_at(m_buffer.get() + pos);
    if (!is_dot_or_dot_dot(r->d_name)) return true;
    pos += r->d_reclen;
  }
  return false;
}

// The new top takes `fd` over, once its slot is there: a failure to make
// the slot leaves `fd` with its owner. `listed`: its listing comes from
// elsewhere (a task's rest), not read here when sorted.
void worker::push_level(owned_fd& fd, const entry& e, std::size_t name_offset, identity id,
                        bool listed) {
  if (m_levels.size() == m_top) m_levels.emplace_back();
  level& l = m_levels[m_top];
  l.fd = fd.release();
  l.eof = false;
  l.followed = e.followed;
  l.lost = false;
  l.id = id;
  l.id_known = m_need_id;
  l.depth = e.depth;
  l.path_len = m_path.size();
  l.name_offset = name_offset;
  l.held.clear();
  l.held_pos = 0;
  l.order.clear();
  l.order_pos = 0;
  l.join = nullptr;
  l.tag = e.tag;
  ++m_top;
  ++m_open;
  // The level below the new top may have records left to give away.
  if (m_top >= 2 && m_share_from > m_top - 2) m_share_from = m_top - 2;
  if (l.followed) ++m_followed;
  if (m_opts.follow) m_branch.insert(id);
  if (m_opts.sorted && !listed) read_sorted(l);
}

// The top level is done: its parent is re-entered if it was evicted, and the
// level gets its post visit from there.
void worker::pop_top() {
  level& l = top();
  m_buffer_pos = m_buffer_end = 0;
  if (m_opts.follow) m_branch.erase(l.id);
  if (l.followed) --m_followed;
  // A level left holding much memory (a large directory) gives it back.
  if (l.held.capacity() > 2 * read_buffer_size) std::vector<char>().swap(l.held);
  if (l.order.capacity() > read_buffer_size) std::vector<std::uint32_t>().swap(l.order);

  if (m_top == 1) {  // the task's base
    --m_top;
    if (l.fd >= 0) --m_open;
    const int fd = l.fd;
    l.fd = -1;
    if (l.join)
      leave_to_join(l, fd);
    else if (fd >= 0)
      close_level(l, fd);
    return;
  }

  level& parent = m_levels[m_top - 2];
  bool parent_open = parent.fd >= 0;
  if (!parent_open && !parent.lost) {
    // No way back to the parent (".." led elsewhere: ESTALE, or the child
    // was lost itself): rather than go on in whatever ".." is now, the rest
    // of the parent's listing is abandoned and reported.
    const int err = l.fd >= 0 ? reenter(m_top - 2, l.fd) : ESTALE;
    parent_open = err == 0;
    if (!parent_open) {
      parent.lost = true;
      abandon_rest(parent);
      m_path.resize(parent.path_len);
      if (report(failed_call::reenter, err, parent.depth, parent.tag) == step::stop) request_stop();
    }
  }
  const int fd = l.fd;
  l.fd = -1;
  if (fd >= 0) --m_open;
  --m_top;
  if (l.join) {
    leave_to_join(l, fd);
  } else {
    if (fd >= 0) close_level(l, fd);
    if (m_opts.post && parent_open && !l.lost && !stopping()) {
      m_path.resize(l.path_len);
      entry e;
      e.dir_fd = parent.fd;
      e.name = m_path.c_str() + l.name_offset;
      e.path = &m_path;
      e.depth = l.depth;
      e.type = directory_file;
      e.what = event::post;
      e.followed = l.followed;
      e.has_stat = false;
      e.tag = l.tag;
      e.parent_tag = parent.tag;
      act(m_visitor.visit(e));
    }
  }
  m_path.resize(parent.path_len);
}

// The level `l`, open as `fd` (taken over), is done on this thread, and its
// post visit waits for the parts other threads took. While any of them is
// still running, the post visit may be made on another thread, maybe much
// later: a visitor mirroring the level is told it is closed, as for an
// eviction (no re-entry follows; the post visit comes instead).
void worker::leave_to_join(level& l, int fd) {
  if (l.join->parts.load(std::memory_order_acquire) > 1) m_visitor.level_closed(l.depth, l.tag);
  complete(l.join, hand_over(l, fd));
}

// Closes the descriptor of a level the walk is done with; a failure is
// reported for the directory (close is never retried: the descriptor is gone
// whatever it says).
void worker::close_level(level& l, int fd) {
  if (l.listing.close(fd) == 0) return;
  const int err = errno;
  m_path.resize(l.path_len);
  act(report(failed_call::close_directory, err, l.depth, l.tag));
}

// The descriptor of the level `l`, done with, for the post visit that
// waits for other threads (`complete`, which takes it over): where a stream
// reads the listing and owns the descriptor, a duplicate goes in its place
// (it takes the slot the post visit's ".." takes later, and is made once
// more after an eviction when the process is short of descriptors). One
// that cannot be had is reported for the directory; -1 then.
int worker::hand_over(level& l, int fd) {
  if (fd < 0) return fd;
  int handed = l.listing.hand_over(fd);
  if (handed < 0 && out_of_descriptors(errno) && evict_one()) handed = l.listing.hand_over(fd);
  if (handed >= 0) return handed;
  const int err = errno;
  l.listing.close(fd);
  m_path.resize(l.path_len);
  act(report(failed_call::reenter, err, l.depth, l.tag));
  return -1;
}

// Asks the system about the entry (fstatat relative to its directory). False
// when it is gone or the query failed (reported); the entry is then skipped.
bool worker::query(entry& e, int flags) {
  if (::fstatat(e.dir_fd, e.name, &e.st, flags) == 0) {
    e.has_stat = true;
    e.type = kind_of(e.st.st_mode);
    return true;
  }
  const int err = errno;
  if (err == ENOENT) return false;  // gone since it was listed
  act(report(failed_call::status, err, e.depth, e.parent_tag));
  return false;
}

// Following links: a link takes the kind of its target; one that leads
// nowhere (or into a loop of links) stays a link.
void worker::follow_link(entry& e) {
  struct stat st;
  if (::fstatat(e.dir_fd, e.name, &st, 0) == 0) {
    e.st = st;
    e.has_stat = true;
    e.type = kind_of(st.st_mode);
    e.followed = true;
    return;
  }
  const int err = errno;
  if (err == ENOENT || err == ELOOP || err == ENOTDIR) return;
  act(report(failed_call::status, err, e.depth, e.parent_tag));
}

void worker::handle(const record* r) {
  const char* name = r->d_name;
  if (is_dot_or_dot_dot(name)) return;
  level& l = top();
  m_path.resize(l.path_len);
  if (needs_separator(l.path_len)) m_path += '/';
  const std::size_t name_offset = m_path.size();
  m_path += name;

  entry e;
  e.dir_fd = l.fd;
  e.name = m_path.c_str() + name_offset;
  e.path = &m_path;
  e.depth = l.depth + 1;
  e.type = kind_of_listing(r->d_type);
  e.followed = false;
  e.has_stat = false;
  e.tag = 0;
  e.parent_tag = l.tag;
  if (e.type == type_unknown && !query(e, AT_SYMLINK_NOFOLLOW)) return;
  if (e.type == symlink_file && m_opts.follow) follow_link(e);
  if (stopping()) return;

  bool requeried = false;
  for (;;) {
    if (e.type == directory_file) {
      directory(e, name_offset);
      return;
    }
    e.what = event::leaf;
    const step s = m_visitor.visit(e);
    if (s != step::requery) {
      act(s);
      return;
    }
    if (requeried) return;
    requeried = true;
    e.requeried = true;
    e.followed = false;
    e.has_stat = false;
    if (!query(e, AT_SYMLINK_NOFOLLOW)) return;
    if (e.type == symlink_file && m_opts.follow) follow_link(e);
  }
}

// A directory entry: its pre visit, then its contents (on this thread or
// another), then its post visit unless the contents come with their own.
void worker::directory(entry& e, std::size_t name_offset) {
  bool go_in = e.depth < m_opts.max_depth;
  if (m_opts.pre) {
    e.what = event::pre;
    const step s = m_visitor.visit(e);
    if (s == step::stop) {
      request_stop();
      return;
    }
    if (s == step::skip) go_in = false;
  }
  if (go_in && !stopping()) {
    switch (enter(e, name_offset)) {
      case opened::entered:
        return;
      case opened::gone:
        if (m_opts.pre) m_visitor.vanished(e);
        return;
      case opened::stale:
        // Not a directory any more: what is there now is visited as itself,
        // unless it already had its visit as a directory.
        e.followed = false;
        e.has_stat = false;
        if (!query(e, AT_SYMLINK_NOFOLLOW)) {
          if (m_opts.pre) m_visitor.vanished(e);
          return;
        }
        if (e.type == directory_file) break;  // back again: seen as not entered
        if (!m_opts.pre) {
          e.what = event::leaf;
          const step s = m_visitor.visit(e);
          act(s == step::requery ? step::proceed : s);
        } else {
          m_visitor.vanished(e);
        }
        return;
      case opened::not_entered:
        break;
    }
  }
  if (m_opts.post && !stopping()) {
    e.what = event::post;
    e.dir_fd = top().fd;
    act(m_visitor.visit(e));
  }
}

// Opens the directory entry `e` relative to the top level and makes it the
// new top (or hands it to another thread).
worker::opened worker::enter(entry& e, std::size_t name_offset) {
  identity id;
  if (e.followed) {
    id = identity_of(e.st);
    if (m_branch.count(id)) {  // checked before anything is opened through the link
      act(report(failed_call::cycle, ELOOP, e.depth, e.tag));
      return opened::not_entered;
    }
  }
  stash_top();
  make_room();
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (e.followed ? 0 : O_NOFOLLOW);
  int err = 0;
  owned_fd fd(open_at(top().fd, e.name, flags, err));
  if (!fd.valid()) {
    if (err == ENOENT) return opened::gone;
    if (err == ENOTDIR || (err == ELOOP && !e.followed)) return opened::stale;
    if ((err == EACCES || err == EPERM) && m_opts.skip_denied) return opened::not_entered;
    act(report(failed_call::open_directory, err, e.depth, e.tag));
    return opened::not_entered;
  }
  if (m_need_id) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      err = errno;
      fd.reset(-1);
      act(report(failed_call::open_directory, err, e.depth, e.tag));
      return opened::not_entered;
    }
    id = identity_of(st);
    if (m_opts.same_device && st.st_dev != m_root_dev) return opened::not_entered;
    // What was opened is checked again: the link may have changed since it
    // was queried, and a mount can lead back up without any link.
    if (m_opts.follow && m_branch.count(id)) {
      fd.reset(-1);
      act(report(failed_call::cycle, ELOOP, e.depth, e.tag));
      return opened::not_entered;
    }
  }
  if (m_shared && m_followed == 0 && !e.followed &&
      m_shared->hungry.load(std::memory_order_relaxed) > 0 && top_has_more() &&
      donate(fd, e, name_offset, id))
    return opened::entered;
  push_level(fd, e, name_offset, id);
  return opened::entered;
}

void worker::walk_task(task& t) {
  reset();
  if (stopping()) return;
  m_path = t.path;
  m_root_dev = t.root_dev;
  m_read_error = 0;
  for (const identity& id : t.branch) m_branch.insert(id);
  if (m_opts.follow) m_base_branch = t.branch;
  struct stat st;
  identity id = t.id;
  if (t.depth == 0 && m_need_id) {
    if (::fstat(t.fd, &st) != 0) {
      const int err = errno;
      act(report(failed_call::open_directory, err, 0, t.tag));
      return;
    }
    id = identity_of(st);
    m_root_dev = st.st_dev;
  }
  entry base;
  base.depth = t.depth;
  base.followed = false;
  base.tag = t.tag;
  owned_fd fd(t.fd);
  t.fd = -1;
  push_level(fd, base, t.name_offset, id, t.resumed);
  if (t.resumed) {
    level& l = m_levels[0];
    l.eof = t.eof;
    l.held.swap(t.held);
    l.held_pos = t.held_pos;
    l.order.swap(t.order);
    l.order_pos = t.order_pos;
    l.join = t.parent_join;
  } else if (m_shared && m_opts.post) {
    join_node* n = m_shared->new_node();
    n->parent = t.parent_join;
    n->parent_id = t.parent_id;
    n->depth = t.depth;
    n->path_len = t.path.size();
    n->name_offset = t.name_offset;
    n->full = true;
    n->root = t.parent_join == nullptr;
    n->tag = t.tag;
    n->text = t.path;
    m_levels[0].join = n;
  }
  while (m_top > 0) {
    if (stopping()) {
      reset();
      return;
    }
    if (m_share_from + 1 < m_top && m_shared && !m_opts.mirrored &&
        m_shared->hungry.load(std::memory_order_relaxed) > 0)
      share_rest();
    level& l = top();
    const record* r = l.lost ? nullptr : next_record(l);
    if (r) {
      handle(r);
      continue;
    }
    if (m_read_error != 0) {
      const int err = m_read_error;
      m_read_error = 0;
      m_path.resize(l.path_len);
      act(report(failed_call::read_directory, err, l.depth, l.tag));
    }
    pop_top();
  }
}

}  // namespace tree
}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

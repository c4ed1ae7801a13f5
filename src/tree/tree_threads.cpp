// SPDX-License-Identifier: MIT

// The tree engine's walk on several threads (see tree_engine.hpp): the
// entry point, the loop of each thread, subdirectories handed to idle
// threads, and the post visits that wait for them.

#include "tree_engine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "platform/features.hpp"
#include "tree_worker.hpp"

namespace orvex {
namespace filesystem {
namespace detail {
namespace tree {

void worker::serve() {
  task t;
  while (m_shared->take(t)) {
    try {
      walk_task(t);
    } catch (...) {
      m_shared->fail(std::current_exception());
      reset();
    }
    close_fd(t.fd);
    t.fd = -1;
  }
}

// Hands the subdirectory open as `fd` to an idle thread; false (and `fd`
// still held) when none is idle any more.
bool worker::donate(owned_fd& fd, const entry& e, std::size_t name_offset, identity id) {
  if (!m_shared->claim()) return false;
  task t;
  t.fd = fd.release();
  t.path = m_path;
  t.depth = e.depth;
  t.name_offset = name_offset;
  t.id = id;
  t.root_dev = m_root_dev;
  t.tag = e.tag;
  if (m_opts.follow) t.branch.assign(m_branch.begin(), m_branch.end());
  join_node* join = nullptr;
  if (m_opts.post) {
    ensure_joins();
    level& l = top();
    join = l.join;
    join->parts.fetch_add(1, std::memory_order_relaxed);
    t.parent_join = join;
    t.parent_id = l.id;
  }
  if (m_shared->offer(t)) return true;
  // The node keeps this thread's own part, so it cannot complete here.
  if (join) join->parts.fetch_sub(1, std::memory_order_relaxed);
  fd.reset(t.fd);
  t.fd = -1;
  return false;
}

namespace {

// Whether records from `pos` on in `held` name anything: only then is a
// level's rest worth handing over.
bool has_records(const std::vector<char>& held, std::size_t pos) noexcept {
  while (pos < held.size()) {
    const record* r = reinterpret_cast<const record*>(held.data() + pos);
    if (!is_dot_or_dot_dot(r->d_name)) return true;
    pos += r->d_reclen;
  }
  return false;
}

}  // namespace

// An idle thread waits: the shallowest level below the top that still has
// records in memory gives the rest of its listing to it. That is the
// biggest part of the work left on this branch, where the subdirectory this
// thread comes to next (see `donate`) is often a small one: in a tree of
// many small directories the other threads would soon wait again, and all
// would wait on the one thread that holds the shallow listings. Not in a
// mirrored walk: the level would be on two threads at once, and with it the
// visitor's mirror of it, which is one thread's at a time (this thread may
// evict the level while the other lists it).
void worker::share_rest() {
  if (m_followed != 0 || stopping()) return;  // as in `donate`
  for (std::size_t i = m_share_from; i + 1 < m_top; ++i) {
    const level& l = m_levels[i];
    const bool left = m_opts.sorted ? l.order_pos < l.order.size() : has_records(l.held, l.held_pos);
    if (l.fd >= 0 && !l.lost && left) {
      if (offer_rest(i)) m_share_from = i + 1;
      return;
    }
    // Nothing to give, or no descriptor to give it with (an evicted level
    // gets one back only as the top): passed until a push puts a level
    // below the top again, which moves the mark back.
    m_share_from = i + 1;
  }
}

// Hands the rest of the listing of the level `index` to an idle thread,
// with a duplicate of its descriptor: the other thread reads on from it;
// this one lists the level no more and keeps its own descriptor as the
// parent of its branch. False (nothing changed) when no thread is idle any
// more or no descriptor is left for the duplicate.
bool worker::offer_rest(std::size_t index) {
  level& l = m_levels[index];
#if !ORVEX_FS_HAVE_GETDENTS64
  // A stream reads ahead of what it has returned, and a duplicate of its
  // descriptor would read on from where the stream stopped, past the
  // entries it holds: the rest goes over as records, for the other thread
  // to read nothing more. The read buffer serves the top, whose records
  // left in it move to the top's memory first.
  stash_top();
  read_rest(l);
  if (stopping()) return false;
#endif
  if (!m_shared->claim()) return false;
  task t;
  t.fd = ::fcntl(l.fd, F_DUPFD_CLOEXEC, 0);
  if (t.fd < 0) {
    m_shared->unclaim();
    return false;
  }
  t.resumed = true;
  t.path.assign(m_path, 0, l.path_len);
  t.depth = l.depth;
  t.name_offset = l.name_offset;
  t.id = l.id;
  t.root_dev = m_root_dev;
  t.tag = l.tag;
  if (m_opts.follow) {
    t.branch = m_base_branch;
    for (std::size_t j = 0; j < index; ++j) t.branch.push_back(m_levels[j].id);
  }
  join_node* join = nullptr;
  if (m_opts.post) {
    ensure_joins();
    join = l.join;
    t.parent_join = join;
  }
  t.eof = l.eof;
  t.held_pos = l.held_pos;
  t.order_pos = l.order_pos;
  t.held.swap(l.held);
  t.order.swap(l.order);
  if (join) join->parts.fetch_add(1, std::memory_order_relaxed);
  auto keep = [&] {
    l.held.swap(t.held);
    l.order.swap(t.order);
    if (join) join->parts.fetch_sub(1, std::memory_order_relaxed);
  };
  bool taken;
  try {
    taken = m_shared->offer(t);
  } catch (...) {  // no memory to queue it: the rest stays, the failure goes on
    keep();
    throw;
  }
  if (!taken) {
    keep();
    return false;
  }
  l.eof = true;
  l.held_pos = 0;
  l.order_pos = 0;
  return true;
}

// Gives every level of the branch a node, so that the post visits above a
// subdirectory handed over wait for it.
void worker::ensure_joins() {
  for (std::size_t i = 1; i < m_top; ++i) {
    level& l = m_levels[i];
    if (l.join) continue;
    level& parent = m_levels[i - 1];
    join_node* n = m_shared->new_node();
    n->parent = parent.join;
    n->parent_id = parent.id;
    n->depth = l.depth;
    n->path_len = l.path_len;
    n->name_offset = l.name_offset;
    n->tag = l.tag;
    n->text.assign(m_path, parent.path_len, l.path_len - parent.path_len);
    parent.join->parts.fetch_add(1, std::memory_order_relaxed);
    l.join = n;
  }
}

// Releases one part of `node`, whose directory is open as `fd` (taken over;
// -1 when it could not be reached). The last part makes the directory's
// post visit from its parent, reached through ".." and checked against the
// recorded identity, and then releases the parent's node in turn.
void worker::complete(join_node* node, int fd) {
  owned_fd here(fd);
  std::string path;
  bool have_path = false;
  while (node) {
    if (node->parts.fetch_sub(1, std::memory_order_acq_rel) != 1) break;
    join_node* const parent = node->parent;
    owned_fd up(-1);
    if (!node->root && parent && here.valid() && !stopping()) {
      if (!have_path) {
        std::vector<const join_node*> chain;
        const join_node* n = node;
        for (; !n->full; n = n->parent) chain.push_back(n);
        path = n->text;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += (*it)->text;
        have_path = true;
      }
      path.resize(node->path_len);
      int err = 0;
      up.reset(open_at(here.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC, err));
      struct stat st;
      if (err == 0 && ::fstat(up.get(), &st) != 0) err = errno;
      if (err == 0 && !(identity_of(st) == node->parent_id)) err = ESTALE;
      if (err != 0) {
        up.reset(-1);
        path.resize(parent->path_len);
        if (m_visitor.failed(failure{failed_call::reenter, err, &path, parent->depth, parent->tag}) ==
            step::stop)
          request_stop();
      } else {
        entry e;
        e.dir_fd = up.get();
        e.name = path.c_str() + node->name_offset;
        e.path = &path;
        e.depth = node->depth;
        e.type = directory_file;
        e.what = event::post;
        e.followed = false;
        e.has_stat = false;
        e.tag = node->tag;
        e.parent_tag = parent->tag;
        if (m_visitor.visit(e) == step::stop) request_stop();
      }
    }
    here.reset(up.release());
    m_shared->delete_node(node);
    node = parent;
  }
}

namespace {

// Descriptors a walk that reckons leaves to the caller (and to whatever
// else the process opens meanwhile).
constexpr std::size_t caller_spare = 4;

// How many descriptors this process has open: the entries of
// /proc/self/fd, less the one listing them; without /proc, at least
// `lowest_free` + 1 (descriptors are handed out lowest first, so every one
// below the one just opened is taken). Read with a small buffer of its
// own: the walk's buffers are not made yet.
std::size_t descriptors_open(int lowest_free) noexcept {
  const long count = platform::count_members("/proc/self/fd");
  return count > 0 ? static_cast<std::size_t>(count - 1)
                   : static_cast<std::size_t>(lowest_free) + 1;
}

// Descriptors this process may still open (SIZE_MAX: no limit to speak of).
std::size_t descriptors_left(int lowest_free) noexcept {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
      rl.rlim_cur >= SIZE_MAX)
    return SIZE_MAX;
  const std::size_t limit = static_cast<std::size_t>(rl.rlim_cur);
  const std::size_t open = descriptors_open(lowest_free);
  return limit > open ? limit - open : 0;
}

struct share {
  std::size_t levels;  // open at once per thread
  unsigned threads;
};

// The levels per thread and the threads that keep within `left`
// descriptors: a thread of a walk holds its levels, one more while it
// re-enters one, one more while it makes a post visit through "..", all
// twice when mirrored, and what its visitor holds. The levels give way
// first (to 4: a tree deeper than that costs re-entries, not failures),
// then the threads, then the levels again (to 2: the top and the one being
// opened below it).
share share_of(const options& opts, std::size_t left) noexcept {
  const std::size_t per_level = opts.mirrored ? 2 : 1;
  share s{open_levels / per_level, opts.threads > 1 ? opts.threads : 1};
  if (left == SIZE_MAX) return s;
  const std::size_t usable = left > caller_spare ? left - caller_spare : 0;
  auto need = [&](std::size_t levels, unsigned threads) {
    return threads * ((levels + 2) * per_level + opts.visitor_descriptors);
  };
  while (s.levels > 4 && need(s.levels, s.threads) > usable) --s.levels;
  if (need(s.levels, s.threads) > usable) {
    const std::size_t fit = usable / need(s.levels, 1);
    s.threads = fit > 1 ? static_cast<unsigned>(fit) : 1;
  }
  while (s.levels > 2 && need(s.levels, s.threads) > usable) --s.levels;
  return s;
}

}  // namespace

bool run(int root_fd, const std::string& root_path, const options& opts, visitor& v) {
  owned_fd root(root_fd);
  if (opts.max_depth == 0) return true;
  // A plain walk on one thread does not count descriptors: see the header.
  share s{open_levels, 1};
  if (opts.threads > 1 || opts.mirrored) s = share_of(opts, descriptors_left(root_fd));
  if (s.threads <= 1) {
    worker w(opts, v, nullptr, s.levels);
    return w.walk_root(root.release(), root_path);
  }

  coordinator shared(1);
  {
    task t;
    t.fd = root.release();
    t.path = root_path;
    t.tag = opts.root_tag;
    shared.give(std::move(t));
  }
  std::vector<std::unique_ptr<worker>> workers;
  workers.reserve(s.threads);
  workers.push_back(std::unique_ptr<worker>(new worker(opts, v, &shared, s.levels)));
  std::vector<std::thread> threads;
  threads.reserve(s.threads - 1);
  // Threads are a request: one the system will not start (no memory for
  // it, EAGAIN under RLIMIT_NPROC) leaves the walk to those that started.
  for (unsigned i = 1; i < s.threads; ++i) {
    try {
      workers.push_back(std::unique_ptr<worker>(new worker(opts, v, &shared, s.levels)));
    } catch (const std::bad_alloc&) {
      break;
    }
    worker* w = workers.back().get();
    shared.join_in(1);
    try {
      threads.emplace_back([w] { w->serve(); });
    } catch (const std::system_error&) {
      shared.join_in(-1);
      workers.pop_back();
      break;
    } catch (const std::bad_alloc&) {
      shared.join_in(-1);
      workers.pop_back();
      break;
    }
  }
  workers[0]->serve();
  for (std::thread& t : threads) t.join();
  if (std::exception_ptr e = shared.first_exception()) std::rethrow_exception(e);
  return !shared.stop.load();
}

}  // namespace tree
}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

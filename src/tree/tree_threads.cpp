// The tree engine's walk on several threads (see tree_engine.hpp): the
// entry point, the loop of each thread, subdirectories handed to idle
// threads, and the post visits that wait for them.

#include "tree_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

void worker::donate(owned_fd& fd, const entry& e, std::size_t name_offset, identity id) {
  task t;
  t.fd = fd.release();
  t.path = m_path;
  t.depth = e.depth;
  t.name_offset = name_offset;
  t.id = id;
  t.root_dev = m_root_dev;
  if (m_opts.follow) t.branch.assign(m_branch.begin(), m_branch.end());
  if (m_opts.post) {
    ensure_joins();
    level& l = top();
    l.join->parts.fetch_add(1, std::memory_order_relaxed);
    t.parent_join = l.join;
    t.parent_id = l.id;
  }
  m_shared->give(std::move(t));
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
      up.reset(::openat(here.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      int err = up.valid() ? 0 : errno;
      struct stat st;
      if (err == 0 && ::fstat(up.get(), &st) != 0) err = errno;
      if (err == 0 && !(identity_of(st) == node->parent_id)) err = ESTALE;
      if (err != 0) {
        up.reset(-1);
        path.resize(parent->path_len);
        if (m_visitor.failed(failure{failed_call::reenter, err, &path, parent->depth}) ==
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
        if (m_visitor.visit(e) == step::stop) request_stop();
      }
    }
    here.reset(up.release());
    m_shared->delete_node(node);
    node = parent;
  }
}

bool run(int root_fd, const std::string& root_path, const options& opts, visitor& v) {
  owned_fd root(root_fd);
  if (opts.max_depth == 0) return true;
  if (opts.threads <= 1) {
    worker w(opts, v, nullptr);
    return w.walk_root(root.release(), root_path);
  }

  coordinator shared(1);
  {
    task t;
    t.fd = root.release();
    t.path = root_path;
    shared.give(std::move(t));
  }
  std::vector<std::unique_ptr<worker>> workers;
  workers.reserve(opts.threads);
  workers.push_back(std::unique_ptr<worker>(new worker(opts, v, &shared)));
  std::vector<std::thread> threads;
  threads.reserve(opts.threads - 1);
  // Threads are a request: one the system will not start (no memory for
  // it, EAGAIN under RLIMIT_NPROC) leaves the walk to those that started.
  for (unsigned i = 1; i < opts.threads; ++i) {
    try {
      workers.push_back(std::unique_ptr<worker>(new worker(opts, v, &shared)));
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

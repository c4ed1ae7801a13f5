// SPDX-License-Identifier: MIT

// src/tree/tree_worker.hpp (not installed)
//
// The tree engine's own types, shared by its two sources: tree_engine.cpp
// (one thread's walk: the branch of levels, the read buffer, the descriptor
// cache) and tree_threads.cpp (the walk on several threads: the coordinator,
// subdirectories handed over, post visits that wait for them). Users of the
// engine include tree_engine.hpp only.

#ifndef ORVEX_FS_SRC_TREE_WORKER_HPP
#define ORVEX_FS_SRC_TREE_WORKER_HPP

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/listing.hpp"
#include "tree_engine.hpp"

namespace orvex {
namespace filesystem {
namespace detail {
namespace tree {

// A record of a listing, whichever call read it (see platform/listing.hpp).
using record = platform::listing_record;

struct identity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const identity& a, const identity& b) noexcept {
    return a.dev == b.dev && a.ino == b.ino;
  }
};

struct identity_hash {
  std::size_t operator()(const identity& id) const noexcept {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.ino) * 0x9E3779B97F4A7C15ULL ^
                                      static_cast<std::uint64_t>(id.dev));
  }
};

inline identity identity_of(const struct stat& st) noexcept {
  return identity{st.st_dev, st.st_ino};
}

inline void close_fd(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

// A descriptor the engine holds outside its levels and tasks (one just
// opened, a parent reached through ".."): closed on every way out, an
// exception from a visitor call included.
class owned_fd {
 public:
  explicit owned_fd(int fd) noexcept : m_fd(fd) {}
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  ~owned_fd() { close_fd(m_fd); }

  int get() const noexcept { return m_fd; }
  bool valid() const noexcept { return m_fd >= 0; }
  int release() noexcept {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes what it holds and holds `fd` instead.
  void reset(int fd) noexcept {
    close_fd(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd;
};

// Whether a failed open lacked only a free descriptor.
inline bool out_of_descriptors(int err) noexcept { return err == EMFILE || err == ENFILE; }

// The part of a directory's post visit that waits for subdirectories other
// threads took: it counts the parts still running (the owner's own listing,
// each subdirectory handed over, each child level that has a node of its
// own), and the one who releases the last part makes the post visit.
// Nodes exist only in a walk on several threads with post visits.
struct join_node {
  std::atomic<int> parts{1};
  join_node* parent = nullptr;
  identity parent_id;  // checked when the parent is reached through ".."
  std::size_t depth = 0;
  std::size_t path_len = 0;  // of the directory's full path
  std::size_t name_offset = 0;
  bool full = false;  // `text` is the full path (a task's base); else the part
                      // after the parent's path (separator and name)
  bool root = false;  // the walk's root, which is never visited
  std::uintptr_t tag = 0;  // the directory's entry::tag
  std::string text;
};

// Work handed to another thread: a subdirectory, with its open descriptor,
// or the rest of the listing of a directory another thread has entered
// (`resumed`), with a duplicate of that thread's descriptor for it.
struct task {
  task() = default;
  task(task&& o) noexcept { *this = std::move(o); }
  task& operator=(task&& o) noexcept {
    std::swap(fd, o.fd);
    path = std::move(o.path);
    depth = o.depth;
    name_offset = o.name_offset;
    id = o.id;
    branch = std::move(o.branch);
    parent_join = o.parent_join;
    parent_id = o.parent_id;
    root_dev = o.root_dev;
    tag = o.tag;
    resumed = o.resumed;
    eof = o.eof;
    held = std::move(o.held);
    held_pos = o.held_pos;
    order = std::move(o.order);
    order_pos = o.order_pos;
    return *this;
  }
  ~task() { close_fd(fd); }

  int fd = -1;
  std::string path;
  std::size_t depth = 0;
  std::size_t name_offset = 0;
  identity id;
  std::vector<identity> branch;  // following links: the directories above it
  // A subdirectory: its parent's node, which waits for it. Resumed: the
  // directory's own node, which counts this part too.
  join_node* parent_join = nullptr;
  identity parent_id;
  dev_t root_dev = 0;  // staying on one device: the root's
  std::uintptr_t tag = 0;  // the directory's entry::tag
  // Resumed: what is left of the listing (the records in memory, in their
  // order when sorted; the rest is read from `fd`, unless `eof`).
  bool resumed = false;
  bool eof = false;
  std::vector<char> held;
  std::size_t held_pos = 0;
  std::vector<std::uint32_t> order;
  std::size_t order_pos = 0;
};

// What the threads of one walk share.
class coordinator {
 public:
  explicit coordinator(unsigned participants) : m_threads(participants) {}
  ~coordinator() {
    for (join_node* n : m_nodes) delete n;
  }

  std::atomic<bool> stop{false};
  std::atomic<int> hungry{0};  // idle threads beyond the tasks waiting

  // Waits for a task; false when the walk is over (no task left, every
  // thread idle).
  bool take(task& out) {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_idle;
    publish();
    for (;;) {
      if (!m_queue.empty()) {
        out = std::move(m_queue.front());
        m_queue.pop_front();
        --m_idle;
        publish();
        return true;
      }
      if (m_done || m_idle == m_threads) {
        m_done = true;
        lock.unlock();
        m_wake.notify_all();
        return false;
      }
      m_wake.wait(lock);
    }
  }

  void give(task&& t) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_queue.push_back(std::move(t));
      publish();
    }
    m_wake.notify_one();
  }

  // Counts one idle thread as served by a task about to be made, so that
  // several threads do not make one each for it; false when none is left.
  // The count is made right at the next hand-over, and `offer` still
  // checks, under the lock, that a thread is idle to take the task.
  bool claim() noexcept {
    int h = hungry.load(std::memory_order_relaxed);
    while (h > 0)
      if (hungry.compare_exchange_weak(h, h - 1, std::memory_order_relaxed)) return true;
    return false;
  }
  // A claim no task came of.
  void unclaim() noexcept { hungry.fetch_add(1, std::memory_order_relaxed); }

  // Gives `t` (moved from only then) when a thread is idle to take it, so
  // that no task waits in the queue holding a descriptor nobody is counted
  // for; false otherwise.
  bool offer(task& t) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_queue.size() >= m_idle) return false;
      m_queue.push_back(std::move(t));
      publish();
    }
    m_wake.notify_one();
    return true;
  }

  // One more or one fewer thread taking part (before it first takes a task,
  // or when it could not be started).
  void join_in(int n) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_threads = static_cast<unsigned>(static_cast<int>(m_threads) + n);
    }
    m_wake.notify_all();
  }

  void fail(std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_first_exception) m_first_exception = std::move(e);
    }
    stop.store(true);
  }
  std::exception_ptr first_exception() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_first_exception;
  }

  join_node* new_node() {
    std::unique_ptr<join_node> n(new join_node);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nodes.insert(n.get());
    return n.release();
  }
  void delete_node(join_node* n) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_nodes.erase(n);
    }
    delete n;
  }

 private:
  void publish() {
    hungry.store(static_cast<int>(m_idle) - static_cast<int>(m_queue.size()),
                 std::memory_order_relaxed);
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<task> m_queue;
  unsigned m_threads;
  unsigned m_idle = 0;
  bool m_done = false;
  std::exception_ptr m_first_exception;
  // Every live node, so that a walk ended early frees those it left.
  std::unordered_set<join_node*> m_nodes;
};

// One walking thread: its branch of levels, its read buffer, its cache of
// open descriptors.
class worker {
 public:
  // `max_open`: the levels it keeps open at once (at least 2).
  worker(const options& opts, visitor& v, coordinator* shared, std::size_t max_open)
      : m_opts(opts),
        m_visitor(v),
        m_shared(shared),
        m_max_open(max_open),
        m_buffer(new char[read_buffer_size]),
        m_need_id(opts.follow || opts.same_device || (shared && opts.post)) {}
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;
  ~worker() { reset(); }

  // Walks a whole tree alone: the root open as `fd`.
  bool walk_root(int fd, const std::string& root_path) {
    task t;
    t.fd = fd;
    t.path = root_path;
    t.tag = m_opts.root_tag;
    walk_task(t);
    return !m_stopped;
  }

  // Walks a task's directory and everything below it on this thread.
  void walk_task(task& t);

  // The loop of a thread of a parallel walk.
  void serve();

 private:
  struct level {
    int fd = -1;            // -1 once evicted (or lost)
    bool eof = false;       // all that is left of the listing is in `held`
    bool followed = false;  // entered through a link: its parent stays open
    bool lost = false;      // could not be re-entered: abandoned
    identity id;
    bool id_known = false;
    std::size_t depth = 0;
    std::size_t path_len = 0;     // its path is the first path_len bytes of m_path
    std::size_t name_offset = 0;  // where its own name starts there
    // Records kept in memory: the rest of a read when a child level needed
    // the read buffer, the rest of the listing when evicted, all of it when
    // sorted (then read in the order of `order`, offsets into `held`).
    std::vector<char> held;
    std::size_t held_pos = 0;
    std::vector<std::uint32_t> order;
    std::size_t order_pos = 0;
    join_node* join = nullptr;
    std::uintptr_t tag = 0;  // the directory's entry::tag
    // Reads the records of `fd`, and closes it (see platform/listing.hpp).
    platform::listing listing;
  };

  level& top() noexcept { return m_levels[m_top - 1]; }
  bool stopping() const noexcept {
    return m_stopped || (m_shared && m_shared->stop.load(std::memory_order_relaxed));
  }
  void request_stop() noexcept {
    m_stopped = true;
    if (m_shared) m_shared->stop.store(true);
  }
  // Carries out a visitor's answer about the directory being listed.
  void act(step s) {
    if (s == step::stop) request_stop();
    if (s == step::skip && m_top > 0) abandon_rest(top());
  }
  step report(failed_call call, int code, std::size_t depth, std::uintptr_t tag) {
    return m_visitor.failed(failure{call, code, &m_path, depth, tag});
  }
  bool needs_separator(std::size_t len) const noexcept { return len > 0 && m_path[len - 1] != '/'; }

  const record* next_record(level& l);
  void abandon_rest(level& l) noexcept;
  void stash_top();
  void make_room();
  bool evict_one();
  bool evict(std::size_t index);
  void read_rest(level& l);
  step report_apart(failed_call call, int code, const level& l);
  int open_at(int dir, const char* name, int flags, int& err);
  int reenter(std::size_t index, int child_fd);
  void read_sorted(level& l);
  bool top_has_more() const noexcept;
  void push_level(owned_fd& fd, const entry& e, std::size_t name_offset, identity id,
                  bool listed = false);
  void pop_top();
  void close_level(level& l, int fd);
  int hand_over(level& l, int fd);
  void handle(const record* r);
  bool query(entry& e, int flags);
  void follow_link(entry& e);
  void directory(entry& e, std::size_t name_offset);
  enum class opened { entered, not_entered, gone, stale };
  opened enter(entry& e, std::size_t name_offset);
  bool donate(owned_fd& fd, const entry& e, std::size_t name_offset, identity id);
  void share_rest();
  bool offer_rest(std::size_t index);
  void ensure_joins();
  void complete(join_node* node, int fd);
  void leave_to_join(level& l, int fd);
  void reset() noexcept;

  const options& m_opts;
  visitor& m_visitor;
  coordinator* m_shared;
  const std::size_t m_max_open;
  std::unique_ptr<char[]> m_buffer;  // the read buffer, owned by the top level
  std::size_t m_buffer_pos = 0;
  std::size_t m_buffer_end = 0;
  const bool m_need_id;  // record every directory's identity when opened

  std::vector<level> m_levels;  // the branch: [0, m_top); 0 is the task's base
  std::size_t m_top = 0;
  std::size_t m_open = 0;         // levels holding a descriptor
  std::size_t m_lowest_open = 0;  // no level below it is open
  std::size_t m_followed = 0;     // levels on the branch entered through links
  std::string m_path;
  std::unordered_set<identity, identity_hash> m_branch;  // following: ids on the branch
  std::vector<identity> m_base_branch;  // following: the ids above the task's base
  std::size_t m_share_from = 0;  // no level below it has records to give away
  dev_t m_root_dev = 0;
  int m_read_error = 0;
  bool m_stopped = false;
};

}  // namespace tree
}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_FS_SRC_TREE_WORKER_HPP

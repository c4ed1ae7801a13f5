// The tree engine (see tree_engine.hpp): one walking thread's stack of
// levels and its descriptor cache, and the coordinator of a walk on several
// threads.

#include "tree_engine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "orvex/filesystem/file_status.hpp"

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

using record = struct dirent64;

const record* record_at(const char* p) noexcept { return reinterpret_cast<const record*>(p); }

file_type kind_of_listing(unsigned char d_type) noexcept {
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
}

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

identity identity_of(const struct stat& st) noexcept { return identity{st.st_dev, st.st_ino}; }

ssize_t read_listing(int fd, char* buffer) noexcept {
  ssize_t n;
  do n = ::getdents64(fd, buffer, read_buffer_size);
  while (n < 0 && errno == EINTR);
  return n;
}

void close_fd(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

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
  std::string text;
};

// A subdirectory handed to another thread, with its open descriptor.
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
    return *this;
  }
  ~task() { close_fd(fd); }

  int fd = -1;
  std::string path;
  std::size_t depth = 0;
  std::size_t name_offset = 0;
  identity id;
  std::vector<identity> branch;  // following links: the directories above it
  join_node* parent_join = nullptr;
  identity parent_id;
  dev_t root_dev = 0;  // staying on one device: the root's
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
  worker(const options& opts, visitor& v, coordinator* shared)
      : m_opts(opts),
        m_visitor(v),
        m_shared(shared),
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
    walk_task(t);
    return !m_stopped;
  }

  // Walks a task's directory and everything below it on this thread.
  void walk_task(task& t);

  // The loop of a thread of a parallel walk.
  void serve() {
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
  step report(failed_call call, int code, std::size_t depth) {
    return m_visitor.failed(failure{call, code, &m_path, depth});
  }
  bool needs_separator(std::size_t len) const noexcept { return len > 0 && m_path[len - 1] != '/'; }

  const record* next_record(level& l);
  void abandon_rest(level& l) noexcept;
  void stash_top();
  void make_room();
  bool evict(std::size_t index);
  int reenter(std::size_t index, int child_fd);
  void read_sorted(level& l);
  bool top_has_more() const noexcept;
  void push_level(int fd, const entry& e, std::size_t name_offset, identity id);
  void pop_top();
  void handle(const record* r);
  bool query(entry& e, int flags);
  void follow_link(entry& e);
  void directory(entry& e, std::size_t name_offset);
  enum class opened { entered, not_entered, gone, stale };
  opened enter(entry& e, std::size_t name_offset);
  void donate(int fd, const entry& e, std::size_t name_offset, identity id);
  void ensure_joins();
  void complete(join_node* node, int fd);
  void reset() noexcept;

  const options& m_opts;
  visitor& m_visitor;
  coordinator* m_shared;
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
  dev_t m_root_dev = 0;
  int m_read_error = 0;
  bool m_stopped = false;
};

void worker::reset() noexcept {
  for (std::size_t i = 0; i < m_top; ++i) {
    close_fd(m_levels[i].fd);
    m_levels[i].fd = -1;
  }
  m_top = 0;
  m_open = 0;
  m_lowest_open = 0;
  m_followed = 0;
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
    const ssize_t n = read_listing(l.fd, m_buffer.get());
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

// Keeps the open levels below the cache's size by evicting the shallowest
// one that can be re-entered through "..", before a new level is opened.
void worker::make_room() {
  while (m_open >= open_levels) {
    while (m_lowest_open + 1 < m_top && m_levels[m_lowest_open].fd < 0) ++m_lowest_open;
    // The top stays open (the new level opens relative to it), and so does a
    // parent of a level entered through a link.
    std::size_t i = m_lowest_open;
    while (i + 1 < m_top && (m_levels[i].fd < 0 || m_levels[i + 1].followed)) ++i;
    if (i + 1 >= m_top) return;
    if (!evict(i)) return;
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
  while (!l.eof) {
    const ssize_t n = read_listing(l.fd, m_buffer.get());
    if (n <= 0) {
      l.eof = true;
      if (n < 0) {
        const int e = errno;
        m_path.resize(l.path_len);
        if (report(failed_call::read_directory, e, l.depth) == step::stop) request_stop();
      }
      break;
    }
    if (l.held_pos > 0 && l.held_pos == l.held.size()) {
      l.held.clear();
      l.held_pos = 0;
    }
    l.held.insert(l.held.end(), m_buffer.get(), m_buffer.get() + n);
  }
  close_fd(l.fd);
  l.fd = -1;
  --m_open;
  m_visitor.level_closed(l.depth);
  return true;
}

// Re-enters the evicted level `index` through ".." from its child, open as
// `child_fd`, and accepts it only as the directory it recorded. 0, or the
// errno of the failure (ESTALE: ".." is another directory now).
int worker::reenter(std::size_t index, int child_fd) {
  level& l = m_levels[index];
  int e = 0;
  const int fd = ::openat(child_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    e = errno;
  } else {
    struct stat st;
    if (::fstat(fd, &st) != 0)
      e = errno;
    else if (!(identity_of(st) == l.id))
      e = ESTALE;
  }
  if (e != 0) {
    close_fd(fd);
    return e;
  }
  l.fd = fd;
  ++m_open;
  if (index < m_lowest_open) m_lowest_open = index;
  m_visitor.level_reopened(l.depth, fd);
  return 0;
}

// Sorted: the whole listing is read when the level is entered and its
// records are taken in byte order of their names.
void worker::read_sorted(level& l) {
  for (;;) {
    const ssize_t n = read_listing(l.fd, m_buffer.get());
    if (n <= 0) {
      if (n < 0) {
        const int e = errno;
        m_path.resize(l.path_len);
        act(report(failed_call::read_directory, e, l.depth));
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

void worker::push_level(int fd, const entry& e, std::size_t name_offset, identity id) {
  if (m_levels.size() == m_top) m_levels.emplace_back();
  level& l = m_levels[m_top];
  l.fd = fd;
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
  ++m_top;
  ++m_open;
  if (l.followed) ++m_followed;
  if (m_opts.follow) m_branch.insert(id);
  if (m_opts.sorted) read_sorted(l);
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
      complete(l.join, fd);
    else
      close_fd(fd);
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
      if (report(failed_call::reenter, err, parent.depth) == step::stop) request_stop();
    }
  }
  const int fd = l.fd;
  l.fd = -1;
  if (fd >= 0) --m_open;
  --m_top;
  if (l.join) {
    complete(l.join, fd);
  } else {
    close_fd(fd);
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
      act(m_visitor.visit(e));
    }
  }
  m_path.resize(parent.path_len);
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
  act(report(failed_call::status, err, e.depth));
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
  act(report(failed_call::status, err, e.depth));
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
      case opened::gone:
        return;
      case opened::stale:
        // Not a directory any more: what is there now is visited as itself,
        // unless it already had its visit as a directory.
        e.followed = false;
        e.has_stat = false;
        if (!query(e, AT_SYMLINK_NOFOLLOW)) return;
        if (e.type == directory_file) break;  // back again: seen as not entered
        if (!m_opts.pre) {
          e.what = event::leaf;
          const step s = m_visitor.visit(e);
          act(s == step::requery ? step::proceed : s);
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
      act(report(failed_call::cycle, ELOOP, e.depth));
      return opened::not_entered;
    }
  }
  stash_top();
  make_room();
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (e.followed ? 0 : O_NOFOLLOW);
  const int fd = ::openat(top().fd, e.name, flags);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return opened::gone;
    if (err == ENOTDIR || (err == ELOOP && !e.followed)) return opened::stale;
    if ((err == EACCES || err == EPERM) && m_opts.skip_denied) return opened::not_entered;
    act(report(failed_call::open_directory, err, e.depth));
    return opened::not_entered;
  }
  if (m_need_id) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      close_fd(fd);
      act(report(failed_call::open_directory, err, e.depth));
      return opened::not_entered;
    }
    id = identity_of(st);
    if (m_opts.same_device && st.st_dev != m_root_dev) {
      close_fd(fd);
      return opened::not_entered;
    }
    // What was opened is checked again: the link may have changed since it
    // was queried, and a mount can lead back up without any link.
    if (m_opts.follow && m_branch.count(id)) {
      close_fd(fd);
      act(report(failed_call::cycle, ELOOP, e.depth));
      return opened::not_entered;
    }
  }
  if (m_shared && m_followed == 0 && !e.followed &&
      m_shared->hungry.load(std::memory_order_relaxed) > 0 && top_has_more()) {
    donate(fd, e, name_offset, id);
    return opened::entered;
  }
  push_level(fd, e, name_offset, id);
  return opened::entered;
}

void worker::donate(int fd, const entry& e, std::size_t name_offset, identity id) {
  task t;
  t.fd = fd;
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
  std::string path;
  bool have_path = false;
  while (node) {
    if (node->parts.fetch_sub(1, std::memory_order_acq_rel) != 1) break;
    join_node* const parent = node->parent;
    int parent_fd = -1;
    if (!node->root && parent && fd >= 0 && !stopping()) {
      if (!have_path) {
        std::vector<const join_node*> chain;
        const join_node* n = node;
        for (; !n->full; n = n->parent) chain.push_back(n);
        path = n->text;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += (*it)->text;
        have_path = true;
      }
      path.resize(node->path_len);
      parent_fd = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int err = parent_fd < 0 ? errno : 0;
      struct stat st;
      if (err == 0 && ::fstat(parent_fd, &st) != 0) err = errno;
      if (err == 0 && !(identity_of(st) == node->parent_id)) err = ESTALE;
      if (err != 0) {
        close_fd(parent_fd);
        parent_fd = -1;
        path.resize(parent->path_len);
        if (m_visitor.failed(failure{failed_call::reenter, err, &path, parent->depth}) ==
            step::stop)
          request_stop();
      } else {
        entry e;
        e.dir_fd = parent_fd;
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
    close_fd(fd);
    fd = parent_fd;
    m_shared->delete_node(node);
    node = parent;
  }
  close_fd(fd);
}

void worker::walk_task(task& t) {
  reset();
  if (stopping()) return;
  m_path = t.path;
  m_root_dev = t.root_dev;
  m_read_error = 0;
  for (const identity& id : t.branch) m_branch.insert(id);
  struct stat st;
  identity id = t.id;
  if (t.depth == 0 && m_need_id) {
    if (::fstat(t.fd, &st) != 0) {
      const int err = errno;
      act(report(failed_call::open_directory, err, 0));
      return;
    }
    id = identity_of(st);
    m_root_dev = st.st_dev;
  }
  entry base;
  base.depth = t.depth;
  base.followed = false;
  push_level(t.fd, base, t.name_offset, id);
  t.fd = -1;
  if (m_shared && m_opts.post) {
    join_node* n = m_shared->new_node();
    n->parent = t.parent_join;
    n->parent_id = t.parent_id;
    n->depth = t.depth;
    n->path_len = t.path.size();
    n->name_offset = t.name_offset;
    n->full = true;
    n->root = t.parent_join == nullptr;
    n->text = t.path;
    m_levels[0].join = n;
  }
  while (m_top > 0) {
    if (stopping()) {
      reset();
      return;
    }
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
      act(report(failed_call::read_directory, err, l.depth));
    }
    pop_top();
  }
}

}  // namespace

bool run(int root_fd, const std::string& root_path, const options& opts, visitor& v) {
  if (opts.max_depth == 0 || opts.threads <= 1) {
    if (opts.max_depth == 0) {
      close_fd(root_fd);
      return true;
    }
    task guard;  // closes the root if the worker cannot be made
    guard.fd = root_fd;
    worker w(opts, v, nullptr);
    guard.fd = -1;
    return w.walk_root(root_fd, root_path);
  }

  coordinator shared(1);
  {
    task root;
    root.fd = root_fd;
    root.path = root_path;
    shared.give(std::move(root));
  }
  std::vector<std::unique_ptr<worker>> workers;
  for (unsigned i = 0; i < opts.threads; ++i) workers.emplace_back(new worker(opts, v, &shared));
  std::vector<std::thread> threads;
  threads.reserve(opts.threads - 1);
  for (unsigned i = 1; i < opts.threads; ++i) {
    shared.join_in(1);
    try {
      worker* w = workers[i].get();
      threads.emplace_back([w] { w->serve(); });
    } catch (...) {
      shared.join_in(-1);
      shared.fail(std::current_exception());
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

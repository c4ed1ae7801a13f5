// SPDX-License-Identifier: MIT

// disk_usage: one status query per entry on the tree engine, totals per
// walking thread, hard-linked objects counted once through a set shared by
// the threads (split into shards, each under its own lock), and, when the
// caller asks for per-directory sums, a node per directory open in the walk
// that its members add to and that hands its sum to its parent's node at
// the directory's post visit.

#include "orvex/filesystem/disk_usage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal.hpp"
#include "query/query_report.hpp"
#include "tree/tree_engine.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

struct disk_usage_access {
  static disk_usage_entry make(const std::string& p, std::size_t depth,
                               const disk_usage_info& usage) {
    disk_usage_entry e;
    e.m_path = &p;
    e.m_depth = depth;
    e.m_usage = usage;
    return e;
  }
};

namespace {

struct identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const identity& o) const noexcept { return dev == o.dev && ino == o.ino; }
};
struct identity_hash {
  std::size_t operator()(const identity& id) const noexcept {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(id.ino) * 0x9E3779B97F4A7C15ULL) ^
                                    static_cast<std::uint64_t>(id.dev));
  }
};

// The objects seen once already: only those with more than one link are
// ever asked about, unless links are followed (then a link can lead to any
// object a second time, as `du -L` takes it).
class seen_set {
 public:
  // True the first time `id` is offered.
  bool first(const identity& id) {
    const std::size_t h = identity_hash()(id);
    shard& s = m_shards[(h >> 7) % shards];
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.ids.insert(id).second;
  }

 private:
  static constexpr std::size_t shards = 64;
  struct alignas(64) shard {
    std::mutex mutex;
    std::unordered_set<identity, identity_hash> ids;
  };
  shard m_shards[shards];
};

// The sum of one directory while the walk is below it.
struct du_node {
  std::atomic<std::uint64_t> allocated{0}, apparent{0}, files{0}, directories{0}, symlinks{0},
      others{0};
  void add(const disk_usage_info& u) noexcept {
    const auto r = std::memory_order_relaxed;
    if (u.allocated) allocated.fetch_add(u.allocated, r);
    if (u.apparent) apparent.fetch_add(u.apparent, r);
    if (u.files) files.fetch_add(u.files, r);
    if (u.directories) directories.fetch_add(u.directories, r);
    if (u.symlinks) symlinks.fetch_add(u.symlinks, r);
    if (u.others) others.fetch_add(u.others, r);
  }
  disk_usage_info load() const noexcept {
    const auto r = std::memory_order_relaxed;
    disk_usage_info u;
    u.allocated = allocated.load(r);
    u.apparent = apparent.load(r);
    u.files = files.load(r);
    u.directories = directories.load(r);
    u.symlinks = symlinks.load(r);
    u.others = others.load(r);
    return u;
  }
  void clear() noexcept {
    for (std::atomic<std::uint64_t>* a :
         {&allocated, &apparent, &files, &directories, &symlinks, &others})
      a->store(0, std::memory_order_relaxed);
  }
};

// Nodes per thread: made as needed, reused once their directory is done,
// all freed with the walk (also when it ends early).
struct node_pool {
  std::vector<std::unique_ptr<du_node>> owned;
  std::vector<du_node*> spare;
};

disk_usage_info usage_of(const struct stat& st) noexcept {
  disk_usage_info u;
  u.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
  u.apparent = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      u.files = 1;
      break;
    case S_IFDIR:
      u.directories = 1;
      break;
    case S_IFLNK:
      u.symlinks = 1;
      break;
    default:
      u.others = 1;
      break;
  }
  return u;
}

class du_visitor final : public tree::visitor {
 public:
  du_visitor(const disk_usage_options& options, dev_t root_dev, disk_usage_dir_fn on_directory,
             void* directory_context, query_reporter& report)
      : m_options(options),
        m_root_dev(root_dev),
        m_on_directory(on_directory),
        m_directory_context(directory_context),
        m_report(report) {}

  seen_set& seen() noexcept { return m_seen; }
  void count(const disk_usage_info& u) { m_totals.local() += u; }

  du_node* new_node() {
    node_pool& pool = m_pools.local();
    if (!pool.spare.empty()) {
      du_node* n = pool.spare.back();
      pool.spare.pop_back();
      n->clear();
      return n;
    }
    pool.owned.emplace_back(new du_node);
    return pool.owned.back().get();
  }

  tree::step visit(tree::entry& e) override {
    if (e.what == tree::event::post) return post(e);
    struct stat st;
    // Following links, one the walk could not follow leads nowhere (or round
    // a loop): reported and not counted, as `du -L` reports it. The walk has
    // reported every other failure to follow it already.
    if (m_options.follow_symlinks && e.type == symlink_file && !e.followed &&
        ::fstatat(e.dir_fd, e.name, &st, 0) != 0) {
      const int err = errno;
      if (err != ENOENT && err != ELOOP && err != ENOTDIR) return tree::step::proceed;
      if (err != ENOENT || ::fstatat(e.dir_fd, e.name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return m_report.fail(err, *e.path);
      return tree::step::proceed;  // the link itself is gone since it was listed
    }
    if (e.has_stat) {
      st = e.st;
    } else if (::fstatat(e.dir_fd, e.name, &st, e.stat_flags()) != 0) {
      const int err = errno;
      if (err == ENOENT) return e.what == tree::event::pre ? tree::step::skip : tree::step::proceed;
      const tree::step s = m_report.fail(err, *e.path);
      if (s == tree::step::stop) return s;
      return e.what == tree::event::pre ? tree::step::skip : s;
    }
    const bool dir = e.what == tree::event::pre;
    if (dir) {
      if (m_options.same_file_system && st.st_dev != m_root_dev) return tree::step::skip;
      if (m_options.follow_symlinks && !m_seen.first(identity{st.st_dev, st.st_ino}))
        return tree::step::skip;
    } else if ((st.st_nlink > 1 || m_options.follow_symlinks) &&
               !m_seen.first(identity{st.st_dev, st.st_ino})) {
      return tree::step::proceed;  // met before under another name, or through a link
    }
    const disk_usage_info u = usage_of(st);
    count(u);
    if (m_on_directory) {
      if (dir) {
        du_node* n = new_node();
        n->add(u);
        e.tag = reinterpret_cast<std::uintptr_t>(n);
      } else {
        reinterpret_cast<du_node*>(e.parent_tag)->add(u);
      }
    }
    return tree::step::proceed;
  }

  // A directory is done: its sum goes to the caller and into its parent's.
  tree::step post(tree::entry& e) {
    if (!m_on_directory || e.tag == 0) return tree::step::proceed;
    du_node* n = reinterpret_cast<du_node*>(e.tag);
    const disk_usage_info u = n->load();
    m_pools.local().spare.push_back(n);
    reinterpret_cast<du_node*>(e.parent_tag)->add(u);
    return finish(*e.path, e.depth, u);
  }

  tree::step finish(const std::string& p, std::size_t depth, const disk_usage_info& u) {
    const disk_usage_entry d = disk_usage_access::make(p, depth, u);
    return m_on_directory(m_directory_context, d) == walk_action::stop ? tree::step::stop
                                                                       : tree::step::proceed;
  }

  tree::step failed(const tree::failure& f) override { return m_report.fail(f.code, *f.path); }

  disk_usage_info totals() {
    disk_usage_info t;
    m_totals.for_each([&](disk_usage_info& u) { t += u; });
    return t;
  }

 private:
  const disk_usage_options& m_options;
  const dev_t m_root_dev;
  disk_usage_dir_fn m_on_directory;
  void* m_directory_context;
  query_reporter& m_report;
  seen_set m_seen;
  per_thread<disk_usage_info> m_totals;
  per_thread<node_pool> m_pools;
};

bool denied(int err) noexcept { return err == EACCES || err == EPERM; }

}  // namespace

disk_usage_info disk_usage(const path& p, const disk_usage_options& options,
                           disk_usage_dir_fn on_directory, void* directory_context,
                           walk_error_fn on_error, void* error_context, error_code* ec) {
  clear_code(ec);
  query_reporter report(query_message::disk_usage, on_error, error_context, ec);
  if (holds_nul(p)) {
    report.fail(error_code(EINVAL, generic_category()), p.native());
    return disk_usage_info();
  }
  const int nofollow = options.follow_symlinks ? 0 : O_NOFOLLOW;
  descriptor root(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow));
  const int open_error = root.valid() ? 0 : errno;
  struct stat st;
  const int got = root.valid() ? ::fstat(root.get(), &st)
                               : ::fstatat(AT_FDCWD, p.c_str(), &st,
                                           options.follow_symlinks ? 0 : AT_SYMLINK_NOFOLLOW);
  if (got != 0) {
    report.fail(errno, p.native());
    return disk_usage_info();
  }
  const disk_usage_info own = usage_of(st);
  if (!S_ISDIR(st.st_mode)) return own;  // one object of another kind

  du_visitor v(options, st.st_dev, on_directory, directory_context, report);
  if (options.follow_symlinks) v.seen().first(identity{st.st_dev, st.st_ino});
  v.count(own);
  du_node root_node;
  root_node.add(own);
  if (!root.valid()) {
    // A directory that may not be opened counts itself alone.
    if (!(options.skip_denied && denied(open_error)) &&
        report.fail(open_error, p.native()) == tree::step::stop)
      return ec ? disk_usage_info() : own;
  } else {
    tree::options opts;
    opts.follow = options.follow_symlinks;
    opts.skip_denied = options.skip_denied;
    opts.post = on_directory != nullptr;
    opts.threads = options.threads == 0 ? 1 : options.threads;
    opts.root_tag = reinterpret_cast<std::uintptr_t>(&root_node);
    if (!tree::run(root.release(), p.native(), opts, v)) {
      if (ec && report.failed()) return disk_usage_info();
      return v.totals();
    }
  }
  if (ec && report.failed()) return disk_usage_info();
  if (on_directory) v.finish(p.native(), 0, root_node.load());
  return v.totals();
}

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

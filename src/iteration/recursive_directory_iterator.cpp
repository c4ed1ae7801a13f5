// SPDX-License-Identifier: MIT

// The recursive walk: a stack of single-level iterators, one per open
// level, and the public iterator that owns it.

#include "orvex/filesystem/directory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "orvex/filesystem/exception.hpp"
#include "orvex/filesystem/file_status.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

namespace {

// What `skip_permission_denied` passes over: the system refusing to open a
// directory for lack of permission.
bool is_permission_denied(const error_code& ec) noexcept {
  return ec.category() == system_category() && (ec.value() == EACCES || ec.value() == EPERM);
}

bool skips(std::uint32_t options, const error_code& ec) noexcept {
  return (options & skip_permission_denied) != 0 && is_permission_denied(ec);
}

}  // namespace

namespace detail {

namespace {

// The device and inode of a directory, which tell a directory reached a
// second time through a link.
struct directory_id {
  dev_t m_dev;
  ino_t m_ino;
  bool operator==(const directory_id& other) const noexcept {
    return m_dev == other.m_dev && m_ino == other.m_ino;
  }
};

// The identity of the directory `p` leads to, or the errno of the stat.
int identify(const path& p, directory_id& id) noexcept {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return errno;
  id = directory_id{st.st_dev, st.st_ino};
  return 0;
}

}  // namespace

// The walk: one open iterator per level, the starting directory at the
// bottom. Between operations every iterator on the stack stands on a member,
// except right after a level failed to advance (see m_settle below).
struct recur_dir_itr_imp {
  std::vector<directory_iterator> m_stack;
  // Only when following links: the identity of each open level's directory,
  // level by level as in m_stack. A link back to any of them would lead the
  // walk round for ever, so such a directory is not entered.
  std::vector<directory_id> m_open;
  std::int32_t m_level = 0;
  std::uint32_t m_options = 0;
  // The current entry was refused as a way back into an open directory: the
  // next push moves past it, as after a no-push request.
  bool m_loop_refused = false;

  // A walk at level 0 standing on the current member of `first`, the
  // directory `start`.
  recur_dir_itr_imp(const path& start, directory_iterator&& first, std::uint32_t options)
      : m_options(options) {
    if (m_options & follow_symlinks) {
      // Should the stat fail, an identity no directory has holds the place.
      directory_id id{0, 0};
      identify(start, id);
      m_open.push_back(id);
    }
    m_stack.push_back(std::move(first));
  }

  // Enters the current entry when allowed and when it is a directory with a
  // member. `ec` is cleared first and receives any failure; never throws.
  bool push_directory(error_code& ec);
  void increment(error_code* ec);
  void pop(error_code* ec);
  // Leaves the innermost open level.
  void drop_top() noexcept {
    m_stack.pop_back();
    if (!m_open.empty()) m_open.pop_back();
    --m_level;
  }
};

bool recur_dir_itr_imp::push_directory(error_code& ec) {
  ec.clear();
  const bool loop_refused = m_loop_refused;
  m_loop_refused = false;
  if (m_options & no_push_pending) {
    m_options &= ~static_cast<std::uint32_t>(no_push_pending);
    return false;
  }
  if (loop_refused) return false;
  try {
    const directory_entry& entry = *m_stack.back();
    if (!(m_options & follow_symlinks)) {
      const file_status own = entry.m_get_symlink_status(&ec);
      if (ec || own.type() == symlink_file) return false;
    }
    const file_status resolved = entry.m_get_status(&ec);
    if (ec || resolved.type() != directory_file) return false;

    const bool following = (m_options & follow_symlinks) != 0;
    directory_id id{0, 0};
    if (following) {
      if (const int e = identify(entry.path(), id)) {
        ec.assign(e, system_category());
        return false;
      }
      if (std::find(m_open.begin(), m_open.end(), id) != m_open.end()) {
        ec.assign(ELOOP, system_category());
        m_loop_refused = true;
        return false;
      }
    }
    directory_iterator next(entry.path(), ec);
    if (ec) {
      if (skips(m_options, ec)) ec.clear();  // yielded already; not entered
      return false;
    }
    if (next == directory_iterator()) return false;  // empty directories are not entered
    // Room first, so that both vectors grow together or neither does.
    if (following) m_open.reserve(m_open.size() + 1);
    m_stack.push_back(std::move(next));
    if (following) m_open.push_back(id);
    ++m_level;
    return true;
  } catch (const std::bad_alloc&) {
    ec.assign(ENOMEM, generic_category());
    return false;
  }
}

void recur_dir_itr_imp::increment(error_code* ec) {
  error_code push_ec;
  if (push_directory(push_ec)) {
    clear_code(ec);
    return;
  }
  if (push_ec) {
    if (ec == nullptr) throw filesystem_error(message_of::recursive_push, push_ec);
    *ec = push_ec;
    return;
  }
  while (!m_stack.empty()) {
    directory_iterator_increment(m_stack.back(), ec);
    if (ec && ec->failed()) return;
    if (m_stack.back() != directory_iterator()) return;
    drop_top();
  }
  clear_code(ec);
}

void recur_dir_itr_imp::pop(error_code* ec) {
  clear_code(ec);
  m_loop_refused = false;
  for (;;) {
    drop_top();
    if (m_stack.empty()) return;
    directory_iterator_increment(m_stack.back(), ec);
    if (ec && ec->failed()) return;
    if (m_stack.back() != directory_iterator()) return;
  }
}

}  // namespace detail

namespace {

// Runs `settle` when it goes out of scope, however the scope is left.
template <class Settle>
class settle_on_exit {
 public:
  explicit settle_on_exit(Settle settle) noexcept : m_action(settle) {}
  settle_on_exit(const settle_on_exit&) = delete;
  settle_on_exit& operator=(const settle_on_exit&) = delete;
  ~settle_on_exit() { m_action(); }

 private:
  Settle m_action;
};

}  // namespace

recursive_directory_iterator::recursive_directory_iterator(const path& p, recursion_option opts) {
  directory_iterator first;
  try {
    first = directory_iterator(p);
  } catch (const filesystem_error& e) {
    if (skips(opts, e.code())) return;  // nothing to walk
    throw;
  }
  if (first == directory_iterator()) return;  // nothing to walk
  m_imp = std::make_shared<detail::recur_dir_itr_imp>(p, std::move(first), opts);
}

recursive_directory_iterator::recursive_directory_iterator(const path& p, recursion_option opts,
                                                           system::error_code& ec) {
  directory_iterator first(p, ec);
  if (ec) {
    if (skips(opts, ec)) ec.clear();  // nothing to walk
    return;
  }
  if (first == directory_iterator()) return;
  try {
    m_imp = std::make_shared<detail::recur_dir_itr_imp>(p, std::move(first), opts);
  } catch (const std::bad_alloc&) {
    ec.assign(ENOMEM, generic_category());
  }
}

recursive_directory_iterator::recursive_directory_iterator(const path& p, system::error_code& ec)
    : recursive_directory_iterator(p, recursion_none, ec) {}

const directory_entry& recursive_directory_iterator::operator*() const {
  return *m_imp->m_stack.back();
}

// Each step settles the walk afterwards, also when it throws.
recursive_directory_iterator& recursive_directory_iterator::operator++() {
  const settle_on_exit settle([this] { m_settle(); });
  m_imp->increment(nullptr);
  return *this;
}

recursive_directory_iterator& recursive_directory_iterator::increment(system::error_code& ec) {
  const settle_on_exit settle([this] { m_settle(); });
  m_imp->increment(&ec);
  return *this;
}

void recursive_directory_iterator::pop() {
  const settle_on_exit settle([this] { m_settle(); });
  m_imp->pop(nullptr);
}

void recursive_directory_iterator::pop(system::error_code& ec) {
  const settle_on_exit settle([this] { m_settle(); });
  m_imp->pop(&ec);
}

int recursive_directory_iterator::level() const noexcept { return m_imp ? m_imp->m_level : 0; }

recursion_option recursive_directory_iterator::options() const noexcept {
  if (!m_imp) return recursion_none;
  return static_cast<recursion_option>(
      m_imp->m_options & ~static_cast<std::uint32_t>(recursion_option::no_push_pending));
}

bool recursive_directory_iterator::no_push_pending() const noexcept {
  return m_imp && (m_imp->m_options & recursion_option::no_push_pending) != 0;
}

void recursive_directory_iterator::no_push(bool value) noexcept {
  if (!m_imp) return;
  if (value)
    m_imp->m_options |= recursion_option::no_push_pending;
  else
    m_imp->m_options &= ~static_cast<std::uint32_t>(recursion_option::no_push_pending);
}

bool recursive_directory_iterator::m_at_end() const noexcept {
  return !m_imp || m_imp->m_stack.empty();
}

// A level that failed to advance is left on top as an end iterator with no
// entry. It is dropped, and the walk stands again on the directory that was
// being listed, one level up, with a pending no-push: listing it again would
// repeat the members already given, so the next increment moves past it. When
// the stack is empty the walk is over and this iterator becomes the end.
void recursive_directory_iterator::m_settle() noexcept {
  detail::recur_dir_itr_imp& imp = *m_imp;
  if (!imp.m_stack.empty() && imp.m_stack.back() == directory_iterator()) {
    imp.drop_top();
    imp.m_options |= recursion_option::no_push_pending;
  }
  if (imp.m_stack.empty()) m_imp.reset();
}

}  // namespace filesystem
}  // namespace orvex

// SPDX-License-Identifier: MIT

// The hard links of a tree copy (see copy_links.hpp).

#include "copy_links.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "internal.hpp"
#include "platform/features.hpp"
#include "platform/search.hpp"
#include "regular_copy.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

namespace {

copy_result failure(int e) noexcept { return copy_result{e, false, false}; }
copy_result made() noexcept { return copy_result{0, false, true}; }

// Directories on the way to a copy are opened only to go through them.
constexpr int through_flags = platform::search_access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

void link_groups::claim(const struct stat& st, ticket& t) {
  std::unique_lock<std::mutex> lock(m_mutex);
  auto it = m_groups.find(key{st.st_dev, st.st_ino});
  if (it == m_groups.end()) {
    it = m_groups.emplace(key{st.st_dev, st.st_ino}, group()).first;
    it->second.left = static_cast<unsigned long>(st.st_nlink);
  }
  group& g = it->second;
  if (g.left > 0) --g.left;
  if (g.copying) {
    ++g.waiting;
    m_settled.wait(lock, [&g] { return !g.copying; });
    --g.waiting;
  }
  if (g.made) {
    t.m_copies = false;
    t.m_target = g.rel;
    t.m_dev = g.dev;
    t.m_ino = g.ino;
    forget_if_done(it);
    return;
  }
  g.copying = true;
  t.m_copies = true;
  t.m_owner = this;
  t.m_group = &g;
  t.m_source_dev = st.st_dev;
  t.m_source_ino = st.st_ino;
}

void link_groups::settle(ticket& t, std::string* rel, const struct stat* made_st) noexcept {
  if (!t.m_owner) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    group& g = *t.m_group;
    g.copying = false;
    if (rel && made_st) {
      g.made = true;
      g.rel = std::move(*rel);
      g.dev = made_st->st_dev;
      g.ino = made_st->st_ino;
    }
    forget_if_done(m_groups.find(key{t.m_source_dev, t.m_source_ino}));
  }
  t.m_owner = nullptr;
  t.m_group = nullptr;
  m_settled.notify_all();
}

void link_groups::forget_if_done(map::iterator it) noexcept {
  const group& g = it->second;
  if (g.left == 0 && g.waiting == 0 && !g.copying) m_groups.erase(it);
}

// linkat of the copy at `target` (relative to the root) as `name` in
// `to_dir`. A target too long for one call is reached directory by
// directory, never through a link. 0 or an errno.
int link_groups::link_at(const std::string& target, int to_dir, const char* name) const noexcept {
  if (::linkat(m_root, target.c_str(), to_dir, name, 0) == 0) return 0;
  if (errno != ENAMETOOLONG) return errno;
  int dir = m_root;
  std::size_t pos = 0;
  int e = 0;
  for (;;) {
    const std::size_t slash = target.find('/', pos);
    if (slash == std::string::npos) break;
    char element[NAME_MAX + 1];
    const std::size_t n = slash - pos;
    int fd = -1;
    if (n > NAME_MAX) {
      e = ENAMETOOLONG;
    } else {
      std::memcpy(element, target.data() + pos, n);
      element[n] = '\0';
      fd = ::openat(dir, element, through_flags);
      if (fd < 0) e = errno;
    }
    if (dir != m_root) ::close(dir);
    if (e != 0) return e;
    dir = fd;
    pos = slash + 1;
  }
  e = ::linkat(dir, target.c_str() + pos, to_dir, name, 0) == 0 ? 0 : errno;
  if (dir != m_root) ::close(dir);
  return e;
}

// link_at, then a check that the new name is the copy: a destination
// directory swapped for a link on the way would have led elsewhere.
int link_groups::link_checked(const ticket& t, int to_dir, const char* name) const noexcept {
  const int e = link_at(t.m_target, to_dir, name);
  if (e != 0) return e;
  struct stat st;
  if (::fstatat(to_dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == t.m_dev &&
      st.st_ino == t.m_ino)
    return 0;
  ::unlinkat(to_dir, name, 0);
  return ESTALE;
}

copy_result link_groups::link(const ticket& t, int to_dir, const char* name,
                              const struct stat& from_st, copy_options options) noexcept {
  int e = link_checked(t, to_dir, name);
  if (e == 0) return made();
  if (e != EEXIST) return failure(e);
  struct stat copy_st{};  // the copy the name is to lead to
  copy_st.st_dev = t.m_dev;
  copy_st.st_ino = t.m_ino;
  copy_result kept;
  if (!replaces_existing(from_st, to_dir, name, options, kept, &copy_st)) return kept;

  char tmp[temporary_size];
  for (int attempt = 0;; ++attempt) {
    temporary_name(tmp, name);
    e = link_checked(t, to_dir, tmp);
    if (e != EEXIST || attempt == 63) break;
  }
  if (e != 0) return failure(e);
  if (::renameat(to_dir, tmp, to_dir, name) != 0) {
    e = errno;
    ::unlinkat(to_dir, tmp, 0);
    return failure(e);
  }
  return made();
}

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

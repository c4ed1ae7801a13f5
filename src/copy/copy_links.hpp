// SPDX-License-Identifier: MIT

// src/copy/copy_links.hpp (not installed)
//
// The hard links of a tree copy under keep_hard_links: names of the source
// tree that share a file (device and inode) share its one copy. The first
// name met is copied; the others are made hard links to that copy, relative
// to a descriptor of the destination root, once it exists (a name met while
// another thread is still copying the file waits for it). A copy that was
// not made (an existing destination left alone, or a failure) is never
// linked to: the next name is copied on its own, and its copy is the one
// the names after it share.
//
// Memory: one record per file of more than one link (st_nlink > 1) met so
// far, with the path of its copy; none for the rest. A record goes once all
// of the file's names have been met; those of files with names outside the
// tree stay until the copy ends.

#ifndef ORVEX_FS_SRC_COPY_LINKS_HPP
#define ORVEX_FS_SRC_COPY_LINKS_HPP

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "orvex/filesystem/copy.hpp"
#include "regular_copy.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

class link_groups {
 public:
  // `root_fd`: the destination root, open for as long as the groups are
  // used (not taken over).
  explicit link_groups(int root_fd) noexcept : m_root(root_fd) {}
  link_groups(const link_groups&) = delete;
  link_groups& operator=(const link_groups&) = delete;

  struct group;

  // A claim on one name of a file of several links, from `claim` to
  // `settle` (or its destruction, which settles it as not made).
  class ticket {
   public:
    ticket() noexcept = default;
    ticket(const ticket&) = delete;
    ticket& operator=(const ticket&) = delete;
    ~ticket() {
      if (m_owner) m_owner->settle(*this, nullptr, nullptr);
    }
    // The caller is to make the group's copy (then `settle` it), rather
    // than link to the one that exists.
    bool copies() const noexcept { return m_copies; }
    // A claim is held: the group waits for this copy to be settled.
    bool claimed() const noexcept { return m_owner != nullptr; }

   private:
    friend class link_groups;
    link_groups* m_owner = nullptr;  // set while a copy is to be settled
    group* m_group = nullptr;
    bool m_copies = true;
    std::string m_target;  // linking: the copy, relative to the root
    dev_t m_dev = 0;       // and its identity
    ino_t m_ino = 0;
    dev_t m_source_dev = 0;  // copying: the group's key
    ino_t m_source_ino = 0;
  };

  // The name of the source file `st` (st_nlink > 1) that is to be copied as
  // `rel` (relative to the destination root) is met: `t` says whether it is
  // to be copied or linked.
  void claim(const struct stat& st, ticket& t);

  // The copy claimed by `t` is made as `rel` (taken over), `made_st` its
  // status (both null: it was not made, left alone or failed). Wakes the
  // names waiting for it.
  void settle(ticket& t, std::string* rel, const struct stat* made_st) noexcept;

  // Makes `name` in `to_dir` a hard link to the copy `t` names (claimed and
  // not to be copied), for the source `from_st`, under the options for an
  // existing destination as a copy would be: EEXIST without one, left alone
  // under keep_existing (and when `name` is that copy already), replaced
  // through a temporary link renamed over it under the replacing options
  // (replace_older: when the source is later), a directory there EISDIR and
  // any other kind than a file, link or FIFO EINVAL (judged). A link that
  // does not lead to the copy (the destination was changed meanwhile) is
  // removed again: ESTALE.
  copy_result link(const ticket& t, int to_dir, const char* name, const struct stat& from_st,
                   copy_options options) noexcept;

  struct group {
    unsigned long left = 0;  // names not yet met
    unsigned waiting = 0;    // names waiting for the copy being made
    bool copying = false;    // one name's copy is being made
    bool made = false;       // `rel` is the copy, `dev` and `ino` its identity
    std::string rel;
    dev_t dev = 0;
    ino_t ino = 0;
  };

 private:
  struct key {
    dev_t dev;
    ino_t ino;
    bool operator==(const key& o) const noexcept { return dev == o.dev && ino == o.ino; }
  };
  struct key_hash {
    std::size_t operator()(const key& k) const noexcept {
      return std::hash<unsigned long long>()(static_cast<unsigned long long>(k.ino) *
                                                 0x9E3779B97F4A7C15ULL ^
                                             static_cast<unsigned long long>(k.dev));
    }
  };

  using map = std::unordered_map<key, group, key_hash>;
  void forget_if_done(map::iterator it) noexcept;
  int link_at(const std::string& target, int to_dir, const char* name) const noexcept;
  int link_checked(const ticket& t, int to_dir, const char* name) const noexcept;

  const int m_root;
  std::mutex m_mutex;
  std::condition_variable m_settled;
  map m_groups;
};

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_FS_SRC_COPY_LINKS_HPP

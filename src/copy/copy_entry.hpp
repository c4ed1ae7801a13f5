// SPDX-License-Identifier: MIT

// src/copy/copy_entry.hpp (not installed)
//
// What the copy of anything (copy_tree.cpp) shares between the entries it
// copies: the reporting of its failures with both paths, the progress
// totals, and the copy of a link or a FIFO under the options for an
// existing destination (copy_entry.cpp). Regular files go through
// regular_copy.hpp.

#ifndef ORVEX_FS_SRC_COPY_ENTRY_HPP
#define ORVEX_FS_SRC_COPY_ENTRY_HPP

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "internal.hpp"
#include "orvex/filesystem/copy.hpp"
#include "orvex/filesystem/walk.hpp"
#include "orvex/system/error_code.hpp"
#include "regular_copy.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

// Where the failures of one copy go: to the caller's callback, whose
// answer decides how the copy goes on; or, without one, the first failure
// ends the copy and `finish` reports it (stored in `ec`, or thrown). A
// `deferred` failure (an entry of a kind that is not copied) does not end
// the copy; it is reported at the end unless a failure that did end it
// comes after.
//
// With several threads, failures come from all of them: they are taken one
// at a time, under the lock the reporter shares with the copy's progress
// counter, so that the caller's callbacks are never called at once.
class copy_reporter {
 public:
  copy_reporter(walk_error_fn on_error, void* context, std::mutex& lock) noexcept
      : m_on_error(on_error), m_context(context), m_lock(lock) {}

  walk_action fail(const error_code& code, const std::string& from, const std::string& to,
                   bool deferred = false);
  walk_action fail(const copy_result& r, const std::string& from, const std::string& to) {
    return fail(code_of(r), from, to);
  }

  // The copy is over (its threads joined): the failure kept is reported,
  // else `ec` is cleared.
  void finish(error_code* ec);

 private:
  walk_error_fn m_on_error;
  void* m_context;
  std::mutex& m_lock;
  bool m_kept = false;
  bool m_ended = false;
  error_code m_code;
  std::string m_from, m_to;
};

// The totals handed to the caller's progress callback, if any (nothing is
// counted without one), under the lock shared with the reporter.
class copy_counter {
 public:
  copy_counter(copy_progress_fn on_progress, void* context, std::mutex& lock) noexcept
      : m_on_progress(on_progress), m_context(context), m_lock(lock) {}

  void made(std::uint64_t bytes) {
    if (!m_on_progress) return;
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_totals.entries;
    m_totals.bytes += bytes;
    m_on_progress(m_context, m_totals);
  }

 private:
  copy_progress_fn m_on_progress;
  void* m_context;
  std::mutex& m_lock;
  copy_progress m_totals;
};

// What a copy under settings asks beyond its options: whether the bytes of
// its files may, must or must not share the source's blocks, and the
// caller's word before each entry is made or replaced, taken under the
// lock the reporter and the counter share (so never at once with theirs).
class copy_gate {
 public:
  copy_gate(clone_mode clone, copy_entry_fn on_entry, void* context, std::mutex& lock) noexcept
      : m_clone(clone), m_on_entry(on_entry), m_context(context), m_lock(lock) {}

  clone_mode clone() const noexcept { return m_clone; }
  bool asks() const noexcept { return m_on_entry != nullptr; }

  // The caller's answer for the entry `from` about to be made as `to`.
  walk_action ask(const std::string& from, const std::string& to, file_type type, bool replaces);

  // As above for the source `from_st` (its type the copy's, a followed
  // link's target) to be made as `name` in `to_dir` under `options`, when
  // the copy will make or replace it there: proceed, without a call, when
  // the options keep what is there or make its copy a failure, or when
  // nobody asks.
  walk_action ask_for(const std::string& from, const std::string& to, const struct stat& from_st,
                      int to_dir, const char* name, copy_options options);

 private:
  clone_mode m_clone;
  copy_entry_fn m_on_entry;
  void* m_context;
  std::mutex& m_lock;
};

// A link, a FIFO, a socket or a device to copy: `link_text` is a link's
// text, null for the other kinds; `st` the source's own status (a link's,
// not its target's), whose kind and device number the copy takes; `dir`
// and `name` the source itself, for its extended attributes (`dir`
// AT_FDCWD: `name` is a path), `follow` when it is a link followed to what
// it leads to.
struct special_source {
  const char* link_text;
  const struct stat* st;
  int dir;
  const char* name;
  bool follow;
};

// Makes `name` in `to_dir` a copy of `src` under valid `options`, as
// copy_opened_regular does for a file: created anew (symlinkat; mkfifoat,
// given its mode by descriptor; mknodat for a socket or device, given its
// mode by name, never opened), or, for an existing destination, nothing
// (EEXIST) without an option for it, left alone under keep_existing, and
// under the replacing options made under a temporary name renamed over the
// old one. Only a regular file, a link or a FIFO is replaced: a directory
// there is EISDIR, any other kind EINVAL, the source itself EINVAL (all
// judged). keep_owner and keep_xattrs give the copy the source's owner and
// extended attributes (copy_attributes.hpp), keep_times its times (a
// link's own). On failure, what was made is removed.
ORVEX_FS_HIDDEN copy_result copy_special(const special_source& src, int to_dir, const char* to_name,
                                         copy_options options) noexcept;

// The text of the link `name` in `dir` into `text`. 0 or an errno (EINVAL:
// not a link).
ORVEX_FS_HIDDEN int read_link_at(int dir, const char* name, std::string& text);

// A directory by its device and inode.
struct dir_identity {
  dev_t dev;
  ino_t ino;
};

inline dir_identity dir_identity_of(const struct stat& st) noexcept {
  return dir_identity{st.st_dev, st.st_ino};
}

inline bool operator==(const dir_identity& a, const dir_identity& b) noexcept {
  return a.dev == b.dev && a.ino == b.ino;
}

inline bool operator<(const dir_identity& a, const dir_identity& b) noexcept {
  return a.dev < b.dev || (a.dev == b.dev && a.ino < b.ino);
}

// Judges, for a copy that follows links, each directory a link leads to:
// one that is the destination root, holds it (one of the root's
// ancestors) or lies below it is the copy itself, and entering it would
// copy the copy into itself for as long as there is room.
//
// "Below" is the chain of parents ("..") from the directory up, by device
// and inode, climbed only until a directory whose standing is known: the
// destination root (below), one of its ancestors (not below: the chain has
// passed beside the root), or a directory met by an earlier judgement. So a
// judgement costs a status query per step up to the first known directory
// (and an open per step beyond the first); the links of a tree mostly lead
// near one another, and after the first climb one query or none.
//
// Memory: the destination root's chain (one identity per ancestor) and a
// table of 1024 directories judged before (24 KiB, had at the first climb),
// a newer one taking an older one's place; nothing grows with the tree.
class followed_judge {
 public:
  // The destination root open as `root_fd`, whose ancestors from its parent
  // up to "/" are `ancestors`. 0 or the errno of its status.
  int set_destination(int root_fd, std::vector<dir_identity> ancestors);

  // Whether the directory `st`, reached as the followed link `name` in
  // `dir`, is the copy itself or holds it (`inside`). 0, or the errno of a
  // failure to tell (ENOENT: the link or what it led to is gone).
  int judge(int dir, const char* name, const struct stat& st, bool& inside);

 private:
  enum class standing : unsigned char { unknown, outside, inside };
  struct slot {
    dir_identity id;
    standing where;
  };
  static constexpr std::size_t table_bits = 10;

  bool is_root(const dir_identity& id) const noexcept;
  bool is_ancestor(const dir_identity& id) const noexcept;
  static std::size_t index_of(const dir_identity& id) noexcept;
  standing recorded(const dir_identity& id) const noexcept;
  void record(const dir_identity& id, standing where);

  dir_identity m_root{0, 0};
  std::vector<dir_identity> m_ancestors;  // sorted
  std::vector<slot> m_table;
};

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_FS_SRC_COPY_ENTRY_HPP

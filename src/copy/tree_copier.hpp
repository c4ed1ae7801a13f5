// SPDX-License-Identifier: MIT

// src/copy/tree_copier.hpp (not installed)
//
// The copy of a directory tree on the tree engine (tree_copier.cpp), for
// copy_tree.cpp. Every directory the walk enters has a record of its
// destination, made at its pre visit and handed to the engine as the
// directory's tag: the entries listed there are made relative to the
// record's descriptor, on whichever thread lists them, and its mode, times,
// owner and attributes are set at its post visit, on whichever thread
// finishes its last part. A record follows the engine's evictions of its
// level (closed with it, re-entered through ".." from its child and
// accepted only as the directory it was, else ESTALE and the rest of its
// copy is left out), so the two sides keep the engine's bound on open
// descriptors at any depth, on any number of threads.
//
// Thread safety: a record is used by one thread at a time, the engine's
// hand-over of a directory (a task, or a post visit made by the thread that
// finished the last part) ordering the uses; what all threads share (the
// list of records held, the judgement of followed links, the hard links,
// the reporting) has locks of its own.

#ifndef ORVEX_FS_SRC_COPY_TREE_COPIER_HPP
#define ORVEX_FS_SRC_COPY_TREE_COPIER_HPP

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "copy_entry.hpp"
#include "copy_links.hpp"
#include "internal.hpp"
#include "orvex/filesystem/copy.hpp"
#include "regular_copy.hpp"
#include "tree/tree_engine.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

// Opens the destination directory `name` in `parent`, making it first when
// missing (0700: its contents go in before it gets its mode). One made here
// is opened for reading, so that its attributes can be set by descriptor;
// one that existed only as a place to make things in, since it is never
// changed. A link there is never followed and, like anything else that is
// not a directory, is ENOTDIR (judged). (In copy_tree.cpp.)
ORVEX_FS_HIDDEN copy_result open_destination_directory(int parent, const char* name, bool& made,
                                                       int& fd) noexcept;

class tree_copier final : public tree::visitor {
 public:
  tree_copier(copy_options options, copy_reporter& report, copy_counter& count, copy_gate& gate,
              const std::string& from, const std::string& to);
  tree_copier(const tree_copier&) = delete;
  tree_copier& operator=(const tree_copier&) = delete;
  // After an exception: the directories made get their modes if they can,
  // without a word (the exception is the report), and every descriptor is
  // closed.
  ~tree_copier();

  // The destination root, open as `fd` (taken over, also when this
  // throws), copy of the source directory `st` (opened with `follow`). Its
  // tag, for the engine's root.
  std::uintptr_t set_root(int fd, bool made, const struct stat& st, bool follow);

  // Links are followed: the destination root's ancestors are `ancestors`.
  // 0 or an errno.
  int judge_links(std::vector<dir_identity> ancestors);

  // Gives every directory still held its mode (deepest first) and closes it.
  void finish();

  tree::step visit(tree::entry& e) override;
  tree::step failed(const tree::failure& f) override;
  void level_closed(std::size_t depth, std::uintptr_t tag) override;
  void level_reopened(std::size_t depth, int fd, std::uintptr_t tag,
                      std::uintptr_t child_tag) override;
  void vanished(const tree::entry& e) override;

 private:
  struct record;

  record* record_of(std::uintptr_t tag) const noexcept;
  std::uintptr_t hold(std::unique_ptr<record> r);
  void release(record* r) noexcept;

  std::string relative(const std::string& source) const;
  std::string destination_of(const std::string& source) const;
  walk_action fail_entry(const error_code& code, const tree::entry& e, bool deferred = false);
  walk_action fail_record(int e, const record& r);
  void note(walk_action a) noexcept;
  tree::step refuse_directory(walk_action a, tree::entry& e) noexcept;
  bool may_requery(const tree::entry& e) const noexcept { return !e.requeried; }
  const record* directory_for(const tree::entry& e) const noexcept;

  tree::step enter(tree::entry& e);
  tree::step recheck_followed(tree::entry& e, record& r);
  tree::step leave(const tree::entry& e);
  walk_action finish_record(record& r, int source_dir, const char* source_name, bool follow);
  void reenter(record& r, int child_fd);
  int reopen_from_root(record& r) noexcept;

  tree::step leaf(tree::entry& e);
  bool settled_before_making(const tree::entry& e, const struct stat& st, int to_dir,
                             link_groups::ticket& t, std::string& rel, tree::step& out);
  tree::step copy_file_entry(tree::entry& e, int to_dir);
  tree::step copy_special_entry(tree::entry& e, int to_dir);
  tree::step unfollowable(tree::entry& e);
  walk_action made_entry(const copy_result& r, std::uint64_t bytes, link_groups::ticket& t,
                         const tree::entry& e, int to_dir, std::string& rel);
  bool linked(const tree::entry& e, const struct stat& st, int to_dir, link_groups::ticket& t,
              std::string& rel, walk_action& answer);

  const copy_options m_options;
  const bool m_dirs_only;
  const bool m_keep_times;
  copy_reporter& m_report;
  copy_counter& m_count;
  copy_gate& m_gate;
  const std::string& m_from;
  const std::string& m_to;
  std::atomic<bool> m_stop_pending{false};
  bool m_quiet = false;
  bool m_root_follow = false;

  // The destination root's own descriptor, kept for the whole copy: the
  // hard links are made relative to it, and directories left evicted at
  // the end are reached from it.
  int m_root_fd = -1;
  record* m_root = nullptr;
  struct stat m_root_id;  // set once, read from every thread
  bool m_root_id_known = false;
  std::unique_ptr<link_groups> m_links;

  std::mutex m_held_mutex;  // the records held
  record* m_held = nullptr;

  std::mutex m_judge_mutex;
  followed_judge m_judge;
};

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_FS_SRC_COPY_TREE_COPIER_HPP

// SPDX-License-Identifier: MIT

// src/tree/tree_engine.hpp (not installed)
//
// The tree engine: a depth-first walk of a directory tree that every tree
// operation of the library sits on (the public walker in walk.cpp, the tree
// removal in remove.cpp, the copy of trees in copy_tree.cpp). A user of the
// engine derives from `tree::visitor`, fills in `tree::options` and calls
// `tree::run` with the root directory already open.
//
// What the engine promises its users:
// - No call stack recursion: the walk is driven by a stack of levels on the
//   heap, so depth is bounded by memory alone and any thread stack will do.
// - No accumulated path ever reaches the system. Every directory is opened
//   relative to its parent's descriptor (O_NOFOLLOW unless a link is being
//   followed), and every entry is queried relative to the descriptor of the
//   directory that lists it. `entry::dir_fd` and `entry::name` are what a
//   user passes to its own *at() calls; `entry::path` is for messages only.
// - A bounded number of descriptors, one budget for all the walk's threads:
//   - Per walking thread at most `open_levels` levels are open at once
//     (plus one while a level is being re-entered, and one while a post
//     visit is made from a parent reached through ".."); half as many when
//     the visitor mirrors every level with a descriptor of its own
//     (`options::mirrored`: the copy), so that its two sides together keep
//     the bound of a plain walk.
//   - A walk on several threads, and a mirrored one, first reckons what the
//     process may still open: RLIMIT_NOFILE less the descriptors open when
//     it starts, less a few left to the caller. Its threads together keep
//     within that, each counting its levels, the two extra ones, and
//     `options::visitor_descriptors` for the visitor: the levels per thread
//     give way first (down to 4), then the number of threads, then the
//     levels again (down to 2: the top and the one opened below it). Work
//     handed to another thread (a subdirectory's descriptor, or a duplicate
//     of the descriptor of a directory whose rest of listing goes with it)
//     waits in the queue only while an idle thread is there to take it, and
//     is then one of that thread's levels, so the queue adds nothing. A plain
//     walk on one thread does not reckon: its few levels fit any limit in
//     use, and counting the open descriptors (about 8 us) would cost a
//     small walk about as much again.
//   - Whatever was reckoned, the process may run short (other threads of it
//     open descriptors too): an open inside the engine that fails with
//     EMFILE or ENFILE evicts one of the calling thread's own levels and is
//     tried once more before it is a failure.
//   A level that must make room is evicted: the rest of its listing is read
//   into memory, its identity (device, inode) recorded and its descriptor
//   closed; when the walk comes back to it, it is re-entered through ".."
//   from its child and accepted only if the identity matches, else the walk
//   reports ESTALE for it (`failed_call::reenter`) rather than go on in some
//   other directory. A level entered through a followed link cannot be left
//   through "..", so its parent stays open while it is on the branch
//   (following links can therefore use one more descriptor per followed
//   link on the current branch).
// - One status query only where needed: the kind of an entry comes from the
//   listing (d_type); `fstatat` is called for DT_UNKNOWN, for links when
//   following them, and when a user asks. What the engine learned is in
//   `entry::st` (`has_stat`), for the user to keep.
// - Memory does not grow with the size of the tree: per walking thread one
//   read buffer (`read_buffer_size`), per level on the current branch its
//   path element and what is left of its listing in memory (the rest of the
//   last read for an open level, the whole rest of its listing for an
//   evicted one, the whole listing when sorted). Where the platform has no
//   getdents64, each open level also holds the C library's stream reading
//   its listing (see platform/listing.hpp): its buffer counts with the level.
// - Every descriptor the engine holds (a level's, a task's, one just
//   opened, those of a post visit made through "..") has an owner, so an
//   exception from any visitor call, on any thread, leaves none open.
//
// Threads: with `options::threads` > 1, `run` walks on up to that many
// threads (the caller's among them) and returns only after all have joined.
// The number is a request, not a condition: fewer start when the
// descriptors left would not keep them all, and a thread the system will
// not start (EAGAIN under RLIMIT_NPROC, no memory for it) is not an error:
// the walk goes on with those that started, the caller's at least, and
// finishes the tree. The visitor is then called from several threads at
// once and must be safe for that. A directory's listing is read by one
// thread at a time. A busy thread hands work to an idle one: the rest of
// the listing of the shallowest directory on its branch below the one it is
// listing that still has records in memory (with a duplicate of that
// directory's descriptor, from which the other thread reads on; the busy
// one lists it no more and keeps its own descriptor as the parent of its
// branch), or else the subdirectory it has just opened when more of its
// listing is left (with that descriptor). The shallowest work is the
// biggest part left, so that in a tree of many small directories the
// threads do not keep waiting on the one that holds the shallow listings.
// A directory whose rest went to another thread is on two threads'
// branches at once, its tag given on both; a mirrored walk hands over
// subdirectories only, so that each level, and the visitor's mirror of it,
// is one thread's at a time. When post visits are asked for, the post visit
// of a directory whose subdirectories or listing went in part to other
// threads is made by whichever thread finishes the last part of it, from
// the directory's parent reached through ".." and checked like any
// re-entry. A stop (a visitor's step::stop, or an exception) takes effect
// before any further directory is opened; the first exception is rethrown
// by `run` on the caller's thread after every thread has joined.

#ifndef ORVEX_FS_SRC_TREE_ENGINE_HPP
#define ORVEX_FS_SRC_TREE_ENGINE_HPP

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "orvex/filesystem/file_status.hpp"
#include "orvex/filesystem/walk.hpp"

namespace orvex {
namespace filesystem {
namespace detail {
namespace tree {

// Levels open at once per walking thread, at most (a mirrored walk keeps
// half as many; a walk within a low descriptor limit fewer).
constexpr std::size_t open_levels = 16;
// Bytes asked of the system per directory read.
constexpr std::size_t read_buffer_size = 64 * 1024;

// What a visitor answers.
enum class step : unsigned char {
  proceed,  // go on
  skip,     // on a pre visit: do not enter this directory; otherwise: leave
            // the rest of the directory being listed
  stop,     // end the walk
  requery,  // the kind given proved stale (a later call answered EISDIR or
            // ENOTDIR): ask the system what is there now and visit it again
            // as that (once per entry)
};

// The step for an answer of the public callbacks.
inline step step_of(walk_action a) noexcept {
  switch (a) {
    case walk_action::skip:
      return step::skip;
    case walk_action::stop:
      return step::stop;
    default:
      return step::proceed;
  }
}

// Which visit an entry is getting.
enum class event : unsigned char {
  leaf,  // anything but a directory (also a link not followed)
  pre,   // a directory, before its contents
  post,  // a directory, after its contents (or in place of them when it was
         // not entered)
};

// The entry being visited. Valid during the visitor's call only.
struct entry {
  int dir_fd;               // the directory that lists the entry
  const char* name;         // its name, NUL-terminated
  const std::string* path;  // its full path, for messages
  std::size_t depth;        // 1 for members of the root
  file_type type;           // what the walk sees (a followed link: its target)
  event what;
  bool followed;  // a symbolic link the walk followed
  bool has_stat;  // `st` holds the status of what `type` describes
  struct stat st;
  // A word of the visitor's own per directory. On a pre visit the visitor
  // may set `tag`; the engine keeps it with the directory it enters (also
  // when handed to another thread), gives it as `parent_tag` to every entry
  // listed there, and as `tag` again on the directory's post visit. The
  // root's is `options::root_tag`; on any other visit `tag` is 0.
  std::uintptr_t tag;
  std::uintptr_t parent_tag;
  // Flags that make fstatat(dir_fd, name, ., flags) describe the same object
  // as `type`: 0 for a followed link, AT_SYMLINK_NOFOLLOW otherwise.
  int stat_flags() const noexcept { return followed ? 0 : AT_SYMLINK_NOFOLLOW; }
  // The visit is the second of the entry, after a visitor's step::requery
  // (a second requery is not granted: the visitor reports the entry).
  bool requeried = false;
};

// Which call failed, for a visitor that names its failures by operation.
enum class failed_call : unsigned char {
  open_directory,  // opening a directory to enter it
  read_directory,  // reading a directory's listing
  status,          // fstatat of an entry (DT_UNKNOWN, or a link followed)
  reenter,         // an evicted directory could not be re-entered; ESTALE
                   // (system category) when ".." led to another directory
  cycle,           // a followed link or a mount leads back to a directory
                   // on the current branch: ELOOP, and it is not entered
  close_directory,  // closing a directory the walk is done with (or evicts)
};

struct failure {
  failed_call call;
  int code;                 // errno value (system category)
  const std::string* path;  // the directory or entry concerned
  std::size_t depth;        // its depth (0 for the root)
  // The tag of the directory the failure leaves with something in it: the
  // one not entered (open_directory, cycle: its pre visit's tag), the one
  // whose listing is concerned (read_directory, close_directory, reenter),
  // the one listing the entry (status). 0 where no tag was set.
  std::uintptr_t tag;
};

// A user of the engine. With several threads, called concurrently.
class visitor {
 public:
  // A visit (see `event`). The answer decides what comes next.
  virtual step visit(entry& e) = 0;
  // A failure inside the walk. proceed: go on past it (a directory that
  // could not be opened or read keeps what it gave); skip: leave the rest of
  // the directory being listed; stop: end the walk.
  virtual step failed(const failure& f) = 0;
  // Evictions, for users mirroring the walk with descriptors of their own
  // (a copy's destination directories): the level at `depth`, whose
  // directory's tag is `tag`, was closed, or has been re-entered as `fd`
  // through ".." from its child, the level of `child_tag` (open, the top of
  // the branch). Serial walks call them in walk order; in a parallel walk,
  // per thread, on the thread whose branch holds the level.
  virtual void level_closed(std::size_t depth, std::uintptr_t tag) {
    (void)depth;
    (void)tag;
  }
  virtual void level_reopened(std::size_t depth, int fd, std::uintptr_t tag,
                              std::uintptr_t child_tag) {
    (void)depth;
    (void)fd;
    (void)tag;
    (void)child_tag;
  }
  // A directory that had its pre visit is neither entered nor given a post
  // visit: it was gone when the walk came to open it, or no longer a
  // directory (what is there now is not visited). `e` is as the pre visit
  // left it, `tag` included. Called on the thread that made the pre visit.
  virtual void vanished(const entry& e) { (void)e; }

 protected:
  ~visitor() = default;
};

struct options {
  bool follow = false;               // follow links to directories (cycles: ELOOP)
  bool skip_denied = false;          // a directory that cannot be opened for EACCES or
                                     // EPERM is visited but neither entered nor reported
  bool same_device = false;          // do not enter directories on other devices
  bool sorted = false;               // names in byte order within each directory
  bool pre = true;                   // visit directories before their contents
  bool post = false;                 // and/or after them
  std::size_t max_depth = SIZE_MAX;  // directories at this depth are not entered
  unsigned threads = 1;              // at most (see "Threads" above)
  bool mirrored = false;             // the visitor keeps a descriptor of its own for every
                                     // open level (level_closed / level_reopened): each
                                     // level counts twice
  unsigned visitor_descriptors = 1;  // descriptors the visitor may hold during one visit,
                                     // per thread, left out of the engine's share
  std::uintptr_t root_tag = 0;       // the root's tag (see `entry::tag`)
};

// Walks the directory open as `root_fd` (taken over: closed before `run`
// returns, also by an exception), whose path is `root_path`. The root itself
// is not visited. Returns false when a visitor's answer stopped the walk.
// Exceptions from the visitor (and std::bad_alloc) propagate after every
// descriptor is closed and every thread joined; a thread that cannot be
// started is not one of them.
bool run(int root_fd, const std::string& root_path, const options& opts, visitor& v);

// The kind a status describes, as the walk reports it.
file_type kind_of(mode_t mode) noexcept;

}  // namespace tree
}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_FS_SRC_TREE_ENGINE_HPP

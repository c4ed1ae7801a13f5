// SPDX-License-Identifier: MIT

// orvex/filesystem/directory.hpp
//
// Directory iteration: `directory_entry` (a member's path with lazily
// fetched, cached status), `directory_iterator` (the members of one
// directory, "." and ".." skipped, in the order the system returns them) and
// `recursive_directory_iterator` (a whole tree, depth first).
//
// Both iterators are single-pass input iterators. Copies of a
// `directory_iterator` share one reference-counted record that alone owns
// the open directory stream and its read buffer, so advancing one copy
// advances them all; the last copy to let go closes the stream.
//
// Thread safety: the record's count changes atomically, so copies may be
// made and destroyed on different threads. Nothing else is synchronised:
// two threads must not advance or dereference iterators sharing one record,
// nor query one `directory_entry`, at the same time.

#ifndef ORVEX_FILESYSTEM_DIRECTORY_HPP
#define ORVEX_FILESYSTEM_DIRECTORY_HPP

#include "orvex/system/config.hpp"
#ifdef ORVEX_CXX17

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

#include "orvex/filesystem/file_status.hpp"
#include "orvex/filesystem/intrusive_ptr.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

class directory_iterator;

namespace detail {
struct dir_itr_imp;
struct recur_dir_itr_imp;
}  // namespace detail

// One member of a directory: its full path and two status caches (links
// followed, and not followed). The first query of either makes the system
// call and keeps a known answer; for a member that is not a link, a known
// symlink status also answers the status query.
class ORVEX_API directory_entry {
 public:
  // An empty path, or `p`, with both caches as given (unknown by default).
  directory_entry() = default;
  explicit directory_entry(const filesystem::path& p, file_status st = file_status(),
                           file_status symlink_st = file_status())
      : m_path(p), m_status(st), m_symlink_status(symlink_st) {}

  // Sets the path and both caches.
  void assign(const filesystem::path& p, file_status st = file_status(),
              file_status symlink_st = file_status()) {
    m_path = p;
    m_status = st;
    m_symlink_status = symlink_st;
  }

  // Replaces the last element of the path by `p` (as `path::remove_filename`
  // then `/=`) and sets both caches. When the path ends in a plain name and
  // `p` holds no '/', a failed allocation leaves the entry unchanged.
  void replace_filename(const filesystem::path& p, file_status st = file_status(),
                        file_status symlink_st = file_status());

  // The member's full path.
  const filesystem::path& path() const noexcept { return m_path; }
  operator const filesystem::path&() const noexcept { return m_path; }

  // The member's status, links followed. The first query asks the system
  // (unless a known symlink status of a non-link answers it) and keeps a
  // known answer: nothing at the path, {file_not_found, 0}, is kept too, so
  // only the first query reports ENOENT in `ec`; a failure and an
  // unrecognised kind are asked again next time. A kept answer is never
  // refreshed. Throws `filesystem_error` ("orvex::filesystem::status") as
  // `status()` does, leaving the cache as it was; the `ec` form stores the
  // failure and returns (status_error, perms_not_known).
  file_status status() const { return m_get_status(nullptr); }
  file_status status(system::error_code& ec) const { return m_get_status(&ec); }

  // The member's own status, a link not followed; cached and reported in
  // the same way. Never answered from the status cache.
  file_status symlink_status() const { return m_get_symlink_status(nullptr); }
  file_status symlink_status(system::error_code& ec) const { return m_get_symlink_status(&ec); }

  // Entries order and compare by their paths.
  friend bool operator==(const directory_entry& a, const directory_entry& b) {
    return a.m_path == b.m_path;
  }
  friend bool operator!=(const directory_entry& a, const directory_entry& b) {
    return a.m_path != b.m_path;
  }
  friend bool operator<(const directory_entry& a, const directory_entry& b) {
    return a.m_path < b.m_path;
  }
  friend bool operator<=(const directory_entry& a, const directory_entry& b) {
    return a.m_path <= b.m_path;
  }
  friend bool operator>(const directory_entry& a, const directory_entry& b) {
    return a.m_path > b.m_path;
  }
  friend bool operator>=(const directory_entry& a, const directory_entry& b) {
    return a.m_path >= b.m_path;
  }

 private:
  // The queries behind both public forms; the recursive walk asks them too.
  friend struct detail::recur_dir_itr_imp;
  // The iterator moves its entry from member to member.
  friend struct detail::dir_itr_imp;
  file_status m_get_status(system::error_code* ec) const;
  file_status m_get_symlink_status(system::error_code* ec) const;

  filesystem::path m_path;
  mutable file_status m_status;          // links followed
  mutable file_status m_symlink_status;  // the member itself
};

namespace path_traits {
// Assign the native text of `de`'s path to `to` (the facet is not used), so
// an entry can serve as a source of path text.
ORVEX_API void dispatch(const directory_entry& de, std::string& to, const codecvt_type& cvt);
ORVEX_API void dispatch(const directory_entry& de, std::string& to);
}  // namespace path_traits

namespace detail {

// The record shared by all copies of a `directory_iterator` (the entry, the
// open stream and its read buffer) is the library's own; these are the
// exported operations on it.
ORVEX_API void intrusive_ptr_add_ref(dir_itr_imp* p) noexcept;
// Drops one reference; the last one closes the stream, frees the buffer and
// the record.
ORVEX_API void intrusive_ptr_release(dir_itr_imp* p) noexcept;

// Frees `buffer` and closes `handle` (both set to null). Returns the
// failure of `closedir`, if any.
ORVEX_API system::error_code dir_itr_close(void*& handle, void*& buffer) noexcept;

// `it` must hold a fresh record. Opens `p` and reads its first member.
ORVEX_API void directory_iterator_construct(directory_iterator& it, const path& p,
                                            system::error_code* ec);
// `it` must hold a record. Moves to the next member or to the end.
ORVEX_API void directory_iterator_increment(directory_iterator& it, system::error_code* ec);

}  // namespace detail

// The members of one directory. A default iterator (no record) is the end.
class ORVEX_API directory_iterator {
 public:
  // An input iterator over `directory_entry`.
  using iterator_category = std::input_iterator_tag;
  using value_type = directory_entry;
  using difference_type = std::ptrdiff_t;
  using pointer = const directory_entry*;
  using reference = const directory_entry&;

  directory_iterator() noexcept = default;

  // Opens `p` and stands on its first member; an empty directory gives the
  // end iterator. Throws `filesystem_error`
  // ("orvex::filesystem::directory_iterator::construct" with `p`: ENOENT for
  // an empty path, EINVAL (generic) for a path holding a NUL byte, opendir's
  // error; or the operator++ message with `p` for a failing first read).
  // Running out of memory throws `std::bad_alloc`.
  explicit directory_iterator(const path& p);

  // As above, storing a failure in `ec`; the iterator then equals the end.
  // Running out of memory is ENOMEM in the generic category.
  directory_iterator(const path& p, system::error_code& ec);

  // The current member. The end iterator must not be dereferenced.
  const directory_entry& operator*() const noexcept;
  const directory_entry* operator->() const noexcept { return &**this; }

  // Moves every copy to the next member, or to the end (the stream is then
  // closed). Throws `filesystem_error` ("orvex::filesystem::directory_iterator::
  // operator++" with the directory's path) when reading or closing fails;
  // this iterator is then the end, while other copies keep the record, which
  // compares equal to the end too. `increment` stores the failure instead;
  // running out of memory is ENOMEM (generic) and leaves the iterator as it
  // was.
  directory_iterator& operator++() {
    detail::directory_iterator_increment(*this, nullptr);
    return *this;
  }
  directory_iterator& increment(system::error_code& ec) {
    detail::directory_iterator_increment(*this, &ec);
    return *this;
  }

  // Equal when they share a record (or both have none), or when one has no
  // record and the other's directory is closed.
  friend bool operator==(const directory_iterator& a, const directory_iterator& b) noexcept {
    if (a.m_imp == b.m_imp) return true;
    if (!a.m_imp) return b.m_closed();
    if (!b.m_imp) return a.m_closed();
    return false;
  }
  friend bool operator!=(const directory_iterator& a, const directory_iterator& b) noexcept {
    return !(a == b);
  }

 private:
  friend void detail::directory_iterator_construct(directory_iterator&, const path&,
                                                   system::error_code*);
  friend void detail::directory_iterator_increment(directory_iterator&, system::error_code*);

  // Whether the record's directory is closed (it has none open).
  bool m_closed() const noexcept;

  detail::intrusive_ptr<detail::dir_itr_imp> m_imp;
};

// For range-for: `for (auto& e : directory_iterator(p))`.
inline const directory_iterator& begin(const directory_iterator& it) noexcept { return it; }
inline directory_iterator end(const directory_iterator&) noexcept { return directory_iterator(); }

// Options of the recursive walk.
enum recursion_option : std::uint32_t {
  recursion_none = 0,
  follow_symlinks = 1,  // descend into links that resolve to directories
  no_push_pending = 2,  // the next increment does not enter the current entry
  // A directory that may not be opened (EACCES or EPERM) is yielded but not
  // entered, and a starting directory that may not be opened gives the end
  // iterator; neither is a failure.
  skip_permission_denied = 4,
};
// Options combined.
constexpr recursion_option operator|(recursion_option a, recursion_option b) noexcept {
  return static_cast<recursion_option>(static_cast<std::uint32_t>(a) |
                                       static_cast<std::uint32_t>(b));
}

// A whole tree, depth first: each directory is yielded before its members,
// and after its last member the walk goes on in its parent. Symbolic links
// are entered only with `follow_symlinks`; then a directory already open on
// the walk (an ancestor of the entry, the starting directory included, told
// by its device and inode) is not entered again, so a link cycle cannot
// make the walk endless: such a way back is reported as a failure to enter
// (below) with ELOOP in the system category, and the next increment moves
// past it by itself. A second way into any other directory is entered.
// Empty directories are never entered. Copies share one walk. A default
// iterator is the end; a walk whose last level is left becomes equal to it.
//
// Two kinds of failure while advancing:
// - Entering the current entry fails (checking its status or opening it, e.g.
//   EACCES): reported with the message "filesystem::recursive_directory_
//   iterator directory error" and no path. The walk stays on that entry, and
//   another increment tries again; call `no_push()` first to move past it.
//   With `skip_permission_denied`, an opening refused with EACCES or EPERM
//   is no failure: the walk moves past the entry as past a file.
// - Reading or closing the directory of the current level fails: reported as
//   `directory_iterator` reports it ("orvex::filesystem::directory_iterator::
//   operator++" with that directory's path). The rest of that directory is
//   lost: its level is dropped and the walk stands again on the directory
//   itself, one level up, with `no_push_pending()` set so that the next
//   increment moves on to its next sibling rather than listing it again.
//   When the failing level is the starting one, the walk is over.
class ORVEX_API recursive_directory_iterator {
 public:
  // An input iterator over `directory_entry`.
  using iterator_category = std::input_iterator_tag;
  using value_type = directory_entry;
  using difference_type = std::ptrdiff_t;
  using pointer = const directory_entry*;
  using reference = const directory_entry&;

  recursive_directory_iterator() noexcept = default;

  // Opens `p`; its members are at level 0. An empty directory gives the end
  // iterator at once, and so does, with `skip_permission_denied`, a directory
  // whose opening is refused with EACCES or EPERM (`ec` cleared). Throws
  // `filesystem_error` as `directory_iterator` does; the `ec` forms store the
  // failure and give the end iterator.
  explicit recursive_directory_iterator(const path& p, recursion_option opts = recursion_none);
  recursive_directory_iterator(const path& p, recursion_option opts, system::error_code& ec);
  recursive_directory_iterator(const path& p, system::error_code& ec);

  // The current entry; the end iterator has none.
  const directory_entry& operator*() const;
  const directory_entry* operator->() const { return &**this; }

  // Enters the current entry when allowed, else moves on (see the class
  // comment for failures). The end iterator must not be advanced.
  recursive_directory_iterator& operator++();
  recursive_directory_iterator& increment(system::error_code& ec);

  // Leaves the current directory and moves to the next entry of its parent,
  // leaving exhausted parents too; leaving the starting level ends the walk.
  // A failure to advance the parent is handled as for increments.
  void pop();
  void pop(system::error_code& ec);

  // The depth of the current entry: 0 for members of the starting directory.
  int level() const noexcept;
  // The options given at construction, without the one-shot no-push request.
  recursion_option options() const noexcept;
  // Whether the next increment will skip entering the current entry.
  bool no_push_pending() const noexcept;
  // Asks the next increment not to enter the current entry.
  void no_push(bool value = true) noexcept;

  // Equal when they share a walk, or when both are at the end (a copy whose
  // walk another copy finished is at the end too).
  friend bool operator==(const recursive_directory_iterator& a,
                         const recursive_directory_iterator& b) noexcept {
    return a.m_imp == b.m_imp || (a.m_at_end() && b.m_at_end());
  }
  friend bool operator!=(const recursive_directory_iterator& a,
                         const recursive_directory_iterator& b) noexcept {
    return !(a == b);
  }

 private:
  bool m_at_end() const noexcept;
  void m_settle() noexcept;

  std::shared_ptr<detail::recur_dir_itr_imp> m_imp;
};

// For range-for: `for (auto& e : recursive_directory_iterator(p))`.
inline const recursive_directory_iterator& begin(const recursive_directory_iterator& it) noexcept {
  return it;
}
inline recursive_directory_iterator end(const recursive_directory_iterator&) noexcept {
  return recursive_directory_iterator();
}

}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_CXX17
#endif  // ORVEX_FILESYSTEM_DIRECTORY_HPP

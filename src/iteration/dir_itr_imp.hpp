// SPDX-License-Identifier: MIT

// src/iteration/dir_itr_imp.hpp (not installed)
//
// The record all copies of a directory_iterator share, and the size of the
// read buffer it owns. Only directory_iterator.cpp works on the record; the
// allocation-failure test includes this header too, to refuse exactly these
// two requests.

#ifndef ORVEX_FS_SRC_DIR_ITR_IMP_HPP
#define ORVEX_FS_SRC_DIR_ITR_IMP_HPP

#include <dirent.h>
#include <limits.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "orvex/filesystem/directory.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

struct dir_itr_imp {
  std::atomic<std::int32_t> ref_count{0};
  directory_entry dir_entry;
  void* handle = nullptr;  // DIR*, null when no directory is open
  void* buffer = nullptr;  // the read buffer, from malloc
  // Where each member's name begins in the entry's text.
  std::size_t name_pos = 0;

  // Sets the entry to `p / "."`, the pending name, with nothing known about
  // it, and finds `name_pos`.
  void start(const path& p);

  // Moves the entry to the member `name`, with nothing known about it: the
  // same text as `replace_filename`. If the text has to grow and cannot,
  // std::bad_alloc leaves the entry as it was.
  void step(const char* name);
};

// The read buffer holds one whole dirent whose name array could take the
// longest path, plus one byte. glibc declares d_name[256] (NAME_MAX + 1), but
// readdir_r copies a record of whatever length the system returned, so the
// buffer is sized as a dirent with a PATH_MAX-byte name array, rounded up to
// the record's alignment the way the compiler lays out such a struct (19 +
// 4096 -> 4120 bytes on 64-bit Linux), and one byte more for the NUL after a
// name of full length: 4121 bytes. It is allocated once per open directory.
constexpr std::size_t dir_buffer_round_up(std::size_t n, std::size_t align) {
  return (n + align - 1) / align * align;
}
constexpr std::size_t dirent_with_longest_name =
    dir_buffer_round_up(offsetof(struct dirent, d_name) + PATH_MAX, alignof(struct dirent));
constexpr std::size_t dir_buffer_size =
    (dirent_with_longest_name > sizeof(struct dirent) ? dirent_with_longest_name
                                                      : sizeof(struct dirent)) +
    1;

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_FS_SRC_DIR_ITR_IMP_HPP

// SPDX-License-Identifier: MIT

// The private building blocks of `path`, reached from the tests and the path
// fuzzer. `path` names this type as its friend; nothing else defines it.
#ifndef ORVEX_FS_TESTS_SUPPORT_PATH_ACCESS_HPP
#define ORVEX_FS_TESTS_SUPPORT_PATH_ACCESS_HPP

#include <cstddef>

#include "orvex/filesystem/path.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

struct path_access {
  static std::size_t append_separator_if_needed(path& p) {
    return p.m_append_separator_if_needed();
  }
  static void erase_redundant_separator(path& p, std::size_t sep_pos) {
    p.m_erase_redundant_separator(sep_pos);
  }
  static std::size_t parent_path_end(const path& p) { return p.m_parent_path_end(); }
};

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_FS_TESTS_SUPPORT_PATH_ACCESS_HPP

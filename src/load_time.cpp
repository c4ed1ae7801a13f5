// SPDX-License-Identifier: MIT

// The objects the operation sources share, built when the library is loaded,
// before any caller runs. They live in this one source so that they are
// built in the order written here; src/internal.hpp declares them for the
// others.

#include "internal.hpp"

#include <cerrno>

#include "orvex/filesystem/directory.hpp"
#include "orvex/filesystem/file_status.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

const directory_iterator end_dir_itr;
const error_code ok(0, system_category());
const perms active_bits = perms_mask;
const error_code not_found_error_code(ENOENT, system_category());

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

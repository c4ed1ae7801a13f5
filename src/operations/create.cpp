// SPDX-License-Identifier: MIT

// Creating directories (one, or a whole missing chain) and links, and
// reading a link's text.

#include "orvex/filesystem/operations.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "internal.hpp"
#include "orvex/filesystem/file_status.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

namespace detail {

// --- directories -----------------------------------------------------------------

bool create_directory(const path& p, error_code* ec) {
  if (reject_nul(p, ec, message_of::create_directory)) return false;
  if (::mkdir(p.c_str(), S_IRWXU | S_IRWXG | S_IRWXO) == 0) {
    clear_code(ec);
    return true;
  }
  const int mkdir_errno = errno;
  // A directory found afterwards, however it got there, is what the caller
  // wanted: success without creation.
  error_code local;
  if (status(p, &local).type() == directory_file) {
    clear_code(ec);
    return false;
  }
  error(mkdir_errno, p, ec, message_of::create_directory);
  return false;
}

bool create_directories(const path& p, error_code* ec) {
  if (reject_nul(p, ec, message_of::create_directories)) return false;
  if (p.empty()) {
    report(error_code(EINVAL, generic_category()), p, ec, message_of::create_directories);
    return false;
  }
  // A trailing "." or ".." names the parent's chain, not a new level.
  if (p.filename().native() == ".") return create_directories(p.parent_path(), ec);
  const std::string& text = p.native();
  const std::size_t n = text.size();
  if (n >= 2 && text.compare(n - 2, 2, "..") == 0 && (n == 2 || text[n - 3] == '/'))
    return create_directories(p.parent_path(), ec);

  error_code local;
  if (status(p, &local).type() == directory_file) {
    clear_code(ec);
    return false;
  }
  const path parent = p.parent_path();
  if (!parent.empty() && status(parent, &local).type() == file_not_found) {
    // Ancestors report into a local code, so a failure at any depth is
    // reported once, here, for the level the caller asked about.
    create_directories(parent, &local);
    if (local) {
      report(local, parent, ec, message_of::create_directories);
      return false;
    }
  }
  return create_directory(p, ec);
}

// --- links -----------------------------------------------------------------------

path read_symlink(const path& p, error_code* ec) {
  path result;
  if (reject_nul(p, ec, message_of::read_symlink)) return result;

  // readlink neither terminates the text nor tells the length of one that
  // did not fit: a text that fills the buffer may have been cut.
  const bool done = read_growing([&](char* buffer, std::size_t size) {
    const ssize_t n = ::readlink(p.c_str(), buffer, size);
    if (n < 0) {
      error(errno, p, ec, message_of::read_symlink);
      return true;
    }
    if (static_cast<std::size_t>(n) == size) return false;
    result.assign(buffer, buffer + n);
    clear_code(ec);
    return true;
  });
  if (!done) error(ENAMETOOLONG, p, ec, message_of::read_symlink);
  return result;
}

void create_symlink(const path& target, const path& new_link, error_code* ec) {
  call_on_two_paths(::symlink, target, new_link, ec, message_of::create_symlink);
}

void create_directory_symlink(const path& target, const path& new_link, error_code* ec) {
  call_on_two_paths(::symlink, target, new_link, ec, message_of::create_directory_symlink);
}

void create_hard_link(const path& existing, const path& new_link, error_code* ec) {
  call_on_two_paths(::link, existing, new_link, ec, message_of::create_hard_link);
}

}  // namespace detail

}  // namespace filesystem
}  // namespace orvex

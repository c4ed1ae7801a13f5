// SPDX-License-Identifier: MIT

// The portability checks on names: the POSIX and Windows character sets,
// and the portable name, directory-name and file-name rules built on them.

#include "orvex/filesystem/portability.hpp"

#include <string>

namespace orvex {
namespace filesystem {

namespace {

// The control characters, then the characters Windows reserves in names.
// The array's terminating zero is part of the Windows set below, so a name
// holding a NUL character fails the Windows check.
const char invalid_chars[] =
    "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10"
    "\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F"
    "<>:\"/\\|";
static_assert(sizeof(invalid_chars) == 39, "31 control characters, 7 reserved, and the NUL");

// Both sets are built when the library is loaded, before any caller runs.
const std::string windows_invalid_chars(invalid_chars, sizeof(invalid_chars));

// The portable POSIX file-name character set.
const std::string valid_posix = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";

inline bool is_dot_or_dot_dot(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

bool native(const std::string& name) {
  return !name.empty() && name[0] != ' ' && name.find('/') == std::string::npos;
}

bool portable_posix_name(const std::string& name) {
  return !name.empty() && name.find_first_not_of(valid_posix) == std::string::npos;
}

bool windows_name(const std::string& name) {
  // Windows drops a trailing dot or space silently, so names ending in
  // either would not survive a round trip; "." and ".." are the exceptions.
  return !name.empty() && name[0] != ' ' &&
         name.find_first_of(windows_invalid_chars) == std::string::npos &&
         name[name.size() - 1] != ' ' &&
         (name[name.size() - 1] != '.' || name.size() == 1 || name == "..");
}

bool portable_name(const std::string& name) {
  return !name.empty() &&
         (is_dot_or_dot_dot(name) ||
          (windows_name(name) && portable_posix_name(name) && name[0] != '.' && name[0] != '-'));
}

bool portable_directory_name(const std::string& name) {
  return is_dot_or_dot_dot(name) || (portable_name(name) && name.find('.') == std::string::npos);
}

bool portable_file_name(const std::string& name) {
  if (!portable_name(name) || is_dot_or_dot_dot(name)) return false;
  const std::string::size_type pos = name.find('.');
  // At most one dot, with an extension of at most three characters.
  return pos == std::string::npos ||
         (name.find('.', pos + 1) == std::string::npos && name.size() < pos + 5);
}

}  // namespace filesystem
}  // namespace orvex

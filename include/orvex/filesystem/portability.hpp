// SPDX-License-Identifier: MIT

// orvex/filesystem/portability.hpp
//
// Checks whether a single file or directory name (one path element) is
// acceptable on the native system, on POSIX, on Windows, or everywhere.
// Pure text checks: none looks at the file system, none throws.
//
// Thread safety: pure functions over constant data.

#ifndef ORVEX_FILESYSTEM_PORTABILITY_HPP
#define ORVEX_FILESYSTEM_PORTABILITY_HPP

#include "orvex/system/config.hpp"
#ifdef ORVEX_CXX17

#include <string>

namespace orvex {
namespace filesystem {

// Not empty, not beginning with a space, no '/'.
ORVEX_API bool native(const std::string& name);

// Not empty, and every character from the portable POSIX set
// [A-Za-z0-9._-].
ORVEX_API bool portable_posix_name(const std::string& name);

// Acceptable to Windows: not empty, no control character, NUL or any of
// < > : " / \ |, neither beginning nor ending with a space, and not ending
// with '.' (but for "." and "..").
ORVEX_API bool windows_name(const std::string& name);

// "." or "..", or a Windows and portable POSIX name whose first character
// is neither '.' nor '-'.
ORVEX_API bool portable_name(const std::string& name);

// "." or "..", or a portable name without any '.'.
ORVEX_API bool portable_directory_name(const std::string& name);

// A portable name other than "." and "..", with no '.' or exactly one '.'
// followed by one to three characters.
ORVEX_API bool portable_file_name(const std::string& name);

}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_CXX17
#endif  // ORVEX_FILESYSTEM_PORTABILITY_HPP

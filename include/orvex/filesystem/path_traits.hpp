// SPDX-License-Identifier: MIT

// orvex/filesystem/path_traits.hpp
//
// Conversion of path text between narrow characters (the native encoding)
// and wide characters through a `std::codecvt<wchar_t, char, std::mbstate_t>`
// facet. Each conversion makes exactly one call of the facet; any result but
// `ok` is thrown as `orvex::system::system_error` in the "codecvt" category.
//
// Thread safety: the functions keep no shared state; with a reentrant facet
// (the library's UTF-8 facet is) they may run on many threads at once.

#ifndef ORVEX_FILESYSTEM_PATH_TRAITS_HPP
#define ORVEX_FILESYSTEM_PATH_TRAITS_HPP

#include "orvex/system/config.hpp"
#ifdef ORVEX_CXX17

#include <cwchar>
#include <locale>
#include <string>

namespace orvex {
namespace filesystem {
namespace path_traits {

// The facet that converts between wide and narrow text.
using codecvt_type = std::codecvt<wchar_t, char, std::mbstate_t>;

// Appends to `to` the wide conversion of the narrow characters [from,
// from_end); a null `from_end` means `from` is NUL-terminated. An empty input
// appends nothing and does not call the facet. Throws `system_error`
// (category "codecvt", what-argument "orvex::filesystem::path codecvt to
// wstring") when the facet does not return `ok`.
ORVEX_API void convert(const char* from, const char* from_end, std::wstring& to,
                       const codecvt_type& cvt);

// Appends to `to` the narrow conversion of the wide characters [from,
// from_end); a null `from_end` means NUL-terminated. Throws `system_error`
// (what-argument "orvex::filesystem::path codecvt to string") when the facet
// does not return `ok`.
ORVEX_API void convert(const wchar_t* from, const wchar_t* from_end, std::string& to,
                       const codecvt_type& cvt);

}  // namespace path_traits
}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_CXX17
#endif  // ORVEX_FILESYSTEM_PATH_TRAITS_HPP

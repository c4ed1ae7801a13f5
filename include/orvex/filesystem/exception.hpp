// SPDX-License-Identifier: MIT

// orvex/filesystem/exception.hpp
//
// `filesystem_error`, the exception every file-system operation throws when
// the caller passes no `error_code`: the failed operation's message, the
// error code and up to two paths. Its text reads, for example,
// 'orvex::filesystem::copy_file: File exists: "a", "b"'. Also the "codecvt"
// category, whose values are the results of a `std::codecvt` conversion.
//
// Thread safety: copies of one exception share a reference-counted record
// whose count changes atomically, so copies may be released on different
// threads. The first `what()` fills a cache without locking.

#ifndef ORVEX_FILESYSTEM_EXCEPTION_HPP
#define ORVEX_FILESYSTEM_EXCEPTION_HPP

#include "orvex/system/config.hpp"
#ifdef ORVEX_CXX17

#include <string>

#include "orvex/filesystem/intrusive_ptr.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

// A failure of an operation: its code, its message (naming the operation
// as `orvex::filesystem::name`), and the paths it was given.
class ORVEX_API filesystem_error : public system::system_error {
 public:
  // Construction never fails because of the paths: if their record cannot be
  // made, the exception carries none and `what()` is that of `system_error`.
  filesystem_error(const std::string& what_arg, system::error_code ec);
  filesystem_error(const std::string& what_arg, const path& path1, system::error_code ec);
  filesystem_error(const std::string& what_arg, const path& path1, const path& path2,
                   system::error_code ec);
  filesystem_error(const filesystem_error& other) noexcept;
  filesystem_error& operator=(const filesystem_error& other) noexcept;
  ~filesystem_error() noexcept override;

  // The `system_error` text, then ': "path1"' and ', "path2"' for each path
  // that is not empty. Composed once and shared by all copies. Never throws.
  const char* what() const noexcept override;

  // The paths of the failed operation; empty when there are none.
  const path& path1() const noexcept;
  const path& path2() const noexcept;

 private:
  // The record the copies share: the paths and the composed text.
  struct impl;
  friend ORVEX_API void intrusive_ptr_add_ref(impl* p) noexcept;
  friend ORVEX_API void intrusive_ptr_release(impl* p) noexcept;

  detail::intrusive_ptr<impl> m_imp_ptr;
};

// The category of `std::codecvt` results: "ok", "partial", "error",
// "noconv", anything else "unknown error". Its name is "codecvt". It has no
// identifier, so it equals only itself. Safe to call from any thread.
ORVEX_API const system::error_category& codecvt_error_category() noexcept;

}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_CXX17
#endif  // ORVEX_FILESYSTEM_EXCEPTION_HPP

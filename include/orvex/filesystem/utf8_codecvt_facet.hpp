// SPDX-License-Identifier: MIT

// orvex/filesystem/utf8_codecvt_facet.hpp
//
// `detail::utf8_codecvt_facet`, a `std::codecvt<wchar_t, char,
// std::mbstate_t>` facet between UTF-8 and 32-bit wide characters, using the
// six-octet form that carries values of up to 31 bits. Every shortest form
// of a value from 0 to 0x7FFFFFFF converts, surrogates and values above
// 0x10FFFF included. An overlong form (a value in more octets than it needs)
// is malformed input, and a negative wide value has no encoding: both give
// `error`, so that no conversion makes '/', '.' or NUL out of anything else.
// The path locale uses it by default.
//
// Thread safety: the facet has no mutable state; one object may convert on
// any number of threads at once.

#ifndef ORVEX_FILESYSTEM_UTF8_CODECVT_FACET_HPP
#define ORVEX_FILESYSTEM_UTF8_CODECVT_FACET_HPP

#include "orvex/system/config.hpp"
#ifdef ORVEX_CXX17

#include <cstddef>
#include <cwchar>
#include <locale>

namespace orvex {
namespace filesystem {
namespace detail {

class ORVEX_API utf8_codecvt_facet : public std::codecvt<wchar_t, char, std::mbstate_t> {
 public:
  // `no_locale_manage` is the facet's reference argument: 0 lets the
  // locales holding the facet delete it with the last of them.
  explicit utf8_codecvt_facet(std::size_t no_locale_manage = 0);

  // The total number of octets of a character with lead octet `lead_octet`
  // (6 for octets that cannot lead).
  static unsigned int get_octet_count(unsigned char lead_octet);

  // The number of continuation octets needed to write `word`.
  unsigned int get_cont_octet_out_count(wchar_t word) const;

 protected:
  ~utf8_codecvt_facet() override;

  std::codecvt_base::result do_out(std::mbstate_t& state, const wchar_t* from,
                                   const wchar_t* from_end, const wchar_t*& from_next, char* to,
                                   char* to_end, char*& to_next) const override;
  std::codecvt_base::result do_in(std::mbstate_t& state, const char* from, const char* from_end,
                                  const char*& from_next, wchar_t* to, wchar_t* to_end,
                                  wchar_t*& to_next) const override;
  std::codecvt_base::result do_unshift(std::mbstate_t& state, char* to, char* to_end,
                                       char*& to_next) const override;
  int do_encoding() const noexcept override;
  bool do_always_noconv() const noexcept override;
  int do_length(std::mbstate_t& state, const char* from, const char* from_end,
                std::size_t max_limit) const override;
  int do_max_length() const noexcept override;

  // The same as the other `do_length`, for callers holding a const state.
  virtual int do_length(const std::mbstate_t& state, const char* from, const char* from_end,
                        std::size_t max_limit) const;
};

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_CXX17
#endif  // ORVEX_FILESYSTEM_UTF8_CODECVT_FACET_HPP

// SPDX-License-Identifier: MIT

// Narrow/wide conversion of path text through a codecvt facet, and the
// process-wide path locale that supplies the facet by default.

#include "orvex/filesystem/path_traits.hpp"

#include <cstring>
#include <cwchar>
#include <locale>
#include <memory>
#include <string>

#include "orvex/filesystem/exception.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/filesystem/utf8_codecvt_facet.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

namespace {

// Short conversions (85 narrow or 63 wide characters at most) fit a buffer
// of this many elements on the stack; longer ones get one of exactly the
// size they need.
constexpr std::size_t default_codecvt_buf_size = 256;

// Room offered per input character. One facet call must finish the text, so
// the room errs on the generous side for most text: UTF-8 never makes more
// wide characters than it reads octets, and most wide values take at most 4
// octets. Wide text rich in 5- and 6-octet values can still overrun it and
// is then reported as partial.
constexpr std::size_t narrow_to_wide_factor = 3;
constexpr std::size_t wide_to_narrow_factor = 4;
constexpr std::size_t wide_to_narrow_extra = 4;

// One call of the facet converts the whole input; anything but ok, partial
// included, is a failure: the buffer was sized for the whole text.
void convert_aux(const char* from, const char* from_end, wchar_t* to, wchar_t* to_end,
                 std::wstring& target, const path_traits::codecvt_type& cvt) {
  std::mbstate_t state = std::mbstate_t();
  const char* from_next = from;
  wchar_t* to_next = to;
  const std::codecvt_base::result res =
      cvt.in(state, from, from_end, from_next, to, to_end, to_next);
  if (res != std::codecvt_base::ok)
    throw system::system_error(res, codecvt_error_category(),
                               "orvex::filesystem::path codecvt to wstring");
  target.append(to, to_next);
}

void convert_aux(const wchar_t* from, const wchar_t* from_end, char* to, char* to_end,
                 std::string& target, const path_traits::codecvt_type& cvt) {
  std::mbstate_t state = std::mbstate_t();
  const wchar_t* from_next = from;
  char* to_next = to;
  const std::codecvt_base::result res =
      cvt.out(state, from, from_end, from_next, to, to_end, to_next);
  if (res != std::codecvt_base::ok)
    throw system::system_error(res, codecvt_error_category(),
                               "orvex::filesystem::path codecvt to string");
  target.append(to, to_next);
}

// The UTF-8 facet the path locale is built with. Its destructor is public
// (the base's is protected) only so that the facet can be released if
// building the locale fails before the locale has taken it over.
class path_locale_facet final : public detail::utf8_codecvt_facet {
 public:
  path_locale_facet() : detail::utf8_codecvt_facet(0) {}
  ~path_locale_facet() override = default;
};

std::locale make_path_locale() {
  const std::locale global;
  std::unique_ptr<path_locale_facet> facet(new path_locale_facet());
  // With reference argument 0 the locale owns the facet from here on and
  // deletes it with its last copy.
  std::locale loc(global, facet.get());
  facet.release();
  return loc;
}

// The process-wide path locale, made on first use (a copy of the global
// locale of that moment, with the UTF-8 facet as its wide converter) and
// destroyed at exit. If making it throws, the next call tries again.
std::locale& path_locale() {
  static std::locale loc = make_path_locale();
  return loc;
}

// Runs the one facet call over a buffer of `room` output characters: the
// fixed stack buffer (offered whole) when that is enough, else a heap buffer
// of exactly `room`, freed however the call ends.
template <class Out, class In, class Target>
void convert_in_buffer(const In* from, const In* from_end, std::size_t room, Target& to,
                       const path_traits::codecvt_type& cvt) {
  if (room > default_codecvt_buf_size) {
    const std::unique_ptr<Out[]> buf(new Out[room]);
    convert_aux(from, from_end, buf.get(), buf.get() + room, to, cvt);
  } else {
    Out buf[default_codecvt_buf_size];
    convert_aux(from, from_end, buf, buf + default_codecvt_buf_size, to, cvt);
  }
}

}  // namespace

namespace path_traits {

void convert(const char* from, const char* from_end, std::wstring& to, const codecvt_type& cvt) {
  if (from_end == nullptr) from_end = from + std::strlen(from);
  if (from == from_end) return;

  convert_in_buffer<wchar_t>(
      from, from_end, static_cast<std::size_t>(from_end - from) * narrow_to_wide_factor, to, cvt);
}

void convert(const wchar_t* from, const wchar_t* from_end, std::string& to,
             const codecvt_type& cvt) {
  if (from_end == nullptr) from_end = from + std::wcslen(from);
  if (from == from_end) return;

  convert_in_buffer<char>(
      from, from_end,
      static_cast<std::size_t>(from_end - from) * wide_to_narrow_factor + wide_to_narrow_extra, to,
      cvt);
}

}  // namespace path_traits

const path::codecvt_type& path::codecvt() { return std::use_facet<codecvt_type>(path_locale()); }

std::locale path::imbue(const std::locale& loc) {
  std::locale& current = path_locale();
  std::locale previous(current);
  current = loc;
  return previous;
}

}  // namespace filesystem
}  // namespace orvex

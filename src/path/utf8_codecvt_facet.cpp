// SPDX-License-Identifier: MIT

// The UTF-8 conversion facet: the six-octet form between char and a 32-bit
// wchar_t, checking only the structure of the octets.

#include "orvex/filesystem/utf8_codecvt_facet.hpp"

#include <cstdint>

namespace orvex {
namespace filesystem {
namespace detail {

// The continuation count needed to write a wide value, by the width of
// wchar_t. Only the 32-bit form exists: every POSIX target of the library
// has a 4-byte wchar_t.
namespace detail {

template <std::size_t WcharSize>
unsigned int get_cont_octet_out_count_impl(wchar_t word);

template <>
inline unsigned int get_cont_octet_out_count_impl<4>(wchar_t word) {
  // Compared as a signed 32-bit value: negative values, which have no
  // encoding (do_out refuses them), count as 0.
  const std::int32_t value = static_cast<std::int32_t>(word);
  if (value < 0x80) return 0;
  if (value < 0x800) return 1;
  if (value < 0x10000) return 2;
  if (value < 0x200000) return 3;
  if (value < 0x4000000) return 4;
  return 5;
}

}  // namespace detail

namespace {

static_assert(sizeof(wchar_t) == 4, "the UTF-8 facet expects a 32-bit wchar_t");

// The marker bits of the lead octet, indexed by the number of continuation
// octets that follow it.
constexpr std::uint32_t octet1_modifier_table[6] = {0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

// 10xxxxxx can only continue a character; 1111111x never appears in the
// six-octet form.
inline bool invalid_leading_octet(unsigned char octet) noexcept {
  return (octet >= 0x80 && octet < 0xC0) || octet > 0xFD;
}

inline bool invalid_continuing_octet(unsigned char octet) noexcept {
  return octet < 0x80 || octet > 0xBF;
}

// The lowest value each length may carry, indexed by the continuation count:
// a lower one has a shorter form. Accepting that overlong form would let
// C0 AE pass for '.', C0 AF for '/' and C0 80 for NUL, so that a name could
// turn into a separator or a dot-dot element once converted.
constexpr std::uint32_t lowest_value_table[6] = {0x00, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};

// Whether the octets read so far already prove a character of `cont_count`
// continuation octets overlong: `value` holds their bits and `remaining`
// continuation octets are still to come. The largest completion falls below
// the lowest value exactly when this holds, so it is true at the earliest
// octet that settles it: C0 and C1 alone, E0 80-9F, F0 80-8F, F8 80-87,
// FC 80-83.
inline bool proves_overlong(std::uint32_t value, unsigned int cont_count,
                            unsigned int remaining) noexcept {
  return value < (lowest_value_table[cont_count] >> (6 * remaining));
}

// The total octet count by lead octet. Octets that cannot lead a character
// count as the longest form, so that a length scan treats them as a
// character that does not fit.
inline unsigned int octet_count(unsigned char lead_octet) noexcept {
  if (lead_octet <= 0x7F) return 1;
  if (lead_octet < 0xC0) return 6;
  if (lead_octet <= 0xDF) return 2;
  if (lead_octet <= 0xEF) return 3;
  if (lead_octet <= 0xF7) return 4;
  if (lead_octet <= 0xFB) return 5;
  return 6;
}

}  // namespace

utf8_codecvt_facet::utf8_codecvt_facet(std::size_t no_locale_manage)
    : std::codecvt<wchar_t, char, std::mbstate_t>(no_locale_manage) {}

utf8_codecvt_facet::~utf8_codecvt_facet() = default;

unsigned int utf8_codecvt_facet::get_octet_count(unsigned char lead_octet) {
  return octet_count(lead_octet);
}

unsigned int utf8_codecvt_facet::get_cont_octet_out_count(wchar_t word) const {
  return detail::get_cont_octet_out_count_impl<sizeof(wchar_t)>(word);
}

std::codecvt_base::result utf8_codecvt_facet::do_in(std::mbstate_t&, const char* from,
                                                    const char* from_end, const char*& from_next,
                                                    wchar_t* to, wchar_t* to_end,
                                                    wchar_t*& to_next) const {
  while (from != from_end && to != to_end) {
    const unsigned char lead = static_cast<unsigned char>(*from);
    if (invalid_leading_octet(lead)) {
      from_next = from;
      to_next = to;
      return std::codecvt_base::error;
    }

    const unsigned int cont_octet_count = octet_count(lead) - 1;
    const char* const lead_pos = from;
    // Unsigned arithmetic: six octets carry 31 bits, which never overflows.
    std::uint32_t value = lead - octet1_modifier_table[cont_octet_count];
    ++from;

    unsigned int i = 0;
    for (;;) {
      if (proves_overlong(value, cont_octet_count, cont_octet_count - i)) {
        from_next = lead_pos;
        to_next = to;
        return std::codecvt_base::error;
      }
      if (i == cont_octet_count || from == from_end) break;
      const unsigned char octet = static_cast<unsigned char>(*from);
      if (invalid_continuing_octet(octet)) {
        from_next = from;
        to_next = to;
        return std::codecvt_base::error;
      }
      value = value * 64 + (octet - 0x80u);
      ++from;
      ++i;
    }

    if (i != cont_octet_count) {
      // The input ends inside this character: leave it whole for the next
      // call.
      from_next = lead_pos;
      to_next = to;
      return std::codecvt_base::partial;
    }
    *to++ = static_cast<wchar_t>(value);
  }
  from_next = from;
  to_next = to;
  return from == from_end ? std::codecvt_base::ok : std::codecvt_base::partial;
}

std::codecvt_base::result utf8_codecvt_facet::do_out(std::mbstate_t&, const wchar_t* from,
                                                     const wchar_t* from_end,
                                                     const wchar_t*& from_next, char* to,
                                                     char* to_end, char*& to_next) const {
  while (from != from_end && to != to_end) {
    // A negative value has no encoding. Writing its low 8 bits would turn,
    // say, 0xFFFFFF2F into '/'.
    if (static_cast<std::int32_t>(*from) < 0) {
      from_next = from;
      to_next = to;
      return std::codecvt_base::error;
    }
    const std::uint32_t word = static_cast<std::uint32_t>(*from);
    const unsigned int cont_octet_count =
        detail::get_cont_octet_out_count_impl<sizeof(wchar_t)>(*from);
    // A character that does not fit whole is not begun: both positions stay
    // at its start.
    if (static_cast<std::size_t>(to_end - to) <= cont_octet_count) {
      from_next = from;
      to_next = to;
      return std::codecvt_base::partial;
    }

    *to++ = static_cast<char>(static_cast<unsigned char>((word >> (6 * cont_octet_count)) +
                                                         octet1_modifier_table[cont_octet_count]));
    for (unsigned int shift = 6 * cont_octet_count; shift != 0;) {
      shift -= 6;
      *to++ = static_cast<char>(static_cast<unsigned char>(0x80u | ((word >> shift) & 0x3Fu)));
    }
    ++from;
  }
  from_next = from;
  to_next = to;
  return from == from_end ? std::codecvt_base::ok : std::codecvt_base::partial;
}

std::codecvt_base::result utf8_codecvt_facet::do_unshift(std::mbstate_t&, char* to, char*,
                                                         char*& to_next) const {
  // The encoding has no shift states.
  to_next = to;
  return std::codecvt_base::ok;
}

int utf8_codecvt_facet::do_encoding() const noexcept { return 0; }

bool utf8_codecvt_facet::do_always_noconv() const noexcept { return false; }

int utf8_codecvt_facet::do_length(std::mbstate_t&, const char* from, const char* from_end,
                                  std::size_t max_limit) const {
  // Characters are measured by their lead octet; the next octet is looked
  // at only to stop, as do_in does, at a character it proves overlong.
  // Continuation octets are not checked otherwise, and the octet at
  // from_end is never read.
  const char* pos = from;
  std::size_t chars = 0;
  while (chars < max_limit && pos < from_end) {
    const unsigned char lead = static_cast<unsigned char>(*pos);
    const unsigned int octets = octet_count(lead);
    if (octets > static_cast<std::size_t>(from_end - pos)) break;
    if (octets > 1 && !invalid_leading_octet(lead)) {
      const unsigned int cont_octet_count = octets - 1;
      const std::uint32_t value = lead - octet1_modifier_table[cont_octet_count];
      const unsigned char second = static_cast<unsigned char>(pos[1]);
      if (proves_overlong(value, cont_octet_count, cont_octet_count) ||
          (!invalid_continuing_octet(second) &&
           proves_overlong(value * 64 + (second - 0x80u), cont_octet_count, cont_octet_count - 1)))
        break;
    }
    pos += octets;
    ++chars;
  }
  return static_cast<int>(pos - from);
}

int utf8_codecvt_facet::do_length(const std::mbstate_t& state, const char* from,
                                  const char* from_end, std::size_t max_limit) const {
  // The state is never read, so a copy serves the by-reference overload.
  std::mbstate_t copy = state;
  return do_length(copy, from, from_end, max_limit);
}

int utf8_codecvt_facet::do_max_length() const noexcept { return 6; }

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

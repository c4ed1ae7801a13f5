// SPDX-License-Identifier: MIT

// The UTF-8 facet and the narrow/wide conversions built on it, on arbitrary
// bytes. The first byte chooses how much output room the facet gets in the
// limited runs; the rest is the text, read once as octets and once as wide
// values (four bytes each, any bit pattern, negative values included).
//
// Invariants:
// - `in` and `out` leave both positions inside their input and output, with
//   the result ok exactly when all input was taken; `out` gives error
//   exactly when it stops at a negative value, which has no encoding;
// - `in` consumes, when it does not fail, exactly the octets that `length`
//   measures for the same number of characters;
// - every value `in` stores came from its shortest form, so a value below
//   0x80 came from that one octet;
// - what `out` writes converts back with `in` to the same values, and holds
//   a '/', '.' or NUL octet exactly where a value was that character;
// - the path conversions throw exactly when the facet cannot finish in one
//   call with the buffer they size, and otherwise agree with it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <locale>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/filesystem/utf8_codecvt_facet.hpp"
#include "orvex/system/error_code.hpp"

namespace {

using orvex::filesystem::path;
using orvex_fuzz::show;
using codecvt_type = std::codecvt<wchar_t, char, std::mbstate_t>;

const codecvt_type& facet() {
  // The locale owns the facet (reference argument 0) and outlives every run.
  static const std::locale* loc =
      new std::locale(std::locale::classic(), new orvex::filesystem::detail::utf8_codecvt_facet(0));
  return std::use_facet<codecvt_type>(*loc);
}

std::string show_wide(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) {
    char buf[16];
    std::snprintf(buf, sizeof buf, " %08X", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

// The octets `out` writes for one value.
std::size_t encoded_size(wchar_t w) {
  const std::int32_t v = static_cast<std::int32_t>(w);
  if (v < 0x80) return 1;
  if (v < 0x800) return 2;
  if (v < 0x10000) return 3;
  if (v < 0x200000) return 4;
  if (v < 0x4000000) return 5;
  return 6;
}

struct in_result {
  std::codecvt_base::result result;
  std::size_t consumed;
  std::wstring stored;
};

in_result run_in(const std::string& octets, std::size_t room) {
  std::vector<wchar_t> out(room + 1, L'\0');
  std::mbstate_t state{};
  const char* from = octets.data();
  const char* from_end = from + octets.size();
  const char* from_next = nullptr;
  wchar_t* to = out.data();
  wchar_t* to_end = to + room;
  wchar_t* to_next = nullptr;
  const auto r = facet().in(state, from, from_end, from_next, to, to_end, to_next);
  const std::string what = show(octets) + " with room " + std::to_string(room);
  FUZZ_CHECK(from_next >= from && from_next <= from_end, "in: input position outside " + what);
  FUZZ_CHECK(to_next >= to && to_next <= to_end, "in: output position outside " + what);
  FUZZ_CHECK(r == std::codecvt_base::ok || r == std::codecvt_base::partial ||
                 r == std::codecvt_base::error,
             "in: result " + std::to_string(r) + " for " + what);
  FUZZ_CHECK((r == std::codecvt_base::ok) == (from_next == from_end),
             "in: ok does not match all input taken for " + what);
  if (r == std::codecvt_base::error)
    FUZZ_CHECK(from_next != from_end, "in: error at the end of the input for " + what);
  // Each stored value took exactly the octets of its shortest form: no
  // overlong form slips a '/', '.' or NUL through.
  const char* pos = from;
  for (const wchar_t* v = to; v != to_next; ++v) {
    FUZZ_CHECK(pos < from_next, "in: stored more values than it took octets in " + what);
    const unsigned char lead = static_cast<unsigned char>(*pos);
    const std::size_t length = orvex::filesystem::detail::utf8_codecvt_facet::get_octet_count(lead);
    FUZZ_CHECK(length == encoded_size(*v) && (*v >= 0x80 || lead == *v),
               "in: value" + show_wide(std::wstring(1, *v)) + " from " +
                   show(std::string(pos, std::min<std::size_t>(length, from_end - pos))) + " in " +
                   what);
    pos += length;
  }
  // An error may point into the character after them, at its bad
  // continuation octet.
  FUZZ_CHECK(pos == from_next || (r == std::codecvt_base::error && pos < from_next),
             "in: stored values do not account for the octets taken in " + what);
  return {r, static_cast<std::size_t>(from_next - from), std::wstring(to, to_next)};
}

void check_in(const std::string& octets, std::size_t room) {
  const in_result limited = run_in(octets, room);
  const in_result full = run_in(octets, octets.size());
  // With more room the same characters come first.
  FUZZ_CHECK(full.stored.compare(0, limited.stored.size(), limited.stored) == 0,
             "in: limited output is not a prefix of the full one for " + show(octets));
  for (const in_result* r : {&limited, &full}) {
    if (r->result == std::codecvt_base::error) continue;
    std::mbstate_t state{};
    const int measured =
        facet().length(state, octets.data(), octets.data() + octets.size(), r->stored.size());
    FUZZ_CHECK(measured >= 0 && static_cast<std::size_t>(measured) == r->consumed,
               "length " + std::to_string(measured) + " differs from in's " +
                   std::to_string(r->consumed) + " for " + show(octets));
  }
  std::mbstate_t state{};
  const int any = facet().length(state, octets.data(), octets.data() + octets.size(), room);
  FUZZ_CHECK(any >= 0 && static_cast<std::size_t>(any) <= octets.size(),
             "length outside the input for " + show(octets));
}

struct out_result {
  std::codecvt_base::result result;
  std::size_t taken;    // values converted
  std::string written;  // their octets
};

// Runs `out` over `wide` with `room` octets.
out_result run_out(const std::wstring& wide, std::size_t room) {
  std::vector<char> out(room + 1, '\0');
  std::mbstate_t state{};
  const wchar_t* from = wide.data();
  const wchar_t* from_end = from + wide.size();
  const wchar_t* from_next = nullptr;
  char* to = out.data();
  char* to_end = to + room;
  char* to_next = nullptr;
  const auto r = facet().out(state, from, from_end, from_next, to, to_end, to_next);
  const std::string what = show_wide(wide) + " with room " + std::to_string(room);
  FUZZ_CHECK(from_next >= from && from_next <= from_end, "out: input position outside " + what);
  FUZZ_CHECK(to_next >= to && to_next <= to_end, "out: output position outside " + what);
  FUZZ_CHECK(r == std::codecvt_base::ok || r == std::codecvt_base::partial ||
                 r == std::codecvt_base::error,
             "out: result " + std::to_string(r) + " for " + what);
  FUZZ_CHECK((r == std::codecvt_base::ok) == (from_next == from_end),
             "out: ok does not match all input taken for " + what);
  const std::size_t taken = static_cast<std::size_t>(from_next - from);
  for (std::size_t i = 0; i < taken; ++i)
    FUZZ_CHECK(wide[i] >= 0, "out: converted a negative value in " + what);
  if (r == std::codecvt_base::error)
    FUZZ_CHECK(*from_next < 0, "out: error at a value that has an encoding in " + what);
  else if (r == std::codecvt_base::partial)
    FUZZ_CHECK(*from_next >= 0 || to_next == to_end,
               "out: partial at a negative value with room left in " + what);
  std::size_t expected = 0;
  for (std::size_t i = 0; i < taken; ++i) expected += encoded_size(wide[i]);
  FUZZ_CHECK(static_cast<std::size_t>(to_next - to) == expected,
             "out: wrote " + std::to_string(to_next - to) + " octets, not " +
                 std::to_string(expected) + ", for " + what);
  // Multi-octet forms hold only octets from 0x80 up, so each '/', '.' or
  // NUL written stands for that very value.
  for (char special : {'/', '.', '\0'}) {
    FUZZ_CHECK(std::count(to, to_next, special) == std::count(from, from_next, special),
               "out: made " + show(std::string(1, special)) + " from another value in " + what);
  }
  return {r, taken, std::string(to, to_next)};
}

void check_out(const std::wstring& wide, std::size_t room) {
  for (std::size_t r : {room, wide.size() * 6}) {
    const out_result out = run_out(wide, r);
    const in_result back = run_in(out.written, out.taken);
    FUZZ_CHECK(back.result == std::codecvt_base::ok && back.stored == wide.substr(0, out.taken),
               "out then in does not round-trip" + show_wide(wide.substr(0, out.taken)) + " via " +
                   show(out.written) + ": got" + show_wide(back.stored));
  }
}

bool is_codecvt_failure(const orvex::system::system_error& e, int value) {
  return std::strcmp(e.code().category().name(), "codecvt") == 0 && e.code().value() == value;
}

void check_path_conversions(const std::string& octets, const std::wstring& wide) {
  // Narrow to wide: one call of `in` with room for every octet.
  const in_result expected = run_in(octets, octets.size());
  try {
    const std::wstring got = path(octets).wstring();
    FUZZ_CHECK(expected.result == std::codecvt_base::ok,
               "wstring() did not throw for " + show(octets));
    FUZZ_CHECK(got == expected.stored, "wstring() differs from the facet for " + show(octets));
  } catch (const orvex::system::system_error& e) {
    FUZZ_CHECK(expected.result != std::codecvt_base::ok && is_codecvt_failure(e, expected.result),
               std::string("wstring() threw '") + e.what() + "' for " + show(octets));
  }

  // Wide to narrow: 4 octets per value plus 4, or the 256-octet stack
  // buffer when that is enough.
  std::wstring positive = wide;
  for (wchar_t& w : positive) w = static_cast<wchar_t>(static_cast<std::uint32_t>(w) & 0x7FFFFFFF);
  std::size_t needed = 0;
  for (wchar_t w : positive) needed += encoded_size(w);
  const std::size_t buffer = std::max<std::size_t>(256, 4 * positive.size() + 4);
  try {
    const path p(positive);
    FUZZ_CHECK(needed <= buffer || positive.empty(),
               "path(wstring) did not throw for" + show_wide(positive));
    FUZZ_CHECK(p.native().size() == needed,
               "path(wstring) wrote the wrong size for" + show_wide(positive));
    FUZZ_CHECK(p.wstring() == positive,
               "path(wstring).wstring() does not round-trip" + show_wide(positive));
  } catch (const orvex::system::system_error& e) {
    FUZZ_CHECK(needed > buffer && is_codecvt_failure(e, std::codecvt_base::partial),
               std::string("path(wstring) threw '") + e.what() + "' for" + show_wide(positive));
  }

  // The raw values, negative ones included: the path agrees with one call
  // of `out` over the same buffer, and throws what it returns.
  const out_result out = run_out(wide, std::max<std::size_t>(256, 4 * wide.size() + 4));
  try {
    const path p(wide);
    FUZZ_CHECK(out.result == std::codecvt_base::ok && p.native() == out.written,
               "path(wstring) differs from the facet for" + show_wide(wide));
  } catch (const orvex::system::system_error& e) {
    FUZZ_CHECK(out.result != std::codecvt_base::ok && is_codecvt_failure(e, out.result),
               std::string("path(wstring) threw '") + e.what() + "' for" + show_wide(wide));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t room = data[0];
  const std::string octets(reinterpret_cast<const char*>(data + 1), size - 1);

  std::wstring wide;
  for (std::size_t i = 0; i + 4 <= octets.size(); i += 4) {
    std::uint32_t v;
    std::memcpy(&v, octets.data() + i, 4);
    wide += static_cast<wchar_t>(v);
  }

  check_in(octets, room);
  check_out(wide, room);
  // The values `in` decodes are a second, more typical source for `out`.
  check_out(run_in(octets, octets.size()).stored, room);
  check_path_conversions(octets, wide);
  return 0;
}

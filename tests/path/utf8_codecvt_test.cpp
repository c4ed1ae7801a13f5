// SPDX-License-Identifier: MIT

// The UTF-8 facet through the standard codecvt interface: results and
// positions of both conversions, the six-octet form, length measuring, and
// round trips of every value it can write.
#include <gtest/gtest.h>

#include <cstdint>
#include <locale>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"

namespace {

namespace fs = orvex::filesystem;
using codecvt_type = std::codecvt<wchar_t, char, std::mbstate_t>;
using result = std::codecvt_base::result;

// A locale owning a fresh facet, as the library's own path locale does.
const codecvt_type& facet() {
  static const std::locale loc(std::locale::classic(), new fs::detail::utf8_codecvt_facet(0));
  return std::use_facet<codecvt_type>(loc);
}

std::string hex(const std::string& octets) {
  std::ostringstream out;
  for (unsigned char c : octets) out << std::hex << static_cast<unsigned>(c) << ' ';
  return out.str();
}

struct in_outcome {
  result res;
  std::size_t consumed;  // from_next - from
  std::wstring stored;   // [to, to_next)
};

// Runs in() over a heap copy of exactly the input's size (so that reading
// past from_end shows up under the address sanitizer), with `room` wide
// characters of output.
in_outcome run_in(const std::string& octets, std::size_t room) {
  std::unique_ptr<char[]> input(new char[octets.size() + (octets.empty() ? 1 : 0)]);
  octets.copy(input.get(), octets.size());
  std::vector<wchar_t> output(room + 1, L'#');
  std::mbstate_t state{};
  const char* from_next = nullptr;
  wchar_t* to_next = nullptr;
  const result res = facet().in(state, input.get(), input.get() + octets.size(), from_next,
                                output.data(), output.data() + room, to_next);
  EXPECT_EQ(output[room], L'#') << "wrote past to_end";
  return {res, static_cast<std::size_t>(from_next - input.get()),
          std::wstring(output.data(), to_next)};
}

struct out_outcome {
  result res;
  std::size_t consumed;
  std::string stored;
};

out_outcome run_out(const std::wstring& wide, std::size_t room) {
  std::unique_ptr<wchar_t[]> input(new wchar_t[wide.size() + (wide.empty() ? 1 : 0)]);
  wide.copy(input.get(), wide.size());
  std::vector<char> output(room + 1, '#');
  std::mbstate_t state{};
  const wchar_t* from_next = nullptr;
  char* to_next = nullptr;
  const result res = facet().out(state, input.get(), input.get() + wide.size(), from_next,
                                 output.data(), output.data() + room, to_next);
  EXPECT_EQ(output[room], '#') << "wrote past to_end";
  return {res, static_cast<std::size_t>(from_next - input.get()),
          std::string(output.data(), to_next)};
}

TEST(Utf8FacetIn, ResultsAndPositions) {
  struct row {
    const char* what;
    std::string octets;
    std::size_t room;
    result res;
    std::size_t consumed;
    std::wstring stored;
  };
  const std::vector<row> rows = {
      {"ascii", "abc", 8, result::ok, 3, L"abc"},
      {"two octets", "\xC3\xA9", 8, result::ok, 2, L"\xE9"},
      {"three octets", "\xE2\x82\xAC", 8, result::ok, 3, L"\x20AC"},
      {"four octets", "\xF4\x8F\xBF\xBF", 8, result::ok, 4, L"\x10FFFF"},
      {"five octets", "\xF8\x88\x80\x80\x80", 8, result::ok, 5, std::wstring(1, 0x200000)},
      {"six octets", "\xFC\x84\x80\x80\x80\x80", 8, result::ok, 6, std::wstring(1, 0x4000000)},
      {"largest six", "\xFD\xBF\xBF\xBF\xBF\xBF", 8, result::ok, 6, std::wstring(1, 0x7FFFFFFF)},
      {"surrogate", "\xED\xA0\x80", 8, result::ok, 3, std::wstring(1, 0xD800)},
      {"lowest two", "\xC2\x80", 8, result::ok, 2, L"\x80"},
      {"lowest three", "\xE0\xA0\x80", 8, result::ok, 3, L"\x800"},
      {"lowest four", "\xF0\x90\x80\x80", 8, result::ok, 4, L"\x10000"},
      {"mixed", "a\xC3\xA9\xE2\x82\xAC", 8, result::ok, 6, L"a\xE9\x20AC"},
      {"empty", "", 8, result::ok, 0, L""},
      {"empty, no room", "", 0, result::ok, 0, L""},
      // Malformed: from_next at the octet that broke the rules.
      {"stray continuation", "a\x80", 8, result::error, 1, L"a"},
      {"continuation first", "\xBF", 8, result::error, 0, L""},
      {"0xFE", "\xFE", 8, result::error, 0, L""},
      {"0xFF after text", "ab\xFF", 8, result::error, 2, L"ab"},
      {"bad continuation", "\xC3\x41", 8, result::error, 1, L""},
      {"bad third octet", "\xC3\xA9\xE2\x82\x41", 8, result::error, 4, L"\xE9"},
      {"bad octet before the end", "\xE2\x41", 8, result::error, 1, L""},
      // Overlong forms: error at the lead octet, as soon as the octets seen
      // leave no shortest form to complete.
      {"overlong NUL", std::string("\xC0\x80", 2), 8, result::error, 0, L""},
      {"overlong dot", "\xC0\xAE", 8, result::error, 0, L""},
      {"overlong dot-dot element", "dir/\xC0\xAE\xC0\xAE", 8, result::error, 4, L"dir/"},
      {"overlong 0x7F", "\xC1\xBF", 8, result::error, 0, L""},
      {"C0 alone", "a\xC0", 8, result::error, 1, L"a"},
      {"C1 before a bad octet", "\xC1\x41", 8, result::error, 0, L""},
      {"overlong slash in three", "\xE0\x80\xAF", 8, result::error, 0, L""},
      {"overlong 0x7FF in three", "\xE0\x9F\xBF", 8, result::error, 0, L""},
      {"E0 80 at the end", "\xE0\x80", 8, result::error, 0, L""},
      {"E0 80 before a bad octet", "\xE0\x80\x41", 8, result::error, 0, L""},
      {"E0 before a bad octet", "\xE0\x41", 8, result::error, 1, L""},
      {"overlong in four", "\xF0\x8F\xBF\xBF", 8, result::error, 0, L""},
      {"F0 80 at the end", "\xF0\x80", 8, result::error, 0, L""},
      {"overlong slash in five", "\xF8\x80\x80\x80\xAF", 8, result::error, 0, L""},
      {"F8 87 at the end", "\xF8\x87", 8, result::error, 0, L""},
      {"overlong in six", "\xFC\x83\xBF\xBF\xBF\xBF", 8, result::error, 0, L""},
      {"FC 80 at the end", "ab\xFC\x80", 8, result::error, 2, L"ab"},
      // Truncated: from_next back at the lead octet.
      {"truncated three", "\xE2\x82", 8, result::partial, 0, L""},
      {"truncated after text", "a\xE2\x82", 8, result::partial, 1, L"a"},
      {"truncated six", "\xFC\x84\x80\x80\x80", 8, result::partial, 0, L""},
      // From E0 up a lead alone proves nothing: the next octet settles it.
      {"E0 alone", "\xE0", 8, result::partial, 0, L""},
      {"E0 A0 at the end", "\xE0\xA0", 8, result::partial, 0, L""},
      {"FC alone", "\xFC", 8, result::partial, 0, L""},
      {"lead alone", "ab\xC3", 8, result::partial, 2, L"ab"},
      // Output that runs out.
      {"no room", "abc", 0, result::partial, 0, L""},
      {"room for two", "abc", 2, result::partial, 2, L"ab"},
      {"room ends before multi-octet", "\xC3\xA9\xE2\x82\xAC", 1, result::partial, 2, L"\xE9"},
      {"room exact", "\xC3\xA9\xE2\x82\xAC", 2, result::ok, 5, L"\xE9\x20AC"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const in_outcome got = run_in(r.octets, r.room);
    EXPECT_EQ(got.res, r.res);
    EXPECT_EQ(got.consumed, r.consumed);
    EXPECT_EQ(got.stored, r.stored);
  }
}

// The lowest value of each octet count: a form of that many octets carrying
// less is overlong.
const std::uint32_t lowest_of_length[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};

// The second octets, from 0x80 up to this bound, that prove a form with this
// lead overlong before it is complete (C0 and C1 prove it alone).
unsigned overlong_second_below(unsigned lead) {
  switch (lead) {
    case 0xE0:
      return 0xA0;
    case 0xF0:
      return 0x90;
    case 0xF8:
      return 0x88;
    case 0xFC:
      return 0x84;
    default:
      return 0x80;
  }
}

// Every lead with every second octet, completed with the lowest and with the
// highest continuation octets: the form converts exactly when it carries at
// least the lowest value of its length, and then back to the same octets;
// otherwise it is an error at the lead, and already so for the octets that
// prove it (the lead alone, or the lead and the second octet), where an
// unproven beginning is partial.
TEST(Utf8FacetIn, AcceptsExactlyTheShortestForms) {
  for (unsigned lead = 0xC0; lead <= 0xFD; ++lead) {
    const std::size_t length =
        fs::detail::utf8_codecvt_facet::get_octet_count(static_cast<unsigned char>(lead));
    const bool lead_proves = lead < 0xC2;
    const in_outcome alone = run_in(std::string(1, static_cast<char>(lead)), 1);
    EXPECT_EQ(alone.res, lead_proves ? result::error : result::partial) << std::hex << lead;
    EXPECT_EQ(alone.consumed, 0u);
    for (unsigned second = 0x80; second <= 0xBF; ++second) {
      for (unsigned rest : {0x80u, 0xBFu}) {
        std::string octets{static_cast<char>(lead), static_cast<char>(second)};
        std::uint32_t value = (lead & (0x7Fu >> length)) * 64 + (second & 0x3Fu);
        for (std::size_t i = 2; i < length; ++i) {
          octets += static_cast<char>(rest);
          value = value * 64 + (rest & 0x3Fu);
        }
        SCOPED_TRACE(hex(octets));
        const bool shortest = value >= lowest_of_length[length];
        const bool pair_proves = lead_proves || second < overlong_second_below(lead);
        EXPECT_EQ(pair_proves, !shortest) << "the table above is wrong";
        if (length > 2) {
          const in_outcome pair = run_in(octets.substr(0, 2), 1);
          EXPECT_EQ(pair.res, pair_proves ? result::error : result::partial);
          EXPECT_EQ(pair.consumed, 0u);
        }
        const in_outcome whole = run_in(octets, 1);
        EXPECT_EQ(whole.res, shortest ? result::ok : result::error);
        EXPECT_EQ(whole.consumed, shortest ? octets.size() : 0u);
        if (shortest) {
          EXPECT_EQ(whole.stored, std::wstring(1, static_cast<wchar_t>(value)));
          EXPECT_EQ(hex(run_out(whole.stored, 6).stored), hex(octets));
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(Utf8FacetOut, ResultsAndPositions) {
  struct row {
    const char* what;
    std::wstring wide;
    std::size_t room;
    result res;
    std::size_t consumed;
    std::string stored;
  };
  const auto w = [](std::int64_t v) { return std::wstring(1, static_cast<wchar_t>(v)); };
  const std::vector<row> rows = {
      {"NUL", w(0), 8, result::ok, 1, std::string(1, '\0')},
      {"0x7F", w(0x7F), 8, result::ok, 1, "\x7F"},
      {"0x80", w(0x80), 8, result::ok, 1, "\xC2\x80"},
      {"0xE9", w(0xE9), 8, result::ok, 1, "\xC3\xA9"},
      {"0x7FF", w(0x7FF), 8, result::ok, 1, "\xDF\xBF"},
      {"0x800", w(0x800), 8, result::ok, 1, "\xE0\xA0\x80"},
      {"euro", w(0x20AC), 8, result::ok, 1, "\xE2\x82\xAC"},
      {"0xFFFF", w(0xFFFF), 8, result::ok, 1, "\xEF\xBF\xBF"},
      {"0x10000", w(0x10000), 8, result::ok, 1, "\xF0\x90\x80\x80"},
      {"0x1FFFFF", w(0x1FFFFF), 8, result::ok, 1, "\xF7\xBF\xBF\xBF"},
      {"0x200000", w(0x200000), 8, result::ok, 1, "\xF8\x88\x80\x80\x80"},
      {"0x3FFFFFF", w(0x3FFFFFF), 8, result::ok, 1, "\xFB\xBF\xBF\xBF\xBF"},
      {"0x4000000", w(0x4000000), 8, result::ok, 1, "\xFC\x84\x80\x80\x80\x80"},
      {"0x7FFFFFFF", w(0x7FFFFFFF), 8, result::ok, 1, "\xFD\xBF\xBF\xBF\xBF\xBF"},
      // A negative value has no encoding: error at that value, never its
      // low 8 bits ('.', '/', NUL).
      {"-1", w(-1), 8, result::error, 0, ""},
      {"0xFFFFFF2E", w(0xFFFFFF2E), 8, result::error, 0, ""},
      {"0xFFFFFF2F after text", L"a" + w(0xFFFFFF2F), 8, result::error, 1, "a"},
      {"0xFFFFFF00 after a euro", L"\x20AC" + w(0xFFFFFF00) + L"b", 8, result::error, 1,
       "\xE2\x82\xAC"},
      {"0x80000000", w(0x80000000), 8, result::error, 0, ""},
      {"negative with no room", w(-1), 0, result::partial, 0, ""},
      {"empty", L"", 8, result::ok, 0, ""},
      // Output that runs out: both positions at the first value not written.
      {"euro in two", w(0x20AC), 2, result::partial, 0, ""},
      {"no room", L"a", 0, result::partial, 0, ""},
      {"a then euro in three", L"a\x20AC", 3, result::partial, 1, "a"},
      {"euro fills exactly",
       L"\x20AC"
       L"a",
       3, result::partial, 1, "\xE2\x82\xAC"},
      {"exact fit", L"\x20AC", 3, result::ok, 1, "\xE2\x82\xAC"},
      {"six in five", w(0x4000000), 5, result::partial, 0, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const out_outcome got = run_out(r.wide, r.room);
    EXPECT_EQ(got.res, r.res);
    EXPECT_EQ(got.consumed, r.consumed);
    EXPECT_EQ(hex(got.stored), hex(r.stored));
  }
}

TEST(Utf8Facet, FixedProperties) {
  const codecvt_type& cvt = facet();
  EXPECT_EQ(cvt.encoding(), 0);
  EXPECT_FALSE(cvt.always_noconv());
  EXPECT_EQ(cvt.max_length(), 6);

  char buf[4] = {'#', '#', '#', '#'};
  char* to_next = nullptr;
  std::mbstate_t state{};
  EXPECT_EQ(cvt.unshift(state, buf, buf + 4, to_next), result::ok);
  EXPECT_EQ(to_next, buf);
  EXPECT_EQ(buf[0], '#');
}

TEST(Utf8Facet, OctetCountByLeadOctet) {
  struct row {
    unsigned lead;
    unsigned count;
  };
  const std::vector<row> rows = {{0x00, 1}, {0x7F, 1}, {0x80, 6}, {0xBF, 6}, {0xC0, 2}, {0xDF, 2},
                                 {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xF7, 4}, {0xF8, 5}, {0xFB, 5},
                                 {0xFC, 6}, {0xFD, 6}, {0xFE, 6}, {0xFF, 6}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.lead);
    EXPECT_EQ(fs::detail::utf8_codecvt_facet::get_octet_count(static_cast<unsigned char>(r.lead)),
              r.count);
  }
}

// Opens up the protected length operations, among them the one the class
// adds for a const state. With reference argument 1 the test owns it.
class exposed_facet : public fs::detail::utf8_codecvt_facet {
 public:
  exposed_facet() : utf8_codecvt_facet(1) {}
  using utf8_codecvt_facet::do_length;
};

TEST(Utf8Facet, LengthCountsWholeCharacters) {
  struct row {
    const char* what;
    std::string octets;
    std::size_t max_limit;
    int length;
  };
  const std::vector<row> rows = {
      {"all fit", "ab\xC3\xA9", 10, 4},
      {"two characters", "ab\xC3\xA9", 2, 2},
      {"three characters", "ab\xC3\xA9", 3, 4},
      {"max 0", "ab", 0, 0},
      {"cut lead", "a\xC3", 10, 1},
      {"empty", "", 10, 0},
      {"six octets whole", "\xFC\x84\x80\x80\x80\x80", 10, 6},
      {"six octets cut", "\xFC\x84\x80", 10, 0},
      // Only lead octets are looked at: a stray continuation octet counts as
      // six octets, and continuation octets are never checked.
      {"stray continuation",
       "a\x80"
       "bc",
       10, 1},
      {"stray continuation fits",
       "a\x80"
       "bcdefg",
       10, 8},
      {"unchecked continuation",
       "\xC3"
       "A",
       10, 2},
      // An overlong form ends the run at its lead, as in() stops there.
      {"overlong dot-dot element", "dir/\xC0\xAE\xC0\xAE", 10, 4},
      {"C1 after text", "ab\xC1\xBF", 10, 2},
      {"overlong in three", "a\xE0\x80\xAF", 10, 1},
      {"overlong in four", "\xF0\x8F\xBF\xBF", 10, 0},
      {"overlong in five", "\xF8\x87\xBF\xBF\xBF", 10, 0},
      {"overlong in six", "\xFC\x83\xBF\xBF\xBF\xBF", 10, 0},
      {"lowest three", "\xE0\xA0\x80", 10, 3},
      {"lowest six", "\xFC\x84\x80\x80\x80\x80", 10, 6},
      // Only a continuation octet can prove a form overlong.
      {"E0 before an unchecked octet",
       "\xE0"
       "AA",
       10, 3},
  };
  exposed_facet f;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Exactly sized, so that a read of the octet at from_end is caught.
    std::unique_ptr<char[]> input(new char[r.octets.size() + (r.octets.empty() ? 1 : 0)]);
    r.octets.copy(input.get(), r.octets.size());
    std::mbstate_t state{};
    const std::mbstate_t const_state{};
    const char* end = input.get() + r.octets.size();
    EXPECT_EQ(facet().length(state, input.get(), end, r.max_limit), r.length);
    EXPECT_EQ(f.do_length(const_state, input.get(), end, r.max_limit), r.length);
  }
  const char text[] = "abc";
  std::mbstate_t state{};
  EXPECT_EQ(facet().length(state, text + 2, text, 10), 0) << "from after from_end";
}

// --- round trips -------------------------------------------------------------

// The number of octets the six-octet form gives a non-negative value.
std::size_t encoded_size(std::uint32_t v) {
  if (v < 0x80) return 1;
  if (v < 0x800) return 2;
  if (v < 0x10000) return 3;
  if (v < 0x200000) return 4;
  if (v < 0x4000000) return 5;
  return 6;
}

// Converts `wide` to octets and back with ample room, and checks both
// results, the octet count and that re-encoding gives the same octets.
// Returns a description of the first discrepancy, empty when there is none.
std::string round_trip(const std::wstring& wide) {
  std::size_t expected_octets = 0;
  for (wchar_t c : wide) expected_octets += encoded_size(static_cast<std::uint32_t>(c));

  const out_outcome out = run_out(wide, 6 * wide.size());
  if (out.res != result::ok || out.consumed != wide.size())
    return "out() result " + std::to_string(out.res);
  if (out.stored.size() != expected_octets)
    return "out() wrote " + std::to_string(out.stored.size()) + " octets, expected " +
           std::to_string(expected_octets);
  const in_outcome in = run_in(out.stored, wide.size());
  if (in.res != result::ok || in.consumed != out.stored.size())
    return "in() result " + std::to_string(in.res) + " of " + hex(out.stored);
  if (in.stored != wide) return "in() did not give the values back from " + hex(out.stored);
  return std::string();
}

std::string describe(const std::wstring& wide) {
  std::ostringstream os;
  os << std::hex;
  for (wchar_t c : wide) os << "0x" << static_cast<std::uint32_t>(c) << ' ';
  return os.str();
}

// Every value of one to four octets one by one, and every value at or next
// to a power of two up to 2^31.
TEST(Utf8FacetRoundTrip, EveryValueUpToFourOctetsAndEveryPowerOfTwoNeighbour) {
  std::wstring batch;
  const auto flush = [&]() -> bool {
    const std::string problem = round_trip(batch);
    if (!problem.empty()) {
      // Narrow the batch down to the single value that fails.
      for (wchar_t c : batch) {
        const std::string single = round_trip(std::wstring(1, c));
        if (!single.empty()) {
          ADD_FAILURE() << describe(std::wstring(1, c)) << ": " << single;
          return false;
        }
      }
      ADD_FAILURE() << "batch fails: " << problem;
      return false;
    }
    batch.clear();
    return true;
  };
  for (std::uint32_t v = 0; v < 0x200000; ++v) {
    batch.push_back(static_cast<wchar_t>(v));
    if (batch.size() == 4096 && !flush()) return;
  }
  for (int bit = 0; bit < 31; ++bit) {
    const std::uint32_t p = std::uint32_t{1} << bit;
    for (std::uint32_t v : {p - 1, p, p + 1, 2 * p - 1}) batch.push_back(static_cast<wchar_t>(v));
  }
  batch.push_back(static_cast<wchar_t>(0x7FFFFFFE));
  batch.push_back(static_cast<wchar_t>(0x7FFFFFFF));
  flush();
}

// Generated strings: each picks an octet length (1 to 6) per character and
// then a value of that length, so that the rare long forms are as common as
// the short ones.
TEST(Utf8FacetRoundTrip, GeneratedStringsOfEveryLength) {
  std::mt19937 gen(20261220);
  const std::uint32_t lowest[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
  const std::uint32_t highest[6] = {0x7F, 0x7FF, 0xFFFF, 0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFF};
  std::uniform_int_distribution<int> length_class(0, 5);
  std::uniform_int_distribution<std::size_t> string_length(0, 300);
  for (int n = 0; n < 20000; ++n) {
    std::wstring wide(string_length(gen), L'\0');
    for (wchar_t& c : wide) {
      const int k = length_class(gen);
      c = static_cast<wchar_t>(
          std::uniform_int_distribution<std::uint32_t>(lowest[k], highest[k])(gen));
    }
    const std::string problem = round_trip(wide);
    if (!problem.empty()) {
      ADD_FAILURE() << "string " << n << " (" << describe(wide) << "): " << problem;
      return;
    }
  }
}

}  // namespace

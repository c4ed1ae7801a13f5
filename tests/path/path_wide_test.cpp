// SPDX-License-Identifier: MIT

// Narrow/wide conversion of path text: the single facet call and its buffer,
// the errors it throws, the path locale and its replacement, and the wide
// members of path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <list>
#include <locale>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"

// Array allocations of the whole program are counted, so that a test can
// tell the conversion's heap buffer from its stack buffer. Nothing else in
// the measured stretch allocates arrays.
namespace {
std::size_t array_allocations = 0;
std::size_t last_array_bytes = 0;
}  // namespace

void* operator new[](std::size_t bytes) {
  ++array_allocations;
  last_array_bytes = bytes;
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = orvex::filesystem;
namespace path_traits = fs::path_traits;
using codecvt_type = std::codecvt<wchar_t, char, std::mbstate_t>;
using result = std::codecvt_base::result;

// The UTF-8 facet, recording how it is called, and optionally answering
// with a forced result instead of converting.
class recording_facet : public fs::detail::utf8_codecvt_facet {
 public:
  // By default the test owns the facet (reference argument 1).
  explicit recording_facet(std::size_t refs = 1) : utf8_codecvt_facet(refs) {}

  mutable int calls = 0;
  mutable std::size_t room = 0;  // output elements offered by the last call
  int forced = -1;               // a result to return, or -1 to convert

 protected:
  result do_in(std::mbstate_t& state, const char* from, const char* from_end,
               const char*& from_next, wchar_t* to, wchar_t* to_end,
               wchar_t*& to_next) const override {
    ++calls;
    room = static_cast<std::size_t>(to_end - to);
    if (forced >= 0) {
      from_next = from;
      to_next = to;
      return static_cast<result>(forced);
    }
    return utf8_codecvt_facet::do_in(state, from, from_end, from_next, to, to_end, to_next);
  }
  result do_out(std::mbstate_t& state, const wchar_t* from, const wchar_t* from_end,
                const wchar_t*& from_next, char* to, char* to_end, char*& to_next) const override {
    ++calls;
    room = static_cast<std::size_t>(to_end - to);
    if (forced >= 0) {
      from_next = from;
      to_next = to;
      return static_cast<result>(forced);
    }
    return utf8_codecvt_facet::do_out(state, from, from_end, from_next, to, to_end, to_next);
  }
};

// Checks that `call` throws system_error (and nothing more derived) in the
// codecvt category with `value` and the what() text of `what_arg`.
::testing::AssertionResult ThrowsCodecvtError(const std::function<void()>& call, int value,
                                              const std::string& what_arg) {
  try {
    call();
  } catch (const fs::filesystem_error& e) {
    return ::testing::AssertionFailure() << "threw filesystem_error: " << e.what();
  } catch (const orvex::system::system_error& e) {
    if (std::string(e.code().category().name()) != "codecvt" || e.code().value() != value)
      return ::testing::AssertionFailure() << "code is " << e.code();
    if (&e.code().category() != &fs::codecvt_error_category())
      return ::testing::AssertionFailure() << "not the library's codecvt category";
    const std::string want = what_arg + ": " + fs::codecvt_error_category().message(value);
    if (want != e.what())
      return ::testing::AssertionFailure()
             << "what() is '" << e.what() << "', expected '" << want << "'";
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "nothing thrown";
}

const char* const to_wstring_what = "orvex::filesystem::path codecvt to wstring";
const char* const to_string_what = "orvex::filesystem::path codecvt to string";

TEST(PathTraits, EmptyInputAppendsNothingAndSkipsTheFacet) {
  recording_facet f;
  std::wstring wide = L"keep";
  const char narrow[] = "abc";
  path_traits::convert(narrow, narrow, wide, f);
  path_traits::convert("", nullptr, wide, f);
  std::string text = "keep";
  const wchar_t w[] = L"abc";
  path_traits::convert(w, w, text, f);
  path_traits::convert(L"", nullptr, text, f);
  EXPECT_EQ(wide, L"keep");
  EXPECT_EQ(text, "keep");
  EXPECT_EQ(f.calls, 0);
}

TEST(PathTraits, ConversionAppendsAndStopsAtTheGivenEnd) {
  const codecvt_type& cvt = fs::path::codecvt();
  std::wstring wide = L"x/";
  path_traits::convert(
      "a\xC3\xA9"
      "b-tail",
      nullptr, wide, cvt);
  EXPECT_EQ(wide,
            L"x/a\xE9"
            L"b-tail");
  const char bounded[] =
      "d\xE2\x82\xAC"
      "e";
  path_traits::convert(bounded, bounded + 4, wide, cvt);  // stops before 'e'
  EXPECT_EQ(wide,
            L"x/a\xE9"
            L"b-taild\x20AC");

  std::string text = "x/";
  path_traits::convert(L"a\xE9", nullptr, text, cvt);
  const wchar_t with_nul[] = {L'n', L'\0', L'u', L'\0'};
  path_traits::convert(with_nul, with_nul + 3, text, cvt);  // an embedded NUL is text
  EXPECT_EQ(text, std::string("x/a\xC3\xA9n\0u", 8));
}

// One facet call per conversion; up to 85 narrow or 63 wide characters it
// gets the whole 256-element stack buffer, beyond that a heap buffer of
// exactly 3 per narrow or 4 per wide character (plus 4).
TEST(PathTraits, BufferOfferedToTheSingleFacetCall) {
  struct row {
    std::size_t length;
    std::size_t room;
    bool heap;
  };
  const std::vector<row> narrow_rows = {
      {1, 256, false}, {85, 256, false}, {86, 258, true}, {1000, 3000, true}};
  for (const row& r : narrow_rows) {
    SCOPED_TRACE("narrow length " + std::to_string(r.length));
    recording_facet f;
    const std::string in(r.length, 'n');
    std::wstring out;
    out.reserve(r.length);
    const std::size_t allocations = array_allocations;
    path_traits::convert(in.data(), in.data() + in.size(), out, f);
    EXPECT_EQ(array_allocations - allocations, r.heap ? 1u : 0u);
    if (r.heap) {
      EXPECT_EQ(last_array_bytes, r.room * sizeof(wchar_t));
    }
    EXPECT_EQ(f.calls, 1);
    EXPECT_EQ(f.room, r.room);
    EXPECT_EQ(out, std::wstring(r.length, L'n'));
  }
  const std::vector<row> wide_rows = {
      {1, 256, false}, {63, 256, false}, {64, 260, true}, {1000, 4004, true}};
  for (const row& r : wide_rows) {
    SCOPED_TRACE("wide length " + std::to_string(r.length));
    recording_facet f;
    const std::wstring in(r.length, L'\x20AC');
    std::string out;
    out.reserve(3 * r.length);
    const std::size_t allocations = array_allocations;
    path_traits::convert(in.data(), in.data() + in.size(), out, f);
    EXPECT_EQ(array_allocations - allocations, r.heap ? 1u : 0u);
    if (r.heap) {
      EXPECT_EQ(last_array_bytes, r.room);
    }
    EXPECT_EQ(f.calls, 1);
    EXPECT_EQ(f.room, r.room);
    EXPECT_EQ(out.size(), 3 * r.length);
  }
}

TEST(PathTraits, EveryResultButOkIsThrownInTheCodecvtCategory) {
  for (int forced : {result::partial, result::error, result::noconv}) {
    SCOPED_TRACE(forced);
    recording_facet f;
    f.forced = forced;
    std::wstring wide = L"keep";
    EXPECT_TRUE(ThrowsCodecvtError([&] { path_traits::convert("abc", nullptr, wide, f); }, forced,
                                   to_wstring_what));
    std::string text = "keep";
    EXPECT_TRUE(ThrowsCodecvtError([&] { path_traits::convert(L"abc", nullptr, text, f); }, forced,
                                   to_string_what));
    EXPECT_EQ(wide, L"keep");
    EXPECT_EQ(text, "keep");
  }
}

TEST(PathTraits, DefaultFacetFailures) {
  const codecvt_type& cvt = fs::path::codecvt();
  std::wstring wide;
  std::string text;
  struct narrow_row {
    const char* what;
    std::string octets;
    int value;
  };
  const std::vector<narrow_row> narrow_rows = {
      {"continuation octet alone", "\x80", result::error},
      {"bad continuation", "ok\xC3\x41", result::error},
      {"ends inside a character", "ok\xE2\x82", result::partial},
      {"long text ending inside a character", std::string(200, 'a') + "\xF0", result::partial},
      // Overlong forms would pass for '.', '/' or NUL: "dir/.." from a last
      // element that is not "..".
      {"overlong dot-dot element", "dir/\xC0\xAE\xC0\xAE", result::error},
      {"overlong slash",
       "a\xC0\xAF"
       "etc",
       result::error},
      {"overlong NUL", std::string("a\xC0\x80", 3), result::error},
      {"overlong dot in three", "\xE0\x80\xAE", result::error},
      {"overlong slash in five", "\xF8\x80\x80\x80\xAF", result::error},
      {"ends in a proven overlong form", "ok\xE0\x80", result::error},
  };
  for (const narrow_row& r : narrow_rows) {
    SCOPED_TRACE(r.what);
    EXPECT_TRUE(ThrowsCodecvtError(
        [&] {
          path_traits::convert(r.octets.data(), r.octets.data() + r.octets.size(), wide, cvt);
        },
        r.value, to_wstring_what));
  }

  // Six-octet values overrun the room sized at 4 octets per value: 42 fit
  // the stack buffer (252 octets), 43 do not (258), nor do 63 (378 in 256)
  // or 64 (384 in 260).
  const wchar_t six = static_cast<wchar_t>(0x4000000);
  struct wide_row {
    std::size_t count;
    bool fits;
  };
  for (const wide_row& r :
       std::vector<wide_row>{{42, true}, {43, false}, {63, false}, {64, false}}) {
    SCOPED_TRACE(std::to_string(r.count) + " six-octet values");
    const std::wstring in(r.count, six);
    text.clear();
    const auto call = [&] { path_traits::convert(in.data(), in.data() + in.size(), text, cvt); };
    if (r.fits) {
      call();
      EXPECT_EQ(text.size(), 6 * r.count);
    } else {
      EXPECT_TRUE(ThrowsCodecvtError(call, result::partial, to_string_what));
      EXPECT_TRUE(text.empty());
    }
  }
  EXPECT_TRUE(wide.empty());

  // A negative value has no encoding; its low 8 bits would be '.', '/' or
  // NUL here.
  for (std::uint32_t v : {0xFFFFFF2Eu, 0xFFFFFF2Fu, 0xFFFFFF00u, 0x80000000u}) {
    SCOPED_TRACE(v);
    const std::wstring in = L"dir/" + std::wstring(2, static_cast<wchar_t>(v));
    text.clear();
    EXPECT_TRUE(ThrowsCodecvtError(
        [&] { path_traits::convert(in.data(), in.data() + in.size(), text, cvt); }, result::error,
        to_string_what));
    EXPECT_TRUE(text.empty());
  }

  // Shortest forms of every value up to 0x7FFFFFFF still convert, surrogates
  // and values above 0x10FFFF included.
  const std::wstring high = {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000),
                             static_cast<wchar_t>(0x7FFFFFFF)};
  const std::string high_octets = "\xED\xA0\x80\xF4\x90\x80\x80\xFD\xBF\xBF\xBF\xBF\xBF";
  text.clear();
  path_traits::convert(high.data(), high.data() + high.size(), text, cvt);
  EXPECT_EQ(text, high_octets);
  path_traits::convert(high_octets.data(), high_octets.data() + high_octets.size(), wide, cvt);
  EXPECT_EQ(wide, high);
}

// --- the path locale ---------------------------------------------------------

// Puts back whatever path locale was in effect, even when a test fails.
class PathLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = fs::path::imbue(std::locale());
    fs::path::imbue(saved_);
  }
  void TearDown() override { fs::path::imbue(saved_); }
  std::locale saved_;
};

TEST_F(PathLocale, ImbueReturnsThePreviousLocale) {
  // The default path locale converts with the library's UTF-8 facet.
  EXPECT_NE(dynamic_cast<const fs::detail::utf8_codecvt_facet*>(&fs::path::codecvt()), nullptr);

  recording_facet* first = new recording_facet(0);  // owned by the locales holding it
  const std::locale custom(std::locale::classic(), first);
  const std::locale before = fs::path::imbue(custom);
  const codecvt_type& before_facet = std::use_facet<codecvt_type>(before);
  EXPECT_NE(dynamic_cast<const fs::detail::utf8_codecvt_facet*>(&before_facet), nullptr);
  EXPECT_EQ(dynamic_cast<const recording_facet*>(&before_facet), nullptr);
  EXPECT_EQ(&fs::path::codecvt(), first);

  // Conversions of path now go through the installed facet.
  EXPECT_EQ(fs::path(L"w").native(), "w");
  EXPECT_EQ(fs::path("n").wstring(), L"n");
  EXPECT_EQ(first->calls, 2);

  // A second imbue hands back the locale given to the first.
  const std::locale second = fs::path::imbue(std::locale::classic());
  EXPECT_EQ(&std::use_facet<codecvt_type>(second), first);

  // The replaced default lives on in the returned copy, facet and all.
  std::wstring wide;
  path_traits::convert("\xC3\xA9", nullptr, wide, before_facet);
  EXPECT_EQ(wide, L"\xE9");

  fs::path::imbue(saved_);
  EXPECT_EQ(&fs::path::codecvt(), &std::use_facet<codecvt_type>(saved_));
}

// A facet of the test's own that maps every octet to a wide value 0x100
// above it, to show that conversions really use the replaced locale.
class offset_facet : public codecvt_type {
 public:
  offset_facet() : codecvt_type(std::size_t{0}) {}

 protected:
  result do_in(std::mbstate_t&, const char* from, const char* from_end, const char*& from_next,
               wchar_t* to, wchar_t* to_end, wchar_t*& to_next) const override {
    while (from != from_end && to != to_end) *to++ = 0x100 + static_cast<unsigned char>(*from++);
    from_next = from;
    to_next = to;
    return from == from_end ? ok : partial;
  }
  result do_out(std::mbstate_t&, const wchar_t* from, const wchar_t* from_end,
                const wchar_t*& from_next, char* to, char* to_end, char*& to_next) const override {
    while (from != from_end && to != to_end) *to++ = static_cast<char>(*from++ - 0x100);
    from_next = from;
    to_next = to;
    return from == from_end ? ok : partial;
  }
};

TEST_F(PathLocale, ReplacedFacetConvertsPaths) {
  fs::path::imbue(std::locale(std::locale::classic(), new offset_facet()));
  EXPECT_EQ(fs::path("ab").wstring(), L"\x161\x162");
  EXPECT_EQ(fs::path(L"\x161\x162").native(), "ab");
  // Narrow text is never converted, whatever the locale.
  EXPECT_EQ(fs::path("\x80\xFF").native(), "\x80\xFF");
}

// --- wide members of path ----------------------------------------------------

TEST(PathWide, ConstructAssignAppendAndRender) {
  const std::wstring euro_dir = L"\x20AC/x";
  EXPECT_EQ(fs::path(L"caf\xE9").native(), "caf\xC3\xA9");
  EXPECT_EQ(fs::path(euro_dir).native(), "\xE2\x82\xAC/x");
  EXPECT_EQ(fs::path(std::wstring(L"a\0b", 3)).native(), std::string("a\0b", 3));
  const std::list<wchar_t> chars = {L'd', L'\xE9'};
  EXPECT_EQ(fs::path(chars.begin(), chars.end()).native(), "d\xC3\xA9");
  EXPECT_EQ(fs::path(L"").native(), "");

  fs::path p("old");
  p = L"\xE9";
  EXPECT_EQ(p.native(), "\xC3\xA9");
  p = std::wstring(L"w");
  EXPECT_EQ(p.native(), "w");
  const std::vector<wchar_t> range = {L'r', L'/', L'\x20AC'};
  p.assign(range.begin(), range.end());
  EXPECT_EQ(p.native(), "r/\xE2\x82\xAC");

  EXPECT_EQ(fs::path("\xE2\x82\xAC/\xC3\xA9").wstring(), L"\x20AC/\xE9");
  EXPECT_EQ(fs::path("g").generic_wstring(), L"g");
  EXPECT_EQ(fs::path().wstring(), L"");
  // Narrow text is taken unchanged, malformed UTF-8 included.
  EXPECT_EQ(fs::path("\x80\xFF").native(), "\x80\xFF");
}

TEST(PathWide, AppendFollowsTheSeparatorRule) {
  struct row {
    const char* base;
    std::wstring tail;
    const char* joined;
  };
  const std::vector<row> rows = {
      {"a", L"\xE9", "a/\xC3\xA9"},
      {"a/", L"b", "a/b"},
      {"a", L"/b", "a/b"},
      {"", L"b", "b"},
      {"a", L"", "a"},
      {"/", L"b", "/b"},
      {"a//", L"b", "a//b"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.base);
    fs::path by_pointer(r.base);
    by_pointer /= r.tail.c_str();
    EXPECT_EQ(by_pointer.native(), r.joined);
    fs::path by_string(r.base);
    by_string /= r.tail;
    EXPECT_EQ(by_string.native(), r.joined);
    // The same as appending the converted text as a path.
    EXPECT_EQ(by_string.native(), (fs::path(r.base) / fs::path(r.tail)).native());
  }
  fs::path with_nul("a");
  with_nul /= std::wstring(L"b\0c", 3);
  EXPECT_EQ(with_nul.native(), std::string("a/b\0c", 5));
}

TEST(PathWide, FailedConversionLeavesThePathAsItWas) {
  const std::wstring too_long(64, static_cast<wchar_t>(0x4000000));
  fs::path p("keep");
  EXPECT_TRUE(ThrowsCodecvtError([&] { p /= too_long; }, result::partial, to_string_what));
  EXPECT_TRUE(ThrowsCodecvtError([&] { p /= too_long.c_str(); }, result::partial, to_string_what));
  EXPECT_TRUE(ThrowsCodecvtError([&] { p = too_long; }, result::partial, to_string_what));
  EXPECT_TRUE(ThrowsCodecvtError([&] { p = too_long.c_str(); }, result::partial, to_string_what));
  EXPECT_TRUE(ThrowsCodecvtError([&] { p.assign(too_long.begin(), too_long.end()); },
                                 result::partial, to_string_what));
  EXPECT_EQ(p.native(), "keep");
  EXPECT_TRUE(
      ThrowsCodecvtError([&] { fs::path(too_long).native(); }, result::partial, to_string_what));

  // A negative value is refused whichever member takes it.
  const std::wstring negative = {L'x', static_cast<wchar_t>(0xFFFFFF2F), L'y'};
  EXPECT_TRUE(ThrowsCodecvtError([&] { p /= negative; }, result::error, to_string_what));
  EXPECT_TRUE(ThrowsCodecvtError([&] { p /= negative.c_str(); }, result::error, to_string_what));
  EXPECT_TRUE(ThrowsCodecvtError([&] { p = negative; }, result::error, to_string_what));
  EXPECT_TRUE(ThrowsCodecvtError([&] { p.assign(negative.begin(), negative.end()); }, result::error,
                                 to_string_what));
  EXPECT_EQ(p.native(), "keep");
  EXPECT_TRUE(
      ThrowsCodecvtError([&] { fs::path(negative).native(); }, result::error, to_string_what));
  EXPECT_TRUE(ThrowsCodecvtError([] { fs::path("dir/\xC0\xAE\xC0\xAE").wstring(); }, result::error,
                                 to_wstring_what));
  EXPECT_TRUE(
      ThrowsCodecvtError([] { fs::path("a\x80").wstring(); }, result::error, to_wstring_what));
  EXPECT_TRUE(
      ThrowsCodecvtError([] { fs::path("a\xC3").wstring(); }, result::partial, to_wstring_what));
}

// Generated wide text of all octet lengths through path and back. Whether
// a text fits is known in advance: its UTF-8 length against the room, the
// larger of 256 and 4 per value plus 4.
TEST(PathWide, GeneratedTextRoundTripsWhenItFits) {
  std::mt19937 gen(4711);
  const std::uint32_t lowest[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
  const std::uint32_t highest[6] = {0x7F, 0x7FF, 0xFFFF, 0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFF};
  const std::size_t octets[6] = {1, 2, 3, 4, 5, 6};
  std::uniform_int_distribution<std::size_t> string_length(1, 150);
  int fitted = 0;
  int overran = 0;
  for (int n = 0; n < 5000; ++n) {
    // Octet lengths of at most 4 always fit; 4 to 6 octets mostly overrun
    // long texts; all lengths mixed fall on either side.
    static const int class_ranges[3][2] = {{0, 3}, {3, 5}, {0, 5}};
    std::uniform_int_distribution<int> length_class(class_ranges[n % 3][0], class_ranges[n % 3][1]);
    std::wstring wide(string_length(gen), L'\0');
    std::size_t utf8_size = 0;
    for (wchar_t& c : wide) {
      const int k = length_class(gen);
      c = static_cast<wchar_t>(
          std::uniform_int_distribution<std::uint32_t>(lowest[k], highest[k])(gen));
      utf8_size += octets[k];
    }
    const std::size_t room = std::max<std::size_t>(256, 4 * wide.size() + 4);
    try {
      const fs::path p(wide);
      if (utf8_size > room) {
        ADD_FAILURE() << "string " << n << " of " << utf8_size << " octets fit " << room;
        return;
      }
      if (p.native().size() != utf8_size || p.wstring() != wide) {
        ADD_FAILURE() << "string " << n << " did not round-trip";
        return;
      }
      ++fitted;
    } catch (const orvex::system::system_error& e) {
      if (utf8_size <= room || e.code().value() != result::partial) {
        ADD_FAILURE() << "string " << n << " of " << utf8_size << " octets in " << room << ": "
                      << e.what();
        return;
      }
      ++overran;
    }
  }
  EXPECT_GT(fitted, 1000);
  EXPECT_GT(overran, 1000);
}

}  // namespace

// SPDX-License-Identifier: MIT

// Walking a path element by element in both directions, and the
// element-wise comparison, equality, ordering and hashing built on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvex/filesystem/path.hpp"

namespace {

namespace fs = orvex::filesystem;

using element_list = std::vector<std::pair<std::string, std::size_t>>;

std::string show(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static const char digits[] = "0123456789abcdef";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return "'" + out + "'";
}

std::string show(const element_list& elements) {
  std::string out;
  for (const auto& e : elements) out += show(e.first) + "@" + std::to_string(e.second) + " ";
  return out;
}

element_list forward(const fs::path& p) {
  element_list out;
  for (fs::path::iterator it = p.begin(); it != p.end(); ++it)
    out.emplace_back((*it).native(), it.offset());
  return out;
}

// Walks back from end() to begin(), then reverses, so that the result reads
// in forward order. From every element reached, one step forward must lead
// back to where the step back began.
element_list backward(const fs::path& p) {
  element_list out;
  const fs::path::iterator first = p.begin();
  fs::path::iterator it = p.end();
  while (it != first) {
    const fs::path::iterator later = it;
    --it;
    out.emplace_back((*it).native(), it.offset());
    fs::path::iterator again = it;
    ++again;
    EXPECT_TRUE(again == later) << "forward from " << it.offset() << " reaches " << again.offset();
    EXPECT_EQ((*again).native(), (*later).native());
    if (out.size() > p.native().size() + 1) break;  // a walk that never reaches begin()
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The elements as the data model describes them, independently of the
// library's position functions: a root name ('//' followed by a name, or
// '//' alone), a root directory (its first separator after a root name, else
// the last of a leading run), the names, and "." for a trailing separator
// that does not belong to the root directory.
element_list model(const std::string& t) {
  element_list out;
  const std::size_t n = t.size();
  std::size_t i = 0;
  if (n >= 2 && t[0] == '/' && t[1] == '/' && (n == 2 || t[2] != '/')) {
    i = 2;
    while (i < n && t[i] != '/') ++i;
    out.emplace_back(t.substr(0, i), 0);
    if (i < n) out.emplace_back("/", i);
    while (i < n && t[i] == '/') ++i;
  } else if (n != 0 && t[0] == '/') {
    while (i < n && t[i] == '/') ++i;
    out.emplace_back("/", i - 1);
  }
  while (i < n) {
    if (t[i] == '/') {
      while (i < n && t[i] == '/') ++i;
      if (i == n) out.emplace_back(".", n - 1);
      continue;
    }
    const std::size_t start = i;
    while (i < n && t[i] != '/') ++i;
    out.emplace_back(t.substr(start, i - start), start);
  }
  return out;
}

struct iteration_row {
  const char* text;
  element_list elements;
};

TEST(PathIterate, ElementsAndOffsetsOfTellingTexts) {
  const iteration_row rows[] = {
      {"", {}},
      {"/", {{"/", 0}}},
      {"//", {{"//", 0}}},
      {"///", {{"/", 2}}},
      {"///a", {{"/", 2}, {"a", 3}}},
      {"////a/b", {{"/", 3}, {"a", 4}, {"b", 6}}},
      {"a/", {{"a", 0}, {".", 1}}},
      {"/a/", {{"/", 0}, {"a", 1}, {".", 2}}},
      {"a/b//", {{"a", 0}, {"b", 2}, {".", 4}}},
      {"a//b", {{"a", 0}, {"b", 3}}},
      {"./a", {{".", 0}, {"a", 2}}},
      {"a/./b", {{"a", 0}, {".", 2}, {"b", 4}}},
      {"/..", {{"/", 0}, {"..", 1}}},
      {"//net", {{"//net", 0}}},
      {"//net/", {{"//net", 0}, {"/", 5}}},
      {"//net/a", {{"//net", 0}, {"/", 5}, {"a", 6}}},
      {"//net//a//", {{"//net", 0}, {"/", 5}, {"a", 7}, {".", 9}}},
      {"//a", {{"//a", 0}}},
      {"//net///", {{"//net", 0}, {"/", 5}}},
      // Elements longer than the string's inline buffer, then shorter, then
      // longer again: the element's storage is reused step after step.
      {"/aaaaaaaaaaaaaaaaaaaa/b//cccccccccccccccccccccccccccccc/",
       {{"/", 0},
        {"aaaaaaaaaaaaaaaaaaaa", 1},
        {"b", 22},
        {"cccccccccccccccccccccccccccccc", 25},
        {".", 55}}},
      {"//nnnnnnnnnnnnnnnnnnnn/x", {{"//nnnnnnnnnnnnnnnnnnnn", 0}, {"/", 22}, {"x", 23}}},
  };
  for (const iteration_row& r : rows) {
    SCOPED_TRACE("path " + show(r.text));
    const fs::path p(r.text);
    EXPECT_EQ(forward(p), r.elements) << show(forward(p));
    EXPECT_EQ(backward(p), r.elements) << show(backward(p));
  }
  const fs::path empty;
  EXPECT_TRUE(empty.begin() == empty.end());
}

// Every text up to six characters over '/', '.', 'a', a non-ASCII byte and
// NUL: the forward walk matches the model, the backward walk yields the same
// elements at the same offsets and stops exactly on begin(), and a path
// rebuilt from the elements is equal to the original and hashes alike.
TEST(PathIterate, BothDirectionsAgreeOnEveryShortText) {
  const char alphabet[] = {'/', '.', 'a', '\xe9', '\0'};
  const int letters = sizeof alphabet;
  std::size_t checked = 0;
  for (std::size_t length = 0; length <= 6; ++length) {
    std::vector<int> digit(length, 0);
    for (;;) {
      std::string text;
      for (int d : digit) text += alphabet[d];
      SCOPED_TRACE("path " + show(text));
      const fs::path p(text);

      const element_list fwd = forward(p);
      ASSERT_EQ(fwd, model(text)) << show(fwd);
      ASSERT_EQ(backward(p), fwd) << show(backward(p));
      if (!fwd.empty()) {
        fs::path::iterator it = p.end();
        for (std::size_t i = 0; i < fwd.size(); ++i) --it;
        ASSERT_TRUE(it == p.begin());
        ASSERT_EQ((*it).native(), (*p.begin()).native());
      }
      ASSERT_EQ(static_cast<std::size_t>(std::distance(p.begin(), p.end())), fwd.size());

      fs::path rebuilt;
      for (const auto& e : fwd) rebuilt /= fs::path(e.first);
      ASSERT_EQ(p.compare(rebuilt), 0) << show(rebuilt.native());
      ASSERT_EQ(fs::hash_value(p), fs::hash_value(rebuilt)) << show(rebuilt.native());
      // The last element is the file name, unless a NUL cuts the name short.
      if (!fwd.empty() && text.find('\0') == std::string::npos) {
        ASSERT_EQ(p.filename().native(), fwd.back().first);
      }
      // Cutting the file name gives the parent path whatever the text.
      fs::path cut(p);
      ASSERT_EQ(cut.remove_filename().native(), p.parent_path().native());
      ++checked;

      std::size_t i = 0;
      while (i < length && ++digit[i] == letters) digit[i++] = 0;
      if (i == length) break;
    }
  }
  EXPECT_EQ(checked, 19531u);  // 5^0 + ... + 5^6
}

TEST(PathIterate, IsABidirectionalIteratorOverPathValues) {
  using traits = std::iterator_traits<fs::path::iterator>;
  static_assert(std::is_same<traits::iterator_category, std::bidirectional_iterator_tag>::value);
  static_assert(std::is_same<traits::value_type, fs::path>::value);
  static_assert(std::is_same<traits::difference_type, std::ptrdiff_t>::value);
  static_assert(std::is_same<fs::path::const_iterator, fs::path::iterator>::value);

  const fs::path p("/usr//lib/x.so/");
  std::vector<std::string> seen;
  for (const fs::path& element : p) seen.push_back(element.native());
  EXPECT_EQ(seen, (std::vector<std::string>{"/", "usr", "lib", "x.so", "."}));
  EXPECT_EQ(std::distance(p.begin(), p.end()), 5);

  fs::path::iterator it = p.begin();
  fs::path::iterator old = it++;
  EXPECT_TRUE(old == p.begin());
  EXPECT_EQ(it->native(), "usr");
  old = it--;
  EXPECT_EQ(old->native(), "usr");
  EXPECT_TRUE(it == p.begin());
  EXPECT_TRUE(fs::path::iterator() == fs::path::iterator());
  // Iterators over two equal texts are still different positions.
  const fs::path q(p);
  EXPECT_FALSE(p.begin() == q.begin());
}

// Elements longer than the string type's inline buffer live on the heap, so
// a reference into a dead iterator copy is caught by the address sanitizer.
TEST(PathIterate, ReverseIteratorsKeepTheirElementAlive) {
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  const fs::path p("/" + a + "/" + b + "//" + c);
  const std::vector<std::string> expected{c, b, a, "/"};

  std::vector<std::string> seen;
  for (fs::path::reverse_iterator r = p.rbegin(); r != p.rend(); ++r) {
    const fs::path& element = *r;
    seen.push_back(element.native());
    EXPECT_EQ(r->native().size(), element.native().size());
  }
  EXPECT_EQ(seen, expected);

  seen.clear();
  for (std::reverse_iterator<fs::path::iterator> r(p.end()), e(p.begin()); r != e; ++r) {
    const fs::path& element = *r;
    seen.push_back(element.native());
    EXPECT_EQ(r->native(), element.native());
  }
  EXPECT_EQ(seen, expected);

  auto r = std::make_reverse_iterator(p.end());
  EXPECT_EQ((*r++).native(), c);
  EXPECT_EQ((*r).native(), b);
  EXPECT_TRUE(r.base() != p.end());
  --r;
  EXPECT_TRUE(r.base() == p.end());
  EXPECT_EQ(
      std::distance(std::make_reverse_iterator(p.end()), std::make_reverse_iterator(p.begin())), 4);
  std::vector<fs::path> reversed(p.rbegin(), p.rend());
  ASSERT_EQ(reversed.size(), 4u);
  EXPECT_EQ(reversed.front().native(), c);

  const fs::path empty;
  EXPECT_TRUE(empty.rbegin() == empty.rend());
}

struct compare_row {
  const char* lhs;
  const char* rhs;
  int result;
};

TEST(PathCompare, ElementWiseOrder) {
  const compare_row rows[] = {
      {"a/b", "a//b", 0},
      {"a/", "a/.", 0},
      {"//net/a", "//net//a", 0},
      {"", "", 0},
      {"/a", "///a", 0},
      {"a", "a/", -1},
      {"/a", "//a", -1},
      {"", "a", -1},
      {"a.b", "a/b", 1},
      {"a\xe9", "ab", 1},
      {"a/b", "a/c", -1},
      {"a/b", "a", 1},
      {"/", "a", -1},
      {"a/b/c", "a/bc", -1},
      {"ab", "a", 1},
      {"//net/", "//net", 1},
      {"\x01", "\xff", -1},
      {"a/.", "a/..", -1},
  };
  for (const compare_row& r : rows) {
    SCOPED_TRACE(show(r.lhs) + " vs " + show(r.rhs));
    const fs::path a(r.lhs), b(r.rhs);
    EXPECT_EQ(a.compare(b), r.result);
    EXPECT_EQ(b.compare(a), -r.result);
    EXPECT_EQ(fs::detail::lex_compare(a.begin(), a.end(), b.begin(), b.end()), r.result);
    EXPECT_EQ(a.compare(std::string(r.rhs)), r.result);
    EXPECT_EQ(a.compare(r.rhs), r.result);
    EXPECT_EQ(a == b, r.result == 0);
    EXPECT_EQ(a != b, r.result != 0);
    EXPECT_EQ(a < b, r.result < 0);
    EXPECT_EQ(a <= b, r.result <= 0);
    EXPECT_EQ(a > b, r.result > 0);
    EXPECT_EQ(a >= b, r.result >= 0);
  }
}

TEST(PathCompare, LexCompareOverPartialRanges) {
  const fs::path a("x/y/z"), b("x/y/w");
  fs::path::iterator a_last = a.end(), b_last = b.end();
  --a_last;
  --b_last;
  EXPECT_EQ(fs::detail::lex_compare(a.begin(), a_last, b.begin(), b_last), 0);
  EXPECT_EQ(fs::detail::lex_compare(a.begin(), a.end(), b.begin(), b_last), 1);
  EXPECT_EQ(fs::detail::lex_compare(a.begin(), a_last, b.begin(), b.end()), -1);
}

// The comparison walks elements in place; it must agree with the walk over
// iterators, and equal paths must hash equal, for every pair of short texts.
TEST(PathCompare, AgreesWithIteratorsAndHashOnAllShortPairs) {
  const char alphabet[] = {'/', '.', 'a', '\xe9', '\0'};
  std::vector<std::string> texts{""};
  for (std::size_t begin = 0, length = 1; length <= 3; ++length) {
    const std::size_t end = texts.size();
    for (std::size_t i = begin; i < end; ++i)
      for (char c : alphabet) texts.push_back(texts[i] + c);
    begin = end;
  }
  ASSERT_EQ(texts.size(), 156u);
  std::size_t equal_pairs = 0;
  for (const std::string& x : texts) {
    const fs::path a(x);
    for (const std::string& y : texts) {
      const fs::path b(y);
      const int c = a.compare(b);
      ASSERT_EQ(c, fs::detail::lex_compare(a.begin(), a.end(), b.begin(), b.end()))
          << show(x) << " vs " << show(y);
      ASSERT_EQ(c, -b.compare(a)) << show(x) << " vs " << show(y);
      if (c == 0) {
        ++equal_pairs;
        ASSERT_EQ(fs::hash_value(a), fs::hash_value(b)) << show(x) << " vs " << show(y);
      }
    }
  }
  EXPECT_GT(equal_pairs, texts.size());  // not only each text with itself
}

// Texts that share a long start, as neighbours in a sorted listing do: the
// comparison may skip the common start and must still agree with the walk
// over iterators.
TEST(PathCompare, AgreesWithIteratorsOnSortedNeighbours) {
  const char alphabet[] = {'/', '.', 'a', '\xe9', '\0'};
  std::vector<std::string> texts{""};
  for (std::size_t begin = 0, length = 1; length <= 6; ++length) {
    const std::size_t end = texts.size();
    for (std::size_t i = begin; i < end; ++i)
      for (char c : alphabet) texts.push_back(texts[i] + c);
    begin = end;
  }
  std::sort(texts.begin(), texts.end());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const fs::path a(texts[i]);
    for (std::size_t j = i + 1; j < texts.size() && j <= i + 8; ++j) {
      const fs::path b(texts[j]);
      const int expected = fs::detail::lex_compare(a.begin(), a.end(), b.begin(), b.end());
      ASSERT_EQ(a.compare(b), expected) << show(texts[i]) << " vs " << show(texts[j]);
      ASSERT_EQ(b.compare(a), -expected) << show(texts[j]) << " vs " << show(texts[i]);
    }
  }
}

TEST(PathHash, EqualPathsHashEqual) {
  const std::pair<const char*, const char*> equal[] = {
      {"a/b", "a//b"}, {"a/", "a/."}, {"//net/a", "//net//a"}, {"/a", "////a"}, {"", ""}};
  for (const auto& e : equal) {
    SCOPED_TRACE(show(e.first) + " and " + show(e.second));
    const fs::path a(e.first), b(e.second);
    ASSERT_TRUE(a == b);
    EXPECT_EQ(fs::hash_value(a), fs::hash_value(b));
    EXPECT_EQ(std::hash<fs::path>()(a), fs::hash_value(a));
    EXPECT_EQ(std::hash<fs::path>()(a), std::hash<fs::path>()(b));
  }
  // Element boundaries count: these differ and should not collide.
  EXPECT_NE(fs::hash_value(fs::path("ab")), fs::hash_value(fs::path("a/b")));
  EXPECT_NE(fs::hash_value(fs::path("a/b")), fs::hash_value(fs::path("b/a")));
  static_assert(noexcept(fs::hash_value(std::declval<const fs::path&>())));
}

TEST(PathStream, WritesTheTextUnchanged) {
  std::ostringstream out;
  const std::string text("//net/a b/\"q\"\0x", 15);
  out << fs::path(text) << '|' << fs::path();
  EXPECT_EQ(out.str(), text + "|");
}

}  // namespace

// SPDX-License-Identifier: MIT

// src/query/glob_imp.hpp (not installed)
//
// The compiled form of a glob pattern, shared by `glob_pattern`
// (glob_pattern.cpp) and the search (glob.cpp): the pattern split into
// elements at '/', each element a literal name, `**`, or a small program of
// single-byte matchers and stars; and the step of the matcher, which takes
// the set of elements a directory's members may match next and one member,
// and tells whether that member is a match and which elements its own
// members may match next.
//
// Sets of elements are bit masks: bit i stands for element `first + i`,
// where `first` is where the walk starts (0 for a path matched alone, the
// first element after the literal start for a search). A search over more
// than 64 elements past its literal start keeps wider sets in a table of
// its own (glob.cpp); a path matched alone goes through `match_elements`.

#ifndef ORVEX_FS_SRC_QUERY_GLOB_IMP_HPP
#define ORVEX_FS_SRC_QUERY_GLOB_IMP_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orvex/filesystem/glob.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

// One matcher of a wildcard element.
struct glob_token {
  enum op_t : unsigned char { byte, any, star, set };
  op_t op;
  std::uint16_t value;  // the byte (op byte), the set's index (op set)
};

// One position of an element matched position by position (a malformed
// bracket expression that sends bytes to different places).
struct glob_node {
  enum op_t : unsigned char { end, byte, any, star, bracket };
  op_t op = end;
  unsigned char value = 0;  // op byte: the byte
  std::uint32_t next = 0;   // the position after it; op bracket: its row in `steps`
};

// 256 bits: the bytes a bracket expression matches.
struct glob_set {
  std::uint64_t bits[4] = {0, 0, 0, 0};
  void add(unsigned c) noexcept { bits[c >> 6] |= std::uint64_t(1) << (c & 63); }
  bool has(unsigned c) const noexcept { return (bits[c >> 6] >> (c & 63)) & 1; }
};

struct glob_element {
  enum kind_t : unsigned char {
    literal,   // `text` exactly
    globstar,  // `**` alone
    wild,      // `tokens`
  };
  // Shapes of wild elements with a quicker test than the general matcher.
  enum shape_t : unsigned char {
    general,
    any_name,  // `*`
    suffix,    // `*` then the bytes of `text`
    prefix,    // the bytes of `text` then `*`
    irregular,  // `program`, position by position
  };
  kind_t kind = literal;
  shape_t shape = general;
  bool writes_dot = false;  // its first matcher is the byte '.'
  bool fold = false;        // irregular, ignoring case
  std::string text;
  std::vector<glob_token> tokens;
  std::vector<glob_set> sets;
  std::vector<glob_node> program;
  std::vector<std::array<std::int32_t, 256>> steps;  // per byte: the position after, or -1
};

struct glob_pattern_imp {
  std::string text;
  glob_flags flags = glob_flags::none;
  bool hidden = false;
  bool absolute = false;  // starts with '/'
  bool dir_only = false;  // ends with '/'
  std::vector<glob_element> elements;  // empty ones (from "//") left out
  // The literal start a search opens directly: the leading literal
  // elements but the last element, spelled as the pattern spells them
  // (escapes removed, runs of '/' kept: "a//b/"), "/" alone for an
  // absolute pattern without one, "" for none.
  std::size_t prefix_count = 0;
  std::string prefix_text;
  // How results below the literal start spell it: `prefix_text`, but with
  // one '/' less at its end when the pattern ends in "**/**" (bash expands
  // "a/**/**" to "a", "a/b", ... where "a/**" gives "a/", "a/b", ...).
  std::string start_text;
};

// --- bracket expressions (glob_bracket.cpp) ---------------------------------

constexpr int no_match = -1;

inline bool ascii_letter(unsigned c) noexcept { return (c | 32u) >= 'a' && (c | 32u) <= 'z'; }

// The bytes whose steps over the expression at `open` in the element `s` go
// on, and where (the position after it, or `open + 1` when the '[' stood
// for itself); a regular expression sends every byte it takes to one place.
struct bracket_outcome {
  glob_set takes;
  int next = no_match;
  bool uniform = true;
};
bracket_outcome outcome_of(const std::string& s, std::size_t open, bool fold);

// An element whose expressions send bytes to different places, compiled
// position by position; false when it is too long for that.
bool compile_irregular(const std::string& s, bool fold, glob_element& e);
bool match_irregular(const glob_element& e, const char* name, std::size_t len) noexcept;

// --- matching -------------------------------------------------------------------

// Whether the wild element `e` matches the name `name` of `len` bytes.
bool match_wild(const glob_element& e, const char* name, std::size_t len, bool hidden) noexcept;

inline bool match_element(const glob_element& e, const char* name, std::size_t len,
                          bool hidden) noexcept {
  if (e.kind == glob_element::literal)
    return e.text.size() == len && std::memcmp(e.text.data(), name, len) == 0;
  return match_wild(e, name, len, hidden);
}

// A name `**` may match: not "." or "..", and not hidden unless asked.
inline bool globstar_takes(const char* name, std::size_t len, bool hidden) noexcept {
  return name[0] != '.' || (hidden && len != 1 && !(len == 2 && name[1] == '.'));
}

// Adds to `set` element `i` and the elements after a run of `**` from it
// (each `**` may match no directory at all); true when the run reaches the
// end of the pattern, that is: the directory whose set this is matches.
inline bool close_over(const glob_pattern_imp& p, std::size_t first, std::size_t i,
                       std::uint64_t& set) noexcept {
  const std::size_t n = p.elements.size();
  for (;;) {
    if (i == n) return true;
    set |= std::uint64_t(1) << (i - first);
    if (p.elements[i].kind != glob_element::globstar) return false;
    ++i;
  }
}

// What one member of a directory gives.
struct glob_step {
  bool match = false;      // the member is a result
  std::uint64_t next = 0;  // the set for its own members (a directory to enter)
};

// The step over one member `name` (`len` bytes) of a directory whose set is
// `set`: `is_dir` whether it is a directory as the search sees it,
// `followed` whether it was reached through a link (which `**` never enters).
inline glob_step step_over(const glob_pattern_imp& p, std::size_t first, std::uint64_t set,
                           const char* name, std::size_t len, bool is_dir, bool followed) noexcept {
  glob_step r;
  const std::size_t n = p.elements.size();
  while (set != 0) {
    const std::size_t i = first + static_cast<std::size_t>(__builtin_ctzll(set));
    set &= set - 1;
    const glob_element& e = p.elements[i];
    if (e.kind == glob_element::globstar) {
      if (!globstar_takes(name, len, p.hidden)) continue;
      if (i + 1 == n && (is_dir || !p.dir_only)) r.match = true;
      if (is_dir && !followed && close_over(p, first, i, r.next)) r.match = true;
    } else if (match_element(e, name, len, p.hidden)) {
      if (i + 1 == n) {
        if (is_dir || !p.dir_only) r.match = true;
      } else if (is_dir && close_over(p, first, i + 1, r.next)) {
        r.match = true;
      }
    }
  }
  return r;
}

// The same over sets of any width (one word per 64 elements), for patterns
// longer than one word.
struct glob_wide_step {
  bool match = false;
  std::vector<std::uint64_t> next;
};
void step_over_wide(const glob_pattern_imp& p, std::size_t first,
                    const std::vector<std::uint64_t>& set, const char* name, std::size_t len,
                    bool is_dir, bool followed, glob_wide_step& out);
// Adds element `i` and the run of `**` after it to a wide set; true when
// the run reaches the end.
bool close_over_wide(const glob_pattern_imp& p, std::size_t first, std::size_t i,
                     std::vector<std::uint64_t>& set);

struct glob_access {
  static const glob_pattern_imp* imp(const glob_pattern& g) noexcept { return g.m_imp.get(); }
};

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_FS_SRC_QUERY_GLOB_IMP_HPP

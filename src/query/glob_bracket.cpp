// SPDX-License-Identifier: MIT

// Bracket expressions as bash 5.2 reads them under LC_ALL=C (found by
// asking it: tests/query/bash_pattern_table.sh and the random comparison in
// tests/query/glob_pattern_test.cpp): where the pattern goes on after an
// expression for each byte, the regular expressions made into sets, and
// the elements with malformed ones matched position by position.
//
// What bash does with the malformed ones: an unknown class or a multi-byte
// collating element matches no byte but keeps the expression going; "[:"
// without its ":]" drops the '[' and goes on with the ':'; "[=" without
// "=]" is an ordinary '['; "[." without ".]" leaves the expression
// unclosed, so its '[' is an ordinary byte; a class or an equivalence class
// cannot start a range, a range cannot start at its end, and a reversed
// range matches no byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "query/glob_imp.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

namespace {

bool is_upper(unsigned c) noexcept { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned c) noexcept { return c >= 'a' && c <= 'z'; }
bool is_digit(unsigned c) noexcept { return c >= '0' && c <= '9'; }
bool is_space(unsigned c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_print(unsigned c) noexcept { return c >= 0x20 && c < 0x7F; }
bool is_graph(unsigned c) noexcept { return c > 0x20 && c < 0x7F; }

// The C locale's classes, and bash's `word` and `ascii`.
bool in_class(const std::string& name, unsigned c, bool& known) noexcept {
  known = true;
  if (name == "alpha") return ascii_letter(c);
  if (name == "digit") return is_digit(c);
  if (name == "alnum") return ascii_letter(c) || is_digit(c);
  if (name == "upper") return is_upper(c);
  if (name == "lower") return is_lower(c);
  if (name == "space") return is_space(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "punct") return is_graph(c) && !ascii_letter(c) && !is_digit(c);
  if (name == "print") return is_print(c);
  if (name == "graph") return is_graph(c);
  if (name == "cntrl") return c < 0x20 || c == 0x7F;
  if (name == "xdigit") return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  if (name == "word") return ascii_letter(c) || is_digit(c) || c == '_';
  if (name == "ascii") return c < 0x80;
  known = false;
  return false;
}

// The names POSIX gives the characters of the portable set, for "[.name.]".
struct char_name {
  const char* name;
  unsigned char value;
};
const char_name char_names[] = {
    {"NUL", 0},
    {"SOH", 1},
    {"STX", 2},
    {"ETX", 3},
    {"EOT", 4},
    {"ENQ", 5},
    {"ACK", 6},
    {"alert", 7},
    {"BEL", 7},
    {"backspace", 8},
    {"BS", 8},
    {"tab", 9},
    {"HT", 9},
    {"newline", 10},
    {"LF", 10},
    {"vertical-tab", 11},
    {"VT", 11},
    {"form-feed", 12},
    {"FF", 12},
    {"carriage-return", 13},
    {"CR", 13},
    {"SO", 14},
    {"SI", 15},
    {"DLE", 16},
    {"DC1", 17},
    {"DC2", 18},
    {"DC3", 19},
    {"DC4", 20},
    {"NAK", 21},
    {"SYN", 22},
    {"ETB", 23},
    {"CAN", 24},
    {"EM", 25},
    {"SUB", 26},
    {"ESC", 27},
    {"IS4", 28},
    {"FS", 28},
    {"IS3", 29},
    {"GS", 29},
    {"IS2", 30},
    {"RS", 30},
    {"IS1", 31},
    {"US", 31},
    {"space", ' '},
    {"exclamation-mark", '!'},
    {"quotation-mark", '"'},
    {"number-sign", '#'},
    {"dollar-sign", '$'},
    {"percent-sign", '%'},
    {"ampersand", '&'},
    {"apostrophe", '\''},
    {"left-parenthesis", '('},
    {"right-parenthesis", ')'},
    {"asterisk", '*'},
    {"plus-sign", '+'},
    {"comma", ','},
    {"hyphen", '-'},
    {"hyphen-minus", '-'},
    {"period", '.'},
    {"full-stop", '.'},
    {"slash", '/'},
    {"solidus", '/'},
    {"zero", '0'},
    {"one", '1'},
    {"two", '2'},
    {"three", '3'},
    {"four", '4'},
    {"five", '5'},
    {"six", '6'},
    {"seven", '7'},
    {"eight", '8'},
    {"nine", '9'},
    {"colon", ':'},
    {"semicolon", ';'},
    {"less-than-sign", '<'},
    {"equals-sign", '='},
    {"greater-than-sign", '>'},
    {"question-mark", '?'},
    {"commercial-at", '@'},
    {"left-square-bracket", '['},
    {"backslash", '\\'},
    {"reverse-solidus", '\\'},
    {"right-square-bracket", ']'},
    {"circumflex", '^'},
    {"circumflex-accent", '^'},
    {"underscore", '_'},
    {"low-line", '_'},
    {"grave-accent", '`'},
    {"left-brace", '{'},
    {"left-curly-bracket", '{'},
    {"vertical-line", '|'},
    {"right-brace", '}'},
    {"right-curly-bracket", '}'},
    {"tilde", '~'},
    {"DEL", 0x7F},
};

// The byte a collating element names: itself when it is one byte, else by
// its POSIX name; -1 when it names none.
int collating_value(const std::string& name) noexcept {
  if (name.size() == 1) return static_cast<unsigned char>(name[0]);
  for (const char_name& n : char_names)
    if (name == n.name) return n.value;
  return -1;
}

// A byte as bash compares it: folded to lower case when the case is
// ignored.
unsigned fold_byte(unsigned c, bool fold) noexcept { return fold && is_upper(c) ? c + 32 : c; }


// Where the pattern goes on after the bracket expression whose '[' is at
// `open` in the element `s`, when the byte `b` is tested against it: the
// position after the expression, `open + 1` when the '[' stood for itself
// (an expression left open), or no_match. It follows the steps bash's
// matcher takes: one reading of the members up to the first match, and
// another from there to the closing ']' once one matched; the two can end
// at different places in a malformed expression, so the answer may depend
// on the byte.
int bracket_step(const std::string& s, std::size_t open, unsigned b, bool fold) {
  const std::size_t n = s.size();
  auto at = [&](std::size_t i) -> unsigned {
    return i < n ? static_cast<unsigned char>(s[i]) : 0u;
  };
  const unsigned test = fold_byte(b, fold);
  const int unclosed = test == '[' ? static_cast<int>(open + 1) : no_match;
  // A collating element "[.name.]" whose '.' is at `q`: its value (-1 when
  // it names none) and the position after it (n when it is not closed).
  auto collating = [&](std::size_t q, int& value) -> std::size_t {
    for (std::size_t k = q + 1; k < n; ++k)
      if (s[k] == '.' && k + 1 < n && s[k + 1] == ']') {
        value = collating_value(s.substr(q + 1, k - q - 1));
        return k + 2;
      }
    value = -1;
    return n;
  };
  std::size_t p = open + 1;
  const bool negate = at(p) == '!' || at(p) == '^';
  if (negate) ++p;
  unsigned c = at(p++);
  bool matched = false;
  for (;;) {
    int cstart = static_cast<int>(c);
    if (c == '[' && at(p) == '=' && at(p + 1) != 0 && at(p + 2) == '=' && at(p + 3) == ']') {
      const unsigned e = fold_byte(at(p + 1), fold);
      p += 4;
      if (e == test) {
        matched = true;
        break;
      }
      c = at(p++);
      if (c == 0) return unclosed;
      c = fold_byte(c, fold);
      continue;
    }
    if (c == '[' && at(p) == ':') {
      std::size_t close = p + 1;
      while (close < n && !(s[close] == ':' && close + 1 < n && s[close + 1] == ']')) ++close;
      bool in = false;
      if (close < n) {
        bool known;
        in = in_class(s.substr(p + 1, close - p - 1), b, known);
        p = close + 2;
      }
      if (in) {
        matched = true;
        break;
      }
      c = at(p++);
      if (c == 0) return unclosed;
      if (c == ']') break;
      c = fold_byte(c, fold);
      continue;
    }
    if (c == '[' && at(p) == '.') {
      int v;
      p = collating(p, v);
      cstart = v < 0 ? static_cast<int>(test) + 1 : v;
    }
    if (c == '\\') {
      if (at(p) == 0) return no_match;
      cstart = static_cast<int>(at(p++));
    }
    if (cstart >= 0 && cstart < 256) cstart = static_cast<int>(fold_byte(static_cast<unsigned>(cstart), fold));
    if (c == 0) return unclosed;
    c = fold_byte(at(p++), fold);
    if (c == 0) return unclosed;
    bool range = false;
    int cend = cstart;
    if (c == '-' && at(p) != ']') {
      cend = static_cast<int>(at(p++));
      if (cend == '\\') cend = static_cast<int>(at(p++));
      if (cend == 0) return no_match;
      if (cend == '[' && at(p) == '.') {
        int v;
        p = collating(p, v);
        cend = v < 0 ? static_cast<int>(test) - 1 : v;
      }
      if (cend >= 0 && cend < 256) cend = static_cast<int>(fold_byte(static_cast<unsigned>(cend), fold));
      c = at(p++);
      if (cstart > cend) {
        if (c == ']') break;
        c = fold_byte(c, fold);
        continue;
      }
      range = true;
    }
    if (!range && static_cast<int>(test) == cstart) {
      matched = true;
      --p;  // back to the byte after the member
      break;
    }
    if (range && static_cast<int>(test) >= cstart && static_cast<int>(test) <= cend) {
      matched = true;
      --p;
      break;
    }
    if (c == ']') break;
  }
  if (!matched) return negate ? static_cast<int>(p) : no_match;
  // The rest of an expression that matched, up to its closing ']'.
  int depth = 1;
  std::size_t sub = SIZE_MAX;  // the ':', '=' or '.' of a member being skipped
  c = at(p);
  while (depth > 0) {
    if (c == 0) return unclosed;
    const unsigned oc = c;
    c = at(p++);
    if (c == '[' && (at(p) == '=' || at(p) == ':' || at(p) == '.')) {
      ++depth;
      sub = p++;
      c = at(p);
      if (c == 0) return unclosed;
    } else if (c == ']' && depth > 1 && sub != SIZE_MAX && oc == static_cast<unsigned char>(s[sub])) {
      --depth;
      sub = SIZE_MAX;
    } else if (c == ']' && (sub == SIZE_MAX || s[sub] != '.') && depth >= 1) {
      depth = 0;
    } else if (c == '\\') {
      if (at(p) == 0) return no_match;
      ++p;
    }
  }
  return negate ? no_match : static_cast<int>(p);
}

}  // namespace

// The bytes whose steps over the expression at `open` go on, and where: a
// regular expression sends every byte it takes to one place.
bracket_outcome outcome_of(const std::string& s, std::size_t open, bool fold) {
  bracket_outcome r;
  for (unsigned b = 0; b < 256; ++b) {
    const int next = bracket_step(s, open, b, fold);
    if (next == no_match) continue;
    r.takes.add(b);
    if (r.next == no_match) r.next = next;
    else if (r.next != next) r.uniform = false;
  }
  return r;
}

// The longest element with a malformed bracket expression that is matched
// position by position (see match_irregular).
constexpr std::size_t irregular_limit = 8191;

// An element whose expressions send bytes to different places: a node per
// position of its text, matched by following every position at once.
bool compile_irregular(const std::string& s, bool fold, glob_element& e) {
  if (s.size() > irregular_limit) return false;
  e.tokens.clear();
  e.sets.clear();
  e.program.assign(s.size() + 1, glob_node());
  std::vector<bool> seen(s.size() + 1, false);
  std::vector<std::size_t> todo(1, 0);
  seen[0] = true;
  auto reach = [&](std::size_t i) {
    if (!seen[i]) {
      seen[i] = true;
      todo.push_back(i);
    }
  };
  while (!todo.empty()) {
    const std::size_t i = todo.back();
    todo.pop_back();
    glob_node& node = e.program[i];
    if (i == s.size()) {
      node.op = glob_node::end;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '*') {
      node.op = glob_node::star;
      node.next = static_cast<std::uint32_t>(i + 1);
    } else if (c == '?') {
      node.op = glob_node::any;
      node.next = static_cast<std::uint32_t>(i + 1);
    } else if (c == '\\') {
      node.op = glob_node::byte;
      node.value = static_cast<unsigned char>(s[i + 1]);
      node.next = static_cast<std::uint32_t>(i + 2);
    } else if (c == '[') {
      node.op = glob_node::bracket;
      node.next = static_cast<std::uint32_t>(e.steps.size());
      std::array<std::int32_t, 256> steps;
      for (unsigned b = 0; b < 256; ++b) {
        steps[b] = bracket_step(s, i, b, fold);
        if (steps[b] != no_match) reach(static_cast<std::size_t>(steps[b]));
      }
      e.steps.push_back(steps);
      continue;
    } else {
      node.op = glob_node::byte;
      node.value = c;
      node.next = static_cast<std::uint32_t>(i + 1);
    }
    reach(node.next);
  }
  e.fold = fold;
  e.kind = glob_element::wild;
  e.shape = glob_element::irregular;
  return true;
}

// Follows every position of an irregular element at once over the name.
bool match_irregular(const glob_element& e, const char* name, std::size_t len) noexcept {
  constexpr std::size_t words = (irregular_limit + 1 + 63) / 64;
  std::uint64_t cur[words] = {}, nxt[words] = {};
  const std::size_t n = e.program.size();
  const std::size_t used = (n + 63) / 64;
  auto clear = [&](std::uint64_t* w) {
    for (std::size_t k = 0; k < used; ++k) w[k] = 0;
  };
  auto put = [](std::uint64_t* w, std::size_t i) { w[i / 64] |= std::uint64_t(1) << (i % 64); };
  auto has_bit = [](const std::uint64_t* w, std::size_t i) { return (w[i / 64] >> (i % 64)) & 1; };
  // A star may match nothing: its position brings the next one along.
  auto close = [&](std::uint64_t* w) {
    for (std::size_t i = 0; i < n; ++i)
      if (has_bit(w, i) && e.program[i].op == glob_node::star) put(w, i + 1);
  };
  clear(cur);
  put(cur, 0);
  close(cur);
  for (std::size_t k = 0; k < len; ++k) {
    const unsigned b = static_cast<unsigned char>(name[k]);
    const unsigned fb = fold_byte(b, e.fold);
    clear(nxt);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!has_bit(cur, i)) continue;
      const glob_node& node = e.program[i];
      switch (node.op) {
        case glob_node::star:
          put(nxt, i);
          any = true;
          break;
        case glob_node::any:
          put(nxt, node.next);
          any = true;
          break;
        case glob_node::byte:
          if (fold_byte(node.value, e.fold) == fb) {
            put(nxt, node.next);
            any = true;
          }
          break;
        case glob_node::bracket: {
          const std::int32_t to = e.steps[node.next][b];
          if (to != no_match) {
            put(nxt, static_cast<std::size_t>(to));
            any = true;
          }
          break;
        }
        default:
          break;
      }
    }
    if (!any) return false;
    close(nxt);
    for (std::size_t w = 0; w < used; ++w) cur[w] = nxt[w];
  }
  return has_bit(cur, n - 1);
}

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

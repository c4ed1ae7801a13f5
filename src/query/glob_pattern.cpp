// Glob patterns: compiling the text into elements (glob_imp.hpp), and
// matching names and relative paths without touching the file system.
//
// The bracket expressions follow what bash 5.2 does under LC_ALL=C, found
// by asking it (tests/query/bash_pattern_table.sh): an unknown class or a
// multi-byte collating element matches no byte but keeps the expression
// going; "[:" without its ":]" drops the '[' and goes on with the ':'; "[="
// without "=]" is an ordinary '['; "[." without ".]" leaves the expression
// unclosed, so its '[' is an ordinary byte; a class or an equivalence class
// cannot start a range, a range cannot start at its end, and a reversed
// range matches no byte.

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal.hpp"
#include "orvex/filesystem/glob.hpp"
#include "query/glob_imp.hpp"
#include "query/query_report.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

namespace {

bool is_upper(unsigned c) noexcept { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned c) noexcept { return c >= 'a' && c <= 'z'; }
bool is_digit(unsigned c) noexcept { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned c) noexcept { return is_upper(c) || is_lower(c); }
bool is_space(unsigned c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_print(unsigned c) noexcept { return c >= 0x20 && c < 0x7F; }
bool is_graph(unsigned c) noexcept { return c > 0x20 && c < 0x7F; }

// The C locale's classes, and bash's `word` and `ascii`.
bool in_class(const std::string& name, unsigned c, bool& known) noexcept {
  known = true;
  if (name == "alpha") return is_alpha(c);
  if (name == "digit") return is_digit(c);
  if (name == "alnum") return is_alpha(c) || is_digit(c);
  if (name == "upper") return is_upper(c);
  if (name == "lower") return is_lower(c);
  if (name == "space") return is_space(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "punct") return is_graph(c) && !is_alpha(c) && !is_digit(c);
  if (name == "print") return is_print(c);
  if (name == "graph") return is_graph(c);
  if (name == "cntrl") return c < 0x20 || c == 0x7F;
  if (name == "xdigit") return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  if (name == "word") return is_alpha(c) || is_digit(c) || c == '_';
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

constexpr int no_match = -1;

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

// The bytes whose steps over the expression at `open` go on, and where: a
// regular expression sends every byte it takes to one place.
struct bracket_outcome {
  glob_set takes;
  int next = no_match;
  bool uniform = true;
};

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

// Whether the shell takes an element for a pattern at all: an unescaped
// '*' or '?', or a '[' with a ']' after it. One that is not names itself
// (escapes removed), whatever a '[' in it would do in a pattern.
bool has_wildcards(const std::string& s) noexcept {
  bool open = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '*' || c == '?') return true;
    if (c == '[')
      open = true;
    else if (c == ']' && open)
      return true;
    else if (c == '\\')
      ++i;
  }
  return false;
}

// Compiles one element (no '/' in it). Returns false for a lone '\' at its
// end, and for elements too large for their form.
bool compile_element(const std::string& s, bool ignore_case, glob_element& e) {
  e = glob_element();
  if (s == "**") {
    e.kind = glob_element::globstar;
    return true;
  }
  if (!s.empty() && s.back() == '\\') {
    std::size_t run = 0;
    for (std::size_t k = s.size(); k > 0 && s[k - 1] == '\\'; --k) ++run;
    if (run % 2 == 1) return false;
  }
  e.writes_dot = !s.empty() && (s[0] == '.' || (s[0] == '\\' && s.size() > 1 && s[1] == '.'));
  if (!has_wildcards(s)) {
    e.kind = glob_element::literal;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\') ++i;
      e.text += s[i];
    }
    return true;
  }
  std::vector<glob_token>& t = e.tokens;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      t.push_back({glob_token::byte, static_cast<unsigned char>(s[i + 1])});
      i += 2;
    } else if (c == '*') {
      if (t.empty() || t.back().op != glob_token::star) t.push_back({glob_token::star, 0});
      ++i;
    } else if (c == '?') {
      t.push_back({glob_token::any, 0});
      ++i;
    } else if (c == '[') {
      const bracket_outcome o = outcome_of(s, i, ignore_case);
      if (!o.uniform) return compile_irregular(s, ignore_case, e);
      if (o.next == static_cast<int>(i + 1)) {  // left open: an ordinary '['
        t.push_back({glob_token::byte, c});
        ++i;
        continue;
      }
      if (e.sets.size() > 0xFFFF) return false;
      e.sets.push_back(o.takes);
      t.push_back({glob_token::set, static_cast<std::uint16_t>(e.sets.size() - 1)});
      // An expression no byte gets past ends what can match.
      i = o.next == no_match ? s.size() : static_cast<std::size_t>(o.next);
    } else {
      t.push_back({glob_token::byte, c});
      ++i;
    }
  }
  if (ignore_case) {
    // Letters become sets of both cases (the expressions folded already).
    for (glob_token& tok : t) {
      if (tok.op != glob_token::byte || !is_alpha(tok.value)) continue;
      if (e.sets.size() > 0xFFFF) return false;
      glob_set set;
      set.add(tok.value | 32u);
      set.add(tok.value & ~32u);
      e.sets.push_back(set);
      tok = {glob_token::set, static_cast<std::uint16_t>(e.sets.size() - 1)};
    }
  }
  bool all_bytes = true;
  for (const glob_token& tok : t) all_bytes = all_bytes && tok.op == glob_token::byte;
  if (all_bytes) {
    e.kind = glob_element::literal;
    for (const glob_token& tok : t) e.text += static_cast<char>(tok.value);
    t.clear();
    return true;
  }
  e.kind = glob_element::wild;
  // The quick shapes: "*", "*bytes", "bytes*".
  std::size_t stars = 0, others = 0;
  for (const glob_token& tok : t) {
    if (tok.op == glob_token::star) ++stars;
    else if (tok.op != glob_token::byte) ++others;
  }
  if (stars == 1 && others == 0) {
    if (t.size() == 1) {
      e.shape = glob_element::any_name;
    } else if (t.front().op == glob_token::star) {
      e.shape = glob_element::suffix;
      for (std::size_t k = 1; k < t.size(); ++k) e.text += static_cast<char>(t[k].value);
    } else if (t.back().op == glob_token::star) {
      e.shape = glob_element::prefix;
      for (std::size_t k = 0; k + 1 < t.size(); ++k) e.text += static_cast<char>(t[k].value);
    }
  }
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

bool token_takes(const glob_element& e, const glob_token& tok, unsigned char c) noexcept {
  switch (tok.op) {
    case glob_token::byte:
      return tok.value == c;
    case glob_token::any:
      return true;
    case glob_token::set:
      return e.sets[tok.value].has(c);
    default:
      return false;
  }
}

// Splits a relative path into its names (runs of '/' are one separator);
// `dir` tells whether it ends in '/'.
std::vector<std::string> split_names(const std::string& s, bool& dir) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '/') {
      ++i;
      continue;
    }
    std::size_t k = s.find('/', i);
    if (k == std::string::npos) k = s.size();
    names.push_back(s.substr(i, k - i));
    i = k;
  }
  dir = !s.empty() && s.back() == '/';
  return names;
}

const char pattern_message[] = "orvex::filesystem::glob_pattern";

}  // namespace

bool match_wild(const glob_element& e, const char* name, std::size_t len, bool hidden) noexcept {
  if (len > 0 && name[0] == '.') {
    if (!hidden && !e.writes_dot) return false;
    if (len == 1 || (len == 2 && name[1] == '.')) return false;
  }
  switch (e.shape) {
    case glob_element::irregular:
      return match_irregular(e, name, len);
    case glob_element::any_name:
      return true;
    case glob_element::suffix:
      return len >= e.text.size() &&
             std::memcmp(name + len - e.text.size(), e.text.data(), e.text.size()) == 0;
    case glob_element::prefix:
      return len >= e.text.size() && std::memcmp(name, e.text.data(), e.text.size()) == 0;
    default:
      break;
  }
  // The matchers against the bytes, going back to the last star on a
  // mismatch: enough for single-byte matchers and stars, in time at most
  // the product of the two lengths.
  const glob_token* t = e.tokens.data();
  const std::size_t nt = e.tokens.size();
  std::size_t ti = 0, ni = 0;
  std::size_t star_t = SIZE_MAX, star_n = 0;
  while (ni < len) {
    if (ti < nt && t[ti].op == glob_token::star) {
      star_t = ++ti;
      star_n = ni;
      continue;
    }
    if (ti < nt && token_takes(e, t[ti], static_cast<unsigned char>(name[ni]))) {
      ++ti;
      ++ni;
      continue;
    }
    if (star_t == SIZE_MAX) return false;
    ti = star_t;
    ni = ++star_n;
  }
  while (ti < nt && t[ti].op == glob_token::star) ++ti;
  return ti == nt;
}

bool close_over_wide(const glob_pattern_imp& p, std::size_t first, std::size_t i,
                     std::vector<std::uint64_t>& set) {
  const std::size_t n = p.elements.size();
  for (;;) {
    if (i == n) return true;
    const std::size_t b = i - first;
    if (set.size() <= b / 64) set.resize(b / 64 + 1, 0);
    set[b / 64] |= std::uint64_t(1) << (b % 64);
    if (p.elements[i].kind != glob_element::globstar) return false;
    ++i;
  }
}

void step_over_wide(const glob_pattern_imp& p, std::size_t first,
                    const std::vector<std::uint64_t>& set, const char* name, std::size_t len,
                    bool is_dir, bool followed, glob_wide_step& out) {
  out.match = false;
  out.next.clear();
  const std::size_t n = p.elements.size();
  for (std::size_t w = 0; w < set.size(); ++w) {
    for (std::uint64_t bits = set[w]; bits != 0; bits &= bits - 1) {
      const std::size_t i = first + w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
      const glob_element& e = p.elements[i];
      if (e.kind == glob_element::globstar) {
        if (!globstar_takes(name, len, p.hidden)) continue;
        if (i + 1 == n && (is_dir || !p.dir_only)) out.match = true;
        if (is_dir && !followed && close_over_wide(p, first, i, out.next)) out.match = true;
      } else if (match_element(e, name, len, p.hidden)) {
        if (i + 1 == n) {
          if (is_dir || !p.dir_only) out.match = true;
        } else if (is_dir && close_over_wide(p, first, i + 1, out.next)) {
          out.match = true;
        }
      }
    }
  }
}

glob_pattern compile_glob(const std::string& text, error_code* ec) {
  if (ec) return glob_pattern(text, glob_flags::none, *ec);
  return glob_pattern(text, glob_flags::none);
}

}  // namespace detail

namespace {

// Compiles `text`; false when the shell could not have written it.
bool compile(const std::string& text, glob_flags flags, detail::glob_pattern_imp& p) {
  using detail::glob_element;
  if (text.find('\0') != std::string::npos) return false;
  p.text = text;
  p.flags = flags;
  p.hidden = has(flags, glob_flags::hidden);
  const bool ignore_case = has(flags, glob_flags::ignore_case);
  std::size_t i = 0;
  const std::size_t n = text.size();
  // The separators before the first element, and the raw text of each
  // element with the run of separators after it. "\/" separates too.
  auto at_separator = [&](std::size_t k) {
    return text[k] == '/' || (text[k] == '\\' && k + 1 < n && text[k + 1] == '/');
  };
  auto skip_separator = [&](std::size_t& k) { k += text[k] == '/' ? 1 : 2; };
  std::string lead;
  while (i < n && at_separator(i)) {
    skip_separator(i);
    lead += '/';
  }
  p.absolute = !lead.empty();
  struct raw {
    std::string text, after;
  };
  std::vector<raw> raws;
  while (i < n) {
    raw r;
    while (i < n && !at_separator(i)) {
      if (text[i] == '\\' && i + 1 < n) {
        r.text += text.substr(i, 2);
        i += 2;
      } else {
        r.text += text[i++];
      }
    }
    while (i < n && at_separator(i)) {
      skip_separator(i);
      r.after += '/';
    }
    raws.push_back(r);
  }
  p.dir_only = !raws.empty() ? !raws.back().after.empty() : p.absolute;
  for (const raw& r : raws) {
    glob_element e;
    if (!detail::compile_element(r.text, ignore_case, e)) return false;
    p.elements.push_back(std::move(e));
  }
  // The literal start: leading literal elements but the last.
  p.prefix_text = lead;
  while (p.prefix_count + 1 < p.elements.size() &&
         p.elements[p.prefix_count].kind == glob_element::literal) {
    p.prefix_text += p.elements[p.prefix_count].text;
    p.prefix_text += raws[p.prefix_count].after;
    ++p.prefix_count;
  }
  p.start_text = p.prefix_text;
  const std::size_t k = p.elements.size();
  if (k >= p.prefix_count + 2 && !p.dir_only && p.elements[k - 1].kind == glob_element::globstar &&
      p.elements[k - 2].kind == glob_element::globstar && p.prefix_text.size() > lead.size())
    p.start_text.pop_back();
  return true;
}

}  // namespace

glob_pattern::glob_pattern(const std::string& text, glob_flags flags) {
  std::shared_ptr<detail::glob_pattern_imp> p = std::make_shared<detail::glob_pattern_imp>();
  if (!compile(text, flags, *p))
    throw filesystem_error(detail::pattern_message, path(text),
                           error_code(EINVAL, generic_category()));
  m_imp = std::move(p);
}

glob_pattern::glob_pattern(const std::string& text, glob_flags flags, error_code& ec) {
  std::shared_ptr<detail::glob_pattern_imp> p = std::make_shared<detail::glob_pattern_imp>();
  if (!compile(text, flags, *p)) {
    ec = error_code(EINVAL, generic_category());
    return;
  }
  m_imp = std::move(p);
  ec.clear();
}

const std::string& glob_pattern::text() const noexcept {
  static const std::string empty;
  return m_imp ? m_imp->text : empty;
}

glob_flags glob_pattern::flags() const noexcept {
  return m_imp ? m_imp->flags : glob_flags::none;
}

bool glob_pattern::match(const char* name) const noexcept {
  if (!m_imp || m_imp->absolute || m_imp->elements.size() != 1 || name[0] == '\0' ||
      std::strchr(name, '/'))
    return false;
  const detail::glob_pattern_imp& p = *m_imp;
  std::uint64_t set = 0;
  detail::close_over(p, 0, 0, set);
  return detail::step_over(p, 0, set, name, std::strlen(name), false, false).match;
}

bool glob_pattern::match(const std::string& name) const noexcept {
  if (name.find('\0') != std::string::npos) return false;
  return match(name.c_str());
}

bool glob_pattern::match_path(const std::string& relative) const {
  if (!m_imp || relative.find('\0') != std::string::npos) return false;
  const detail::glob_pattern_imp& p = *m_imp;
  const bool absolute = !relative.empty() && relative[0] == '/';
  if (absolute != p.absolute) return false;
  bool dir;
  const std::vector<std::string> names = detail::split_names(relative, dir);
  if (names.empty()) return p.absolute && p.elements.empty();
  std::vector<std::uint64_t> set;
  detail::close_over_wide(p, 0, 0, set);
  detail::glob_wide_step step;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const bool last = k + 1 == names.size();
    detail::step_over_wide(p, 0, set, names[k].c_str(), names[k].size(), !last || dir, false,
                           step);
    if (last) return step.match;
    set.swap(step.next);
  }
  return false;
}

}  // namespace filesystem
}  // namespace orvex

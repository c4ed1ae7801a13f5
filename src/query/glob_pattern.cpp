// SPDX-License-Identifier: MIT

// Glob patterns: compiling the text into elements (glob_imp.hpp), and
// matching names and relative paths without touching the file system. The
// bracket expressions are read in glob_bracket.cpp.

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

// Whether the shell takes an element for a pattern at all: an unescaped
// '*' or '?', or a '[' with a ']' after it. One that is not names itself
// (escapes removed), whatever a '[' in it would do in a pattern.
bool has_wildcards(const std::string& s) noexcept {
  // Stays set once a '[' has been seen, so the ']' may stand anywhere later: "a[b]" is a pattern,
  // "a]b[" is not. An escaped bracket counts for neither side, since the byte after a backslash is
  // skipped.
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
    // The parity of the closing run of backslashes decides: two are one escaped backslash, while
    // one or three leave the last with nothing to escape. Refusing that here is what lets the
    // loops below read the byte after a backslash without a bounds check.
    std::size_t run = 0;
    for (std::size_t k = s.size(); k > 0 && s[k - 1] == '\\'; --k) ++run;
    if (run % 2 == 1) return false;
  }
  e.writes_dot = !s.empty() && (s[0] == '.' || (s[0] == '\\' && s.size() > 1 && s[1] == '.'));
  // An element without wildcards is finished here, before the case folding further down, so it is
  // compared byte for byte even under `ignore_case`.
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
      // Adjacent stars collapse into one token. "***" is not the globstar tested above and ends up
      // as a single star, which the shape test below then sees as `any_name`.
      if (t.empty() || t.back().op != glob_token::star) t.push_back({glob_token::star, 0});
      ++i;
    } else if (c == '?') {
      t.push_back({glob_token::any, 0});
      ++i;
    } else if (c == '[') {
      const bracket_outcome o = outcome_of(s, i, ignore_case);
      // A token has one successor whatever byte it takes, so a single expression that sends bytes
      // to different places moves the whole element to the position by position form.
      if (!o.uniform) return compile_irregular(s, ignore_case, e);
      if (o.next == static_cast<int>(i + 1)) {  // left open: an ordinary '['
        t.push_back({glob_token::byte, c});
        ++i;
        continue;
      }
      // The index has to fit the 16 bits of `value`: the set added at size 65535 still gets index
      // 65535, the next one would wrap to 0 and share a set.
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
      if (tok.op != glob_token::byte || !ascii_letter(tok.value)) continue;
      if (e.sets.size() > 0xFFFF) return false;
      glob_set set;
      // Bit 32 is the difference between the cases in ASCII: 'K' (0x4B) gives 0x6B and 0x4B.
      // Growing `sets` leaves `tok` valid, as it refers into `tokens`.
      set.add(tok.value | 32u);
      set.add(tok.value & ~32u);
      e.sets.push_back(set);
      tok = {glob_token::set, static_cast<std::uint16_t>(e.sets.size() - 1)};
    }
  }
  bool all_bytes = true;
  for (const glob_token& tok : t) all_bytes = all_bytes && tok.op == glob_token::byte;
  // With no star, `?` or set left, the element is stored as a literal, which `compile` can count
  // into the literal start. Under `ignore_case` a letter has already become a set, so an element
  // holding one stays wild.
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
  // "*.cpp" becomes a suffix with text ".cpp", and "lib*" a prefix with text "lib". "a*b" has its
  // star in the middle and stays general, as does "*.cpp" under `ignore_case`, whose letters are
  // sets by now.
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

// Tests one byte against one token. A star yields false here because `match_wild` handles it
// before asking.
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
  // "//a//b/" gives "a" and "b" with `dir` true; "/" gives no names with `dir` true. No name is
  // ever empty, so the matchers may read its first byte.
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

}  // namespace

bool match_wild(const glob_element& e, const char* name, std::size_t len, bool hidden) noexcept {
  // A leading dot must be written in the pattern or allowed by `hidden`. "." and ".." are refused
  // even then, so ".*" does not match them; a literal element still can, since it never comes
  // here.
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
      // The length test must come first, or the pointer would fall before the start of the name.
      // For ".cpp" against "main.cpp" the comparison starts at byte 8 - 4 = 4.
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
  // `star_t` is the token after the last star, SIZE_MAX while none was met; `star_n` is the name
  // position where the bytes after that star are currently tried.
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
    // The star swallows one more byte and the tokens after it start over. "a*b?" on "abbc" first
    // tries "bb", has a 'c' left over, then retries from position 2 and matches "bc".
    ti = star_t;
    ni = ++star_n;
  }
  while (ti < nt && t[ti].op == glob_token::star) ++ti;
  // The name is used up, so whatever remains must have been stars: "a?*" on "a" stops at the `?`
  // and fails.
  return ti == nt;
}

bool close_over_wide(const glob_pattern_imp& p, std::size_t first, std::size_t i,
                     std::vector<std::uint64_t>& set) {
  const std::size_t n = p.elements.size();
  for (;;) {
    if (i == n) return true;
    const std::size_t b = i - first;
    // The set grows on demand and bits are only added, so calls for several elements accumulate.
    // With `first` 0, element 70 is bit 6 of word 1.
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
  // `out` can be reused from member to member, but `set` must not be `out.next`, which is emptied
  // before `set` is read.
  out.next.clear();
  const std::size_t n = p.elements.size();
  for (std::size_t w = 0; w < set.size(); ++w) {
    for (std::uint64_t bits = set[w]; bits != 0; bits &= bits - 1) {
      const std::size_t i = first + w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
      const glob_element& e = p.elements[i];
      if (e.kind == glob_element::globstar) {
        if (!globstar_takes(name, len, p.hidden)) continue;
        if (i + 1 == n && (is_dir || !p.dir_only)) out.match = true;
        // The globstar puts itself back into the set, so it can span any depth, together with the
        // elements that may follow it.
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
      // An escape is copied as a pair, backslash included, for `compile_element` to resolve. In
      // `a\\/b` the two backslashes are consumed together, so the '/' after them still separates.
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
  // A pattern of separators alone has no elements and counts as ending in '/'.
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
    throw filesystem_error(detail::query_message::pattern, path(text),
                           error_code(EINVAL, generic_category()));
  m_imp = std::move(p);
}

glob_pattern::glob_pattern(const std::string& text, glob_flags flags, error_code& ec) {
  std::shared_ptr<detail::glob_pattern_imp> p = std::make_shared<detail::glob_pattern_imp>();
  if (!compile(text, flags, *p)) {
    // `m_imp` stays null on failure, and such a pattern has empty text, no flags and matches
    // nothing.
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
  // The name is passed as a non-directory, so a pattern ending in '/' never matches through this
  // function.
  return detail::step_over(p, 0, set, name, std::strlen(name), false, false).match;
}

bool glob_pattern::match(const std::string& name) const noexcept {
  // `c_str` would end at an embedded NUL and the name would be matched by its first part alone.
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
  // A path without names is either empty or all separators; the latter matches just a pattern that
  // is all separators too.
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

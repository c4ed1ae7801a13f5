// SPDX-License-Identifier: MIT

// Glob patterns on arbitrary bytes. The input is a byte of options, then
// the pattern up to the first NUL, then the text matched against it (which
// may hold a NUL of its own when the options ask for it to stay).
//
// Invariants:
// - a pattern is refused exactly when it holds a NUL or ends in an odd
//   run of '\', and a refused pattern matches nothing;
// - match(name) says what match_path(name) says for a pattern of one
//   element and a name without '/';
// - hidden names only add matches: whatever matches without the flag
//   matches with it;
// - a pattern of several elements without `**` matches a path of as many
//   names exactly when each element matches its name alone;
// - for a pattern without `**` whose bracket expressions are well formed
//   (none that bash and the C library resolve in different ways), and a
//   path of non-empty names other than "." and "..", match_path agrees with
//   fnmatch(3) under FNM_PATHNAME | FNM_PERIOD in the C locale.
#include <fnmatch.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "orvex/filesystem/glob.hpp"
#include "orvex/system/error_code.hpp"

namespace {

namespace fs = orvex::filesystem;
using orvex_fuzz::show;

bool refusable(const std::string& p) {
  if (p.find('\0') != std::string::npos) return true;
  std::size_t run = 0;
  for (std::size_t k = p.size(); k > 0 && p[k - 1] == '\\'; --k) ++run;
  return run % 2 == 1;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = s.find('/', start);
    parts.push_back(s.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// A class the C library and bash both know.
bool common_class(const std::string& name) {
  static const char* const names[] = {"alpha", "digit", "alnum", "upper", "lower", "space",
                                      "blank", "punct", "print", "graph", "cntrl", "xdigit"};
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

// Whether every '[' of the element `s` opens a plain, closed expression
// (bytes, ascending ranges, known classes; no escapes inside, no "[=" or
// "[.", no '[' as a member) and the element holds a wildcard, so that the
// shell and the C library read it alike.
bool well_formed(const std::string& s) {
  bool wild = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      if (++i == s.size()) return false;
      continue;
    }
    if (c == '*' || c == '?') wild = true;
    if (c == ']') return false;  // outside an expression: bash and glibc agree, but keep it plain
    if (c != '[') continue;
    wild = true;
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '!' || s[j] == '^')) ++j;
    bool first = true;
    int last = -1;  // a byte that may start a range
    for (;;) {
      if (j >= s.size()) return false;
      const unsigned char m = static_cast<unsigned char>(s[j]);
      if (m == ']' && !first) break;
      first = false;
      if (m == '\\' || m == '/') return false;
      if (m == '[') {
        if (j + 1 >= s.size() || s[j + 1] != ':') return false;
        const std::size_t close = s.find(":]", j + 2);
        if (close == std::string::npos || !common_class(s.substr(j + 2, close - j - 2)))
          return false;
        j = close + 2;
        last = -1;
        continue;
      }
      if (m == '-' && last >= 0 && j + 1 < s.size() && s[j + 1] != ']') {
        const unsigned char end = static_cast<unsigned char>(s[j + 1]);
        if (end == '[' || end == '\\' || end == '/' || end < last) return false;
        j += 2;
        last = -1;
        continue;
      }
      last = m;
      ++j;
    }
    i = j;
  }
  return wild;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned options = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  std::string pattern = rest.substr(0, nul);
  std::string text = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
  if (options & 1) pattern += std::string(1, '\0') + "x";  // a pattern holding NUL
  const fs::glob_flags flags = options & 2 ? fs::glob_flags::ignore_case : fs::glob_flags::none;

  orvex::system::error_code ec;
  const fs::glob_pattern g(pattern, flags, ec);
  FUZZ_CHECK(static_cast<bool>(ec) == refusable(pattern), "refusal of " + show(pattern));
  if (ec) {
    FUZZ_CHECK(!g.match(text) && !g.match_path(text), "a refused pattern matched " + show(text));
    return 0;
  }
  const bool matched = g.match_path(text);
  const std::vector<std::string> elements = split(pattern);
  if (elements.size() == 1 && text.find('/') == std::string::npos)
    FUZZ_CHECK(g.match(text) == matched, "match and match_path differ: " + show(pattern) +
                                             " on " + show(text));
  const fs::glob_pattern hidden(pattern, flags | fs::glob_flags::hidden);
  FUZZ_CHECK(!matched || hidden.match_path(text),
             "hidden lost a match: " + show(pattern) + " on " + show(text));

  // Element by element, for patterns without `**` and paths of as many
  // non-empty names.
  const std::vector<std::string> names = split(text);
  bool plain = !pattern.empty() && pattern[0] != '/' && text.find('\0') == std::string::npos &&
               names.size() == elements.size();
  for (std::size_t i = 0; plain && i < elements.size(); ++i)
    plain = !elements[i].empty() && elements[i] != "**" && !names[i].empty() &&
            names[i] != "." && names[i] != ".." && !refusable(elements[i]);
  if (!plain) return 0;
  bool each = true;
  for (std::size_t i = 0; i < elements.size(); ++i)
    each = each && fs::glob_pattern(elements[i], flags).match(names[i]);
  FUZZ_CHECK(each == matched, "elements one by one differ from the whole: " + show(pattern) +
                                  " on " + show(text));

  // Against the C library, where both read the pattern alike.
  bool comparable = !(options & 2);
  for (const std::string& e : elements) comparable = comparable && well_formed(e);
  if (!comparable) return 0;
  const int r = ::fnmatch(pattern.c_str(), text.c_str(), FNM_PATHNAME | FNM_PERIOD);
  FUZZ_CHECK(r == 0 || r == FNM_NOMATCH, "fnmatch failed on " + show(pattern));
  FUZZ_CHECK((r == 0) == matched, "fnmatch says " + std::to_string(r == 0) + " for " +
                                      show(pattern) + " on " + show(text));
  return 0;
}

// SPDX-License-Identifier: MIT

// Lexical path operations on arbitrary bytes. The whole input is one path;
// when it holds a newline, the texts before and after the first one are two
// more paths, also checked as a pair (comparison, relative forms).
//
// Besides "no crash, no sanitizer report", it checks invariants that follow
// from the decomposition and iteration rules:
// - forward and backward iteration give the same elements at the same
//   offsets, and every element is a piece of the text (or the root
//   directory "/", or the "." of a trailing separator);
// - parent_path() / filename() recomposes an equal path exactly when no NUL
//   byte lies in the text after the parent path (filename() reads its text
//   as a NUL-terminated string, so a NUL there truncates the last element);
//   root_path() / relative_path() likewise, with the NUL after the root;
// - stem() + extension() is filename(), remove_filename() is parent_path();
// - collapsing separator runs after the first element changes neither
//   equality nor the hash;
// - lexically_normal() writes no run of separators but the leading '//' of
//   a root name, and normalising its result again changes nothing (checked
//   exhaustively over short texts before relying on it here).
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "orvex/filesystem/path.hpp"
#include "support/path_access.hpp"

namespace {

using orvex::filesystem::path;
using orvex::filesystem::detail::path_access;
using orvex_fuzz::show;

using element_list = std::vector<std::pair<std::string, std::size_t>>;

bool has_nul_from(const std::string& text, std::size_t pos) {
  return text.find('\0', pos) != std::string::npos;
}

// Separator runs that do not start the text, cut to one separator.
std::string collapse_inner_runs(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == '/') ++i;
  std::string out = text.substr(0, i);
  for (; i < text.size(); ++i) {
    if (text[i] == '/' && text[i - 1] == '/') continue;
    out += text[i];
  }
  return out;
}

element_list forward_elements(const path& p) {
  element_list out;
  const std::string& text = p.native();
  std::size_t previous_offset = 0;
  for (path::iterator it = p.begin(); it != p.end(); ++it) {
    const std::string& element = it->native();
    const std::size_t offset = it.offset();
    FUZZ_CHECK(out.size() < text.size(), "more elements than bytes in " + show(text));
    FUZZ_CHECK(!element.empty(), "empty element in " + show(text));
    FUZZ_CHECK(offset < text.size(), "element offset past the text in " + show(text));
    FUZZ_CHECK(out.empty() || offset > previous_offset, "offsets not increasing in " + show(text));
    const bool piece = text.compare(offset, element.size(), element) == 0;
    const bool root_dir = element == "/" && text[offset] == '/';
    const bool trailing_dot = element == "." && offset == text.size() - 1 && text[offset] == '/';
    FUZZ_CHECK(piece || root_dir || trailing_dot,
               "element " + show(element) + " is not in " + show(text));
    previous_offset = offset;
    out.emplace_back(element, offset);
  }
  return out;
}

element_list backward_elements(const path& p) {
  element_list out;
  const std::string& text = p.native();
  if (p.begin() == p.end()) return out;
  const path::iterator first = p.begin();
  path::iterator it = p.end();
  do {
    FUZZ_CHECK(out.size() < text.size(), "backward walk does not reach begin() in " + show(text));
    --it;
    out.emplace(out.begin(), it->native(), it.offset());
  } while (it != first);
  return out;
}

void check_iteration(const path& p) {
  const std::string& text = p.native();
  const element_list forward = forward_elements(p);
  const element_list backward = backward_elements(p);
  FUZZ_CHECK(forward == backward, "forward and backward walks differ for " + show(text));

  element_list reversed;
  for (path::reverse_iterator it = p.rbegin(); it != p.rend(); ++it) {
    FUZZ_CHECK(reversed.size() < forward.size(), "reverse walk too long for " + show(text));
    reversed.emplace(reversed.begin(), it->native(), 0);
  }
  FUZZ_CHECK(reversed.size() == forward.size(), "reverse walk too short for " + show(text));
  for (std::size_t i = 0; i < forward.size(); ++i)
    FUZZ_CHECK(reversed[i].first == forward[i].first, "reverse walk differs for " + show(text));

  if (forward.empty()) {
    FUZZ_CHECK(text.empty(), "no elements in non-empty " + show(text));
    return;
  }
  const std::string root_name = p.root_name().native();
  if (!root_name.empty())
    FUZZ_CHECK(forward.front().first == root_name, "first element not the root name " + show(text));
  else if (p.has_root_directory())
    FUZZ_CHECK(forward.front().first == "/", "first element not the root directory " + show(text));
  if (!has_nul_from(text, p.parent_path().native().size()))
    FUZZ_CHECK(forward.back().first == p.filename().native(),
               "last element is not filename() for " + show(text));
}

void check_decomposition(const path& p) {
  const std::string& text = p.native();
  const path parent = p.parent_path();
  const path name = p.filename();
  const path stem = p.stem();
  const path ext = p.extension();

  FUZZ_CHECK(stem.native() + ext.native() == name.native(),
             "stem + extension is not filename for " + show(text));
  path cut = p;
  cut.remove_filename();
  FUZZ_CHECK(cut.native() == parent.native(),
             "remove_filename differs from parent_path for " + show(text));
  FUZZ_CHECK(parent.native().size() <= text.size(), "parent longer than " + show(text));

  const bool recomposes = parent / name == p;
  FUZZ_CHECK(recomposes != has_nul_from(text, parent.native().size()),
             "parent_path / filename " + show((parent / name).native()) +
                 (recomposes ? " equals " : " differs from ") + show(text));

  const path root = p.root_path();
  const bool root_recomposes = root / p.relative_path() == p;
  FUZZ_CHECK(root_recomposes != has_nul_from(text, root.native().size()),
             "root_path / relative_path " + show((root / p.relative_path()).native()) +
                 (root_recomposes ? " equals " : " differs from ") + show(text));
  FUZZ_CHECK(root.native() == p.root_name().native() + p.root_directory().native(),
             "root_path is not root_name + root_directory for " + show(text));
  FUZZ_CHECK(p.is_absolute() == p.has_root_directory(), "is_absolute for " + show(text));
}

void check_comparison(const path& p) {
  const std::string& text = p.native();
  FUZZ_CHECK(p.compare(p) == 0, "not equal to itself: " + show(text));
  const path collapsed(collapse_inner_runs(text));
  FUZZ_CHECK(collapsed == p, show(collapsed.native()) + " differs from " + show(text));
  FUZZ_CHECK(hash_value(collapsed) == hash_value(p), "equal paths hash differently: " + show(text));
  if (!text.empty())
    FUZZ_CHECK(p.lexically_relative(p).native() == ".",
               "relative to itself is not '.': " + show(text));
}

void check_normal(const path& p) {
  const std::string& text = p.native();
  const path normal = p.lexically_normal();
  const std::string& n = normal.native();
  FUZZ_CHECK(n.empty() == text.empty(), "normal form emptiness for " + show(text));
  for (std::size_t i = 0; i + 1 < n.size(); ++i) {
    if (n[i] != '/' || n[i + 1] != '/') continue;
    const bool root_name_start = i == 0 && (n.size() == 2 || n[2] != '/');
    FUZZ_CHECK(root_name_start, "separator run in normal form " + show(n) + " of " + show(text));
  }
  const path again = normal.lexically_normal();
  FUZZ_CHECK(again.native() == n, "normal form " + show(n) + " of " + show(text) +
                                      " normalises to " + show(again.native()));
}

void check_modifiers(const path& p) {
  const std::string& text = p.native();

  path self = p;
  const path& same = self;
  self /= same;
  const bool needs_separator = !text.empty() && text[0] != '/' && text.back() != '/';
  FUZZ_CHECK(self.native() == text + (needs_separator ? "/" : "") + text,
             "appending to itself: " + show(text));

  // An argument that points into the path's own text: what it reads up to
  // its NUL is appended as if it were a separate string.
  for (std::size_t k = 0; k < text.size() && k < 4; ++k) {
    path inner = p;
    const std::string tail(inner.c_str() + k);
    path expected = p;
    expected /= tail.c_str();
    inner /= inner.c_str() + k;
    FUZZ_CHECK(inner.native() == expected.native(),
               "appending its own text from " + std::to_string(k) + ": " + show(text));
  }

  // The remaining modifiers have no simple invariant; they must not crash or
  // read outside the text on any input.
  path sep = p;
  const std::size_t pos = path_access::append_separator_if_needed(sep);
  sep /= "x";
  path_access::erase_redundant_separator(sep, pos);
  sep.remove_trailing_separator();

  path ext = p;
  ext.replace_extension(p.filename());
  ext.replace_extension();
  // Without a NUL byte to cut filename() short, the new extension is what
  // extension() then reads, whatever the name was ('..', '.', a root name).
  path replaced = p;
  replaced.replace_extension("x");
  if (!has_nul_from(text, 0))
    FUZZ_CHECK(replaced.extension().native() == ".x",
               "replace_extension(x) of " + show(text) + " gives " + show(replaced.native()));
}

void check_one(const std::string& text) {
  const path p(text);
  check_iteration(p);
  check_decomposition(p);
  check_comparison(p);
  check_normal(p);
  check_modifiers(p);
}

int sign(int v) { return (v > 0) - (v < 0); }

void check_pair(const std::string& a_text, const std::string& b_text) {
  const path a(a_text);
  const path b(b_text);
  const int ab = a.compare(b);
  FUZZ_CHECK(sign(ab) == -sign(b.compare(a)),
             "compare is not antisymmetric for " + show(a_text) + ", " + show(b_text));
  FUZZ_CHECK((ab == 0) == (a == b), "operator== disagrees with compare");
  if (ab == 0)
    FUZZ_CHECK(hash_value(a) == hash_value(b),
               "equal paths hash differently: " + show(a_text) + ", " + show(b_text));
  const path rel = a.lexically_relative(b);
  if (ab == 0 && !a_text.empty())
    FUZZ_CHECK(rel.native() == ".",
               "equal paths are not '.' apart: " + show(a_text) + ", " + show(b_text));
  (void)a.lexically_relative(a.lexically_normal());
  (void)(a / b).lexically_normal();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_one(text);
  const std::size_t newline = text.find('\n');
  if (newline != std::string::npos) {
    const std::string first = text.substr(0, newline);
    const std::string second = text.substr(newline + 1);
    check_one(first);
    check_one(second);
    check_pair(first, second);
  }
  return 0;
}

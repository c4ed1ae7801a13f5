// SPDX-License-Identifier: MIT

// The lexical work on paths: appends, decomposition, iteration over the
// elements, comparison and hashing, and the normal and relative forms. All
// of it scans the text in place and never touches the file system.

#include "orvex/filesystem/path.hpp"

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace orvex {
namespace filesystem {

namespace {

constexpr std::size_t npos = std::string::npos;

inline bool is_sep(char c) noexcept { return c == '/'; }

// The position at which the last element of the first `end` characters
// begins. A trailing separator is its own last element; '//' is one element.
std::size_t find_filename_start(const std::string& text, std::size_t end) noexcept {
  if (end == 2 && is_sep(text[0]) && is_sep(text[1])) return 0;
  if (end != 0 && is_sep(text[end - 1])) return end - 1;
  std::size_t pos = end;
  while (pos != 0 && !is_sep(text[pos - 1])) --pos;
  if (pos == 0) return 0;
  // pos - 1 is the last separator below end.
  if (pos - 1 == 1 && is_sep(text[0])) return 0;  // the element is a root name
  return pos;
}

// The position of the root directory within the first `end` characters.
std::size_t find_root_directory(const std::string& text, std::size_t end) noexcept {
  if (end == 2 && is_sep(text[0]) && is_sep(text[1])) return npos;
  if (end >= 3 && is_sep(text[0]) && is_sep(text[1]) && !is_sep(text[2])) {
    std::size_t pos = text.find('/', 2);
    return pos < end ? pos : npos;
  }
  if (end != 0 && is_sep(text[0])) return 0;
  return npos;
}

// Whether the separator at `pos` belongs to the root directory.
bool separator_is_root(const std::string& text, std::size_t pos) noexcept {
  while (pos != 0 && is_sep(text[pos - 1])) --pos;
  if (pos == 0) return true;
  if (pos < 3 || !is_sep(text[0]) || !is_sep(text[1])) return false;
  return text.find('/', 2) == pos;
}

struct span {
  std::size_t pos;
  std::size_t size;
};

// The position and length of the first element.
span first_element_span(const std::string& text) noexcept {
  const std::size_t size = text.size();
  if (size == 0) return {0, 0};
  if (size >= 2 && is_sep(text[0]) && is_sep(text[1]) && (size == 2 || !is_sep(text[2]))) {
    std::size_t end = 2;
    while (end < size && !is_sep(text[end])) ++end;
    return {0, end};
  }
  if (is_sep(text[0])) {
    std::size_t pos = 0;
    while (pos + 1 < size && is_sep(text[pos + 1])) ++pos;
    return {pos, 1};
  }
  std::size_t end = text.find('/');
  return {0, end == npos ? size : end};
}

// A piece of text that is not a string of its own.
struct piece {
  const char* data;
  std::size_t size;
};

bool is_dot(const char* s, std::size_t n) noexcept { return n == 1 && s[0] == '.'; }
bool is_dot_dot(const char* s, std::size_t n) noexcept {
  return n == 2 && s[0] == '.' && s[1] == '.';
}

// The text from `pos` on, taken as a NUL-terminated string.
piece tail_from(const std::string& text, std::size_t pos) noexcept {
  const char* start = text.data() + pos;
  const void* nul = std::memchr(start, '\0', text.size() - pos);
  return {start, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - start)
                     : text.size() - pos};
}

// A path holding a copy of the piece; building the string in one step is
// cheaper than assigning into an empty one.
path make_path(const char* data, std::size_t size) { return path(std::string(data, size)); }
path make_path(piece p) { return make_path(p.data, p.size); }

// The file name of a text: a trailing separator that is not the root
// directory names an implicit ".".
piece filename_of(const std::string& text) noexcept {
  const std::size_t pos = find_filename_start(text, text.size());
  if (!text.empty() && pos != 0 && is_sep(text[pos]) && !separator_is_root(text, pos))
    return {".", 1};
  return tail_from(text, pos);
}

// The length of the parent path, or npos for a text of four or more
// separators and nothing else.
std::size_t parent_path_end(const std::string& text) noexcept {
  std::size_t end = find_filename_start(text, text.size());
  const bool filename_was_separator = !text.empty() && is_sep(text[end]);
  const std::size_t rd = find_root_directory(text, end);
  while (end != 0 && end - 1 != rd && is_sep(text[end - 1])) --end;
  if (end == 1 && rd == 0 && filename_was_separator) return npos;
  return end;
}

// One element, located in its path's text without being copied: `size`
// characters at `pos`, except the implicit "." of a trailing separator
// (`dot`), which stands on that separator. At the end `pos` is the text's
// length. The iterator, comparison, hashing and normalisation all walk
// elements through these two steps, so they agree on what an element is.
struct element {
  std::size_t pos;
  std::size_t size;
  bool dot;
};

const char* element_data(const std::string& text, const element& e) noexcept {
  return e.dot ? "." : text.data() + e.pos;
}

element first_element(const std::string& text) noexcept {
  const span first = first_element_span(text);
  return {first.pos, first.size, false};
}

// The name element that begins at `pos`, which must start a name.
element name_at(const std::string& text, std::size_t pos) noexcept {
  const void* sep = std::memchr(text.data() + pos, '/', text.size() - pos);
  const std::size_t end =
      sep ? static_cast<std::size_t>(static_cast<const char*>(sep) - text.data()) : text.size();
  return {pos, end - pos, false};
}

void next_element(const std::string& text, element& e) noexcept {
  const std::size_t size = text.size();
  // A root name with a name after its two separators is followed by the
  // root directory, which starts right at the next separator.
  const bool was_net =
      e.size > 2 && is_sep(text[e.pos]) && is_sep(text[e.pos + 1]) && !is_sep(text[e.pos + 2]);
  e.pos += e.size;
  e.dot = false;
  if (e.pos == size) {
    e.size = 0;
    return;
  }
  if (is_sep(text[e.pos])) {
    if (was_net) {
      e.size = 1;
      return;
    }
    while (e.pos != size && is_sep(text[e.pos])) ++e.pos;
    if (e.pos == size) {
      if (separator_is_root(text, e.pos - 1)) {
        e.size = 0;
        return;
      }
      e.pos = size - 1;
      e.size = 1;
      e.dot = true;
      return;
    }
  }
  e.size = name_at(text, e.pos).size;
}

void previous_element(const std::string& text, element& e) noexcept {
  const std::size_t size = text.size();
  e.dot = false;
  if (e.pos == size && size > 1 && is_sep(text[size - 1]) && !separator_is_root(text, size - 1)) {
    e.pos = size - 1;
    e.size = 1;
    e.dot = true;
    return;
  }
  std::size_t end = e.pos;
  const std::size_t rd = find_root_directory(text, end);
  while (end != 0 && end - 1 != rd && is_sep(text[end - 1])) --end;
  const std::size_t start = find_filename_start(text, end);
  const span first = first_element_span(text);
  // Land exactly where a forward walk starts, also for '//' and for texts
  // that begin with three or more separators.
  if (start <= first.pos) {
    e.pos = first.pos;
    e.size = first.size;
    return;
  }
  e.pos = start;
  e.size = end - start;
}

// The length of the common start of two texts, compared a word at a time.
std::size_t common_prefix_length(const std::string& a, const std::string& b) noexcept {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  std::size_t k = 0;
  for (; k + sizeof(std::uint64_t) <= common; k += sizeof(std::uint64_t)) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + k, sizeof x);
    std::memcpy(&y, b.data() + k, sizeof y);
    if (x != y) break;
  }
  while (k < common && a[k] == b[k]) ++k;
  return k;
}

// Two texts that first differ at `k` (or where one ends): the start of the
// name holding that position when every element before it is the same in
// both and both have a name beginning there, else npos. That holds when the
// start follows a separator, begins a name in both texts and is not inside a
// root name ('//x'): each element before it is then decided by the common
// characters alone.
std::size_t shared_name_start(const std::string& a, const std::string& b, std::size_t k) noexcept {
  std::size_t q = k;
  while (q != 0 && !is_sep(a[q - 1])) --q;
  const bool name_in_both =
      q < k || (q < a.size() && q < b.size() && !is_sep(a[q]) && !is_sep(b[q]));
  if (q != 0 && !(q == 2 && is_sep(a[0])) && name_in_both) return q;
  return npos;
}

bool same_element(const std::string& a, const element& ea, const std::string& b,
                  const element& eb) noexcept {
  return ea.size == eb.size && std::memcmp(element_data(a, ea), element_data(b, eb), ea.size) == 0;
}

// Byte-string order with bytes as unsigned values; a prefix orders first.
int compare_bytes(const char* a, std::size_t an, const char* b, std::size_t bn) noexcept {
  const std::size_t n = an < bn ? an : bn;
  const int c = n == 0 ? 0 : std::memcmp(a, b, n);
  if (c != 0) return c < 0 ? -1 : 1;
  if (an == bn) return 0;
  return an < bn ? -1 : 1;
}

}  // namespace

// --- composition -----------------------------------------------------------

path& path::operator/=(const path& p) {
  if (p.m_text.empty()) return *this;
  if (this == &p) {
    const std::string copy = p.m_text;
    return *this /= path(copy);
  }
  if (!is_sep(p.m_text[0]) && !m_text.empty() && !is_sep(m_text.back())) m_text += '/';
  m_text += p.m_text;
  return *this;
}

path& path::operator/=(const char* ptr) {
  if (*ptr == '\0') return *this;
  const char* data = m_text.data();
  if (ptr >= data && ptr < data + m_text.size()) {
    const std::string copy(ptr);
    return *this /= copy.c_str();
  }
  if (!is_sep(*ptr) && !m_text.empty() && !is_sep(m_text.back())) m_text += '/';
  m_text += ptr;
  return *this;
}

std::size_t path::m_append_separator_if_needed() {
  if (m_text.empty() || is_sep(m_text.back())) return 0;
  const std::size_t pos = m_text.size();
  m_text += '/';
  return pos;
}

void path::m_erase_redundant_separator(std::size_t sep_pos) {
  if (sep_pos == 0 || sep_pos >= m_text.size()) return;
  if (sep_pos + 1 < m_text.size() && is_sep(m_text[sep_pos + 1])) m_text.erase(sep_pos, 1);
}

path& path::remove_trailing_separator() {
  if (!m_text.empty() && is_sep(m_text.back())) m_text.erase(m_text.size() - 1);
  return *this;
}

// --- decomposition ---------------------------------------------------------

std::size_t path::m_parent_path_end() const { return parent_path_end(m_text); }

path path::parent_path() const {
  const std::size_t end = parent_path_end(m_text);
  if (end == npos) return path();
  return make_path(m_text.data(), end);
}

path path::filename() const { return make_path(filename_of(m_text)); }

path path::root_name() const {
  if (m_text.empty()) return path();
  const span first = first_element_span(m_text);
  if (first.size >= 2 && is_sep(m_text[first.pos]) && is_sep(m_text[first.pos + 1]))
    return make_path(m_text.data() + first.pos, first.size);
  return path();
}

path path::root_directory() const {
  const std::size_t rd = find_root_directory(m_text, m_text.size());
  if (rd == npos) return path();
  return make_path(m_text.data() + rd, 1);
}

path path::root_path() const {
  path result = root_name();
  if (find_root_directory(m_text, m_text.size()) != npos) result.m_text += '/';
  return result;
}

path path::relative_path() const {
  if (m_text.empty()) return path();
  const span first = first_element_span(m_text);
  std::size_t q = 0;
  if (is_sep(m_text[first.pos])) {
    q = first.pos + first.size;
    while (q < m_text.size() && is_sep(m_text[q])) ++q;
  }
  return make_path(tail_from(m_text, q));
}

namespace {
// Where the extension of a file name begins, or npos when it has none.
std::size_t extension_start(piece name) noexcept {
  if (is_dot(name.data, name.size) || is_dot_dot(name.data, name.size)) return npos;
  for (std::size_t i = name.size; i != 0; --i)
    if (name.data[i - 1] == '.') return i - 1;
  return npos;
}
}  // namespace

path path::stem() const {
  const piece name = filename_of(m_text);
  const std::size_t dot_pos = extension_start(name);
  return make_path(name.data, dot_pos == npos ? name.size : dot_pos);
}

path path::extension() const {
  const piece name = filename_of(m_text);
  const std::size_t dot_pos = extension_start(name);
  if (dot_pos == npos) return path();
  return make_path(name.data + dot_pos, name.size - dot_pos);
}

path& path::remove_filename() {
  const std::size_t end = parent_path_end(m_text);
  m_text.erase(end == npos ? 0 : end);
  return *this;
}

path& path::replace_extension(const path& new_extension) {
  const piece name = filename_of(m_text);
  const std::size_t dot_pos = extension_start(name);
  if (dot_pos != npos) m_text.erase(m_text.size() - (name.size - dot_pos));
  if (new_extension.m_text.empty()) return *this;
  if (new_extension.m_text[0] != '.') m_text += '.';
  m_text += new_extension.m_text;
  return *this;
}

// --- iteration -------------------------------------------------------------

namespace {
// Copies the element into the iterator's own text. Clearing and appending
// reuses the text's storage without the overlap checks of a general assign.
inline void load_element(std::string& current, const std::string& text, const element& e) {
  current.clear();
  current.append(element_data(text, e), e.size);
}
}  // namespace

path::iterator path::begin() const {
  iterator it;
  it.m_owner = this;
  const element first = first_element(m_text);
  it.m_offset = first.pos;
  it.m_current.m_text.append(m_text.data() + first.pos, first.size);
  return it;
}

void path::m_path_iterator_increment(iterator& it) {
  const std::string& text = it.m_owner->m_text;
  element e{it.m_offset, it.m_current.m_text.size(), false};
  next_element(text, e);
  it.m_offset = e.pos;
  load_element(it.m_current.m_text, text, e);
}

void path::m_path_iterator_decrement(iterator& it) {
  const std::string& text = it.m_owner->m_text;
  element e{it.m_offset, 0, false};
  previous_element(text, e);
  it.m_offset = e.pos;
  load_element(it.m_current.m_text, text, e);
}

// --- comparison ------------------------------------------------------------

namespace detail {

int lex_compare(path::iterator first1, path::iterator last1, path::iterator first2,
                path::iterator last2) {
  for (; first1 != last1 && first2 != last2; ++first1, ++first2) {
    const std::string& a = (*first1).native();
    const std::string& b = (*first2).native();
    const int c = compare_bytes(a.data(), a.size(), b.data(), b.size());
    if (c != 0) return c;
  }
  if (first1 == last1 && first2 == last2) return 0;
  return first1 == last1 ? -1 : 1;
}

// The first pair of elements that differ, or the ends reached. Kept out of
// the public interface: callers use lexically_relative.
std::pair<path::iterator, path::iterator> mismatch(path::iterator it1, path::iterator it1end,
                                                   path::iterator it2, path::iterator it2end) {
  // A single element compares equal to another exactly when their texts are
  // equal, so the texts are compared directly.
  while (it1 != it1end && it2 != it2end && (*it1).native() == (*it2).native()) {
    ++it1;
    ++it2;
  }
  return std::make_pair(it1, it2);
}

const path& dot_path() {
  static const path dot_pth(".");
  return dot_pth;
}

const path& dot_dot_path() {
  static const path dot_dot("..");
  return dot_dot;
}

}  // namespace detail

int path::compare(const path& p) const {
  // The same element-wise order as lex_compare over begin() and end(), but
  // the elements are compared where they lie instead of being copied out,
  // and the common start of the two texts is skipped when it can be.
  const std::string& a = m_text;
  const std::string& b = p.m_text;
  const std::size_t k = common_prefix_length(a, b);
  if (k == a.size() && k == b.size()) return 0;

  // When the elements before the name holding the first difference are the
  // same in both, that difference decides the order: a text that ends
  // there, or whose name ends there, has the shorter element sequence or the
  // shorter name.
  if (shared_name_start(a, b, k) != npos) {
    if (k == b.size()) return 1;
    if (k == a.size()) return -1;
    if (is_sep(a[k])) return -1;
    if (is_sep(b[k])) return 1;
    return static_cast<unsigned char>(a[k]) < static_cast<unsigned char>(b[k]) ? -1 : 1;
  }

  element ea = first_element(a);
  element eb = first_element(b);
  while (ea.pos != a.size() && eb.pos != b.size()) {
    const int c = compare_bytes(element_data(a, ea), ea.size, element_data(b, eb), eb.size);
    if (c != 0) return c;
    next_element(a, ea);
    next_element(b, eb);
  }
  const bool a_ended = ea.pos == a.size();
  const bool b_ended = eb.pos == b.size();
  if (a_ended && b_ended) return 0;
  return a_ended ? -1 : 1;
}

std::size_t hash_value(const path& p) noexcept {
  // Hashes the elements, not the text, so that paths comparing equal ('a/b'
  // and 'a//b') hash equal.
  const std::string& text = p.native();
  // The golden-ratio constant of the width of size_t.
  constexpr std::size_t golden =
      sizeof(std::size_t) >= 8 ? static_cast<std::size_t>(0x9e3779b97f4a7c15ULL) : 0x9e3779b9u;
  std::size_t seed = 0;
  for (element e = first_element(text); e.pos != text.size(); next_element(text, e)) {
    const std::size_t h =
        std::hash<std::string_view>()(std::string_view(element_data(text, e), e.size));
    seed ^= h + golden + (seed << 6) + (seed >> 2);
  }
  return seed;
}

std::ostream& operator<<(std::ostream& os, const path& p) { return os << p.native(); }

// --- lexical forms ---------------------------------------------------------

namespace {
// Appends an element to a path's text by the rule of operator/=: a '/' in
// between unless the text is empty or ends with one, or the element is a
// root name or the root directory.
void append_element(std::string& out, const char* data, std::size_t size) {
  if (!is_sep(data[0]) && !out.empty() && !is_sep(out.back())) out += '/';
  out.append(data, size);
}
}  // namespace

path path::lexically_normal() const {
  // Walks the elements where they lie and writes the result straight into
  // its text.
  const std::string& text = m_text;
  const std::size_t size = text.size();
  if (size == 0) return path();
  const element start = first_element(text);
  element last{size, 0, false};
  previous_element(text, last);
  const bool last_is_dot = is_dot(element_data(text, last), last.size);

  path result;
  std::string& out = result.m_text;
  out.reserve(size + 2);
  for (element e = start; e.pos != size; next_element(text, e)) {
    const char* data = element_data(text, e);
    // A '.' in the middle says nothing; a first or last one stays.
    if (is_dot(data, e.size) && e.pos != start.pos && e.pos != last.pos) continue;
    if (!out.empty() && is_dot_dot(data, e.size)) {
      const piece name = filename_of(out);
      // '.', the root directory and '..' itself are never cancelled.
      const bool cancellable = name.size != 0 &&
                               !(name.size == 1 && (name.data[0] == '.' || name.data[0] == '/')) &&
                               !is_dot_dot(name.data, name.size);
      if (cancellable) {
        const std::size_t parent_end = parent_path_end(out);
        out.erase(parent_end == npos ? 0 : parent_end);
        element next = e;
        next_element(text, next);
        // 'a/../' keeps its trailing '.' as './.', not '.'.
        if (out.empty() && next.pos == last.pos && last_is_dot) out += '.';
        continue;
      }
    }
    append_element(out, data, e.size);
  }
  if (out.empty()) out += '.';
  return result;
}

path path::lexically_relative(const path& base) const {
  // The first pair of differing elements, found where the elements lie
  // (past the common start of the texts when it can be skipped), then one
  // ".." per element left in the base and the elements left in this path,
  // appended into one string sized up front.
  const std::string& a = m_text;
  const std::string& b = base.m_text;
  const std::size_t k = common_prefix_length(a, b);
  if (k == a.size() && k == b.size()) return a.empty() ? path() : detail::dot_path();
  const std::size_t q = shared_name_start(a, b, k);
  bool common = q != npos;
  element ea = common ? name_at(a, q) : first_element(a);
  element eb = common ? name_at(b, q) : first_element(b);
  while (ea.pos != a.size() && eb.pos != b.size() && same_element(a, ea, b, eb)) {
    common = true;
    next_element(a, ea);
    next_element(b, eb);
  }
  if (!common) return path();
  if (ea.pos == a.size() && eb.pos == b.size()) return detail::dot_path();

  std::size_t ups = 0;
  for (element e = eb; e.pos != b.size(); next_element(b, e)) ++ups;
  path result;
  std::string& out = result.m_text;
  // The elements left take at most their text plus the '/' before a
  // trailing ".".
  out.reserve(3 * ups + (a.size() - ea.pos) + 1);
  for (; ups != 0; --ups) append_element(out, "..", 2);
  for (element e = ea; e.pos != a.size(); next_element(a, e))
    append_element(out, element_data(a, e), e.size);
  return result;
}

path path::lexically_proximate(const path& base) const {
  path result = lexically_relative(base);
  if (result.empty()) return *this;
  return result;
}

}  // namespace filesystem
}  // namespace orvex

/*
 * Cuts, joins, compares, hashes and normalizes paths by their text alone, without asking the file
 * system. The offset helpers decide where an element, a root name such as '//net' or a root
 * directory lies, and both the decomposition methods and the iterator steps go through them. An
 * iterator holds its owner's address, an offset into that text and a copy of the current element,
 * so the path must outlive it and stay unchanged during a walk. Comparison, hashing and the
 * lexical forms then work on those elements, which is why repeated separators make no difference
 * to them.
 */
#include "orvex/filesystem/path.hpp"

#include <cstring>
#include <ostream>
#include <string>
#include <utility>

namespace orvex {
namespace filesystem {

namespace {

constexpr std::size_t npos = std::string::npos;

inline bool is_sep(char c) noexcept { return c == '/'; }

// The position at which the last element of the first `end` characters
// begins. A trailing separator is its own last element; '//' is one element.
std::size_t find_filename_start(const std::string& text, std::size_t end) noexcept {
  // Tested before the trailing separator rule, which would split '//' and return 1.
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
    // In '//net/a' this finds 5. The search runs over the whole text, so a hit at or beyond `end`
    // is refused; npos, the largest value, fails the same test.
    std::size_t pos = text.find('/', 2);
    return pos < end ? pos : npos;
  }
  // Three or more leading separators are no root name: '///a' has its root directory at 0.
  if (end != 0 && is_sep(text[0])) return 0;
  return npos;
}

// Whether the separator at `pos` belongs to the root directory.
bool separator_is_root(const std::string& text, std::size_t pos) noexcept {
  while (pos != 0 && is_sep(text[pos - 1])) --pos;
  if (pos == 0) return true;
  // The shortest root name with a name in it, '//n', puts its root directory at 3, so no lower
  // position can qualify.
  if (pos < 3 || !is_sep(text[0]) || !is_sep(text[1])) return false;
  // '//net/' gives 5 for both and is root; in '//net/a/' the run at 7 is not the separator found
  // at 5.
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
    // A leading run counts as one element placed on its last separator: '///a' gives {2, 1}, so
    // position plus size lands on 'a'.
    std::size_t pos = 0;
    while (pos + 1 < size && is_sep(text[pos + 1])) ++pos;
    return {pos, 1};
  }
  std::size_t end = text.find('/');
  return {0, end == npos ? size : end};
}

// The text from `pos` on, taken as a NUL-terminated string.
path tail_from(const std::string& text, std::size_t pos) {
  // `pos` may equal the length: c_str() has its terminator there, and the result is an empty path.
  const char* start = text.c_str() + pos;
  return path(start, start + std::strlen(start));
}

bool is_dot(const std::string& s) noexcept { return s.size() == 1 && s[0] == '.'; }
bool is_dot_dot(const std::string& s) noexcept {
  return s.size() == 2 && s[0] == '.' && s[1] == '.';
}

}  // namespace

// --- composition -----------------------------------------------------------

path& path::operator/=(const path& p) {
  if (p.m_text.empty()) return *this;
  if (this == &p) {
    // Adding the separator would also change the source: 'a' appended to itself would become
    // 'a/a/' instead of 'a/a'.
    const std::string copy = p.m_text;
    return *this /= path(copy);
  }
  if (!is_sep(p.m_text[0]) && !m_text.empty() && !is_sep(m_text.back())) m_text += '/';
  m_text += p.m_text;
  return *this;
}

// `ptr` must be a terminated string, not null. An empty one adds nothing, not even a separator.
path& path::operator/=(const char* ptr) {
  if (*ptr == '\0') return *this;
  const char* data = m_text.data();
  // A pointer into this path's own text would dangle once the string grows, so the tail is copied
  // first. The copy lies outside the text, so the second call takes the plain route.
  if (ptr >= data && ptr < data + m_text.size()) {
    const std::string copy(ptr);
    return *this /= copy.c_str();
  }
  if (!is_sep(*ptr) && !m_text.empty() && !is_sep(m_text.back())) m_text += '/';
  m_text += ptr;
  return *this;
}

// Returns where the separator was added, or 0 for none. The two cannot be confused, as an addition
// to a non-empty text is at 1 or later.
std::size_t path::m_append_separator_if_needed() {
  if (m_text.empty() || is_sep(m_text.back())) return 0;
  const std::size_t pos = m_text.size();
  m_text += '/';
  return pos;
}

// Takes the position returned by m_append_separator_if_needed once more text has followed: 'a'
// becomes 'a/', appending '/b' makes 'a//b', and erasing at 1 leaves 'a/b'.
void path::m_erase_redundant_separator(std::size_t sep_pos) {
  if (sep_pos == 0 || sep_pos >= m_text.size()) return;
  if (sep_pos + 1 < m_text.size() && is_sep(m_text[sep_pos + 1])) m_text.erase(sep_pos, 1);
}

path& path::remove_trailing_separator() {
  // Drops one separator at most: 'a//' becomes 'a/', and '/' becomes empty.
  if (!m_text.empty() && is_sep(m_text.back())) m_text.erase(m_text.size() - 1);
  return *this;
}

// --- decomposition ---------------------------------------------------------

std::size_t path::m_parent_path_end() const {
  std::size_t end = find_filename_start(m_text, m_text.size());
  const bool filename_was_separator = !m_text.empty() && is_sep(m_text[end]);
  // The separators before the file name are dropped, but not the root directory: '/a/b' goes from
  // 3 to 2, leaving '/a', while '/a' stops at 1, leaving '/'.
  const std::size_t rd = find_root_directory(m_text, end);
  while (end != 0 && end - 1 != rd && is_sep(m_text[end - 1])) --end;
  // Reached by a text of four or more separators alone, such as '////'. Callers must test for npos
  // before using the result as a length.
  if (end == 1 && rd == 0 && filename_was_separator) return npos;
  return end;
}

path path::parent_path() const {
  const std::size_t end = m_parent_path_end();
  if (end == npos) return path();
  return path(m_text.data(), m_text.data() + end);
}

path path::filename() const {
  const std::size_t pos = find_filename_start(m_text, m_text.size());
  // A trailing separator names an implicit '.': 'a/' gives '.', whereas '/' and '//net/' give
  // their root directory '/'.
  if (!m_text.empty() && pos != 0 && is_sep(m_text[pos]) && !separator_is_root(m_text, pos))
    return detail::dot_path();
  return tail_from(m_text, pos);
}

path path::root_name() const {
  if (m_text.empty()) return path();
  const span first = first_element_span(m_text);
  if (first.size >= 2 && is_sep(m_text[first.pos]) && is_sep(m_text[first.pos + 1]))
    return path(m_text.data() + first.pos, m_text.data() + first.pos + first.size);
  return path();
}

path path::root_directory() const {
  const std::size_t rd = find_root_directory(m_text, m_text.size());
  if (rd == npos) return path();
  return path(m_text.data() + rd, m_text.data() + rd + 1);
}

path path::root_path() const {
  path result = root_name();
  result.m_text += root_directory().m_text;
  return result;
}

path path::relative_path() const {
  if (m_text.empty()) return path();
  const span first = first_element_span(m_text);
  std::size_t q = 0;
  if (is_sep(m_text[first.pos])) {
    // Skips the root name and the whole run after it: '//net//a' moves from 5 to 7 and leaves 'a'.
    // A path that is all root leaves nothing.
    q = first.pos + first.size;
    while (q < m_text.size() && is_sep(m_text[q])) ++q;
  }
  return tail_from(m_text, q);
}

path path::stem() const {
  path name = filename();
  if (is_dot(name.m_text) || is_dot_dot(name.m_text)) return name;
  // The last dot divides the name, and extension() uses the same one: 'a.tar.gz' splits into
  // 'a.tar' and '.gz', '.rc' into an empty stem and '.rc'.
  const std::size_t dot_pos = name.m_text.rfind('.');
  if (dot_pos == npos) return name;
  name.m_text.erase(dot_pos);
  return name;
}

path path::extension() const {
  path name = filename();
  if (is_dot(name.m_text) || is_dot_dot(name.m_text)) return path();
  const std::size_t dot_pos = name.m_text.rfind('.');
  if (dot_pos == npos) return path();
  name.m_text.erase(0, dot_pos);
  return name;
}

path& path::remove_filename() {
  const std::size_t end = m_parent_path_end();
  // No separator is left behind: 'a/b' becomes 'a'. npos means there is no parent, so the whole
  // text goes.
  m_text.erase(end == npos ? 0 : end);
  return *this;
}

path& path::replace_extension(const path& new_extension) {
  const std::size_t old_size = extension().m_text.size();
  // An empty replacement just removes the old extension, and a missing dot is supplied: 'a.txt'
  // with 'md' becomes 'a.md'.
  m_text.erase(m_text.size() - old_size);
  if (new_extension.m_text.empty()) return *this;
  if (new_extension.m_text[0] != '.') m_text += '.';
  m_text += new_extension.m_text;
  return *this;
}

// --- iteration -------------------------------------------------------------

path::iterator path::begin() const {
  iterator it;
  it.m_owner = this;
  const span first = first_element_span(m_text);
  it.m_offset = first.pos;
  it.m_current.m_text.assign(m_text, first.pos, first.size);
  return it;
}

path::iterator path::end() const {
  iterator it;
  it.m_owner = this;
  // The end is the offset equal to the text's length, with an empty element; an empty path
  // therefore begins at its end.
  it.m_offset = m_text.size();
  return it;
}

void path::m_path_iterator_increment(iterator& it) {
  const std::string& text = it.m_owner->m_text;
  const std::size_t size = text.size();
  const std::string& left = it.m_current.m_text;
  // Worked out now because `left` refers to the iterator's own text, which is overwritten below.
  const bool was_net = left.size() > 2 && is_sep(left[0]) && is_sep(left[1]) && !is_sep(left[2]);

  it.m_offset += left.size();
  if (it.m_offset == size) {
    it.m_current.m_text.clear();
    return;
  }

  if (is_sep(text[it.m_offset])) {
    if (was_net) {
      // After '//net' the root directory is an element of its own, so its separator must not be
      // skipped like one between names.
      it.m_current.m_text.assign(1, '/');
      return;
    }
    while (it.m_offset != size && is_sep(text[it.m_offset])) ++it.m_offset;
    // In '//net//' the run still belongs to the root directory, so no '.' is made; the assignment
    // at the bottom then takes zero characters at the end offset, which ends the walk.
    if (it.m_offset == size && !separator_is_root(text, it.m_offset - 1)) {
      // The '.' stands on the last separator, which keeps it apart from the end; its size of 1
      // carries the next step there.
      it.m_offset = size - 1;
      it.m_current.m_text.assign(1, '.');
      return;
    }
  }

  std::size_t end = text.find('/', it.m_offset);
  if (end == npos) end = size;
  it.m_current.m_text.assign(text, it.m_offset, end - it.m_offset);
}

void path::m_path_iterator_decrement(iterator& it) {
  const std::string& text = it.m_owner->m_text;
  const std::size_t size = text.size();

  // Mirrors the forward step: going back from the end of 'a/' gives the implicit '.' at 1 before
  // 'a'.
  if (it.m_offset == size && size > 1 && is_sep(text[size - 1]) &&
      !separator_is_root(text, size - 1)) {
    it.m_offset = size - 1;
    it.m_current.m_text.assign(1, '.');
    return;
  }

  std::size_t end = it.m_offset;
  // The skip must stop at the root directory, or '//net/a' would step from 'a' straight to '//net'
  // and miss '/'.
  const std::size_t rd = find_root_directory(text, end);
  while (end != 0 && end - 1 != rd && is_sep(text[end - 1])) --end;

  it.m_offset = find_filename_start(text, end);
  const span first = first_element_span(text);
  // In '///a' the scan back from 'a' arrives at 0, but begin() stands at 2; without this the walk
  // would never meet begin().
  if (it.m_offset <= first.pos) {
    it.m_offset = first.pos;
    it.m_current.m_text.assign(text, first.pos, first.size);
    return;
  }
  it.m_current.m_text.assign(text, it.m_offset, end - it.m_offset);
}

// --- comparison ------------------------------------------------------------

namespace detail {

namespace {
int compare_bytes(const std::string& a, const std::string& b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  // memcmp compares bytes as unsigned values, so those above 127 sort after ASCII. On a tie the
  // shorter text comes first.
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}
}  // namespace

int lex_compare(path::iterator first1, path::iterator last1, path::iterator first2,
                path::iterator last2) {
  // The order is by element, not by text: 'a/b' precedes 'a-b' because 'a' is shorter than 'a-b',
  // though '-' sorts before '/'.
  for (; first1 != last1 && first2 != last2; ++first1, ++first2) {
    const int c = compare_bytes((*first1).text(), (*first2).text());
    if (c != 0) return c;
  }
  if (first1 == last1 && first2 == last2) return 0;
  return first1 == last1 ? -1 : 1;
}

const path& dot_path() {
  // Built on the first call, so it can be used while other static objects are being initialized,
  // and the reference stays valid afterwards.
  static const path dot_pth(".");
  return dot_pth;
}

const path& dot_dot_path() {
  static const path dot_dot("..");
  return dot_dot;
}

}  // namespace detail

int path::compare(const path& p) const {
  return detail::lex_compare(begin(), end(), p.begin(), p.end());
}

namespace detail {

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

}  // namespace detail

// --- lexical forms ---------------------------------------------------------

path path::lexically_normal() const {
  if (m_text.empty()) return path();
  path result;
  const iterator start = begin();
  const iterator stop = end();
  iterator last = stop;
  // The text is not empty here, so there is an element to step back to.
  --last;
  for (iterator itr = start; itr != stop; ++itr) {
    const std::string& element = (*itr).native();
    // A '.' in the middle says nothing; a first or last one stays.
    if (is_dot(element) && itr != start && itr != last) continue;
    if (!result.empty() && is_dot_dot(element)) {
      const path name = result.filename();
      const std::string& n = name.native();
      // '.', the root directory and '..' itself are never cancelled.
      const bool cancellable =
          !n.empty() && !(n.size() == 1 && (n[0] == '.' || n[0] == '/')) && !is_dot_dot(n);
      if (cancellable) {
        // For 'a/b/../c' the result shrinks from 'a/b' to 'a', and 'c' then makes 'a/c'. `name` is
        // a copy and is not disturbed.
        result.remove_filename();
        iterator next = itr;
        ++next;
        // 'a/../' keeps its trailing '.' as './.', not '.'.
        if (result.empty() && next == last && is_dot((*last).native()))
          result /= detail::dot_path();
        continue;
      }
    }
    result /= *itr;
  }
  // Everything may have cancelled, as in 'a/..', which gives '.'.
  if (result.empty()) result /= detail::dot_path();
  return result;
}

path path::lexically_relative(const path& base) const {
  const iterator b = begin();
  const iterator e = end();
  const iterator base_b = base.begin();
  const iterator base_e = base.end();
  std::pair<iterator, iterator> mm = detail::mismatch(b, e, base_b, base_e);
  // Nothing in common, as with 'a' and '/a', gives an empty path. Two empty paths also stop here,
  // before the test for equal ones.
  if (mm.first == b && mm.second == base_b) return path();
  if (mm.first == e && mm.second == base_e) return detail::dot_path();
  path result;
  // '/a/d' relative to '/a/b/c' shares '/' and 'a'; 'b' and 'c' each give a '..', then 'd'
  // follows: '../../d'.
  for (; mm.second != base_e; ++mm.second) result /= detail::dot_dot_path();
  for (; mm.first != e; ++mm.first) result /= *mm.first;
  return result;
}

std::size_t hash_value(const path& p) noexcept {
  // Hashes the elements, not the text, so that paths comparing equal ('a/b'
  // and 'a//b') hash equal.
  std::size_t seed = 0;
  for (const path& element : p) {
    const std::size_t h = std::hash<std::string>()(element.native());
    // Mixing in the shifted seed makes the order of elements count, so 'a/b' and 'b/a' are not
    // bound to collide. An empty path hashes to 0.
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

std::ostream& operator<<(std::ostream& os, const path& p) { return os << p.native(); }

}  // namespace filesystem
}  // namespace orvex

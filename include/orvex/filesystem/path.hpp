// SPDX-License-Identifier: MIT

// orvex/filesystem/path.hpp
//
// `path`, the value type every operation of the library takes and returns.
// A path holds its text in the native narrow encoding, byte for byte as it
// was given, and nothing else. Everything declared here is lexical: it looks
// at characters and never touches the file system. The separator is '/';
// every other byte, NUL included, is an ordinary name character.
//
// Thread safety: a path is a plain value. Any number of threads may read one
// path at once; a path being modified must not be used by another thread.
// `path::imbue` replaces the process-wide path locale without locking and
// must not race with conversions on other threads.

#ifndef ORVEX_FILESYSTEM_PATH_HPP
#define ORVEX_FILESYSTEM_PATH_HPP

#include "orvex/system/config.hpp"
#ifdef ORVEX_CXX17

#include <cstddef>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <iterator>
#include <locale>
#include <string>
#include <type_traits>
#include <utility>

#include "orvex/filesystem/path_traits.hpp"

namespace orvex {
namespace filesystem {

namespace detail {
// Declared only: the library's own tests define it to reach the private
// building blocks of `path`.
struct path_access;
// The directory iterator's record (the library's own).
struct dir_itr_imp;

// True for iterators over `char` or `wchar_t`; false (without a hard error)
// for anything that is not an iterator.
template <class It, class = void>
struct is_char_iterator : std::false_type {};
template <class It>
struct is_char_iterator<It, std::void_t<typename std::iterator_traits<It>::value_type>>
    : std::integral_constant<
          bool,
          std::is_same<typename std::remove_cv<typename std::iterator_traits<It>::value_type>::type,
                       char>::value ||
              std::is_same<
                  typename std::remove_cv<typename std::iterator_traits<It>::value_type>::type,
                  wchar_t>::value> {};
}  // namespace detail

// A path: its text, the lexical operations on it, and its elements.
class ORVEX_API path {
 public:
  // The character and string types of the text, and the facet that converts
  // wide text.
  using value_type = char;
  using string_type = std::string;
  using codecvt_type = path_traits::codecvt_type;

  // The separator of elements, and the character of extensions and of the
  // names "." and "..".
  static constexpr char separator = '/';
  static constexpr char preferred_separator = '/';
  static constexpr char dot = '.';

  class iterator;
  using const_iterator = iterator;  // over the elements, first to last
  class reverse_iterator;
  using const_reverse_iterator = reverse_iterator;  // last to first

  // --- construction and assignment ---------------------------------------
  // Narrow text is always taken unchanged; wide text is converted through
  // the path locale's facet (see `codecvt()`), which throws
  // `orvex::system::system_error` on malformed input.

  // An empty path; the copies and moves of another.
  path() noexcept {}
  path(const path&) = default;
  path(path&&) noexcept = default;
  path& operator=(const path&) = default;
  path& operator=(path&&) noexcept = default;
  ~path() = default;

  // The text `s`.
  path(const char* s) : m_text(s) {}
  path(const std::string& s) : m_text(s) {}
  path(std::string&& s) noexcept : m_text(std::move(s)) {}
  path(const wchar_t* s) { path_traits::convert(s, nullptr, m_text, codecvt()); }
  path(const std::wstring& s) {
    path_traits::convert(s.data(), s.data() + s.size(), m_text, codecvt());
  }

  // The characters of [first, last): narrow ranges are copied unchanged,
  // wide ranges converted.
  template <class InputIterator,
            class = typename std::enable_if<detail::is_char_iterator<InputIterator>::value>::type>
  path(InputIterator first, InputIterator last) {
    assign(first, last);
  }

  // Replaces the text by `s`.
  path& operator=(const char* s) {
    m_text = s;
    return *this;
  }
  path& operator=(const std::string& s) {
    m_text = s;
    return *this;
  }
  path& operator=(std::string&& s) noexcept {
    m_text = std::move(s);
    return *this;
  }
  path& operator=(const wchar_t* s) {
    std::string text;
    path_traits::convert(s, nullptr, text, codecvt());
    m_text.swap(text);
    return *this;
  }
  path& operator=(const std::wstring& s) {
    std::string text;
    path_traits::convert(s.data(), s.data() + s.size(), text, codecvt());
    m_text.swap(text);
    return *this;
  }

  // Replaces the text by the characters of [first, last); an empty range
  // leaves the path empty.
  template <class InputIterator>
  typename std::enable_if<detail::is_char_iterator<InputIterator>::value, path&>::type assign(
      InputIterator first, InputIterator last) {
    using char_type = typename std::iterator_traits<InputIterator>::value_type;
    if constexpr (std::is_same<typename std::remove_cv<char_type>::type, char>::value) {
      m_text.assign(first, last);
    } else {
      std::wstring wide(first, last);
      std::string text;
      path_traits::convert(wide.data(), wide.data() + wide.size(), text, codecvt());
      m_text.swap(text);
    }
    return *this;
  }

  // --- appends -----------------------------------------------------------

  // Appends `p` with one '/' in between unless `p` is empty, `p` begins with
  // '/', this path is empty, or this path ends with '/'. Separator runs are
  // never collapsed: 'a' /= '/b' gives 'a/b', 'a//' /= 'b' gives 'a//b'.
  // Appending a path to itself appends its text as it was before the call.
  path& operator/=(const path& p);

  // As above for a NUL-terminated string, which may point into this path's
  // own text.
  path& operator/=(const char* ptr);
  path& operator/=(const std::string& s) { return *this /= path(s); }

  // Wide text is converted, then appended with the same separator rule. A
  // conversion that throws leaves the path unchanged.
  path& operator/=(const wchar_t* ptr) {
    std::string text;
    path_traits::convert(ptr, nullptr, text, codecvt());
    return *this /= path(std::move(text));
  }
  path& operator/=(const std::wstring& s) {
    std::string text;
    path_traits::convert(s.data(), s.data() + s.size(), text, codecvt());
    return *this /= path(std::move(text));
  }

  // Plain concatenation, no separator added.
  path& operator+=(const path& p) {
    m_text += p.m_text;
    return *this;
  }
  path& operator+=(const char* s) {
    m_text += s;
    return *this;
  }
  path& operator+=(const std::string& s) {
    m_text += s;
    return *this;
  }
  path& operator+=(char c) {
    m_text += c;
    return *this;
  }

  // --- modifiers ---------------------------------------------------------

  // Empties the path; exchanges the texts of two paths.
  void clear() noexcept { m_text.clear(); }
  void swap(path& other) noexcept { m_text.swap(other.m_text); }

  // '/' is already the preferred separator; nothing changes.
  path& make_preferred() noexcept { return *this; }

  // Erases one final '/', a lone root '/' included: 'a//' gives 'a/'.
  path& remove_trailing_separator();

  // Cuts the text to `parent_path()`.
  path& remove_filename();

  // `remove_filename()`, then appends `p`.
  path& replace_filename(const path& p) {
    remove_filename();
    return *this /= p;
  }

  // Removes `extension()`, then, unless `new_extension` is empty, appends
  // '.' (when it does not begin with one) and `new_extension`.
  path& replace_extension(const path& new_extension = path());

  // --- observers ---------------------------------------------------------

  // The text (the same bytes under each name), as a C string, its size in
  // bytes, and whether it is empty.
  const std::string& text() const noexcept { return m_text; }
  const std::string& native() const noexcept { return m_text; }
  const char* c_str() const noexcept { return m_text.c_str(); }
  const std::string& string() const noexcept { return m_text; }
  const std::string& generic_string() const noexcept { return m_text; }
  std::size_t size() const noexcept { return m_text.size(); }
  bool empty() const noexcept { return m_text.empty(); }

  // The text converted to wide characters through the path locale.
  std::wstring wstring() const {
    std::wstring wide;
    path_traits::convert(m_text.data(), m_text.data() + m_text.size(), wide, codecvt());
    return wide;
  }
  std::wstring generic_wstring() const { return wstring(); }

  // --- decomposition (results are pieces of the text, never normalised) --

  path root_name() const;       // '//net' in '//net/a', else empty
  path root_directory() const;  // "/" when there is a root directory
  path root_path() const;       // root_name() followed by root_directory()
  path relative_path() const;   // the text after the root path
  path parent_path() const;     // everything but the last element
  path filename() const;        // the last element; "." after a trailing '/'
  path stem() const;            // filename() without extension()
  path extension() const;       // filename() from its last '.', or empty

  // Whether each piece above is not empty; absolute when there is a root
  // directory.
  bool has_root_name() const { return !root_name().empty(); }
  bool has_root_directory() const { return !root_directory().empty(); }
  bool has_root_path() const { return !root_path().empty(); }
  bool has_relative_path() const { return !relative_path().empty(); }
  bool has_parent_path() const { return !parent_path().empty(); }
  bool has_filename() const { return !m_text.empty(); }
  bool has_stem() const { return !stem().empty(); }
  bool has_extension() const { return !extension().empty(); }
  bool is_absolute() const { return has_root_directory(); }
  bool is_relative() const { return !is_absolute(); }

  // --- comparison and iteration ------------------------------------------

  // Element-wise comparison: -1, 0 or 1. Paths that differ only in redundant
  // separators compare equal ('a/b' and 'a//b').
  int compare(const path& p) const;
  int compare(const std::string& s) const { return compare(path(s)); }
  int compare(const char* s) const { return compare(path(s)); }

  // The elements: root name, root directory ("/"), the names between
  // separators, and "." for a trailing separator. The path must outlive its
  // iterators and must not change while they are in use.
  iterator begin() const;
  iterator end() const;
  reverse_iterator rbegin() const;
  reverse_iterator rend() const;

  // --- lexical forms -----------------------------------------------------

  // Removes "." elements (but a first or last one) and cancels names
  // against a following "..". Never touches the file system.
  path lexically_normal() const;

  // This path relative to `base`: "." for equal element sequences, an empty
  // path when the two have no common first element.
  path lexically_relative(const path& base) const;

  // `lexically_relative(base)`, or this path itself when that form is empty.
  path lexically_proximate(const path& base) const;

  // --- conversion facet --------------------------------------------------

  // The `std::codecvt<wchar_t, char, std::mbstate_t>` facet of the
  // process-wide path locale, which by default is the library's UTF-8 facet.
  // The reference is valid while the locale holding the facet lives.
  static const codecvt_type& codecvt();

  // Makes the path locale a copy of `loc` and returns the previous one (the
  // default locale on the first call). Not synchronised with conversions.
  static std::locale imbue(const std::locale& loc);

 private:
  // The library's tests reach the building blocks below through it.
  friend struct detail::path_access;
  // The directory iterator replaces the last name of its entry's text in
  // place, at a position it found once for the directory.
  friend struct detail::dir_itr_imp;

  // --- building blocks ---------------------------------------------------
  // Used by iteration and the members above. They scan in place and
  // allocate nothing beyond the text itself.

  // Appends '/' when the text is not empty and does not end with one;
  // returns the position of the appended separator, or 0 when none was.
  std::size_t m_append_separator_if_needed();

  // Erases the separator at `sep_pos` when another one follows it; a
  // `sep_pos` of 0 or past the text does nothing.
  void m_erase_redundant_separator(std::size_t sep_pos);

  // The length of the parent path, or `std::string::npos` for a text of four
  // or more separators and nothing else.
  std::size_t m_parent_path_end() const;

  static void m_path_iterator_increment(iterator& it);
  static void m_path_iterator_decrement(iterator& it);

  std::string m_text;
};

// A bidirectional iterator over the elements of a path. Dereferencing yields
// the current element as `const path&`, which lives inside the iterator.
// `iterator_traits<...>::reference` is declared as a value so that generic
// adaptors that dereference a temporary copy of the iterator return the
// element by value instead of a dangling reference. `std::reverse_iterator`
// over this iterator is specialised below for the same reason.
class ORVEX_API path::iterator {
 public:
  // A bidirectional iterator whose elements are paths.
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = path;
  using difference_type = std::ptrdiff_t;
  using pointer = const path*;
  using reference = path;

  iterator() noexcept : m_owner(nullptr), m_offset(0) {}

  // The current element.
  const path& operator*() const noexcept { return m_current; }
  const path* operator->() const noexcept { return &m_current; }

  // On to the next element, or back to the one before.
  iterator& operator++() {
    if (!step_to_next_name()) path::m_path_iterator_increment(*this);
    return *this;
  }
  iterator operator++(int) {
    iterator old = *this;
    ++*this;
    return old;
  }
  iterator& operator--() {
    path::m_path_iterator_decrement(*this);
    return *this;
  }
  iterator operator--(int) {
    iterator old = *this;
    path::m_path_iterator_decrement(*this);
    return old;
  }

  // Where the current element begins in the owner's text (for the implicit
  // "." of a trailing separator: the position of that separator; at the end:
  // the text's length).
  std::size_t offset() const noexcept { return m_offset; }

  // Equal when they walk the same path and stand at the same offset.
  friend bool operator==(const iterator& a, const iterator& b) noexcept {
    return a.m_owner == b.m_owner && a.m_offset == b.m_offset;
  }
  friend bool operator!=(const iterator& a, const iterator& b) noexcept { return !(a == b); }

 private:
  friend class path;
  friend class path::reverse_iterator;

  // The common step, kept inline: from a name or the root directory past
  // the separators to the next name, or from the last element to the end.
  // Returns false, having changed nothing, for the steps the general one
  // takes: from a root name, and through a separator run that ends the text.
  bool step_to_next_name() {
    std::string& current = m_current.m_text;
    const char* data = m_owner->m_text.data();
    const std::size_t size = m_owner->m_text.size();
    // A root name is the one element longer than one character that begins
    // with a separator, and it begins the text.
    if (m_offset == 0 && current.size() > 1 && data[0] == '/') return false;
    std::size_t pos = m_offset + current.size();
    if (pos == size) {
      m_offset = size;
      current.clear();
      return true;
    }
    while (data[pos] == '/')
      if (++pos == size) return false;
    const void* sep = std::memchr(data + pos, '/', size - pos);
    const std::size_t end =
        sep ? static_cast<std::size_t>(static_cast<const char*>(sep) - data) : size;
    m_offset = pos;
    // Clearing and appending reuses the storage without the overlap checks
    // of a general assign.
    current.clear();
    current.append(data + pos, end - pos);
    return true;
  }

  path m_current;
  const path* m_owner;
  std::size_t m_offset;
};

// Walks the elements from last to first. Unlike the generic reverse adaptor,
// it keeps the element it stands on, so dereferencing returns a reference
// that stays valid while the iterator does. `std::reverse_iterator` over
// `path::iterator` is this type too (see the end of this header).
class ORVEX_API path::reverse_iterator {
 public:
  // A bidirectional iterator whose elements are paths.
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = path;
  using difference_type = std::ptrdiff_t;
  using pointer = const path*;
  using reference = const path&;

  reverse_iterator() = default;
  // Stands on the element before `base`.
  explicit reverse_iterator(iterator base) : m_base(base), m_element(base) {
    if (m_element != m_element.m_owner->begin()) --m_element;
  }

  // The forward iterator just past the current element, and that element.
  iterator base() const { return m_base; }
  const path& operator*() const noexcept { return *m_element; }
  const path* operator->() const noexcept { return &*m_element; }

  // On to the element before, or back to the one after.
  reverse_iterator& operator++() {
    m_base = m_element;
    if (m_element != m_element.m_owner->begin()) --m_element;
    return *this;
  }
  reverse_iterator operator++(int) {
    reverse_iterator old = *this;
    ++*this;
    return old;
  }
  reverse_iterator& operator--() {
    m_element = m_base;
    ++m_base;
    return *this;
  }
  reverse_iterator operator--(int) {
    reverse_iterator old = *this;
    --*this;
    return old;
  }

  friend bool operator==(const reverse_iterator& a, const reverse_iterator& b) noexcept {
    return a.m_base == b.m_base;
  }
  friend bool operator!=(const reverse_iterator& a, const reverse_iterator& b) noexcept {
    return !(a == b);
  }

 private:
  iterator m_base;
  iterator m_element;
};

inline path::iterator path::end() const {
  iterator it;
  it.m_owner = this;
  it.m_offset = m_text.size();
  return it;
}

inline path::reverse_iterator path::rbegin() const { return reverse_iterator(end()); }
inline path::reverse_iterator path::rend() const { return reverse_iterator(begin()); }

// --- free functions --------------------------------------------------------

// `lhs` with `rhs` appended, as `/=` appends it.
inline path operator/(const path& lhs, const path& rhs) {
  path result(lhs);
  result /= rhs;
  return result;
}

// Ordered and compared as `compare` compares them.
inline bool operator==(const path& lhs, const path& rhs) { return lhs.compare(rhs) == 0; }
inline bool operator!=(const path& lhs, const path& rhs) { return lhs.compare(rhs) != 0; }
inline bool operator<(const path& lhs, const path& rhs) { return lhs.compare(rhs) < 0; }
inline bool operator<=(const path& lhs, const path& rhs) { return lhs.compare(rhs) <= 0; }
inline bool operator>(const path& lhs, const path& rhs) { return lhs.compare(rhs) > 0; }
inline bool operator>=(const path& lhs, const path& rhs) { return lhs.compare(rhs) >= 0; }

// Exchanges the texts.
inline void swap(path& lhs, path& rhs) noexcept { lhs.swap(rhs); }

// A hash over the elements, so that paths comparing equal hash equal.
ORVEX_API std::size_t hash_value(const path& p) noexcept;

// Writes the native text unchanged, without quotes.
ORVEX_API std::ostream& operator<<(std::ostream& os, const path& p);

namespace detail {

// The shared paths "." and "..", created once on first use.
ORVEX_API const path& dot_path();
ORVEX_API const path& dot_dot_path();

// Element-wise comparison of two ranges of path elements: -1, 0 or 1.
ORVEX_API int lex_compare(path::iterator first1, path::iterator last1, path::iterator first2,
                          path::iterator last2);

}  // namespace detail

}  // namespace filesystem
}  // namespace orvex

namespace std {

// The generic reverse adaptor steps a copy of its base back and dereferences
// the copy, which dies at once together with the element it holds (through
// `->` always, through `*` wherever `reference` is taken from `*it`, as in
// C++20). This one is the library's own reverse iterator, which keeps the
// element it stands on, so `*` and `->` stay valid while the adaptor lives.
template <>
class reverse_iterator<orvex::filesystem::path::iterator>
    : public orvex::filesystem::path::reverse_iterator {
  using base_type = orvex::filesystem::path::reverse_iterator;

 public:
  using iterator_type = orvex::filesystem::path::iterator;

  reverse_iterator() = default;
  explicit reverse_iterator(iterator_type it) : base_type(it) {}

  reverse_iterator& operator++() {
    base_type::operator++();
    return *this;
  }
  reverse_iterator operator++(int) {
    reverse_iterator old = *this;
    base_type::operator++();
    return old;
  }
  reverse_iterator& operator--() {
    base_type::operator--();
    return *this;
  }
  reverse_iterator operator--(int) {
    reverse_iterator old = *this;
    base_type::operator--();
    return old;
  }
};

template <>
struct hash<orvex::filesystem::path> {
  std::size_t operator()(const orvex::filesystem::path& p) const noexcept {
    return orvex::filesystem::hash_value(p);
  }
};
}  // namespace std

#endif  // ORVEX_CXX17
#endif  // ORVEX_FILESYSTEM_PATH_HPP

// SPDX-License-Identifier: MIT

// The text of names as listings and messages show them, and the output that
// several threads of a listing write at once.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "command.hpp"

namespace orvex_fs_tool {

namespace {

// How one character of a name is shown, as GNU's shell-escape quoting sorts
// characters.
enum class show {
  plain,    // needs nothing
  special,  // shown as it is, but only inside quotes
  escaped,  // written as $'\ooo'
};

struct character {
  std::size_t length;  // its bytes
  show how;
  // Whether a double-quoted word keeps it as it is; a name with a single
  // quote, and nothing but such characters, is shown in double quotes.
  bool double_quote_safe;
};

// The length of the UTF-8 sequence at `s[i]` and its code point, or 0 when
// the bytes there are not one (overlong forms and surrogates included).
std::size_t utf8_sequence(const std::string& s, std::size_t i, std::uint32_t& code) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  std::size_t n;
  std::uint32_t min;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, code = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, code = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, code = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

character classify(const std::string& s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return {1, show::escaped, false};
  if (c >= 0x80) {
    std::uint32_t code = 0;
    const std::size_t n = utf8_sequence(s, i, code);
    // A printable character of a UTF-8 locale; C1 controls are not.
    if (n != 0 && code >= 0xA0) return {n, show::plain, true};
    return {n == 0 ? 1 : n, show::escaped, false};
  }
  switch (c) {
    case '#':
    case '~':
      // Special only where a shell word starts.
      return i == 0 ? character{1, show::special, true} : character{1, show::plain, false};
    case ' ':
    case '\'':
      return {1, show::special, true};
    case '!':
    case '"':
    case '$':
    case '&':
    case '(':
    case ')':
    case '*':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '[':
    case '\\':
    case '^':
    case '`':
    case '|':
      return {1, show::special, false};
    default:
      return {1, show::plain, true};
  }
}

void append_escape(std::string& out, unsigned char c) {
  out += '\\';
  switch (c) {
    case '\a': out += 'a'; return;
    case '\b': out += 'b'; return;
    case '\t': out += 't'; return;
    case '\n': out += 'n'; return;
    case '\v': out += 'v'; return;
    case '\f': out += 'f'; return;
    case '\r': out += 'r'; return;
    default:
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
  }
}

std::atomic<unsigned long> generations{0};
std::atomic<int> output_errno{0};

}  // namespace

std::string quote_name(const std::string& name, bool always) {
  if (name.empty()) return "''";
  bool quote = always, escape = false, single_quote = false, double_safe = true;
  for (std::size_t i = 0; i < name.size();) {
    const character ch = classify(name, i);
    if (ch.how != show::plain) quote = true;
    if (ch.how == show::escaped) escape = true;
    if (name[i] == '\'') single_quote = true;
    if (!ch.double_quote_safe) double_safe = false;
    i += ch.length;
  }
  if (!quote) return name;
  if (single_quote && double_safe && !escape) return '"' + name + '"';
  std::string out = "'";
  bool in_escape = false;
  for (std::size_t i = 0; i < name.size();) {
    const character ch = classify(name, i);
    if (ch.how == show::escaped) {
      if (!in_escape) out += "'$'";
      in_escape = true;
      for (std::size_t k = 0; k < ch.length; ++k)
        append_escape(out, static_cast<unsigned char>(name[i + k]));
    } else {
      if (in_escape) out += "''";
      in_escape = false;
      if (name[i] == '\'')
        out += "'\\''";
      else
        out.append(name, i, ch.length);
    }
    i += ch.length;
  }
  out += '\'';
  return out;
}

line_output::line_output(int fd)
    : m_fd(fd), m_terminal(::isatty(fd) == 1), m_generation(++generations) {}

line_output::slot& line_output::local() {
  // Each thread finds its slot through a cache of its own; the lock is
  // taken once per thread, when it makes its slot.
  thread_local unsigned long cached_generation = 0;
  thread_local slot* cached = nullptr;
  if (cached_generation == m_generation) return *cached;
  const std::lock_guard<std::mutex> lock(m_slots_mutex);
  m_slots.push_back(std::make_unique<slot>());
  m_slots.back()->text.reserve(threshold + 4096);
  cached = m_slots.back().get();
  cached_generation = m_generation;
  return *cached;
}

void line_output::write(slot& s) {
  {
    const std::lock_guard<std::mutex> lock(m_write);
    std::size_t done = 0;
    while (m_errno == 0 && done < s.text.size()) {
      const ssize_t n = ::write(m_fd, s.text.data() + done, s.text.size() - done);
      if (n > 0)
        done += static_cast<std::size_t>(n);
      else if (n == 0)
        m_errno = EIO;
      else if (errno != EINTR)
        m_errno = errno;
    }
  }
  s.text.clear();
}

bool line_output::finish() {
  const std::lock_guard<std::mutex> lock(m_slots_mutex);
  for (const auto& s : m_slots)
    if (!s->text.empty()) write(*s);
  if (m_errno == 0) return true;
  note_output_failure(m_errno);
  errno = m_errno;
  return false;
}

std::uint64_t line_output::total(std::size_t i) const {
  std::uint64_t sum = 0;
  for (const auto& s : m_slots) sum += s->counters[i];
  return sum;
}

void note_output_failure(int errno_value) {
  int none = 0;
  output_errno.compare_exchange_strong(none, errno_value);
}

int output_failure() { return output_errno.load(); }

}  // namespace orvex_fs_tool

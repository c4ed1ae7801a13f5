// SPDX-License-Identifier: MIT

// orvex/system/error_code.hpp
//
// The error-code layer: `error_code` (an error number together with the
// category that gives it meaning), its portable counterpart
// `error_condition`, the abstract `error_category` with the two built-in
// categories "generic" (errno meanings) and "system" (numbers reported by the
// operating system), and the exception `system_error`.
//
// Thread safety: the category accessors may be called from any thread and
// the category objects are immutable. `error_code` and `error_condition` are
// plain values. A `system_error` fills its message cache on the first call of
// `what()` without locking, so one exception object must not have `what()`
// called on it from two threads at once for the first time.

#ifndef ORVEX_SYSTEM_ERROR_CODE_HPP
#define ORVEX_SYSTEM_ERROR_CODE_HPP

#include "orvex/system/config.hpp"
#ifdef ORVEX_CXX17

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace orvex {
namespace system {

class error_code;
class error_condition;

// Gives error values their meaning. Categories are compared by identifier
// when the right-hand one has a non-zero identifier, otherwise by address.
// Category objects live for the whole process and are never destroyed
// through a pointer to this class, hence the protected destructor.
class ORVEX_API error_category {
 public:
  error_category(const error_category&) = delete;
  error_category& operator=(const error_category&) = delete;

  // The category's name, for example "generic".
  virtual const char* name() const noexcept = 0;

  // The portable condition for `ev`: (ev, failed(ev), this category) unless
  // a category maps it elsewhere.
  virtual error_condition default_error_condition(int ev) const noexcept;

  // True when `default_error_condition(code)` equals `condition`.
  virtual bool equivalent(int code, const error_condition& condition) const noexcept;

  // True when `code` belongs to this category and its value is `condition`.
  virtual bool equivalent(const error_code& code, int condition) const noexcept;

  // The text describing `ev`. May throw only by running out of memory.
  virtual std::string message(int ev) const = 0;

  // The text describing `ev`, written into `buffer` (at most `len` bytes,
  // always terminated when `len` > 0). Returns `buffer`, or a static text when
  // the message could not be produced. Never throws.
  virtual const char* message(int ev, char* buffer, std::size_t len) const noexcept;

  // Whether `ev` denotes a failure; by default every non-zero value does.
  virtual bool failed(int ev) const noexcept;

  // The category's identifier, 0 when it is identified by its address.
  std::uint64_t id() const noexcept { return m_id; }

  friend bool operator==(const error_category& lhs, const error_category& rhs) noexcept {
    return rhs.m_id == 0 ? &lhs == &rhs : lhs.m_id == rhs.m_id;
  }
  friend bool operator!=(const error_category& lhs, const error_category& rhs) noexcept {
    return !(lhs == rhs);
  }
  // An arbitrary but consistent order, for use as a key.
  friend bool operator<(const error_category& lhs, const error_category& rhs) noexcept {
    if (lhs.m_id < rhs.m_id) return true;
    if (lhs.m_id > rhs.m_id) return false;
    if (rhs.m_id != 0) return false;
    return std::less<const error_category*>()(&lhs, &rhs);
  }

 protected:
  // A category with the identifier `id`, or, with 0, identified by its
  // address.
  constexpr explicit error_category(std::uint64_t id = 0) noexcept : m_id(id) {}
  ~error_category() = default;

 private:
  std::uint64_t m_id;
};

// The generic category: errno values with their portable meanings.
ORVEX_API const error_category& generic_category() noexcept;

// The system category: numbers reported by the operating system (errno on
// POSIX). Its default conditions map the portable numbers to the generic
// category without changing their values.
ORVEX_API const error_category& system_category() noexcept;

namespace detail {
// True when `ev` is one of the portable errno values (0 included).
ORVEX_API bool is_generic_value(int ev) noexcept;
}  // namespace detail

// A portable error: a value and the category that gives it meaning.
class error_condition {
 public:
  // (0, not failed, generic category), or (val, cat).
  error_condition() noexcept : m_val(0), m_failed(false), m_cat(&generic_category()) {}
  error_condition(int val, const error_category& cat) noexcept
      : m_val(val), m_failed(cat.failed(val)), m_cat(&cat) {}

  // Stores (val, cat); `clear` stores (0, generic category).
  void assign(int val, const error_category& cat) noexcept {
    m_val = val;
    m_failed = cat.failed(val);
    m_cat = &cat;
  }
  void clear() noexcept { assign(0, generic_category()); }

  // The value, its category, the category's text for it, and whether it
  // denotes a failure (also as `bool`).
  int value() const noexcept { return m_val; }
  const error_category& category() const noexcept { return *m_cat; }
  std::string message() const { return m_cat->message(m_val); }
  bool failed() const noexcept { return m_failed; }
  explicit operator bool() const noexcept { return m_failed; }

  friend bool operator==(const error_condition& lhs, const error_condition& rhs) noexcept {
    return lhs.m_val == rhs.m_val && lhs.category() == rhs.category();
  }
  friend bool operator!=(const error_condition& lhs, const error_condition& rhs) noexcept {
    return !(lhs == rhs);
  }
  friend bool operator<(const error_condition& lhs, const error_condition& rhs) noexcept {
    return lhs.category() < rhs.category() ||
           (lhs.category() == rhs.category() && lhs.m_val < rhs.m_val);
  }

 private:
  int m_val;
  bool m_failed;
  const error_category* m_cat;
};

// An error number and its category. The failed flag is computed once, when a
// value is stored, so testing a code makes no virtual call.
class error_code {
 public:
  // (0, not failed, system category): success; or (val, cat).
  error_code() noexcept : m_val(0), m_failed(false), m_cat(&system_category()) {}
  error_code(int val, const error_category& cat) noexcept
      : m_val(val), m_failed(cat.failed(val)), m_cat(&cat) {}

  // Stores (val, cat).
  void assign(int val, const error_category& cat) noexcept {
    m_val = val;
    m_failed = cat.failed(val);
    m_cat = &cat;
  }
  // Back to (0, not failed, system category).
  void clear() noexcept {
    m_val = 0;
    m_failed = false;
    m_cat = &system_category();
  }

  // The value, its category, and the portable condition the category maps
  // it to.
  int value() const noexcept { return m_val; }
  const error_category& category() const noexcept { return *m_cat; }
  error_condition default_error_condition() const noexcept {
    return m_cat->default_error_condition(m_val);
  }
  // The category's text for the value (see `error_category::message`).
  std::string message() const { return m_cat->message(m_val); }
  const char* message(char* buffer, std::size_t len) const noexcept {
    return m_cat->message(m_val, buffer, len);
  }
  // Whether the value denotes a failure.
  bool failed() const noexcept { return m_failed; }
  // True on failure.
  explicit operator bool() const noexcept { return m_failed; }

  friend bool operator==(const error_code& lhs, const error_code& rhs) noexcept {
    return lhs.m_val == rhs.m_val && lhs.category() == rhs.category();
  }
  friend bool operator!=(const error_code& lhs, const error_code& rhs) noexcept {
    return !(lhs == rhs);
  }
  friend bool operator<(const error_code& lhs, const error_code& rhs) noexcept {
    return lhs.category() < rhs.category() ||
           (lhs.category() == rhs.category() && lhs.m_val < rhs.m_val);
  }

  // A code matches a condition when either category says they are equivalent.
  friend bool operator==(const error_code& code, const error_condition& cond) noexcept {
    return code.category().equivalent(code.value(), cond) ||
           cond.category().equivalent(code, cond.value());
  }
  friend bool operator==(const error_condition& cond, const error_code& code) noexcept {
    return code == cond;
  }
  friend bool operator!=(const error_code& code, const error_condition& cond) noexcept {
    return !(code == cond);
  }
  friend bool operator!=(const error_condition& cond, const error_code& code) noexcept {
    return !(code == cond);
  }

 private:
  int m_val;
  bool m_failed;
  const error_category* m_cat;
};

// Writes "category:value", for example "system:2".
inline std::ostream& operator<<(std::ostream& os, const error_code& ec) {
  return os << ec.category().name() << ':' << ec.value();
}

// An exception carrying an `error_code`. Its text, composed on the first call
// of `what()`, is the what-argument, ": " (when that is not empty) and the
// code's message.
class ORVEX_API system_error : public std::runtime_error {
 public:
  // Code (ev, cat), what-argument `what_arg`.
  system_error(int ev, const error_category& cat, const char* what_arg);
  // Code `ec`, what-argument `what_arg`.
  system_error(error_code ec, const std::string& what_arg);
  // Copies carry the same code and what-argument.
  system_error(const system_error&) = default;
  system_error& operator=(const system_error&) = default;
  ~system_error() noexcept override;

  // The composed text; falls back to the bare what-argument if composing it
  // fails. Never throws.
  const char* what() const noexcept override;

  // The code the exception carries.
  const error_code& code() const noexcept { return m_error_code; }

 private:
  error_code m_error_code;
  mutable std::string m_what;
};

}  // namespace system
}  // namespace orvex

#endif  // ORVEX_CXX17
#endif  // ORVEX_SYSTEM_ERROR_CODE_HPP

// SPDX-License-Identifier: MIT

// The error-code layer: the default behaviour of a category, the generic and
// system categories, and system_error's composed text.

#include "orvex/system/error_code.hpp"

#include <cerrno>
#include <cstring>

namespace orvex {
namespace system {

error_condition error_category::default_error_condition(int ev) const noexcept {
  return error_condition(ev, *this);
}

bool error_category::equivalent(int code, const error_condition& condition) const noexcept {
  return default_error_condition(code) == condition;
}

bool error_category::equivalent(const error_code& code, int condition) const noexcept {
  return *this == code.category() && code.value() == condition;
}

namespace {

// The message forms that write into a caller's buffer of `len` bytes share
// these two. True when the buffer has no room for any text; it is then made
// empty when it has a byte at all.
bool no_room(char* buffer, std::size_t len) noexcept {
  if (len > 1) return false;
  if (len == 1) buffer[0] = '\0';
  return true;
}

// As much of `text` as fits a buffer of more than one byte, terminated.
const char* copy_message(const char* text, char* buffer, std::size_t len) noexcept {
  std::strncpy(buffer, text, len - 1);
  buffer[len - 1] = '\0';
  return buffer;
}

}  // namespace

const char* error_category::message(int ev, char* buffer, std::size_t len) const noexcept {
  if (no_room(buffer, len)) return buffer;
  try {
    const std::string text = message(ev);
    return copy_message(text.c_str(), buffer, len);
  } catch (...) {
    return "Message text unavailable";
  }
}

bool error_category::failed(int ev) const noexcept { return ev != 0; }

namespace {

// The portable errno values, 0 first so that success maps to the generic
// category. EAGAIN and EWOULDBLOCK share a number here, which is harmless.
const int gen[] = {0,           EAFNOSUPPORT, EADDRINUSE,   EADDRNOTAVAIL, EISCONN,
                   E2BIG,       EDOM,         EFAULT,       EBADF,         EBADMSG,
                   EPIPE,       ECONNABORTED, EALREADY,     ECONNREFUSED,  ECONNRESET,
                   EXDEV,       EDESTADDRREQ, EBUSY,        ENOTEMPTY,     ENOEXEC,
                   EEXIST,      EFBIG,        ENAMETOOLONG, ENOSYS,        EHOSTUNREACH,
                   EIDRM,       EILSEQ,       ENOTTY,       EINTR,         EINVAL,
                   ESPIPE,      EIO,          EISDIR,       EMSGSIZE,      ENETDOWN,
                   ENETRESET,   ENETUNREACH,  ENOBUFS,      ECHILD,        ENOLINK,
                   ENOLCK,      ENODATA,      ENOMSG,       ENOPROTOOPT,   ENOSPC,
                   ENOSR,       ENXIO,        ENODEV,       ENOENT,        ESRCH,
                   ENOTDIR,     ENOTSOCK,     ENOSTR,       ENOTCONN,      ENOMEM,
                   ENOTSUP,     ECANCELED,    EINPROGRESS,  EPERM,         EOPNOTSUPP,
                   EWOULDBLOCK, EOWNERDEAD,   EACCES,       EPROTO,        EPROTONOSUPPORT,
                   EROFS,       EDEADLK,      EAGAIN,       ERANGE,        ENOTRECOVERABLE,
                   ETIME,       ETXTBSY,      ETIMEDOUT,    ENFILE,        EMFILE,
                   EMLINK,      ELOOP,        EOVERFLOW,    EPROTOTYPE};
static_assert(sizeof(gen) / sizeof(gen[0]) == 79, "portable errno table");

std::string errno_message(int ev) {
  const char* text = std::strerror(ev);
  return text ? std::string(text) : std::string("Unknown error");
}

// Both built-in categories render messages the same way; the buffer form
// avoids building a string.
const char* errno_message(int ev, char* buffer, std::size_t len) noexcept {
  if (no_room(buffer, len)) return buffer;
  const char* text = std::strerror(ev);
  if (text == nullptr) return "Unknown error";
  return copy_message(text, buffer, len);
}

}  // namespace

namespace detail {

bool is_generic_value(int ev) noexcept {
  for (int v : gen) {
    if (v == ev) return true;
  }
  return false;
}

class generic_error_category final : public error_category {
 public:
  constexpr generic_error_category() noexcept : error_category(0xB2AB117A257EDF0DULL) {}
  const char* name() const noexcept override { return "generic"; }
  std::string message(int ev) const override { return errno_message(ev); }
  const char* message(int ev, char* buffer, std::size_t len) const noexcept override {
    return errno_message(ev, buffer, len);
  }
};

class system_error_category final : public error_category {
 public:
  constexpr system_error_category() noexcept : error_category(0x8FAFD21E25C5E09BULL) {}
  const char* name() const noexcept override { return "system"; }
  error_condition default_error_condition(int ev) const noexcept override {
    if (is_generic_value(ev)) return error_condition(ev, generic_category());
    return error_condition(ev, system_category());
  }
  std::string message(int ev) const override { return errno_message(ev); }
  const char* message(int ev, char* buffer, std::size_t len) const noexcept override {
    return errno_message(ev, buffer, len);
  }
};

}  // namespace detail

const error_category& generic_category() noexcept {
  static const detail::generic_error_category instance;
  return instance;
}

const error_category& system_category() noexcept {
  static const detail::system_error_category instance;
  return instance;
}

system_error::system_error(int ev, const error_category& cat, const char* what_arg)
    : std::runtime_error(what_arg), m_error_code(ev, cat) {}

system_error::system_error(error_code ec, const std::string& what_arg)
    : std::runtime_error(what_arg), m_error_code(ec) {}

system_error::~system_error() noexcept = default;

const char* system_error::what() const noexcept {
  if (!m_what.empty()) return m_what.c_str();
  try {
    m_what = std::runtime_error::what();
    if (!m_what.empty()) m_what += ": ";
    m_what += m_error_code.message();
    return m_what.c_str();
  } catch (...) {
    return std::runtime_error::what();
  }
}

}  // namespace system
}  // namespace orvex

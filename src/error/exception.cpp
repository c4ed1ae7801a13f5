// SPDX-License-Identifier: MIT

// filesystem_error: the record its copies share (the paths and the composed
// text), and the text itself, which never fails to be given.

#include "orvex/filesystem/exception.hpp"

#include <atomic>
#include <string>

#include "internal.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

// Each constructor tries to allocate one reference-counted record and carries on without it if
// that throws. The first what() call composes the full text and keeps it in the record, where
// copies of the exception find it. With no record, what() falls back to the base class text, and
// path1() and path2() to an empty path.
struct filesystem_error::impl {
  std::atomic<int> ref_count{0};
  path path1;
  path path2;
  std::string what;

  impl() = default;
  explicit impl(const path& p1) : path1(p1) {}
  impl(const path& p1, const path& p2) : path1(p1), path2(p2) {}
};

void intrusive_ptr_add_ref(filesystem_error::impl* p) noexcept { add_reference(p); }

// Stands after impl because delete needs the complete type to destroy its paths and string.
void intrusive_ptr_release(filesystem_error::impl* p) noexcept {
  if (drop_reference(p)) delete p;
}

filesystem_error::filesystem_error(const std::string& what_arg, system::error_code ec)
    : system::system_error(ec, what_arg) {
  // An exception here would replace the error being reported; the code and what_arg are already
  // held by the base class.
  try {
    m_imp_ptr.reset(new impl());
  } catch (...) {
    m_imp_ptr.reset();
  }
}

filesystem_error::filesystem_error(const std::string& what_arg, const path& path1,
                                   system::error_code ec)
    : system::system_error(ec, what_arg) {
  try {
    m_imp_ptr.reset(new impl(path1));
  } catch (...) {
    m_imp_ptr.reset();
  }
}

filesystem_error::filesystem_error(const std::string& what_arg, const path& path1,
                                   const path& path2, system::error_code ec)
    : system::system_error(ec, what_arg) {
  try {
    m_imp_ptr.reset(new impl(path1, path2));
  } catch (...) {
    m_imp_ptr.reset();
  }
}

filesystem_error::filesystem_error(const filesystem_error& other) noexcept = default;
filesystem_error& filesystem_error::operator=(const filesystem_error& other) noexcept = default;
filesystem_error::~filesystem_error() noexcept = default;

const char* filesystem_error::what() const noexcept {
  if (!m_imp_ptr) return system::system_error::what();
  impl& record = *m_imp_ptr;
  if (!record.what.empty()) return record.what.c_str();
  try {
    // With paths /a and /b the result is the base text followed by : "/a", "/b".
    record.what = system::system_error::what();
    if (!record.path1.empty()) {
      record.what += ": \"";
      record.what += record.path1.native();
      record.what += "\"";
    }
    if (!record.path2.empty()) {
      record.what += ", \"";
      record.what += record.path2.native();
      record.what += "\"";
    }
    return record.what.c_str();
  } catch (...) {
    // A partly built text left here would pass the non-empty test above and be returned as
    // finished by the next call.
    record.what.clear();
    return system::system_error::what();
  }
}

namespace {
const path& empty_path() noexcept {
  // Static, so the returned reference outlives the call.
  static const path empty;
  return empty;
}
}  // namespace

const path& filesystem_error::path1() const noexcept {
  return m_imp_ptr ? m_imp_ptr->path1 : empty_path();
}

const path& filesystem_error::path2() const noexcept {
  return m_imp_ptr ? m_imp_ptr->path2 : empty_path();
}

}  // namespace filesystem
}  // namespace orvex

// SPDX-License-Identifier: MIT

// The working directory (read and changed), the initial one (read once and
// kept), and the directory for temporary files.

#include "orvex/filesystem/operations.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <mutex>

#include "internal.hpp"
#include "orvex/filesystem/file_status.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

namespace detail {

namespace {

// After a failed getcwd: ERANGE asks for a larger buffer (false); anything
// else is reported (true).
bool getcwd_error(error_code* ec) {
  const int e = errno;
  if (e == ERANGE) {
    clear_code(ec);
    return false;
  }
  report(error_code(e, system_category()), ec, message_of::current_path);
  return true;
}

}  // namespace

path current_path(error_code* ec) {
  path result;
  const bool done = read_growing([&](char* buffer, std::size_t size) {
    if (::getcwd(buffer, size) == nullptr) return getcwd_error(ec);
    result = buffer;
    clear_code(ec);
    return true;
  });
  if (!done) report(error_code(ENAMETOOLONG, system_category()), ec, message_of::current_path);
  return result;
}

void current_path(const path& p, error_code* ec) {
  if (reject_nul(p, ec, message_of::current_path)) return;
  const int rc = ::chdir(p.c_str());
  error(rc == 0 ? 0 : errno, p, ec, message_of::current_path);
}

path initial_path(error_code* ec) {
  static path init_path;
  // Set once init_path holds its final value; it never changes after that,
  // so readers that see the flag may copy it without the lock.
  static std::atomic<bool> filled{false};
  static std::mutex fill_mutex;

  if (!filled.load(std::memory_order_acquire)) {
    // Two threads making the first call must not read two different working
    // directories (one of them changed in between) and return both.
    std::lock_guard<std::mutex> lock(fill_mutex);
    if (!filled.load(std::memory_order_relaxed)) {
      path cwd = current_path(ec);
      // A failed reading leaves init_path empty, so a later call tries again.
      if (cwd.empty()) return cwd;
      init_path.swap(cwd);
      filled.store(true, std::memory_order_release);
      return init_path;
    }
  }
  clear_code(ec);
  return init_path;
}

path temp_directory_path(error_code* ec) {
  static const char* const names[] = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};

  const char* value = nullptr;
  for (const char* name : names) {
    value = std::getenv(name);
    // A variable that is set decides, even with an empty value.
    if (value != nullptr) break;
  }
  const path candidate(value != nullptr ? value : "/tmp");

  if (candidate.empty()) {
    error(ENOTDIR, candidate, ec, message_of::temp_directory_path);
    return candidate;
  }
  if (status(candidate, ec).type() == directory_file) return candidate;
  error(ENOTDIR, candidate, ec, message_of::temp_directory_path);
  return candidate;
}

}  // namespace detail

}  // namespace filesystem
}  // namespace orvex

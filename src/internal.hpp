// SPDX-License-Identifier: MIT

// src/internal.hpp (not installed)
//
// What the operation sources share: the objects built when the library is
// loaded, the table of operation messages, the reporting helpers through
// which every failure leaves for the caller, the NUL check, the dot test,
// the growing-buffer reader, owners of a descriptor and of a directory
// stream, and the status query.
//
// The helpers are inline functions in an unnamed namespace: each source
// keeps a copy of its own, internal to it, exactly as if it had written
// them itself, and nothing of them reaches the exported interface. The
// load-time objects are defined once (load_time.cpp) and are hidden.

#ifndef ORVEX_FS_SRC_INTERNAL_HPP
#define ORVEX_FS_SRC_INTERNAL_HPP

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>

#include "orvex/filesystem/directory.hpp"
#include "orvex/filesystem/exception.hpp"
#include "orvex/filesystem/file_status.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/system/error_code.hpp"

// External linkage between the library's own sources, never exported.
#define ORVEX_FS_HIDDEN __attribute__((visibility("hidden")))

// Sizes and offsets are 64-bit throughout (the build selects the large-file
// interface where it is not the default); a narrower off_t would cut them.
static_assert(sizeof(off_t) == 8, "the library is built with a 64-bit off_t");

namespace orvex {
namespace filesystem {

using system::error_code;
using system::generic_category;
using system::system_category;

namespace detail {

// Built when the library is loaded, before any caller runs, in this order.
ORVEX_FS_HIDDEN extern const directory_iterator end_dir_itr;
ORVEX_FS_HIDDEN extern const error_code ok;  // (0, system category)
ORVEX_FS_HIDDEN extern const perms active_bits;
ORVEX_FS_HIDDEN extern const error_code not_found_error_code;  // ENOENT, system category

}  // namespace detail

namespace {

// --- messages ----------------------------------------------------------------

// The message each operation names itself by: the what-argument of the
// exceptions it throws.
namespace message_of {
constexpr char status[] = "orvex::filesystem::status";
constexpr char equivalent[] = "orvex::filesystem::equivalent";
constexpr char file_size[] = "orvex::filesystem::file_size";
constexpr char hard_link_count[] = "orvex::filesystem::hard_link_count";
constexpr char is_empty[] = "orvex::filesystem::is_empty";
constexpr char last_write_time[] = "orvex::filesystem::last_write_time";
constexpr char last_write_file_time[] = "orvex::filesystem::last_write_file_time";
constexpr char last_access_time[] = "orvex::filesystem::last_access_time";
constexpr char permissions[] = "orvex::filesystem::permissions";
constexpr char space[] = "orvex::filesystem::space";
constexpr char create_directory[] = "orvex::filesystem::create_directory";
constexpr char create_directories[] = "orvex::filesystem::create_directories";
constexpr char read_symlink[] = "orvex::filesystem::read_symlink";
constexpr char create_symlink[] = "orvex::filesystem::create_symlink";
constexpr char create_directory_symlink[] = "orvex::filesystem::create_directory_symlink";
constexpr char create_hard_link[] = "orvex::filesystem::create_hard_link";
constexpr char copy[] = "orvex::filesystem::copy";
constexpr char copy_directory[] = "orvex::filesystem::copy_directory";
constexpr char copy_symlink[] = "orvex::filesystem::copy_symlink";
constexpr char copy_file[] = "orvex::filesystem::copy_file";
constexpr char remove[] = "orvex::filesystem::remove";
constexpr char remove_all[] = "orvex::filesystem::remove_all";
constexpr char rename[] = "orvex::filesystem::rename";
constexpr char resize_file[] = "orvex::filesystem::resize_file";
constexpr char current_path[] = "orvex::filesystem::current_path";
constexpr char temp_directory_path[] = "orvex::filesystem::temp_directory_path";
constexpr char canonical[] = "orvex::filesystem::canonical";
constexpr char weakly_canonical[] = "orvex::filesystem::weakly_canonical";
constexpr char relative[] = "orvex::filesystem::relative";
constexpr char proximate[] = "orvex::filesystem::proximate";
constexpr char unique_path[] = "orvex::filesystem::unique_path";
constexpr char directory_construct[] = "orvex::filesystem::directory_iterator::construct";
constexpr char directory_increment[] = "orvex::filesystem::directory_iterator::operator++";
constexpr char walk[] = "orvex::filesystem::walk";
// The recursive iterator's own: no prefix, and it carries no path.
constexpr char recursive_push[] = "filesystem::recursive_directory_iterator directory error";
}  // namespace message_of

// --- reporting ---------------------------------------------------------------
// The one way from a failure to the caller: stored through `ec`, or thrown
// when there is none. `report` runs only on failure, so it stays out of
// line (one copy per source) and the operations keep their failure paths
// out of the code they run on success.

// Success: clears a given code.
inline void clear_code(error_code* ec) noexcept {
  if (ec) ec->clear();
}

// Reports `code` for one path: stores it through `ec`, or throws.
[[gnu::cold, gnu::noinline]] inline void report(const error_code& code, const path& p,
                                                error_code* ec, const char* message) {
  if (ec) {
    *ec = code;
    return;
  }
  throw filesystem_error(message, p, code);
}

// For a failure that concerns no path: the exception carries only the
// message and the code.
[[gnu::cold, gnu::noinline]] inline void report(const error_code& code, error_code* ec,
                                                const char* message) {
  if (ec) {
    *ec = code;
    return;
  }
  throw filesystem_error(message, code);
}

[[gnu::cold, gnu::noinline]] inline void report(const error_code& code, const path& p1,
                                                const path& p2, error_code* ec,
                                                const char* message) {
  if (ec) {
    *ec = code;
    return;
  }
  throw filesystem_error(message, p1, p2, code);
}

// Clears `ec` for 0 and returns false; otherwise reports `error_num` (system
// category) and returns true.
inline bool error(int error_num, const path& p, error_code* ec, const char* message) {
  if (error_num == 0) {
    clear_code(ec);
    return false;
  }
  report(error_code(error_num, system_category()), p, ec, message);
  return true;
}

inline void error(int error_num, const path& p1, const path& p2, error_code* ec,
                  const char* message) {
  if (error_num == 0) {
    clear_code(ec);
    return;
  }
  report(error_code(error_num, system_category()), p1, p2, ec, message);
}

// --- paths and names ---------------------------------------------------------

// A NUL byte would end the text the system sees early, so the call would act
// on a different file than the caller named. Such paths are rejected before
// any system call, with EINVAL as a condition of the library's own.
inline bool holds_nul(const path& p) noexcept { return p.native().find('\0') != std::string::npos; }

inline bool reject_nul(const path& p, error_code* ec, const char* message) {
  if (!holds_nul(p)) return false;
  report(error_code(EINVAL, generic_category()), p, ec, message);
  return true;
}

inline bool reject_nul(const path& p1, const path& p2, error_code* ec, const char* message) {
  if (!holds_nul(p1) && !holds_nul(p2)) return false;
  report(error_code(EINVAL, generic_category()), p1, p2, ec, message);
  return true;
}

// `text` without the separators that end it, so that no system call
// resolves a link named last (a trailing separator makes the system follow
// it). A text of separators alone keeps one: the root.
inline std::string without_trailing_separators(const std::string& text) {
  std::size_t n = text.size();
  while (n > 1 && text[n - 1] == '/') --n;
  return text.substr(0, n);
}

// A system call on two paths (link, symlink, rename), reported with both.
inline void call_on_two_paths(int (*call)(const char*, const char*), const path& p1, const path& p2,
                              error_code* ec, const char* message) {
  if (reject_nul(p1, p2, ec, message)) return;
  error(call(p1.c_str(), p2.c_str()) == 0 ? 0 : errno, p1, p2, ec, message);
}

// The "." and ".." a directory listing holds besides its members.
inline bool is_dot_or_dot_dot(const char* name) noexcept {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// --- records with a count of their own ---------------------------------------

// The exception's and the directory iterator's records count their holders
// atomically in a member `ref_count`.
template <class Record>
inline void add_reference(Record* p) noexcept {
  p->ref_count.fetch_add(1, std::memory_order_relaxed);
}

// True when this was the last reference: the caller then frees the record.
template <class Record>
inline bool drop_reference(Record* p) noexcept {
  return p->ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

// --- status ------------------------------------------------------------------

inline file_status classify(mode_t mode, bool for_symlink) noexcept {
  const perms prms = static_cast<perms>(mode & 0xFFF);
  switch (mode & S_IFMT) {
    case S_IFIFO:
      return file_status(fifo_file, prms);
    case S_IFCHR:
      return file_status(character_file, prms);
    case S_IFDIR:
      return file_status(directory_file, prms);
    case S_IFBLK:
      return file_status(block_file, prms);
    case S_IFREG:
      return file_status(regular_file, prms);
    case S_IFLNK:
      if (for_symlink) return file_status(symlink_file, prms);
      return file_status(type_unknown, perms_not_known);
    case S_IFSOCK:
      return file_status(socket_file, prms);
    default:
      return file_status(type_unknown, perms_not_known);
  }
}

// The result of a failed stat/lstat with errno `e`.
inline file_status status_failure(int e, const path& p, error_code* ec) {
  if (ec) ec->assign(e, system_category());
  if (e == ENOENT || e == ENOTDIR) return file_status(file_not_found, no_perms);
  if (!ec) throw filesystem_error(message_of::status, p, error_code(e, system_category()));
  return file_status(status_error, perms_not_known);
}

// The status of a path already known to hold no NUL byte.
inline file_status query_checked_status(const path& p, error_code* ec, bool follow) {
  struct stat st;
  const int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return status_failure(errno, p, ec);
  clear_code(ec);
  return classify(st.st_mode, !follow);
}

inline file_status query_status(const path& p, error_code* ec, bool follow) {
  if (reject_nul(p, ec, message_of::status)) return file_status();
  return query_checked_status(p, ec, follow);
}

// --- texts of unknown length -------------------------------------------------

// Link texts and the working directory are read into a local buffer first,
// then into heap buffers that double up to this size.
constexpr std::size_t first_buffer_size = 1024;
constexpr std::size_t largest_buffer_size = std::size_t(1) << 24;

// Offers `attempt(buffer, size)` ever larger buffers until it returns true
// (it has the text, or has reported a failure); false returned here means
// even the largest buffer was too small. Each heap buffer is freed before
// the next is allocated.
template <class Attempt>
bool read_growing(Attempt attempt) {
  char local[first_buffer_size];
  if (attempt(local, sizeof local)) return true;
  for (std::size_t size = 2 * first_buffer_size; size <= largest_buffer_size; size *= 2) {
    const std::unique_ptr<char[]> buffer(new char[size]);
    if (attempt(buffer.get(), size)) return true;
  }
  return false;
}

// --- owners ------------------------------------------------------------------

// A descriptor closed when it goes out of scope; `close()` closes it early
// and tells how that went.
class descriptor {
 public:
  explicit descriptor(int fd) noexcept : m_fd(fd) {}
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  ~descriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }

  int get() const noexcept { return m_fd; }
  bool valid() const noexcept { return m_fd >= 0; }
  // Hands the descriptor over to a new owner.
  int release() noexcept {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

  // 0, or the errno of a failed close. The descriptor is gone either way:
  // close is never retried.
  int close() noexcept {
    const int fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int m_fd;
};

// A directory stream closed when it goes out of scope.
class dir_stream {
 public:
  explicit dir_stream(DIR* d) noexcept : m_dir(d) {}
  dir_stream(const dir_stream&) = delete;
  dir_stream& operator=(const dir_stream&) = delete;
  ~dir_stream() {
    if (m_dir) ::closedir(m_dir);
  }

  DIR* get() const noexcept { return m_dir; }

  // 0, or the errno of a failed closedir.
  int close() noexcept {
    DIR* d = m_dir;
    m_dir = nullptr;
    return ::closedir(d) == 0 ? 0 : errno;
  }

 private:
  DIR* m_dir;
};

}  // namespace
}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_FS_SRC_INTERNAL_HPP

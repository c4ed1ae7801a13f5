#include "orvex/filesystem/operations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "orvex/filesystem/directory.hpp"
#include "orvex/filesystem/exception.hpp"

namespace orvex {
namespace filesystem {

using system::error_category;
using system::generic_category;
using system::system_category;

// --- filesystem_error --------------------------------------------------------

struct filesystem_error::impl {
  std::atomic<int> ref_count{0};
  path path1;
  path path2;
  std::string what;

  impl() = default;
  explicit impl(const path& p1) : path1(p1) {}
  impl(const path& p1, const path& p2) : path1(p1), path2(p2) {}
};

void intrusive_ptr_add_ref(filesystem_error::impl* p) noexcept {
  p->ref_count.fetch_add(1, std::memory_order_relaxed);
}

void intrusive_ptr_release(filesystem_error::impl* p) noexcept {
  if (p->ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p;
}

filesystem_error::filesystem_error(const std::string& what_arg, system::error_code ec)
    : system::system_error(ec, what_arg) {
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
    record.what.clear();
    return system::system_error::what();
  }
}

namespace {
const path& empty_path() noexcept {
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

namespace {

// --- load-time statics ---------------------------------------------------------
// Built before any caller runs, in this order.

const directory_iterator end_dir_itr;
const error_code ok(0, system_category());
const perms active_bits = perms_mask;
const error_code not_found_error_code(ENOENT, system_category());

// --- reporting -----------------------------------------------------------------

// Reports `code` for one path: stores it through `ec`, or throws.
void report(const error_code& code, const path& p, error_code* ec, const char* message) {
  if (ec) {
    *ec = code;
    return;
  }
  throw filesystem_error(message, p, code);
}

// For a failure that concerns no path: the exception carries only the
// message and the code.
void report(const error_code& code, error_code* ec, const char* message) {
  if (ec) {
    *ec = code;
    return;
  }
  throw filesystem_error(message, code);
}

void report(const error_code& code, const path& p1, const path& p2, error_code* ec,
            const char* message) {
  if (ec) {
    *ec = code;
    return;
  }
  throw filesystem_error(message, p1, p2, code);
}

// Clears `ec` for 0 and returns false; otherwise reports `error_num` (system
// category) and returns true.
bool error(int error_num, const path& p, error_code* ec, const char* message) {
  if (error_num == 0) {
    if (ec) ec->clear();
    return false;
  }
  report(error_code(error_num, system_category()), p, ec, message);
  return true;
}

void error(int error_num, const path& p1, const path& p2, error_code* ec, const char* message) {
  if (error_num == 0) {
    if (ec) ec->clear();
    return;
  }
  report(error_code(error_num, system_category()), p1, p2, ec, message);
}

// A NUL byte would end the text the system sees early, so the call would act
// on a different file than the caller named. Such paths are rejected before
// any system call, with EINVAL as a condition of the library's own.
bool holds_nul(const path& p) noexcept { return p.native().find('\0') != std::string::npos; }

// The "." and ".." a directory listing holds besides its members.
bool is_dot_or_dot_dot(const char* name) noexcept {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool reject_nul(const path& p, error_code* ec, const char* message) {
  if (!holds_nul(p)) return false;
  report(error_code(EINVAL, generic_category()), p, ec, message);
  return true;
}

bool reject_nul(const path& p1, const path& p2, error_code* ec, const char* message) {
  if (!holds_nul(p1) && !holds_nul(p2)) return false;
  report(error_code(EINVAL, generic_category()), p1, p2, ec, message);
  return true;
}

// --- status ----------------------------------------------------------------------

file_status classify(mode_t mode, bool for_symlink) noexcept {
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
file_status status_failure(int e, const path& p, error_code* ec) {
  if (ec) ec->assign(e, system_category());
  if (e == ENOENT || e == ENOTDIR) return file_status(file_not_found, no_perms);
  if (!ec) throw filesystem_error("orvex::filesystem::status", p, error_code(e, system_category()));
  return file_status(status_error, perms_not_known);
}

// The status of a path already known to hold no NUL byte.
file_status query_checked_status(const path& p, error_code* ec, bool follow) {
  struct stat st;
  const int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return status_failure(errno, p, ec);
  if (ec) ec->clear();
  return classify(st.st_mode, !follow);
}

file_status query_status(const path& p, error_code* ec, bool follow) {
  if (reject_nul(p, ec, "orvex::filesystem::status")) return file_status();
  return query_checked_status(p, ec, follow);
}

// --- texts of unknown length ---------------------------------------------------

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

}  // namespace

namespace detail {

// --- status ----------------------------------------------------------------------

file_status status(const path& p, error_code* ec) { return query_status(p, ec, true); }

file_status symlink_status(const path& p, error_code* ec) { return query_status(p, ec, false); }

// --- attributes ------------------------------------------------------------------

namespace {

// stat on a path already checked for NUL bytes; 0 or errno.
int stat_errno(const path& p, struct stat& st) noexcept {
  return ::stat(p.c_str(), &st) == 0 ? 0 : errno;
}

}  // namespace

bool possible_large_file_size_support() noexcept { return true; }

bool equivalent(const path& p1, const path& p2, error_code* ec) {
  static const char message[] = "orvex::filesystem::equivalent";
  if (reject_nul(p1, p2, ec, message)) return false;
  struct stat st2;
  const int e2 = stat_errno(p2, st2);
  struct stat st1;
  const int e1 = stat_errno(p1, st1);
  if (e1 != 0 && e2 != 0) {
    // Neither can be queried: the first path's failure is the one reported,
    // as it is the one the caller named first.
    error(e1, p1, p2, ec, message);
    return false;
  }
  if (e1 != 0 || e2 != 0) {
    // Something that exists is not the same as nothing.
    error(0, p1, p2, ec, message);
    return false;
  }
  return st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino && st1.st_size == st2.st_size &&
         st1.st_mtime == st2.st_mtime;
}

std::uint64_t file_size(const path& p, error_code* ec) {
  static const char message[] = "orvex::filesystem::file_size";
  constexpr std::uint64_t failed = static_cast<std::uint64_t>(-1);
  if (reject_nul(p, ec, message)) return failed;
  struct stat st;
  if (error(stat_errno(p, st), p, ec, message)) return failed;
  if (!S_ISREG(st.st_mode)) {
    error(EPERM, p, ec, message);
    return failed;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t hard_link_count(const path& p, error_code* ec) {
  static const char message[] = "orvex::filesystem::hard_link_count";
  if (reject_nul(p, ec, message)) return 0;
  struct stat st;
  if (error(stat_errno(p, st), p, ec, message)) return 0;
  return static_cast<std::uint64_t>(st.st_nlink);
}

bool is_empty(const path& p, error_code* ec) {
  static const char message[] = "orvex::filesystem::is_empty";
  if (reject_nul(p, ec, message)) return false;
  struct stat st;
  if (error(stat_errno(p, st), p, ec, message)) return false;
  if (!S_ISDIR(st.st_mode)) return st.st_size == 0;
  if (!ec) return directory_iterator(p) == end_dir_itr;
  // A directory that cannot be opened or read is not known to be empty: a
  // caller reading the answer without looking at the code must not take
  // it for empty.
  const directory_iterator it(p, *ec);
  if (*ec) return false;
  return it == end_dir_itr;
}

std::time_t last_write_time(const path& p, error_code* ec) {
  static const char message[] = "orvex::filesystem::last_write_time";
  if (reject_nul(p, ec, message)) return -1;
  struct stat st;
  if (error(stat_errno(p, st), p, ec, message)) return -1;
  return st.st_mtime;
}

void last_write_time(const path& p, std::time_t new_time, error_code* ec) {
  static const char message[] = "orvex::filesystem::last_write_time";
  if (reject_nul(p, ec, message)) return;
  struct stat st;
  if (error(stat_errno(p, st), p, ec, message)) return;
  struct utimbuf times;
  times.actime = st.st_atime;  // the access time stays (in whole seconds)
  times.modtime = new_time;
  error(::utime(p.c_str(), &times) == 0 ? 0 : errno, p, ec, message);
}

void permissions(const path& p, perms prms, error_code* ec) {
  static const char message[] = "orvex::filesystem::permissions";
  // Adding and removing at once is no request at all.
  if ((prms & add_perms) && (prms & remove_perms)) return;
  if (reject_nul(p, ec, message)) return;
  const bool on_link = (prms & symlink_perms) != 0;
  error_code local;
  const file_status current = on_link ? symlink_status(p, &local) : status(p, &local);
  if (local) {
    report(local, p, ec, message);
    return;
  }
  perms wanted = prms;
  if (prms & add_perms)
    wanted = prms | current.permissions();
  else if (prms & remove_perms)
    wanted = current.permissions() & ~prms;
  const mode_t mode = static_cast<mode_t>(wanted & active_bits);
  if (::fchmodat(AT_FDCWD, p.c_str(), mode, on_link ? AT_SYMLINK_NOFOLLOW : 0) != 0)
    report(error_code(errno, generic_category()), p, ec, message);
}

space_info space(const path& p, error_code* ec) {
  static const char message[] = "orvex::filesystem::space";
  space_info info{0, 0, 0};
  if (reject_nul(p, ec, message)) return info;
  struct statfs vfs;
  if (error(::statfs(p.c_str(), &vfs) == 0 ? 0 : errno, p, ec, message)) return info;
  const std::uint64_t block = static_cast<std::uint64_t>(vfs.f_bsize);
  info.capacity = static_cast<std::uint64_t>(vfs.f_blocks) * block;
  info.free = static_cast<std::uint64_t>(vfs.f_bfree) * block;
  info.available = static_cast<std::uint64_t>(vfs.f_bavail) * block;
  return info;
}

// --- directories -----------------------------------------------------------------

bool create_directory(const path& p, error_code* ec) {
  static const char message[] = "orvex::filesystem::create_directory";
  if (reject_nul(p, ec, message)) return false;
  if (::mkdir(p.c_str(), S_IRWXU | S_IRWXG | S_IRWXO) == 0) {
    if (ec) ec->clear();
    return true;
  }
  const int mkdir_errno = errno;
  // A directory found afterwards, however it got there, is what the caller
  // wanted: success without creation.
  error_code local;
  if (status(p, &local).type() == directory_file) {
    if (ec) ec->clear();
    return false;
  }
  error(mkdir_errno, p, ec, message);
  return false;
}

bool create_directories(const path& p, error_code* ec) {
  static const char message[] = "orvex::filesystem::create_directories";
  if (reject_nul(p, ec, message)) return false;
  if (p.empty()) {
    report(error_code(EINVAL, generic_category()), p, ec, message);
    return false;
  }
  // A trailing "." or ".." names the parent's chain, not a new level.
  if (p.filename().native() == ".") return create_directories(p.parent_path(), ec);
  const std::string& text = p.native();
  const std::size_t n = text.size();
  if (n >= 2 && text.compare(n - 2, 2, "..") == 0 && (n == 2 || text[n - 3] == '/'))
    return create_directories(p.parent_path(), ec);

  error_code local;
  if (status(p, &local).type() == directory_file) {
    if (ec) ec->clear();
    return false;
  }
  const path parent = p.parent_path();
  if (!parent.empty() && status(parent, &local).type() == file_not_found) {
    // Ancestors report into a local code, so a failure at any depth is
    // reported once, here, for the level the caller asked about.
    create_directories(parent, &local);
    if (local) {
      report(local, parent, ec, message);
      return false;
    }
  }
  return create_directory(p, ec);
}

// --- links -----------------------------------------------------------------------

path read_symlink(const path& p, error_code* ec) {
  static const char message[] = "orvex::filesystem::read_symlink";
  path result;
  if (reject_nul(p, ec, message)) return result;

  // readlink neither terminates the text nor tells the length of one that
  // did not fit: a text that fills the buffer may have been cut.
  const bool done = read_growing([&](char* buffer, std::size_t size) {
    const ssize_t n = ::readlink(p.c_str(), buffer, size);
    if (n < 0) {
      error(errno, p, ec, message);
      return true;
    }
    if (static_cast<std::size_t>(n) == size) return false;
    result.assign(buffer, buffer + n);
    if (ec) ec->clear();
    return true;
  });
  if (!done) error(ENAMETOOLONG, p, ec, message);
  return result;
}

void create_symlink(const path& target, const path& new_link, error_code* ec) {
  static const char message[] = "orvex::filesystem::create_symlink";
  if (reject_nul(target, new_link, ec, message)) return;
  const int rc = ::symlink(target.c_str(), new_link.c_str());
  error(rc == 0 ? 0 : errno, target, new_link, ec, message);
}

void create_directory_symlink(const path& target, const path& new_link, error_code* ec) {
  static const char message[] = "orvex::filesystem::create_directory_symlink";
  if (reject_nul(target, new_link, ec, message)) return;
  const int rc = ::symlink(target.c_str(), new_link.c_str());
  error(rc == 0 ? 0 : errno, target, new_link, ec, message);
}

void create_hard_link(const path& existing, const path& new_link, error_code* ec) {
  static const char message[] = "orvex::filesystem::create_hard_link";
  if (reject_nul(existing, new_link, ec, message)) return;
  const int rc = ::link(existing.c_str(), new_link.c_str());
  error(rc == 0 ? 0 : errno, existing, new_link, ec, message);
}

// --- copying ---------------------------------------------------------------------

namespace {

constexpr std::size_t copy_buffer_size = 65536;

// A descriptor closed when it goes out of scope; `close()` closes it early
// and tells how that went.
class descriptor {
 public:
  explicit descriptor(int fd) noexcept : fd_(fd) {}
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  // 0, or the errno of a failed close. The descriptor is gone either way:
  // close is never retried.
  int close() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Writes all `n` bytes, continuing after short writes. 0 or an errno.
int write_all(int fd, const char* data, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t written = ::write(fd, data, n);
    if (written < 0) return errno;
    // A write that makes no progress would make this loop spin for ever.
    if (written == 0) return EIO;
    data += written;
    n -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace

void copy(const path& from, const path& to, error_code* ec) {
  static const char message[] = "orvex::filesystem::copy";
  if (reject_nul(from, to, ec, message)) return;
  const file_status s = symlink_status(from, ec);
  if (ec && *ec) return;
  switch (s.type()) {
    case regular_file:
      copy_file(from, to, copy_option::fail_on_existing, ec);
      return;
    case directory_file:
      copy_directory(from, to, ec);
      return;
    case symlink_file:
      copy_symlink(from, to, ec);
      return;
    default:
      error(ENOSYS, from, to, ec, message);
      return;
  }
}

void copy_directory(const path& from, const path& to, error_code* ec) {
  static const char message[] = "orvex::filesystem::copy_directory";
  if (reject_nul(from, to, ec, message)) return;
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) {
    error(errno, from, to, ec, message);
    return;
  }
  error(::mkdir(to.c_str(), st.st_mode) == 0 ? 0 : errno, from, to, ec, message);
}

void copy_symlink(const path& existing_link, const path& new_link, error_code* ec) {
  if (reject_nul(existing_link, new_link, ec, "orvex::filesystem::copy_symlink")) return;
  const path text = read_symlink(existing_link, ec);
  if (ec && *ec) return;
  // Reported as making a link with that text, which is what failed.
  create_symlink(text, new_link, ec);
}

void copy_file(const path& from, const path& to, copy_option option, error_code* ec) {
  static const char message[] = "orvex::filesystem::copy_file";
  if (reject_nul(from, to, ec, message)) return;
  std::unique_ptr<char[]> buffer(new char[copy_buffer_size]);

  descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    error(errno, from, to, ec, message);
    return;
  }
  struct stat from_st;
  if (::stat(from.c_str(), &from_st) != 0) {
    const int e = errno;
    in.close();
    error(e, from, to, ec, message);
    return;
  }

  // No O_TRUNC: the destination may be the source itself (the same name, a
  // link to it, a second hard link), and truncating on open would destroy
  // the data before anything could tell. It is truncated below, once both
  // descriptors are known to refer to different files.
  const bool exclusive = option == copy_option::fail_on_existing;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : 0);
  descriptor out(::open(to.c_str(), flags, from_st.st_mode & 07777));
  if (!out.valid()) {
    const int e = errno;
    in.close();
    error(e, from, to, ec, message);
    return;
  }

  int err = 0;
  struct stat in_st;
  struct stat out_st;
  if (::fstat(in.get(), &in_st) != 0 || ::fstat(out.get(), &out_st) != 0) {
    err = errno;
  } else if (in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
    // Copying a file onto itself: nothing is touched, and the request is
    // refused as an invalid one of the library's own judging.
    in.close();
    out.close();
    report(error_code(EINVAL, generic_category()), from, to, ec, message);
    return;
  } else if (S_ISREG(out_st.st_mode) && out_st.st_size != 0 && ::ftruncate(out.get(), 0) != 0) {
    // Only regular files are cut; devices and pipes ignore truncation on
    // open, and ftruncate would refuse them.
    err = errno;
  }

  while (err == 0) {
    const ssize_t n = ::read(in.get(), buffer.get(), copy_buffer_size);
    if (n == 0) break;
    if (n < 0) {
      err = errno;
      break;
    }
    err = write_all(out.get(), buffer.get(), static_cast<std::size_t>(n));
  }

  // Both are closed whatever happened; a failing close is the last word.
  const int in_close = in.close();
  const int out_close = out.close();
  if (in_close != 0) err = in_close;
  if (out_close != 0) err = out_close;
  error(err, from, to, ec, message);
}

// --- removal, renaming, resizing -------------------------------------------------

namespace {

const char remove_message[] = "orvex::filesystem::remove";
const char remove_all_message[] = "orvex::filesystem::remove_all";
const char open_dir_message[] = "orvex::filesystem::directory_iterator::construct";
const char read_dir_message[] = "orvex::filesystem::directory_iterator::operator++";
const char entry_status_message[] = "orvex::filesystem::status";

// Removes one object of a known kind. An object that is gone by the time it
// is removed (ENOENT, or ENOTDIR for a path that no longer leads anywhere)
// counts as removed: the caller wanted it gone, and it is.
bool remove_file_or_directory(const path& p, file_type kind, error_code* ec) {
  if (kind == file_not_found) {
    if (ec) ec->clear();
    return false;
  }
  const int rc = kind == directory_file ? ::rmdir(p.c_str()) : ::unlink(p.c_str());
  if (rc != 0) {
    const int e = errno;
    if (e != ENOENT && e != ENOTDIR) {
      error(e, p, ec, remove_message);
      return false;
    }
  }
  if (ec) ec->clear();
  return true;
}

// A directory stream closed when it goes out of scope.
class dir_stream {
 public:
  explicit dir_stream(DIR* d) noexcept : d_(d) {}
  dir_stream(const dir_stream&) = delete;
  dir_stream& operator=(const dir_stream&) = delete;
  ~dir_stream() {
    if (d_) ::closedir(d_);
  }

  DIR* get() const noexcept { return d_; }

  // 0, or the errno of a failed closedir.
  int close() noexcept {
    DIR* d = d_;
    d_ = nullptr;
    return ::closedir(d) == 0 ? 0 : errno;
  }

 private:
  DIR* d_;
};

// Removes the members of a tree below a directory that is already open.
// Every directory is opened relative to its open parent, without following a
// link, and every member is queried and removed relative to the directory
// that listed it. A directory that someone swaps for a symbolic link
// mid-walk is therefore removed as the link it has become; the walk never
// reaches anything outside the tree. Only reports name members by full path,
// so that path is kept as one growing string rather than built per member.
class tree_remover {
 public:
  tree_remover(const path& top, error_code* ec) : where_(top.native()), ec_(ec) {}

  std::uint64_t count() const noexcept { return count_; }

  // Removes every member of the directory open as `fd`, whose path is the
  // current one. Takes over `fd`. False when a failure was reported.
  bool empty_directory(int fd) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      const int e = errno;
      ::close(fd);
      return fail(e, open_dir_message);
    }
    dir_stream stream(d);
    const std::size_t base = where_.size();
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(d);
      if (!entry) {
        const int e = errno;
        if (e != 0) return fail(e, read_dir_message);
        break;
      }
      const char* name = entry->d_name;
      if (is_dot_or_dot_dot(name)) continue;
      if (!where_.empty() && where_.back() != '/') where_ += '/';
      where_ += name;
      if (!remove_member(::dirfd(d), name)) return false;
      where_.resize(base);
    }
    const int e = stream.close();
    if (e != 0) return fail(e, read_dir_message);
    return true;
  }

 private:
  // Removes member `name` of the directory open as `dir_fd` (and everything
  // below it); the current path is the member's.
  bool remove_member(int dir_fd, const char* name) {
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int e = errno;
      // Gone since it was listed: nothing was removed, so nothing counts.
      if (e == ENOENT || e == ENOTDIR) return true;
      return fail(e, entry_status_message);
    }
    if (!S_ISDIR(st.st_mode)) return unlink_member(dir_fd, name, 0);

    const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == ENOENT) return true;  // gone since it was queried
      // No longer a directory (swapped for a link, most dangerously): remove
      // the object that is there now, never what it points to.
      if (e == ELOOP || e == ENOTDIR) return unlink_member(dir_fd, name, 0);
      return fail(e, open_dir_message);
    }
    if (!empty_directory(fd)) return false;
    return unlink_member(dir_fd, name, AT_REMOVEDIR);
  }

  // As remove_file_or_directory, relative to `dir_fd`.
  bool unlink_member(int dir_fd, const char* name, int flags) {
    if (::unlinkat(dir_fd, name, flags) != 0) {
      const int e = errno;
      if (e != ENOENT && e != ENOTDIR) return fail(e, remove_message);
    }
    ++count_;
    return true;
  }

  bool fail(int e, const char* message) {
    error(e, path(where_), ec_, message);
    return false;
  }

  std::string where_;  // the path of the directory or member at hand
  error_code* ec_;
  std::uint64_t count_ = 0;
};

std::uint64_t remove_all_aux(const path& p, file_type kind, error_code* ec) {
  if (kind != directory_file) return remove_file_or_directory(p, kind, ec) ? 1 : 0;

  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) {  // gone since it was queried
      if (ec) ec->clear();
      return 0;
    }
    if (e == ELOOP || e == ENOTDIR) return remove_file_or_directory(p, type_unknown, ec) ? 1 : 0;
    error(e, p, ec, open_dir_message);
    return 0;
  }
  tree_remover walk(p, ec);
  if (!walk.empty_directory(fd)) return walk.count();
  return walk.count() + (remove_file_or_directory(p, directory_file, ec) ? 1 : 0);
}

}  // namespace

bool remove(const path& p, error_code* ec) {
  if (reject_nul(p, ec, remove_message)) return false;
  error_code local;
  const file_type kind = symlink_status(p, &local).type();
  if (kind == status_error) {
    error(local.value(), p, ec, remove_message);
    return false;
  }
  return remove_file_or_directory(p, kind, ec);
}

std::uint64_t remove_all(const path& p, error_code* ec) {
  if (reject_nul(p, ec, remove_all_message)) return 0;
  error_code local;
  const file_type kind = symlink_status(p, &local).type();
  if (kind == status_error) {
    error(local.value(), p, ec, remove_all_message);
    return 0;
  }
  if (ec) ec->clear();
  if (kind == file_not_found) return 0;
  return remove_all_aux(p, kind, ec);
}

void rename(const path& from, const path& to, error_code* ec) {
  static const char message[] = "orvex::filesystem::rename";
  if (reject_nul(from, to, ec, message)) return;
  error(::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno, from, to, ec, message);
}

void resize_file(const path& p, std::uint64_t size, error_code* ec) {
  static const char message[] = "orvex::filesystem::resize_file";
  if (reject_nul(p, ec, message)) return;
  if (size > static_cast<std::uint64_t>(INT64_MAX)) {
    error(EFBIG, p, ec, message);
    return;
  }
  error(::truncate(p.c_str(), static_cast<off_t>(size)) == 0 ? 0 : errno, p, ec, message);
}

// --- working, initial and temporary directories ----------------------------------

namespace {

const char current_path_message[] = "orvex::filesystem::current_path";

// After a failed getcwd: ERANGE asks for a larger buffer (false); anything
// else is reported (true).
bool getcwd_error(error_code* ec) {
  const int e = errno;
  if (e == ERANGE) {
    if (ec) ec->clear();
    return false;
  }
  report(error_code(e, system_category()), ec, current_path_message);
  return true;
}

}  // namespace

path current_path(error_code* ec) {
  path result;
  const bool done = read_growing([&](char* buffer, std::size_t size) {
    if (::getcwd(buffer, size) == nullptr) return getcwd_error(ec);
    result = buffer;
    if (ec) ec->clear();
    return true;
  });
  if (!done) report(error_code(ENAMETOOLONG, system_category()), ec, current_path_message);
  return result;
}

void current_path(const path& p, error_code* ec) {
  if (reject_nul(p, ec, current_path_message)) return;
  const int rc = ::chdir(p.c_str());
  error(rc == 0 ? 0 : errno, p, ec, current_path_message);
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
  if (ec) ec->clear();
  return init_path;
}

path temp_directory_path(error_code* ec) {
  static const char message[] = "orvex::filesystem::temp_directory_path";
  static const char* const names[] = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};

  const char* value = nullptr;
  for (const char* name : names) {
    value = std::getenv(name);
    // A variable that is set decides, even with an empty value.
    if (value != nullptr) break;
  }
  const path candidate(value != nullptr ? value : "/tmp");

  if (candidate.empty()) {
    error(ENOTDIR, candidate, ec, message);
    return candidate;
  }
  if (status(candidate, ec).type() == directory_file) return candidate;
  error(ENOTDIR, candidate, ec, message);
  return candidate;
}

// --- resolution ------------------------------------------------------------------

namespace {

// A scan that a tree changed under it keeps sending back to a link could go
// on for ever; the system gives up path resolution after this many links,
// and canonical gives up after as many restarts.
#ifdef SYMLOOP_MAX
constexpr int max_link_restarts = SYMLOOP_MAX;
#else
constexpr int max_link_restarts = 40;  // the Linux kernel's limit
#endif

bool is_dot_element(const path& element) noexcept {
  const std::string& s = element.native();
  return s.size() == 1 && s[0] == '.';
}

bool is_dot_dot_element(const path& element) noexcept {
  const std::string& s = element.native();
  return s.size() == 2 && s[0] == '.' && s[1] == '.';
}

}  // namespace

}  // namespace detail

path absolute(const path& p, const path& base) {
  const path abs_base =
      base.has_root_directory() ? base : absolute(base, detail::current_path(nullptr));
  if (p.empty()) return abs_base;

  if (p.has_root_name()) {
    if (p.has_root_directory()) return p;
    path result = p.root_name();
    result /= abs_base.root_directory();
    result /= abs_base.relative_path();
    result /= p.relative_path();
    return result;
  }
  if (p.has_root_directory()) {
    path result = abs_base.root_name();
    if (result.empty()) return p;
    result /= p;
    return result;
  }
  path result = abs_base;
  result /= p;
  return result;
}

namespace detail {

// The error code is accepted for symmetry with the other operations and never
// written: the only failure, reading the working directory, always throws.
path system_complete(const path& p, error_code*) {
  if (p.empty() || p.has_root_directory()) return p;
  path result = current_path(nullptr);
  result /= p;
  return result;
}

path canonical(const path& p, const path& base, error_code* ec) {
  static const char message[] = "orvex::filesystem::canonical";
  path made_absolute;
  if (!p.has_root_directory()) made_absolute = absolute(p, base);
  const path& original = made_absolute.empty() ? p : made_absolute;
  if (reject_nul(original, ec, message)) return path();

  error_code local;
  const file_status whole = status(original, &local);
  if (whole.type() == file_not_found) {
    report(error_code(ENOENT, generic_category()), original, ec, message);
    return path();
  }
  if (local.value() != 0) {
    report(local, original, ec, message);
    return path();
  }

  // The first scan walks the original itself; each restart walks a rewritten
  // source.
  const path* scanned = &original;
  path source;
  int restarts = 0;

  // Without a caller's code the element queries still report into one, so
  // that an element vanishing during the scan is thrown rather than taken
  // for a plain name.
  error_code* const probe = ec ? ec : &local;
  // Taken from the original once: a restart does not move it.
  const path root = original.root_path();
  path result;
  for (;;) {
    result.clear();
    bool restarted = false;
    const path::iterator last = scanned->end();
    for (path::iterator itr = scanned->begin(); itr != last; ++itr) {
      const path& element = *itr;
      if (is_dot_element(element)) continue;
      if (is_dot_dot_element(element)) {
        if (result.compare(root) != 0) result.remove_filename();
        continue;
      }
      result /= element;
      // Built from the checked source and link texts, which hold no NUL.
      const file_status st = query_checked_status(result, probe, false);
      if (probe->value() != 0) {
        if (!ec) throw filesystem_error("orvex::filesystem::status", result, local);
        return path();
      }
      if (st.type() != symlink_file) continue;

      if (restarts == max_link_restarts) {
        error(ELOOP, original, ec, message);
        return path();
      }
      ++restarts;
      path next = read_symlink(result, ec);
      if (ec && ec->value() != 0) return path();
      result.remove_filename();
      if (!next.has_root_directory()) next = result / next;
      for (++itr; itr != last; ++itr) next /= *itr;
      source.swap(next);
      scanned = &source;
      restarted = true;
      break;
    }
    if (!restarted) break;
  }
  if (ec) ec->clear();
  return result;
}

path weakly_canonical(const path& p, error_code* ec) {
  static const char message[] = "orvex::filesystem::weakly_canonical";
  if (reject_nul(p, ec, message)) return path();

  path head(p);
  path tail;
  error_code local;
  path::iterator itr = p.end();

  while (!head.empty()) {
    const file_status st = status(head, &local);
    if (st.type() == status_error) {
      error(local.value(), head, ec, message);
      return path();
    }
    if (ec) ec->clear();
    if (st.type() != file_not_found) break;
    head.remove_filename();
    --itr;
  }

  bool has_dots = false;
  for (const path::iterator last = p.end(); itr != last; ++itr) {
    has_dots = has_dots || is_dot_element(*itr) || is_dot_dot_element(*itr);
    tail /= *itr;
  }

  if (head.empty()) {
    if (ec) ec->clear();
    return p.lexically_normal();
  }

  path resolved = canonical(head, current_path(nullptr), &local);
  if (error(local.value(), head, ec, message)) return path();

  if (tail.empty()) return resolved;
  resolved /= tail;
  if (has_dots) return resolved.lexically_normal();
  return resolved;
}

path relative(const path& p, const path& base, error_code* ec) {
  static const char message[] = "orvex::filesystem::relative";
  if (reject_nul(base, ec, message) || reject_nul(p, ec, message)) return path();

  error_code local;
  const path wc_base = weakly_canonical(base, &local);
  if (error(local.value(), base, ec, message)) return path();
  const path wc_p = weakly_canonical(p, &local);
  if (error(local.value(), p, ec, message)) return path();
  return wc_p.lexically_relative(wc_base);
}

// --- directory entries -----------------------------------------------------------

}  // namespace detail

namespace {

// A cached status answers a query only when both its kind and its
// permissions were learned: a failed query ({status_error, perms_not_known})
// and an unrecognised kind ({type_unknown, perms_not_known}) are asked again.
bool status_cached(const file_status& s) noexcept {
  return s.type() != status_error && s.permissions() != perms_not_known;
}

}  // namespace

void directory_entry::replace_filename(const filesystem::path& p, file_status st,
                                       file_status symlink_st) {
  const std::string& text = m_path.native();
  if (&p != &m_path && !text.empty() && text.back() != '/' &&
      p.native().find('/') == std::string::npos) {
    // The last element is a plain name, so the new text is no longer than
    // the old one followed by `p`. When the storage could not hold that,
    // appending `p` to the name first grows it while leaving the parent as it
    // is; if that allocation fails the entry is untouched. The cut and the
    // append below then reuse the storage and cannot fail, which keeps an
    // iterator usable after running out of memory without a copy per member.
    if (text.capacity() - text.size() < p.size()) m_path += p;
    m_path.remove_filename();
    m_path /= p;
  } else {
    filesystem::path next(m_path);
    next.remove_filename();
    next /= p;
    m_path.swap(next);
  }
  m_status = st;
  m_symlink_status = symlink_st;
}

file_status directory_entry::m_get_status(system::error_code* ec) const {
  if (!status_cached(m_status)) {
    // For anything but a link, the member's own status is also the status
    // its path resolves to, so a known one saves the stat call.
    if (!status_cached(m_symlink_status) || m_symlink_status.type() == symlink_file) {
      m_status = query_status(m_path, ec, true);
      return m_status;
    }
    m_status = m_symlink_status;
  }
  if (ec) ec->clear();
  return m_status;
}

file_status directory_entry::m_get_symlink_status(system::error_code* ec) const {
  if (!status_cached(m_symlink_status)) {
    m_symlink_status = query_status(m_path, ec, false);
    return m_symlink_status;
  }
  if (ec) ec->clear();
  return m_symlink_status;
}

namespace path_traits {

void dispatch(const directory_entry& de, std::string& to, const codecvt_type&) {
  to = de.path().native();
}

void dispatch(const directory_entry& de, std::string& to) { to = de.path().native(); }

}  // namespace path_traits

namespace detail {

// --- directory iterator ----------------------------------------------------------

void intrusive_ptr_add_ref(dir_itr_imp* p) noexcept {
  p->ref_count.fetch_add(1, std::memory_order_relaxed);
}

void intrusive_ptr_release(dir_itr_imp* p) noexcept {
  if (p->ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    dir_itr_close(p->handle, p->buffer);
    delete p;
  }
}

error_code dir_itr_close(void*& handle, void*& buffer) noexcept {
  std::free(buffer);
  buffer = nullptr;
  if (handle == nullptr) return ok;
  DIR* dir = static_cast<DIR*>(handle);
  handle = nullptr;
  if (::closedir(dir) != 0) return error_code(errno, system_category());
  return error_code(0, system_category());
}

}  // namespace detail

namespace {

const char construct_message[] = "orvex::filesystem::directory_iterator::construct";
const char increment_message[] = "orvex::filesystem::directory_iterator::operator++";

// The read buffer holds one whole dirent whose name array could take the
// longest path, plus one byte. glibc declares d_name[256] (NAME_MAX + 1), but
// readdir_r copies a record of whatever length the system returned, so the
// buffer is sized as a dirent with a PATH_MAX-byte name array, rounded up to
// the record's alignment the way the compiler lays out such a struct (19 +
// 4096 -> 4120 bytes on 64-bit Linux), and one byte more for the NUL after a
// name of full length: 4121 bytes. It is allocated once per open directory.
constexpr std::size_t round_up(std::size_t n, std::size_t align) {
  return (n + align - 1) / align * align;
}
constexpr std::size_t dirent_with_longest_name =
    round_up(offsetof(struct dirent, d_name) + PATH_MAX, alignof(struct dirent));
constexpr std::size_t dir_buffer_size =
    (dirent_with_longest_name > sizeof(struct dirent) ? dirent_with_longest_name
                                                      : sizeof(struct dirent)) +
    1;

// Reads the next raw member of `handle` into `buffer`. Returns 0 and sets
// `result` (null at the end of the directory), or returns the error number.
int read_dir(void* handle, void* buffer, struct dirent*& result) noexcept {
  DIR* dir = static_cast<DIR*>(handle);
  struct dirent* entry = static_cast<struct dirent*>(buffer);
  errno = 0;
  if (::sysconf(_SC_THREAD_SAFE_FUNCTIONS) >= 0) {
    // readdir_r is deprecated by glibc in favour of readdir, whose stream
    // buffer is per directory; it is still the call that promises thread
    // safety wherever the platform claims thread-safe functions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const int rc = ::readdir_r(dir, entry, &result);
#pragma GCC diagnostic pop
    if (rc != 0) {
      result = nullptr;
      return errno != 0 ? errno : rc;
    }
    return 0;
  }
  errno = 0;
  struct dirent* raw = ::readdir(dir);
  if (raw == nullptr) {
    result = nullptr;
    return errno;
  }
  std::strcpy(entry->d_name, raw->d_name);
  result = entry;
  return 0;
}

}  // namespace

directory_iterator::directory_iterator(const path& p) : m_imp(new detail::dir_itr_imp()) {
  detail::directory_iterator_construct(*this, p, nullptr);
}

directory_iterator::directory_iterator(const path& p, system::error_code& ec) {
  detail::dir_itr_imp* imp = new (std::nothrow) detail::dir_itr_imp();
  if (imp == nullptr) {
    ec.assign(ENOMEM, generic_category());
    return;
  }
  m_imp.reset(imp);
  detail::directory_iterator_construct(*this, p, &ec);
}

namespace detail {

void directory_iterator_construct(directory_iterator& it, const path& p, error_code* ec) {
  try {
    if (p.empty()) {
      // The record stays, with no stream open, so the iterator equals the end.
      report(not_found_error_code, p, ec, construct_message);
      return;
    }
    if (reject_nul(p, ec, construct_message)) {
      it.m_imp.reset();
      return;
    }
    if (ec) ec->clear();

    dir_itr_imp& imp = *it.m_imp;
    imp.handle = ::opendir(p.c_str());
    if (imp.handle == nullptr) {
      const int e = errno;
      it.m_imp.reset();
      error(e, p, ec, construct_message);
      return;
    }
    void* buffer = std::malloc(dir_buffer_size);
    if (buffer == nullptr) {
      it.m_imp.reset();  // closes the stream
      error(ENOMEM, p, ec, construct_message);
      return;
    }
    std::memset(buffer, 0, dir_buffer_size);
    imp.buffer = buffer;

    // The pending name is ".", which the first increment skips on its way to
    // the first real member; its replacement keeps `p` as the parent.
    imp.dir_entry.assign(p / ".");
    directory_iterator_increment(it, ec);
    // A failure there is already the end, but running out of memory leaves
    // the record standing on "."; a fresh iterator never shows that.
    if (ec && ec->failed()) it.m_imp.reset();
  } catch (const std::bad_alloc&) {
    it.m_imp.reset();
    if (ec == nullptr) throw;
    ec->assign(ENOMEM, generic_category());
  }
}

void directory_iterator_increment(directory_iterator& it, error_code* ec) {
  if (ec) ec->clear();
  dir_itr_imp& imp = *it.m_imp;
  error_code failure;
  try {
    for (;;) {
      struct dirent* result = nullptr;
      const int e = read_dir(imp.handle, imp.buffer, result);
      if (e != 0) {
        failure.assign(e, system_category());
        break;
      }
      if (result == nullptr) {
        failure = dir_itr_close(imp.handle, imp.buffer);
        if (failure) break;
        it.m_imp.reset();
        return;
      }
      if (is_dot_or_dot_dot(result->d_name)) continue;
      imp.dir_entry.replace_filename(result->d_name);
      return;
    }
  } catch (const std::bad_alloc&) {
    if (ec == nullptr) throw;
    ec->assign(ENOMEM, generic_category());
    return;
  }

  // The iterator becomes the end at once; other copies keep the record,
  // which is released here (or while the exception leaves) if none does.
  intrusive_ptr<dir_itr_imp> held;
  held.swap(it.m_imp);
  if (ec) {
    *ec = failure;
    return;
  }
  throw filesystem_error(increment_message, held->dir_entry.path().parent_path(), failure);
}

// --- recursive directory iterator ------------------------------------------------

// The walk: one open iterator per level, the starting directory at the
// bottom. Between operations every iterator on the stack stands on a member,
// except right after a level failed to advance (see m_settle below).
struct recur_dir_itr_imp {
  std::vector<directory_iterator> m_stack;
  std::int32_t m_level = 0;
  std::uint32_t m_options = 0;

  // Enters the current entry when allowed and when it is a directory with a
  // member. `ec` is cleared first and receives any failure; never throws.
  bool push_directory(error_code& ec);
  void increment(error_code* ec);
  void pop(error_code* ec);
};

bool recur_dir_itr_imp::push_directory(error_code& ec) {
  ec.clear();
  if (m_options & no_push_pending) {
    m_options &= ~static_cast<std::uint32_t>(no_push_pending);
    return false;
  }
  try {
    const directory_entry& entry = *m_stack.back();
    if (!(m_options & follow_symlinks)) {
      const file_status own = entry.m_get_symlink_status(&ec);
      if (ec || own.type() == symlink_file) return false;
    }
    const file_status resolved = entry.m_get_status(&ec);
    if (ec || resolved.type() != directory_file) return false;

    directory_iterator next(entry.path(), ec);
    if (ec) return false;
    if (next == directory_iterator()) return false;  // empty directories are not entered
    m_stack.push_back(std::move(next));
    ++m_level;
    return true;
  } catch (const std::bad_alloc&) {
    ec.assign(ENOMEM, generic_category());
    return false;
  }
}

void recur_dir_itr_imp::increment(error_code* ec) {
  error_code push_ec;
  if (push_directory(push_ec)) {
    if (ec) ec->clear();
    return;
  }
  if (push_ec) {
    if (ec == nullptr)
      throw filesystem_error("filesystem::recursive_directory_iterator directory error", push_ec);
    *ec = push_ec;
    return;
  }
  while (!m_stack.empty()) {
    directory_iterator_increment(m_stack.back(), ec);
    if (ec && ec->failed()) return;
    if (m_stack.back() != directory_iterator()) return;
    m_stack.pop_back();
    --m_level;
  }
  if (ec) ec->clear();
}

void recur_dir_itr_imp::pop(error_code* ec) {
  if (ec) ec->clear();
  for (;;) {
    m_stack.pop_back();
    --m_level;
    if (m_stack.empty()) return;
    directory_iterator_increment(m_stack.back(), ec);
    if (ec && ec->failed()) return;
    if (m_stack.back() != directory_iterator()) return;
  }
}

}  // namespace detail

recursive_directory_iterator::recursive_directory_iterator(const path& p, recursion_option opts) {
  directory_iterator first(p);
  if (first == directory_iterator()) return;  // nothing to walk
  auto imp = std::make_shared<detail::recur_dir_itr_imp>();
  imp->m_options = opts;
  imp->m_stack.push_back(std::move(first));
  m_imp = std::move(imp);
}

recursive_directory_iterator::recursive_directory_iterator(const path& p, recursion_option opts,
                                                           system::error_code& ec) {
  directory_iterator first(p, ec);
  if (ec || first == directory_iterator()) return;
  try {
    auto imp = std::make_shared<detail::recur_dir_itr_imp>();
    imp->m_options = opts;
    imp->m_stack.push_back(std::move(first));
    m_imp = std::move(imp);
  } catch (const std::bad_alloc&) {
    ec.assign(ENOMEM, generic_category());
  }
}

recursive_directory_iterator::recursive_directory_iterator(const path& p, system::error_code& ec)
    : recursive_directory_iterator(p, recursion_none, ec) {}

const directory_entry& recursive_directory_iterator::operator*() const {
  return *m_imp->m_stack.back();
}

recursive_directory_iterator& recursive_directory_iterator::operator++() {
  try {
    m_imp->increment(nullptr);
  } catch (...) {
    m_settle();
    throw;
  }
  m_settle();
  return *this;
}

recursive_directory_iterator& recursive_directory_iterator::increment(system::error_code& ec) {
  m_imp->increment(&ec);
  m_settle();
  return *this;
}

void recursive_directory_iterator::pop() {
  try {
    m_imp->pop(nullptr);
  } catch (...) {
    m_settle();
    throw;
  }
  m_settle();
}

void recursive_directory_iterator::pop(system::error_code& ec) {
  m_imp->pop(&ec);
  m_settle();
}

int recursive_directory_iterator::level() const noexcept { return m_imp ? m_imp->m_level : 0; }

recursion_option recursive_directory_iterator::options() const noexcept {
  if (!m_imp) return recursion_none;
  return static_cast<recursion_option>(
      m_imp->m_options & ~static_cast<std::uint32_t>(recursion_option::no_push_pending));
}

bool recursive_directory_iterator::no_push_pending() const noexcept {
  return m_imp && (m_imp->m_options & recursion_option::no_push_pending) != 0;
}

void recursive_directory_iterator::no_push(bool value) noexcept {
  if (!m_imp) return;
  if (value)
    m_imp->m_options |= recursion_option::no_push_pending;
  else
    m_imp->m_options &= ~static_cast<std::uint32_t>(recursion_option::no_push_pending);
}

bool recursive_directory_iterator::m_at_end() const noexcept {
  return !m_imp || m_imp->m_stack.empty();
}

// A level that failed to advance is left on top as an end iterator with no
// entry. It is dropped, and the walk stands again on the directory that was
// being listed, one level up, with a pending no-push: listing it again would
// repeat the members already given, so the next increment moves past it. When
// the stack is empty the walk is over and this iterator becomes the end.
void recursive_directory_iterator::m_settle() noexcept {
  detail::recur_dir_itr_imp& imp = *m_imp;
  if (!imp.m_stack.empty() && imp.m_stack.back() == directory_iterator()) {
    imp.m_stack.pop_back();
    --imp.m_level;
    imp.m_options |= recursion_option::no_push_pending;
  }
  if (imp.m_stack.empty()) m_imp.reset();
}

}  // namespace filesystem
}  // namespace orvex

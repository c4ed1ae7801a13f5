// SPDX-License-Identifier: MIT

// The steps whole files, temporaries, renames and moves are made of: places
// and directories, temporary names and their random bits, files without a
// name and their links, the rename that never replaces, the attributes a
// replacement takes.

#include "files/files_internal.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal.hpp"
#include "platform/features.hpp"

namespace orvex {
namespace filesystem {
namespace detail {
namespace files {

outcome split_place(const std::string& text, std::string& dir, std::string& name) {
  if (text.empty()) return refusal(ENOENT);
  const std::size_t slash = text.rfind('/');
  const char* last = text.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  if (*last == '\0' || is_dot_or_dot_dot(last)) return refusal(EISDIR);
  name.assign(last);
  if (slash == std::string::npos)
    dir.clear();
  else
    dir.assign(text, 0, slash == 0 ? 1 : slash);
  return outcome();
}

int open_directory(const std::string& dir, bool to_flush) noexcept {
  const char* text = dir.empty() ? "." : dir.c_str();
#if ORVEX_FS_HAVE_O_PATH
  // A directory used only for *at calls needs no read permission.
  if (!to_flush) return ::open(text, O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  (void)to_flush;
#endif
  return retry_interrupted([&] { return ::open(text, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

// --- temporary names -------------------------------------------------------------

namespace {

std::uint64_t mix(std::uint64_t z) noexcept {
  z += 0x9e3779b97f4a7c15u;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// Read once: the names need to be unforeseeable to others, not drawn anew
// from the device each time (which would cost every save three calls).
// Without the device (a chroot) the time and the process do, since a clash
// is only another try.
std::uint64_t read_seed() noexcept {
  std::uint64_t seed = 0;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t n = ::read(fd, &seed, sizeof seed);
    ::close(fd);  // a read-only device: nothing to lose
    if (n == static_cast<ssize_t>(sizeof seed)) return seed;
  }
  struct timespec t = {0, 0};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return mix(static_cast<std::uint64_t>(t.tv_sec) * 1000000000u +
             static_cast<std::uint64_t>(t.tv_nsec)) ^
         (static_cast<std::uint64_t>(::getpid()) << 40);
}

}  // namespace

std::uint64_t random_word() noexcept {
  static const std::uint64_t seed = read_seed();
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return mix(seed ^ mix(n ^ (static_cast<std::uint64_t>(::getpid()) << 32)));
}

void temporary_name(char (&out)[temporary_size], const char* name) noexcept {
  static const char hex_digits[] = "0123456789abcdef";
  constexpr std::size_t name_part = temporary_size - 1 - 1 - 16 - 1 - 1;
  std::size_t n = std::strlen(name);
  if (n > name_part) n = name_part;
  char* p = out;
  *p++ = '.';
  std::memcpy(p, name, n);
  p += n;
  *p++ = '.';
  std::uint64_t r = random_word();
  for (int i = 0; i < 16; ++i, r >>= 4) *p++ = hex_digits[r & 0xf];
  *p++ = '~';
  *p = '\0';
}

// --- files without a name, and with a temporary one ------------------------------------

namespace {
constexpr int name_attempts = 64;
}  // namespace

int create_temporary(int dir, const char* name, int flags, mode_t mode,
                     char (&tmp)[temporary_size]) noexcept {
  for (int attempt = 0; attempt < name_attempts; ++attempt) {
    temporary_name(tmp, name);
    const int fd = retry_interrupted([&] {
      return ::openat(dir, tmp, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

int open_unnamed(int dir, int flags, mode_t mode) noexcept {
#if ORVEX_FS_HAVE_O_TMPFILE
  return retry_interrupted([&] { return ::openat(dir, ".", flags | O_TMPFILE | O_CLOEXEC, mode); });
#else
  (void)dir;
  (void)flags;
  (void)mode;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

bool unnamed_unsupported(int e) noexcept {
  // EISDIR: a kernel older than O_TMPFILE reads the flag as O_DIRECTORY.
  return e == EOPNOTSUPP || e == ENOTSUP || e == EISDIR || e == EINVAL;
}

bool unnamed_linkable() noexcept {
#if ORVEX_FS_HAVE_O_TMPFILE
  return ::access("/proc/self/fd", X_OK) == 0 || ::geteuid() == 0;
#else
  return false;
#endif
}

int link_unnamed(int fd, int dir, const char* name, bool& impossible) noexcept {
  impossible = false;
#if ORVEX_FS_HAVE_O_TMPFILE
  // Through /proc anyone may link a file of their own; by the descriptor
  // itself only with the privilege to find files by descriptor.
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  const int e = errno;
  if (e != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return e;
  if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
  const int by_descriptor = errno;
  impossible = by_descriptor == ENOENT || by_descriptor == EPERM;
  return by_descriptor;
#else
  (void)fd;
  (void)dir;
  (void)name;
  impossible = true;
  return EOPNOTSUPP;
#endif
}

int link_unnamed_temporary(int fd, int dir, const char* name, char (&tmp)[temporary_size],
                           bool& impossible) noexcept {
  for (int attempt = 0; attempt < name_attempts; ++attempt) {
    temporary_name(tmp, name);
    const int e = link_unnamed(fd, dir, tmp, impossible);
    if (e != EEXIST) return e;
  }
  return EEXIST;
}

void remove_made(int dir, const char* name, const struct stat& made) noexcept {
  struct stat now;
  if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (now.st_dev != made.st_dev || now.st_ino != made.st_ino) return;
  ::unlinkat(dir, name, 0);  // a clean-up after the failure that is reported
}

// --- renames ---------------------------------------------------------------------------

#if ORVEX_FS_HAVE_RENAMEAT2
namespace {

// What renameat2 says when the kernel or the file system does not offer a
// rename that cannot replace.
bool no_replace_refused(int e) noexcept {
  return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == ENOTSUP;
}

}  // namespace
#endif

outcome rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) noexcept {
#if ORVEX_FS_HAVE_RENAMEAT2
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return outcome();
  if (!no_replace_refused(errno)) return failure(errno);
#endif
  struct stat st;
  if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return failure(errno);
  if (S_ISDIR(st.st_mode)) {
    // No hard link of a directory: between any check and a plain rename
    // something could appear at `to` and be replaced.
    struct stat there;
    if (::fstatat(to_dir, to, &there, AT_SYMLINK_NOFOLLOW) == 0) return failure(EEXIST);
    if (errno != ENOENT) return failure(errno);
    return refusal(ENOTSUP);
  }
  // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return failure(errno);
  // `from` is removed only while it is still the file now at `to`: had
  // someone put another file there since, that one was never moved. A
  // check that cannot be made is a failure: the link made is undone while
  // `from` is known to be there, else both names stay on the file.
  struct stat moved, left;
  const int moved_error = ::fstatat(to_dir, to, &moved, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  if (::fstatat(from_dir, from, &left, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? outcome() : failure(errno);  // gone: `to` is its one name now
  if (moved_error != 0) {
    ::unlinkat(to_dir, to, 0);
    return failure(moved_error);
  }
  if (moved.st_dev != left.st_dev || moved.st_ino != left.st_ino) return outcome();
  if (::unlinkat(from_dir, from, 0) != 0) {
    const int e = errno;
    ::unlinkat(to_dir, to, 0);  // undone: the file keeps its one name, `from`
    return failure(e);
  }
  return outcome();
}

// --- attributes ------------------------------------------------------------------------

namespace {

// A change of owner the caller may not make (EPERM), or to an id the file
// system or the user namespace cannot hold (EINVAL), is passed over.
bool chown_refused(int e) noexcept { return e == EPERM || e == EINVAL; }

}  // namespace

int take_attributes(int fd, const struct stat& made, const struct stat& old) noexcept {
  uid_t uid = made.st_uid;
  gid_t gid = made.st_gid;
  bool changed = false;
  if (old.st_uid != uid || old.st_gid != gid) {
    if (::fchown(fd, old.st_uid, old.st_gid) == 0) {
      uid = old.st_uid;
      gid = old.st_gid;
      changed = true;
    } else if (!chown_refused(errno)) {
      return errno;
    } else if (old.st_gid != gid) {
      if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0) {
        gid = old.st_gid;
        changed = true;
      } else if (!chown_refused(errno)) {
        return errno;
      }
    }
  }
  mode_t mode = old.st_mode & 07777;
  if (uid != old.st_uid) mode &= ~static_cast<mode_t>(S_ISUID);
  if (gid != old.st_gid) mode &= ~static_cast<mode_t>(S_ISGID);
  // A change of owner may have cleared set-ID bits, so the mode comes last.
  if ((changed || (made.st_mode & 07777) != mode) && ::fchmod(fd, mode) != 0) return errno;
  return 0;
}

}  // namespace files
}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

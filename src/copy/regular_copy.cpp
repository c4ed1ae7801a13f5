// SPDX-License-Identifier: MIT

// One regular file copied under copy_options: the source opened without
// blocking and confirmed, the destination created exclusively relative to
// its directory, or replaced through a temporary renamed over it once
// complete; and copy_file with options on top.

#include "regular_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "copy_attributes.hpp"
#include "copy_data.hpp"
#include "internal.hpp"
#include "orvex/filesystem/copy.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/system/error_code.hpp"
#include "platform/features.hpp"
#include "platform/search.hpp"

#if ORVEX_FS_HAVE_GETRANDOM
#include <sys/random.h>
#endif

namespace orvex {
namespace filesystem {
namespace detail {

namespace {

constexpr copy_options link_group = copy_options::skip_links | copy_options::follow_links;

bool at_most_one(copy_options options, copy_options group) noexcept {
  const std::uint32_t bits = static_cast<std::uint32_t>(options & group);
  return (bits & (bits - 1)) == 0;
}

copy_result failure(int e) noexcept { return copy_result{e, false, false}; }
copy_result refusal(int e) noexcept { return copy_result{e, true, false}; }
copy_result made() noexcept { return copy_result{0, false, true}; }
copy_result left_alone() noexcept { return copy_result{}; }

copy_result kind_refusal(mode_t mode) noexcept { return refusal(S_ISDIR(mode) ? EISDIR : EINVAL); }

// --- temporary names ---------------------------------------------------------

constexpr std::size_t name_part = temporary_size - 1 - 1 - 16 - 1 - 1;

// Uniqueness is only a matter of retries (the name is created exclusively),
// so when the kernel has no random bytes to give (or no call that gives
// them without a device to open), the time, the process and a counter do.
std::uint64_t random_word() noexcept {
  std::uint64_t r = 0;
#if ORVEX_FS_HAVE_GETRANDOM
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof r)) return r;
#endif
  static std::atomic<std::uint64_t> counter{0};
  struct timespec t = {0, 0};
  ::clock_gettime(CLOCK_REALTIME, &t);
  r = static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
  r ^= static_cast<std::uint64_t>(::getpid()) << 40;
  r += counter.fetch_add(0x9e3779b97f4a7c15u, std::memory_order_relaxed);
  r ^= r >> 31;
  r *= 0xbf58476d1ce4e5b9u;
  r ^= r >> 29;
  return r;
}

}  // namespace

void temporary_name(char (&out)[temporary_size], const char* name) noexcept {
  static const char hex_digits[] = "0123456789abcdef";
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

namespace {

constexpr int create_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Until its bytes are in, a copy is its owner's alone.
constexpr mode_t first_mode = 0600;

// Creates a temporary beside `name` in `dir`. The descriptor, or -1 with
// errno set.
int create_temporary(int dir, const char* name, char (&tmp)[temporary_size]) noexcept {
  for (int attempt = 0; attempt < 64; ++attempt) {
    temporary_name(tmp, name);
    const int fd = ::openat(dir, tmp, create_flags, first_mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// --- the copy itself ---------------------------------------------------------

// Removes `name` from `dir` after a failed copy, when it still holds the
// file the copy made (`made_st`, null when its status could not be had).
void remove_made(int dir, const char* name, const struct stat* made_st) noexcept {
  struct stat now;
  if (made_st &&
      (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, *made_st)))
    return;
  ::unlinkat(dir, name, 0);
}

// Fills the file `out_fd` just made as `name` in `dir` from the source
// `in`, gives it, as asked, the source's owner and extended attributes,
// then its mode and, if asked, the source's times, and closes both; on
// failure removes `name`. Takes `out_fd` over. 0 or an errno.
int fill(descriptor& in, const struct stat& from_st, int out_fd, int dir, const char* name,
         copy_options options, clone_mode clone) noexcept {
  descriptor out(out_fd);
  struct stat out_st;
  const bool known = ::fstat(out.get(), &out_st) == 0;
  int err = known ? 0 : errno;
  if (err == 0) err = copy_contents(in.get(), out.get(), from_st, clone);
  // A change of owner clears set-ID bits and security.capability, so it
  // comes before the attributes and both before the mode.
  if (err == 0)
    err = give_attributes(options, by_descriptor(in.get()), by_descriptor(out.get()), from_st,
                          out_st);
  if (err == 0) {
    // Writing clears set-ID bits, so the mode comes after the bytes. An
    // access ACL set above has changed the mode already: it is set again.
    const mode_t mode = copied_mode(from_st, out_st, has(options, copy_options::keep_owner));
    if (((out_st.st_mode & 07777) != mode || has(options, copy_options::keep_xattrs)) &&
        ::fchmod(out.get(), mode) != 0)
      err = errno;
  }
  if (err == 0 && has(options, copy_options::keep_times)) {
    const struct timespec times[2] = {from_st.st_atim, from_st.st_mtim};
    if (::futimens(out.get(), times) != 0) err = errno;
  }
  // A failing close may be the first news of a failed write (a full disk
  // on a network file system): it decides like any other failure.
  const int out_close = out.close();
  if (err == 0) err = out_close;
  const int in_close = in.close();
  if (err == 0) err = in_close;
  if (err != 0) remove_made(dir, name, known ? &out_st : nullptr);
  return err;
}

// Whether the existing `to_st` (named `name` in `dir`, not followed) may be
// replaced by a copy of `from_st`. A left-alone result means yes.
copy_result check_replaceable(const struct stat& from_st, int dir, const char* name,
                              const struct stat& to_st) noexcept {
  if (S_ISDIR(to_st.st_mode)) return refusal(EISDIR);
  if (!S_ISREG(to_st.st_mode) && !S_ISLNK(to_st.st_mode)) return refusal(EINVAL);
  if (same_file(to_st, from_st)) return refusal(EINVAL);
  struct stat target;
  if (S_ISLNK(to_st.st_mode) && ::fstatat(dir, name, &target, 0) == 0 && same_file(target, from_st))
    return refusal(EINVAL);
  return left_alone();
}

copy_result close_source(descriptor& in, copy_result r) noexcept {
  const int e = in.close();
  if (r.error == 0 && e != 0) return failure(e);
  return r;
}

}  // namespace

bool valid_copy_options(copy_options options) noexcept {
  return at_most_one(options, existing_group) && at_most_one(options, link_group);
}

copy_result open_copy_source(int dir, const char* name, bool follow, int& fd,
                             struct stat& st) noexcept {
  fd =
      ::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    // A socket cannot be opened at all, a link not followed neither: the
    // kind says more than the open's failure.
    const int e = errno;
    struct stat what;
    if (::fstatat(dir, name, &what, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(what.st_mode))
      return kind_refusal(what.st_mode);
    return failure(e);
  }
  copy_result r;
  if (::fstat(fd, &st) != 0) {
    r = failure(errno);
  } else if (!S_ISREG(st.st_mode)) {
    r = kind_refusal(st.st_mode);
  } else if (::fcntl(fd, F_SETFL, 0) != 0) {
    // Of the status flags the source was opened with, O_NONBLOCK is the
    // only one F_SETFL changes: setting none clears it, in one call.
    r = failure(errno);
  }
  if (r.error != 0) {
    ::close(fd);  // the failure above is the one reported
    fd = -1;
  }
  return r;
}

bool replaces_existing(const struct stat& from_st, int to_dir, const char* name,
                       copy_options options, copy_result& result,
                       const struct stat* linked) noexcept {
  const copy_options existing = options & existing_group;
  result = copy_result{};
  if (existing == copy_options::none) result = failure(EEXIST);
  if (existing == copy_options::none || existing == copy_options::keep_existing) return false;
  struct stat to_st;
  if (::fstatat(to_dir, name, &to_st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;  // gone meanwhile: the rename makes it anew
    result = failure(errno);
    return false;
  }
  if (linked && same_file(to_st, *linked)) return false;
  if (S_ISDIR(to_st.st_mode)) {
    result = refusal(EISDIR);
  } else if ((!S_ISREG(to_st.st_mode) && !S_ISLNK(to_st.st_mode) && !S_ISFIFO(to_st.st_mode)) ||
             same_file(to_st, from_st)) {
    result = refusal(EINVAL);
  } else {
    return existing != copy_options::replace_older || later(from_st.st_mtim, to_st.st_mtim);
  }
  return false;
}

copy_result copy_opened_regular(int from_fd, const struct stat& from_st, int to_dir,
                                const char* to_name, copy_options options,
                                clone_mode clone) noexcept {
  descriptor in(from_fd);
  const int out = ::openat(to_dir, to_name, create_flags, first_mode);
  if (out >= 0) {
    const int e = fill(in, from_st, out, to_dir, to_name, options, clone);
    return e == 0 ? made() : failure(e);
  }
  if (errno != EEXIST) return close_source(in, failure(errno));
  const copy_options existing = options & existing_group;
  if (existing == copy_options::none) return close_source(in, failure(EEXIST));
  if (existing == copy_options::keep_existing) return close_source(in, left_alone());

  struct stat to_st;
  if (::fstatat(to_dir, to_name, &to_st, AT_SYMLINK_NOFOLLOW) == 0) {
    const copy_result verdict = check_replaceable(from_st, to_dir, to_name, to_st);
    if (verdict.error != 0) return close_source(in, verdict);
    if (existing == copy_options::replace_older && !later(from_st.st_mtim, to_st.st_mtim))
      return close_source(in, left_alone());
  } else if (errno != ENOENT) {
    return close_source(in, failure(errno));
  }  // else gone since the exclusive create: the rename below makes it anew

  char tmp[temporary_size];
  const int tmp_fd = create_temporary(to_dir, to_name, tmp);
  if (tmp_fd < 0) return close_source(in, failure(errno));
  const int e = fill(in, from_st, tmp_fd, to_dir, tmp, options, clone);
  if (e != 0) return failure(e);
  if (::renameat(to_dir, tmp, to_dir, to_name) != 0) {
    const int rename_error = errno;
    ::unlinkat(to_dir, tmp, 0);
    return failure(rename_error);
  }
  return made();
}

copy_result copy_regular_at(int from_dir, const char* from_name, bool follow, int to_dir,
                            const char* to_name, copy_options options) noexcept {
  if (!valid_copy_options(options)) return refusal(EINVAL);
  int fd = -1;
  struct stat st;
  const copy_result opened = open_copy_source(from_dir, from_name, follow, fd, st);
  if (opened.error != 0) return opened;
  return copy_opened_regular(fd, st, to_dir, to_name, options);
}

bool copy_file(const path& from, const path& to, copy_options options, error_code* ec) {
  if (reject_nul(from, to, ec, message_of::copy_file)) return false;
  const auto fail = [&](const copy_result& r) {
    report(code_of(r), from, to, ec, message_of::copy_file);
    return false;
  };
  if (!valid_copy_options(options)) return fail(refusal(EINVAL));

  // The destination is a name in a directory, which is opened first: the
  // copy is then made in the directory that was checked, whatever happens
  // to the path meanwhile.
  const std::string& text = to.native();
  if (text.empty()) return fail(refusal(ENOENT));
  const std::size_t slash = text.rfind('/');
  const char* name = text.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  if (*name == '\0' || is_dot_or_dot_dot(name)) return fail(refusal(EISDIR));
  const std::string dir_text =
      slash == std::string::npos ? std::string() : text.substr(0, slash == 0 ? 1 : slash);

  int from_fd = -1;
  struct stat from_st;
  const copy_result opened = open_copy_source(AT_FDCWD, from.c_str(), true, from_fd, from_st);
  if (opened.error != 0) return fail(opened);
  descriptor dir(dir_text.empty()
                     ? AT_FDCWD
                     : ::open(dir_text.c_str(), platform::search_access | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() == -1) {
    const int e = errno;
    ::close(from_fd);
    return fail(failure(e));
  }
  copy_result r = copy_opened_regular(from_fd, from_st, dir.get(), name, options);
  if (!dir_text.empty()) {
    const int e = dir.close();
    if (r.error == 0 && e != 0) r = failure(e);
  }
  if (r.error != 0) return fail(r);
  clear_code(ec);
  return r.copied;
}

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

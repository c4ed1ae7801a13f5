// SPDX-License-Identifier: MIT

// Copying a regular file's bytes, a directory itself, or a link's text.

#include "orvex/filesystem/operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>

#include "internal.hpp"
#include "orvex/filesystem/file_status.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

namespace detail {

namespace {

constexpr std::size_t copy_buffer_size = 65536;

// Runs `call` again for as long as a signal interrupts it (EINTR). Only for
// calls that may be repeated: never for close, whose descriptor is gone
// whatever it reports.
template <class Call>
auto retry_interrupted(Call call) noexcept -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Writes all `n` bytes, continuing after short writes. 0 or an errno.
int write_all(int fd, const char* data, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t written = retry_interrupted([&] { return ::write(fd, data, n); });
    if (written < 0) return errno;
    // A write that makes no progress would make this loop spin for ever.
    if (written == 0) return EIO;
    data += written;
    n -= static_cast<std::size_t>(written);
  }
  return 0;
}

// Only a regular file's bytes are copied. A directory would fail only after
// an existing destination had been emptied, a FIFO blocks, a device may
// never end: each is refused before the destination is opened, as a request
// of the library's own judging.
bool refuse_source(const struct stat& st, const path& from, const path& to, error_code* ec) {
  if (S_ISREG(st.st_mode)) return false;
  report(error_code(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, generic_category()), from, to, ec,
         message_of::copy_file);
  return true;
}

// Opens the destination for writing, creating it with `mode` when missing
// (only then, with `exclusive`). `created` tells whether this call made it;
// without `exclusive` that is learnt only when `learn` asks, by trying an
// exclusive creation first. A descriptor, or -1 with errno set.
int open_destination(const path& to, bool exclusive, bool learn, mode_t mode,
                     bool& created) noexcept {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  created = false;
  if (exclusive || learn) {
    const int fd = retry_interrupted([&] { return ::open(to.c_str(), flags | O_EXCL, mode); });
    created = fd >= 0;
    if (created || exclusive || errno != EEXIST) return fd;
  }
  return retry_interrupted([&] { return ::open(to.c_str(), flags, mode); });
}

}  // namespace

void copy(const path& from, const path& to, error_code* ec) {
  if (reject_nul(from, to, ec, message_of::copy)) return;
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
      error(ENOSYS, from, to, ec, message_of::copy);
      return;
  }
}

void copy_directory(const path& from, const path& to, error_code* ec) {
  if (reject_nul(from, to, ec, message_of::copy_directory)) return;
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) {
    error(errno, from, to, ec, message_of::copy_directory);
    return;
  }
  error(::mkdir(to.c_str(), st.st_mode) == 0 ? 0 : errno, from, to, ec, message_of::copy_directory);
}

void copy_symlink(const path& existing_link, const path& new_link, error_code* ec) {
  if (reject_nul(existing_link, new_link, ec, message_of::copy_symlink)) return;
  const path text = read_symlink(existing_link, ec);
  if (ec && *ec) return;
  // Reported as making a link with that text, which is what failed.
  create_symlink(text, new_link, ec);
}

void copy_file(const path& from, const path& to, copy_option option, error_code* ec) {
  if (reject_nul(from, to, ec, message_of::copy_file)) return;
  std::unique_ptr<char[]> buffer(new char[copy_buffer_size]);

  // The kind is checked by name before anything is opened, and again on the
  // open descriptor, since the name may lead elsewhere by then. The open
  // cannot block on a FIFO (O_NONBLOCK) nor take a terminal as the
  // controlling one (O_NOCTTY).
  struct stat from_st;
  if (::stat(from.c_str(), &from_st) != 0) {
    error(errno, from, to, ec, message_of::copy_file);
    return;
  }
  if (refuse_source(from_st, from, to, ec)) return;
  descriptor in(retry_interrupted(
      [&] { return ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
  if (!in.valid()) {
    error(errno, from, to, ec, message_of::copy_file);
    return;
  }
  struct stat in_st;
  int e = ::fstat(in.get(), &in_st) == 0 ? 0 : errno;
  if (e == 0 && refuse_source(in_st, from, to, ec)) return;
  // Of the status flags the source was opened with, O_NONBLOCK is the only
  // one F_SETFL changes: setting none clears it for the reads.
  if (e == 0 && ::fcntl(in.get(), F_SETFL, 0) != 0) e = errno;
  if (e != 0) {
    in.close();
    error(e, from, to, ec, message_of::copy_file);
    return;
  }

  // No O_TRUNC: the destination may be the source itself (the same name, a
  // link to it, a second hard link), and truncating on open would destroy
  // the data before anything could tell. It is truncated below, once both
  // descriptors are known to refer to different files. It is created
  // without set-id bits, which are given back once the data is in, and
  // only where the copy's owner (or group) is the source's: otherwise the
  // copy would run with the rights of someone the source never gave them.
  const mode_t set_id = in_st.st_mode & (S_ISUID | S_ISGID);
  bool created;
  descriptor out(open_destination(to, option == copy_option::fail_on_existing, set_id != 0,
                                  in_st.st_mode & 07777 & ~mode_t{S_ISUID | S_ISGID}, created));
  if (!out.valid()) {
    e = errno;
    in.close();
    error(e, from, to, ec, message_of::copy_file);
    return;
  }

  int err = 0;
  struct stat out_st;
  if (::fstat(out.get(), &out_st) != 0) {
    err = errno;
  } else if (in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
    // Copying a file onto itself: nothing is touched, and the request is
    // refused as an invalid one of the library's own judging.
    in.close();
    out.close();
    report(error_code(EINVAL, generic_category()), from, to, ec, message_of::copy_file);
    return;
  } else if (S_ISREG(out_st.st_mode) && out_st.st_size != 0 && ::ftruncate(out.get(), 0) != 0) {
    // Only regular files are cut; devices and pipes ignore truncation on
    // open, and ftruncate would refuse them.
    err = errno;
  }

  while (err == 0) {
    const ssize_t n =
        retry_interrupted([&] { return ::read(in.get(), buffer.get(), copy_buffer_size); });
    if (n == 0) break;
    if (n < 0) {
      err = errno;
      break;
    }
    err = write_all(out.get(), buffer.get(), static_cast<std::size_t>(n));
  }

  if (err == 0 && created && set_id != 0) {
    mode_t restored = 0;
    if ((set_id & S_ISUID) && out_st.st_uid == in_st.st_uid) restored |= S_ISUID;
    if ((set_id & S_ISGID) && out_st.st_gid == in_st.st_gid) restored |= S_ISGID;
    if (restored != 0 && ::fchmod(out.get(), (out_st.st_mode & 07777) | restored) != 0) err = errno;
  }

  // Both are closed whatever happened; a failing close is the last word.
  const int in_close = in.close();
  const int out_close = out.close();
  if (in_close != 0) err = in_close;
  if (out_close != 0) err = out_close;
  error(err, from, to, ec, message_of::copy_file);
}

}  // namespace detail

}  // namespace filesystem
}  // namespace orvex

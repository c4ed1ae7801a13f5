// SPDX-License-Identifier: MIT

// A whole file read into a string: until the end of the file, whatever its
// status claims of its size.

#include "orvex/filesystem/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "files/files_internal.hpp"
#include "internal.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

namespace {

using files::outcome;
using files::retry_interrupted;

// A file whose status gives no size (the files of /proc) is read into
// pieces of this size, doubled as it fills them.
constexpr std::size_t unknown_size_buffer = 4096;

// Reads `fd` to its end into `into`, which starts with room for `expected`
// bytes and one more, so that a file of the size its status gave needs one
// more read, the one that finds the end, and no reallocation. 0 or an
// errno; `into` then holds what was read.
int read_to_end(int fd, std::size_t expected, std::string& into) {
  into.resize(expected + 1);
  std::size_t n = 0;
  bool blocking = false;
  for (;;) {
    if (n == into.size()) into.resize(into.size() * 2);
    const ssize_t got = ::read(fd, &into[n], into.size() - n);
    if (got > 0) {
      n += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    // The file was opened without blocking, so that a FIFO put in its place
    // could not hold the open; a regular file that answers EAGAIN all the
    // same is read with blocking on again.
    if (e == EAGAIN && !blocking && ::fcntl(fd, F_SETFL, 0) == 0) {
      blocking = true;
      continue;
    }
    into.resize(n);
    return e;
  }
  into.resize(n);
  return 0;
}

outcome read_whole(const path& p, std::string& into) {
  descriptor fd(retry_interrupted(
      [&] { return ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
  if (!fd.valid()) return files::failure(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return files::failure(errno);
  // A directory, a FIFO or a device is never read: a FIFO would block or
  // end early, a device may never end.
  if (S_ISDIR(st.st_mode)) return files::refusal(EISDIR);
  if (!S_ISREG(st.st_mode)) return files::refusal(EINVAL);
  std::size_t expected = unknown_size_buffer - 1;
  if (st.st_size > 0) {
    if (static_cast<std::uintmax_t>(st.st_size) >= into.max_size()) return files::failure(EFBIG);
    expected = static_cast<std::size_t>(st.st_size);
  }
  const int e = read_to_end(fd.get(), expected, into);
  if (e != 0) return files::failure(e);
  // The bytes are in; a failing close is still reported, as everywhere.
  const int closed = fd.close();
  if (closed != 0) return files::failure(closed);
  return outcome();
}

}  // namespace

void read_file(const path& p, std::string& into, error_code* ec) {
  into.clear();
  if (reject_nul(p, ec, files::file_message::read_file)) return;
  outcome r;
  try {
    r = read_whole(p, into);
  } catch (...) {
    into.clear();  // an allocation failed while growing: no partial result
    throw;
  }
  if (r.error != 0) {
    into.clear();
    report(files::code_of(r), p, ec, files::file_message::read_file);
    return;
  }
  clear_code(ec);
}

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

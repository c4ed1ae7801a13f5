// SPDX-License-Identifier: MIT

// src/platform/listing.hpp (not installed)
//
// Directory listings for the tree engine: the records of one directory read
// into a buffer of the caller's, in one format whichever call reads them, so
// that the engine keeps, moves and sorts them without caring which did.
//
// - With getdents64 the system writes its own records (struct dirent64)
//   straight into the buffer: one call per buffer, nothing copied.
// - Otherwise the directory is read through a stream made on its descriptor
//   (fdopendir, which takes the descriptor over) and readdir, and each entry
//   is copied into the buffer as a record of this header's own. The stream
//   buffers ahead, so it lives as long as its descriptor: it is made at the
//   first read and closed with the descriptor (`close`), never beside it.
//   An entry read that does not fit is held by the stream (readdir's result
//   stays valid until the next readdir on the same stream) and comes first
//   in the next read.
//
// Either way a record has `d_reclen` (the offset of the next record),
// `d_type` (the kind, DT_UNKNOWN where the listing does not say, and always
// where the platform's entries carry no kind) and `d_name` (NUL-terminated).
// A listing is used by one thread at a time.

#ifndef ORVEX_FS_SRC_PLATFORM_LISTING_HPP
#define ORVEX_FS_SRC_PLATFORM_LISTING_HPP

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "internal.hpp"
#include "platform/features.hpp"

namespace orvex {
namespace filesystem {
namespace detail {
namespace platform {

#if ORVEX_FS_HAVE_GETDENTS64
using listing_record = struct dirent64;
#else
struct listing_record {
  std::uint16_t d_reclen;
  unsigned char d_type;
  char d_name[1];  // the name runs on to its NUL, within d_reclen
};
#endif

#if ORVEX_FS_HAVE_D_TYPE
constexpr unsigned char kind_unknown = DT_UNKNOWN;
#else
constexpr unsigned char kind_unknown = 0;
#endif

// The listing of one directory, whose descriptor its owner keeps beside it
// and closes only through `close`.
class listing {
 public:
  listing() noexcept = default;
  listing(const listing&) = delete;
  listing& operator=(const listing&) = delete;
  listing(listing&& other) noexcept { *this = static_cast<listing&&>(other); }
  listing& operator=(listing&& other) noexcept;
  // A stream still held (its owner lost track of it) is closed.
  ~listing();

  // Reads the next records of the directory open as `fd` into `buffer` of
  // `size` bytes. Returns the bytes filled, 0 at the end of the listing (also
  // when the directory was removed while it was listed, ENOENT), or -1 with
  // errno. Interrupted reads are repeated. A failure after some records
  // were read is returned by the next call, after them.
  ssize_t read(int fd, char* buffer, std::size_t size) noexcept;

  // Closes `fd`, through the stream that owns it if one was made; the
  // listing is then ready for another directory. 0, or -1 with errno (the
  // descriptor is gone either way).
  int close(int fd) noexcept;

  // Gives up the listing of `fd` and returns a descriptor of the directory
  // owned by nobody else, for the caller to keep: `fd` itself when no stream
  // was made, else a duplicate of it (the stream closed). -1 with errno when
  // no duplicate can be had: `fd` and its stream are as they were.
  int hand_over(int fd) noexcept;

#if !ORVEX_FS_HAVE_GETDENTS64
 private:
  void forget() noexcept;

  DIR* m_dir = nullptr;
  const struct dirent* m_pending = nullptr;  // read, did not fit the last buffer
  int m_error = 0;                           // a failure to return after the records read
  bool m_end = false;                        // readdir said there is nothing more
#endif
};

// The number of entries of the directory `path` that do not begin with a
// dot (its members beyond "." and ".."), read with a small buffer of its
// own; -1 when it cannot be opened or read.
ORVEX_FS_HIDDEN long count_members(const char* path) noexcept;

}  // namespace platform
}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_FS_SRC_PLATFORM_LISTING_HPP

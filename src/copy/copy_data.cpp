// SPDX-License-Identifier: MIT

// The data path of a copy: a clone of the source's blocks, else a copy
// inside the kernel, else reads and writes through a buffer, by the data
// extents of a sparse source. Each way the platform lacks is left out; the
// buffer is always there.

#include "copy_data.hpp"

#include "platform/features.hpp"

#if ORVEX_FS_HAVE_FICLONE
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#if ORVEX_FS_HAVE_SENDFILE
#include <sys/sendfile.h>
#endif
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace orvex {
namespace filesystem {
namespace detail {

namespace {

// The refusals after which the next way is tried: the call does not exist,
// or the file systems cannot do it, or not between these two files.
bool try_next_way(int e) noexcept {
  return e == EXDEV || e == ENOSYS || e == EOPNOTSUPP || e == EINVAL || e == ENOTTY;
}

// The most one in-kernel call is asked to move; the kernel moves less than
// 2 GiB per call anyway.
constexpr std::uint64_t kernel_chunk = std::uint64_t(1) << 30;

// The read/write buffer: the source's size within these bounds.
constexpr std::size_t smallest_buffer = std::size_t(1) << 16;
constexpr std::size_t largest_buffer = std::size_t(1) << 20;

constexpr std::uint64_t to_the_end = UINT64_MAX;

#if !ORVEX_FS_HAVE_SEEK_DATA
// Without SEEK_DATA, a sparse source's holes are found by their bytes:
// pieces of this size that read all zero are not written.
constexpr std::size_t hole_piece = 4096;

bool all_zero(const char* p, std::size_t n) noexcept {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}
#endif

// Writes all `n` bytes, continuing after short and interrupted writes. 0 or
// an errno.
int write_all(int fd, const char* data, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t written = ::write(fd, data, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that makes no progress would make this loop spin for ever.
    if (written == 0) return EIO;
    data += written;
    n -= static_cast<std::size_t>(written);
  }
  return 0;
}

struct free_deleter {
  void operator()(char* p) const noexcept { std::free(p); }
};

// Moves bytes from the source's offset to the copy's, by the first of the
// in-kernel ways not yet refused for this file, then by the buffer. Each way
// leaves both offsets just past what it moved, so the next way goes on
// from there.
class mover {
 public:
  mover(int in, int out, const struct stat& in_st, bool share_blocks) noexcept
      : m_in(in),
        m_out(out),
#if ORVEX_FS_HAVE_COPY_FILE_RANGE || ORVEX_FS_HAVE_SENDFILE
        m_kernel_ways(in_st.st_size > 0),
#endif
#if ORVEX_FS_HAVE_COPY_FILE_RANGE
        m_range(share_blocks),
#endif
        // Bounded in 64 bits: a size past 4 GiB cut to a 32-bit size_t would
        // pick the smallest buffer.
        m_buffer_size(static_cast<std::size_t>(std::min<std::uint64_t>(
            largest_buffer,
            std::max<std::uint64_t>(smallest_buffer, static_cast<std::uint64_t>(in_st.st_size))))) {
#if !ORVEX_FS_HAVE_COPY_FILE_RANGE
    (void)share_blocks;
#endif
  }

  // Moves `len` bytes, or fewer when the source ends first; `moved` tells
  // how many. 0 or an errno.
  int move(std::uint64_t len, std::uint64_t& moved) noexcept {
    moved = 0;
    std::uint64_t left = len;
#if ORVEX_FS_HAVE_COPY_FILE_RANGE
    if (m_kernel_ways && m_range) {
      const int rc = in_kernel(left, moved, [this](std::size_t n) {
        return ::copy_file_range(m_in, nullptr, m_out, nullptr, n, 0);
      });
      if (rc >= 0) return rc;
      m_range = false;
    }
#endif
#if ORVEX_FS_HAVE_SENDFILE
    if (m_kernel_ways && m_sendfile) {
      const int rc =
          in_kernel(left, moved, [this](std::size_t n) { return ::sendfile(m_out, m_in, nullptr, n); });
      if (rc >= 0) return rc;
      m_sendfile = false;
    }
#endif
    return buffered(left, moved);
  }

#if !ORVEX_FS_HAVE_SEEK_DATA
  // From now on, pieces of zeros are left as holes (see buffered).
  void make_holes() noexcept { m_holes = true; }
#endif

 private:
  // Runs `call(count)` until `left` is 0 or the source ends. 0 when done,
  // an errno on failure, -1 when the next way should take over: a refusal
  // of the kind try_next_way names, or nothing at all moved from a source
  // that seemed to have bytes.
  template <class Call>
  int in_kernel(std::uint64_t& left, std::uint64_t& moved, Call call) noexcept {
    while (left > 0) {
      const ssize_t n = call(static_cast<std::size_t>(std::min(left, kernel_chunk)));
      if (n > 0) {
        moved += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
        m_moved_any = true;
        continue;
      }
      if (n == 0) return m_moved_any ? 0 : -1;
      const int e = errno;
      if (e == EINTR) continue;
      return try_next_way(e) ? -1 : e;
    }
    return 0;
  }

  int buffered(std::uint64_t left, std::uint64_t& moved) noexcept {
    if (!m_buffer) {
      m_buffer.reset(static_cast<char*>(std::malloc(m_buffer_size)));
      if (!m_buffer) return ENOMEM;
    }
    while (left > 0) {
      const ssize_t n = ::read(m_in, m_buffer.get(),
                               static_cast<std::size_t>(std::min<std::uint64_t>(left, m_buffer_size)));
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
#if ORVEX_FS_HAVE_SEEK_DATA
      const int e = write_all(m_out, m_buffer.get(), static_cast<std::size_t>(n));
#else
      const int e = m_holes ? write_or_skip(static_cast<std::size_t>(n))
                            : write_all(m_out, m_buffer.get(), static_cast<std::size_t>(n));
#endif
      if (e != 0) return e;
      moved += static_cast<std::uint64_t>(n);
      left -= static_cast<std::uint64_t>(n);
      m_moved_any = true;
    }
#if !ORVEX_FS_HAVE_SEEK_DATA
    return end_skipped();
#else
    return 0;
#endif
  }

#if !ORVEX_FS_HAVE_SEEK_DATA
  // Writes the `n` bytes read into the buffer, but for its pieces of zeros,
  // which are skipped: the copy's offset moves past them before the next
  // bytes are written, and its size is set past the last ones at the end
  // (end_skipped). Bytes that read zero are zeros in the copy either way.
  int write_or_skip(std::size_t n) noexcept {
    const char* data = m_buffer.get();
    std::size_t pos = 0;
    while (pos < n) {
      std::size_t end = pos;
      while (end < n && all_zero(data + end, std::min(hole_piece, n - end)))
        end += std::min(hole_piece, n - end);
      m_skipped += end - pos;
      pos = end;
      while (end < n && !all_zero(data + end, std::min(hole_piece, n - end)))
        end += std::min(hole_piece, n - end);
      if (end == pos) continue;
      if (m_skipped > 0) {
        if (::lseek(m_out, static_cast<off_t>(m_skipped), SEEK_CUR) < 0) return errno;
        m_skipped = 0;
      }
      const int e = write_all(m_out, data + pos, end - pos);
      if (e != 0) return e;
      pos = end;
    }
    return 0;
  }

  // Zeros skipped last still belong to the copy: its size takes them in.
  int end_skipped() noexcept {
    if (m_skipped == 0) return 0;
    const off_t end = ::lseek(m_out, static_cast<off_t>(m_skipped), SEEK_CUR);
    if (end < 0 || ::ftruncate(m_out, end) != 0) return errno;
    m_skipped = 0;
    return 0;
  }
#endif

  int m_in;
  int m_out;
#if ORVEX_FS_HAVE_COPY_FILE_RANGE || ORVEX_FS_HAVE_SENDFILE
  // An empty-looking source goes to the buffer at once (see the header).
  bool m_kernel_ways;
#endif
#if ORVEX_FS_HAVE_COPY_FILE_RANGE
  bool m_range;  // false for a copy that must not share blocks
#endif
#if ORVEX_FS_HAVE_SENDFILE
  bool m_sendfile = true;
#endif
#if !ORVEX_FS_HAVE_SEEK_DATA
  bool m_holes = false;
  std::uint64_t m_skipped = 0;  // zeros read and not yet written over
#endif
  bool m_moved_any = false;
  std::size_t m_buffer_size;
  std::unique_ptr<char, free_deleter> m_buffer;
};

#if ORVEX_FS_HAVE_FICLONE
// 0 when the copy now shares the source's blocks, -1 when the file systems
// cannot clone, or an errno.
int clone(int in, int out) noexcept {
  for (;;) {
    if (::ioctl(out, FICLONE, in) == 0) return 0;
    const int e = errno;
    if (e == EINTR) continue;
    return try_next_way(e) ? -1 : e;
  }
}
#endif

#if ORVEX_FS_HAVE_SEEK_DATA
// Copies each data extent of the source to the same offset in the copy, so
// the holes between the extents are never written. The size a status gives
// is no promise of bytes (a file of /sys says 4096 and holds a line, and
// its seek answers agree with the size): the copy ends where the source's
// bytes did, and is extended to `size` only over a hole the file system
// reported (SEEK_DATA's ENXIO) after extents that were all read whole.
int copy_extents(mover& m, int in, int out, off_t size) noexcept {
  off_t pos = 0;
  for (;;) {
    const off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0) {
      const int e = errno;
      if (e == ENXIO) break;  // nothing but a hole from `pos` on
      if (pos == 0 && try_next_way(e)) {
        // The file system cannot tell holes from data: all of it, then.
        std::uint64_t moved = 0;
        return m.move(to_the_end, moved);
      }
      return e;
    }
    const off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) return errno;
    if (::lseek(in, data, SEEK_SET) < 0 || ::lseek(out, data, SEEK_SET) < 0) return errno;
    const std::uint64_t extent = static_cast<std::uint64_t>(hole - data);
    std::uint64_t moved = 0;
    const int e = m.move(extent, moved);
    if (e != 0) return e;
    pos = data + static_cast<off_t>(moved);
    // The source ended early: the copy already ends after its last byte.
    if (moved < extent) return 0;
  }
  // Nothing but a hole from `pos` on: the copy gets it without a write.
  return pos < size && ::ftruncate(out, size) != 0 ? errno : 0;
}
#endif

}  // namespace

int copy_contents(int in, int out, const struct stat& in_st, clone_mode mode) noexcept {
  mover m(in, out, in_st, mode != clone_mode::never);
  if (in_st.st_size > 0) {
#if ORVEX_FS_HAVE_FICLONE
    if (mode != clone_mode::never) {
      const int cloned = clone(in, out);
      if (cloned >= 0) return cloned;
    }
#endif
    // Where nothing could share the blocks, a copy that must share them
    // is not made at all.
    if (mode == clone_mode::always) return ENOTSUP;
    // st_blocks counts 512-byte units, whatever the file system's block.
    if (static_cast<std::int64_t>(in_st.st_blocks) * 512 <
        static_cast<std::int64_t>(in_st.st_size)) {
#if ORVEX_FS_HAVE_SEEK_DATA
      return copy_extents(m, in, out, in_st.st_size);
#else
      m.make_holes();
#endif
    }
  }
  std::uint64_t moved = 0;
  return m.move(to_the_end, moved);
}

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

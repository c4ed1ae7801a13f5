// SPDX-License-Identifier: MIT

// src/copy/copy_data.hpp (not installed)
//
// The bytes of one regular file into another, by the cheapest way the file
// systems offer, keeping holes.

#ifndef ORVEX_FS_SRC_COPY_DATA_HPP
#define ORVEX_FS_SRC_COPY_DATA_HPP

#include <sys/stat.h>

#include "internal.hpp"
#include "orvex/filesystem/copy.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

// Copies the contents of the regular file `in` (open for reading, at offset
// 0, its status `in_st`) into the new, empty regular file `out` (open for
// writing, at offset 0), to the source's end of file. The steps, each
// taken when the one before it is refused with EXDEV, ENOSYS, EOPNOTSUPP,
// EINVAL or ENOTTY, or (for the in-kernel copies) moves nothing at all
// from a source with bytes left, as files of /proc do:
//   1. FICLONE: the copy shares the source's blocks (the whole file at
//      once, holes included);
//   2. copy_file_range;
//   3. sendfile;
//   4. read and write through a buffer of up to 1 MiB.
// A source whose size reads 0 goes to step 4 at once: it may still have
// bytes (/proc), and a truly empty file costs one read. A source with
// fewer blocks than its size is copied by its data extents (SEEK_DATA,
// SEEK_HOLE; all of it when the file system cannot tell), each by the steps
// above, so holes stay holes; a hole at the end is given by extending the
// copy to the source's size, but only when every extent was read whole and
// SEEK_DATA after the last one answered ENXIO. A source whose bytes end
// before its size (files of /sys report 4096) is never padded: the copy
// always ends after the last byte read, whichever step moved it. A step
// refused part-way hands on where it stopped. Interrupted calls are
// repeated; short transfers continued.
//
// Each step the platform lacks (src/platform/features.hpp) is left out: the
// buffer is the one way everywhere. Without SEEK_DATA a sparse source is
// read whole through the buffer and its holes are found by their bytes:
// 4 KiB pieces that read all zero are skipped in the copy (a seek past
// them), which ends at the last byte read all the same; zeros the source
// had written become holes too.
//
// `clone` changes the steps: `never` leaves out steps 1 and 2 (either may
// share blocks); `always` takes step 1 alone for a source with bytes, and a
// refusal of the kind above (or a build without FICLONE) is ENOTSUP.
//
// Returns 0, or the errno of the failure (ENOMEM when the buffer cannot be
// had). Neither descriptor is closed; their offsets are left anywhere.
ORVEX_FS_HIDDEN int copy_contents(int in, int out, const struct stat& in_st,
                                  clone_mode clone = clone_mode::automatic) noexcept;

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_FS_SRC_COPY_DATA_HPP

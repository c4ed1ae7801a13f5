// SPDX-License-Identifier: MIT

// src/copy/copy_attributes.hpp (not installed)
//
// What a copy gives a made entry besides its bytes and mode, under the
// options that ask for it: the source's owner and group (keep_owner) and
// its extended attributes, POSIX ACLs among them (keep_xattrs). Each entry
// gets them in one order, after its bytes and before its mode and times:
// the owner first, since changing it clears security.capability; then the
// attributes; then the mode, whose set-ID bits depend on the owner the copy
// ended with.
//
// Nothing here throws or reports: 0 or an errno, for the caller to report
// for its entry.

#ifndef ORVEX_FS_SRC_COPY_ATTRIBUTES_HPP
#define ORVEX_FS_SRC_COPY_ATTRIBUTES_HPP

#include <sys/stat.h>

#include "internal.hpp"
#include "orvex/filesystem/copy.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

// One side of an attribute copy: the entry open as `fd`, or (`fd` < 0) the
// entry `name` in the directory open as `dir` (AT_FDCWD: `name` is a path),
// for the kinds that are not opened (links, sockets, devices) or opened only
// for this.
// A side by name is the entry itself, a link not followed, unless `follow`.
struct attribute_side {
  int fd;
  int dir;
  const char* name;
  bool follow;
};

inline attribute_side by_descriptor(int fd) noexcept {
  return attribute_side{fd, -1, nullptr, false};
}
inline attribute_side by_name(int dir, const char* name, bool follow = false) noexcept {
  return attribute_side{-1, dir, name, follow};
}

// Gives the copy `to` the owner and group of `from` where the caller may:
// both when the process runs as root (a refusal then is a failure), else
// the group alone, when it differs and the caller belongs to it (the owner
// cannot be given, and a group the caller is not in is refused: both are
// passed over, as `cp -a` does). Nothing is asked of the system when the
// copy has them already. `made` is the copy's status, and gets the owner
// and group the copy has afterwards. 0 or an errno.
ORVEX_FS_HIDDEN int give_owner(const attribute_side& to, const struct stat& from,
                               struct stat& made) noexcept;

// Sets on `to` every extended attribute that `from` lists (the names the
// caller may list: user.*, security.*, the ACLs system.posix_acl_access and
// system.posix_acl_default, trusted.* when privileged), with its value. An
// attribute removed from the source meanwhile is passed over, and so is one
// the destination refuses as unsupported (ENOTSUP, EOPNOTSUPP: a file
// system that holds none, or not of that kind). Every other failure ends
// the copy of the attributes: its errno is returned. A side given by name
// in a directory is reached through /proc/self/fd (the system has no
// relative form of these calls); where that is not mounted, the entry's
// attributes are passed over. Without the system's attribute calls
// (ORVEX_FS_HAVE_XATTR 0), nothing is copied. 0 or an errno (ENOMEM when
// no buffer can be had).
ORVEX_FS_HIDDEN int copy_xattrs(const attribute_side& from, const attribute_side& to) noexcept;

// The attributes the options ask for, in their order, on a made entry:
// give_owner (keep_owner), then copy_xattrs (keep_xattrs). 0 or an errno.
ORVEX_FS_HIDDEN int give_attributes(copy_options options, const attribute_side& from,
                                    const attribute_side& to, const struct stat& from_st,
                                    struct stat& made) noexcept;

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_FS_SRC_COPY_ATTRIBUTES_HPP

// SPDX-License-Identifier: MIT

// src/files/files_internal.hpp (not installed)
//
// What the sources of whole files, temporaries, renames under options and
// moves share: their messages, the result of a step, the temporary names,
// the making and linking of files without a name, the rename that never
// replaces, the flushes and the attributes a replacement takes from the
// file it replaces. Nothing here throws or reports: each function returns 0
// or an errno (an `outcome` where the library may judge), and the caller
// reports it with its own paths and message.

#ifndef ORVEX_FS_SRC_FILES_INTERNAL_HPP
#define ORVEX_FS_SRC_FILES_INTERNAL_HPP

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal.hpp"
#include "platform/features.hpp"

namespace orvex {
namespace filesystem {
namespace detail {
// Kept apart from the rest of `detail`, whose sources have helpers of the
// same names of their own.
namespace files {

namespace file_message {
constexpr char read_file[] = "orvex::filesystem::read_file";
constexpr char write_file[] = "orvex::filesystem::write_file";
constexpr char temporary_directory[] = "orvex::filesystem::temporary_directory";
constexpr char temporary_file[] = "orvex::filesystem::temporary_file";
constexpr char publish[] = "orvex::filesystem::temporary_file::publish";
constexpr char close[] = "orvex::filesystem::temporary_file::close";
constexpr char move[] = "orvex::filesystem::move";
}  // namespace file_message

// How a step went: 0, or an errno that is the system's (system category)
// or the library's own refusal (`judged`: generic category).
struct outcome {
  int error = 0;
  bool judged = false;
};

inline outcome failure(int e) noexcept { return outcome{e, false}; }
inline outcome refusal(int e) noexcept { return outcome{e, true}; }

inline error_code code_of(const outcome& r) noexcept {
  if (r.error == 0) return error_code();
  return error_code(r.error, r.judged ? generic_category() : system_category());
}

// Runs `call` again for as long as a signal interrupts it (EINTR): for the
// opens, reads and writes that move a file's bytes, never for close.
template <class Call>
auto retry_interrupted(Call call) noexcept -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Writes all `n` bytes, going on after short writes. 0 or an errno.
inline int write_all(int fd, const char* data, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t written = retry_interrupted([&] { return ::write(fd, data, n); });
    if (written < 0) return errno;
    if (written == 0) return EIO;  // no progress would spin for ever
    data += written;
    n -= static_cast<std::size_t>(written);
  }
  return 0;
}

// Splits the text of a file's path into its directory ("" for the working
// directory) and its name. The name must be one: an empty text is ENOENT,
// a text ending in a separator, "." or ".." names a directory (EISDIR),
// both judged.
ORVEX_FS_HIDDEN outcome split_place(const std::string& text, std::string& dir, std::string& name);

// Opens the directory `dir` ("" for the working directory) for *at calls;
// `to_flush` when it must also be flushed (fsync needs a descriptor open
// for reading). A descriptor, or -1 with errno set.
ORVEX_FS_HIDDEN int open_directory(const std::string& dir, bool to_flush) noexcept;

// --- temporary names -----------------------------------------------------------

// The name a replacement of `name` is made under: ".", at most 200 bytes of
// the name, ".", 16 random hex digits, "~", within the 255 bytes a name may
// have; the copies name their replacements the same way.
constexpr std::size_t temporary_size = 1 + 200 + 1 + 16 + 1 + 1;
ORVEX_FS_HIDDEN void temporary_name(char (&out)[temporary_size], const char* name) noexcept;

// 64 random bits: a seed read once from the system's random device (the
// source unique_path reads), drawn through a counter and the process id,
// so that threads and forked processes draw different words. Names made
// from them are created exclusively, so a clash is only another try.
ORVEX_FS_HIDDEN std::uint64_t random_word() noexcept;

// --- files without a name, and with a temporary one ------------------------------

// Creates `name`'s temporary in `dir` exclusively (never through a link),
// open with `flags` (O_WRONLY or O_RDWR) and `mode`; `tmp` gets its name.
// A descriptor, or -1 with errno set.
ORVEX_FS_HIDDEN int create_temporary(int dir, const char* name, int flags, mode_t mode,
                                     char (&tmp)[temporary_size]) noexcept;

// Opens a regular file without a name in `dir` (O_TMPFILE), with `flags`
// (O_WRONLY or O_RDWR) and `mode`. A descriptor, or -1 with errno set:
// `unnamed_unsupported(errno)` when neither the build nor the file system
// offer such files, and the caller makes a named temporary instead.
ORVEX_FS_HIDDEN int open_unnamed(int dir, int flags, mode_t mode) noexcept;
ORVEX_FS_HIDDEN bool unnamed_unsupported(int e) noexcept;

// Whether a file opened by open_unnamed can be given a name here: /proc
// lets anyone link it, the privilege to link by descriptor lets root.
ORVEX_FS_HIDDEN bool unnamed_linkable() noexcept;

// Links the file without a name `fd` as `name` in `dir`, which must not
// exist. 0 or an errno; `impossible` is set when the system gives no way
// to link it at all (no /proc and no privilege), which a caller holding
// the bytes may answer with a named temporary.
ORVEX_FS_HIDDEN int link_unnamed(int fd, int dir, const char* name, bool& impossible) noexcept;

// link_unnamed to a new temporary name for `name` (in `tmp`), another name
// tried while the one drawn exists.
ORVEX_FS_HIDDEN int link_unnamed_temporary(int fd, int dir, const char* name,
                                           char (&tmp)[temporary_size], bool& impossible) noexcept;

// Removes `name` from `dir` when it is still the file `made` (device and
// inode): the clean-up of a temporary after a failure, which must not take
// away a file someone else has put there meanwhile.
ORVEX_FS_HIDDEN void remove_made(int dir, const char* name, const struct stat& made) noexcept;

// --- renames ---------------------------------------------------------------------

// Renames `from` in `from_dir` to `to` in `to_dir` without ever replacing
// anything: renameat2(RENAME_NOREPLACE) where the build has it and the file
// system takes it; else, for anything but a directory, a hard link at `to`
// (which cannot replace) and the removal of `from`; a directory then is
// EEXIST when `to` exists and ENOTSUP (judged) when it does not. An
// existing `to` is EEXIST (system category) either way.
ORVEX_FS_HIDDEN outcome rename_no_replace(int from_dir, const char* from, int to_dir,
                                          const char* to) noexcept;

// --- flushes and attributes ------------------------------------------------------

// fsync: the data and every attribute. 0 or an errno.
inline int flush_all(int fd) noexcept { return ::fsync(fd) == 0 ? 0 : errno; }

// The data and what reading it back needs (its length), without the times:
// fdatasync where the build has it, fsync elsewhere.
inline int flush_data(int fd) noexcept {
#if ORVEX_FS_HAVE_FDATASYNC
  return ::fdatasync(fd) == 0 ? 0 : errno;
#else
  return ::fsync(fd) == 0 ? 0 : errno;
#endif
}

// Gives the open file `fd` (status `made`), made to replace the file of
// status `old`, the old owner and group where the caller may (EPERM and
// EINVAL passed over, the owner first, then the group alone, as `cp -p`
// does) and the old permission bits, set-user-ID (set-group-ID) only when
// the owner (group) was kept. 0 or an errno.
ORVEX_FS_HIDDEN int take_attributes(int fd, const struct stat& made,
                                    const struct stat& old) noexcept;

}  // namespace files
}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_FS_SRC_FILES_INTERNAL_HPP

// SPDX-License-Identifier: MIT

// orvex/filesystem/files.hpp
//
// Whole files and temporaries: `read_file` (a file's whole contents),
// `write_file` (a file saved so that a crash leaves the old contents or the
// new ones, never a mix), `temporary_directory` and `temporary_file`
// (private temporaries that are gone afterwards, a file published under a
// name once it is complete).
//
// Each operation has a throwing form and an `error_code&` form, as in
// operations.hpp: the throwing form throws `filesystem_error` (message
// "orvex::filesystem::<name>", the code, the path), the other stores the
// failure, returns a neutral result and clears the code on success; both
// may throw `std::bad_alloc`. A path holding a NUL byte is EINVAL (generic
// category) before any system call.
//
// Temporary names. A replacement is written under a temporary name in the
// directory of the file it replaces, the pattern the copies use:
// ".", at most 200 bytes of the final name, ".", 16 random lower-case hex
// digits, "~" (".app.conf.3f09a1c44e2b7d18~"). A process killed at the wrong
// moment may leave one such name behind, never a torn file under the final
// name; whatever matches the pattern and is not being written may be
// removed.
//
// Thread safety: the functions keep no state of their own but the source
// of the temporary names (safe on any thread) and may run on any thread,
// also on one file: each call writes a file of its own and the last rename
// wins. A `temporary_directory` or `temporary_file` object is not
// synchronised: one thread at a time uses it.

#ifndef ORVEX_FILESYSTEM_FILES_HPP
#define ORVEX_FILESYSTEM_FILES_HPP

#include "orvex/system/config.hpp"
#ifdef ORVEX_CXX17

#include <cstddef>
#include <string>
#include <string_view>

#include "orvex/filesystem/exception.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

using system::error_code;

// How `write_file` puts the bytes at its path.
enum class write_mode {
  // A new file replaces the old one atomically (see write_file). The
  // default, and the only mode a crash cannot leave half done.
  replace,
  // The bytes are added at the end of the file, which is created (0666
  // less the creation mask) when missing. A failure or a crash may leave
  // part of them added.
  append,
  // The file is cut to length 0 and written again in place, keeping its
  // inode (its hard links, its owner, mode, attributes and anything else
  // that holds it open see the new bytes); created when missing. A failure
  // or a crash may leave it empty or partly written.
  in_place,
};

// How `write_file` writes.
struct write_options {
  // Replaced whole (the default), appended to, or overwritten in place.
  write_mode mode = write_mode::replace;
  // After the call returns, the new contents survive a crash of the
  // system: the directory is flushed after the rename (replace), the data
  // after the writes (append, in_place; and the directory when the call
  // created the file). Without it, replace still flushes the new file
  // before the rename, so that a crash leaves the old or the new contents
  // whole; append and in_place flush nothing.
  bool durable = true;
  // A symbolic link at the path: replace writes the file the link names
  // (followed to the end of a chain, created when it leads nowhere), in that
  // file's own directory, and the link stays; append and in_place write
  // through it. Without it, replace replaces the link itself with the new
  // file, and append and in_place refuse it (ELOOP, system category, as an
  // open that does not follow links reports it).
  bool follow_link = false;
};

// What `temporary_file::publish` does.
struct publish_options {
  // An existing file at the name is replaced atomically; without it, an
  // existing name is EEXIST and nothing changes.
  bool replace = false;
  // The file is flushed before it gets the name and the directory after,
  // so that the name and the contents survive a crash of the system.
  bool durable = true;
};

namespace detail {
ORVEX_API void read_file(const path& p, std::string& into, error_code* ec);
ORVEX_API void write_file(const path& p, const char* data, std::size_t size,
                          const write_options& options, error_code* ec);
}  // namespace detail

// --- whole files -------------------------------------------------------------

// The whole contents of the file `p` (a link followed): read until the end
// of the file, whatever size its status claims, so files of /proc and /sys
// read whole and exact; a read interrupted by a signal (EINTR) is made
// again. A directory is refused with EISDIR, anything else that is not a
// regular file (a FIFO, a device, a socket) with EINVAL, both in the
// generic category, without blocking and without reading from it. Empty on
// failure ("orvex::filesystem::read_file").
inline std::string read_file(const path& p) {
  std::string bytes;
  detail::read_file(p, bytes, nullptr);
  return bytes;
}
inline std::string read_file(const path& p, error_code& ec) {
  std::string bytes;
  detail::read_file(p, bytes, &ec);
  return bytes;
}

// As above, into the caller's string, whose contents are replaced and whose
// capacity is used (a loop reading many files allocates once it is large
// enough); empty on failure.
inline void read_file(const path& p, std::string& into) { detail::read_file(p, into, nullptr); }
inline void read_file(const path& p, std::string& into, error_code& ec) {
  detail::read_file(p, into, &ec);
}

// Puts `bytes` at `p` under `options` (see write_mode and write_options).
//
// Replace (the default): the bytes go to a new file in `p`'s directory (a
// file without a name, linked to a temporary name once it is complete,
// where the system offers such files; else a temporary name created
// exclusively), which is flushed, takes the old file's permission bits,
// owner and group, and is then renamed over `p`. The owner and group are
// set where the caller may: root keeps both; another user keeps the group
// when a member of it and otherwise gets its own, as `cp -p` does; the
// set-user-ID (set-group-ID) bit is kept only when the owner (group) is
// kept. A new file gets 0666 less the creation mask. Extended attributes,
// ACLs and the times are the new file's own; other hard links to the old
// file keep the old contents (write in place to keep the inode). Replacing
// needs write permission on `p`'s directory, not on `p`. A crash at any
// moment leaves `p` with the old contents or the new ones, whole; any
// failure leaves `p` exactly as it was and removes what the call made, but
// for a failure to flush the directory after the rename, which is reported
// with the new contents in place.
// `p` itself, when it is a link, is replaced by the file (the link's
// target stays as it was) unless `follow_link` asks for the target.
//
// Refused before anything is made, in the generic category: `p` a
// directory (EISDIR, also for `p` ending in a separator, "." or ".."), a
// FIFO, device or socket (EINVAL), an empty `p` (ENOENT). Other failures
// are the system's, with `p` ("orvex::filesystem::write_file").
inline void write_file(const path& p, std::string_view bytes,
                       const write_options& options = write_options()) {
  detail::write_file(p, bytes.data(), bytes.size(), options, nullptr);
}
inline void write_file(const path& p, std::string_view bytes, error_code& ec) {
  detail::write_file(p, bytes.data(), bytes.size(), write_options(), &ec);
}
inline void write_file(const path& p, std::string_view bytes, const write_options& options,
                       error_code& ec) {
  detail::write_file(p, bytes.data(), bytes.size(), options, &ec);
}

// --- temporaries ---------------------------------------------------------------

// A directory of the caller's own (mode 0700 less the creation mask, a new
// random name "tmp.<16 hex digits>" created exclusively), removed with
// everything in it when the object is done with it. The removal is
// `remove_all`'s: it never follows a link, so a link planted inside (or put
// in the directory's place) is removed as a link, never what it leads to.
// Move-only; a moved-from object holds nothing.
class ORVEX_API temporary_directory {
 public:
  // Made in temp_directory_path(), or in `parent`. Throws
  // `filesystem_error` ("orvex::filesystem::temporary_directory", with
  // the parent) on failure; the `ec` forms hold nothing then.
  temporary_directory();
  explicit temporary_directory(error_code& ec);
  explicit temporary_directory(const filesystem::path& parent);
  temporary_directory(const filesystem::path& parent, error_code& ec);

  // Takes over `other`'s directory; `other` holds none afterwards.
  temporary_directory(temporary_directory&& other) noexcept;
  // Removes what this object holds (silently, as the destructor does), then
  // takes over `other`'s.
  temporary_directory& operator=(temporary_directory&& other) noexcept;
  temporary_directory(const temporary_directory&) = delete;
  temporary_directory& operator=(const temporary_directory&) = delete;

  // Removes the directory as remove() does, never throwing; a failure is
  // not reported (call remove() to learn of it).
  ~temporary_directory();

  // The directory's absolute path; empty when the object holds none.
  const filesystem::path& path() const noexcept { return m_path; }
  // Whether the object holds a directory.
  explicit operator bool() const noexcept { return !m_path.empty(); }

  // Removes the directory and everything in it (remove_all). On success
  // the object holds nothing; on failure, reported as remove_all reports
  // it (its message and the path that failed), it still holds the
  // directory and its destructor tries again.
  void remove();
  void remove(error_code& ec);

  // Gives the directory up: it stays, the object holds nothing, and its
  // path is returned.
  filesystem::path release() noexcept;

 private:
  void m_make(const filesystem::path& parent, error_code* ec);
  filesystem::path m_path;
};

// A new regular file of the caller's own (mode 0600), open for reading and
// writing, that disappears unless it is published under a name. Where the
// system offers files without a name (and can link them later: /proc, or
// the privilege to link by descriptor), it has none until it is
// published, so nothing of it is left by a crash; elsewhere it has a
// temporary name ".tmp.<16 hex digits>~" in its directory, created
// exclusively, removed by the destructor unless published. Move-only; a
// moved-from object holds nothing.
class ORVEX_API temporary_file {
 public:
  // Made in temp_directory_path(), or in the directory `dir`. Throws
  // `filesystem_error` ("orvex::filesystem::temporary_file", with the
  // directory) on failure; the `ec` forms hold nothing then.
  temporary_file();
  explicit temporary_file(error_code& ec);
  explicit temporary_file(const filesystem::path& dir);
  temporary_file(const filesystem::path& dir, error_code& ec);

  // Takes over `other`'s file; `other` holds none afterwards.
  temporary_file(temporary_file&& other) noexcept;
  // Releases what this object holds (as the destructor does), then takes
  // over `other`'s.
  temporary_file& operator=(temporary_file&& other) noexcept;
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;

  // Closes the descriptor and, unless published, removes the file; never
  // throws, reports nothing.
  ~temporary_file();

  // The open descriptor (read and write, close-on-exec), to write and read
  // through; -1 when the object holds none. It stays the object's: never
  // close it.
  int native_handle() const noexcept { return m_fd; }
  // Whether the object holds an open file.
  explicit operator bool() const noexcept { return m_fd >= 0; }
  // The directory the file was made in.
  const filesystem::path& directory() const noexcept { return m_dir; }
  // Whether `publish` has given the file its name.
  bool published() const noexcept { return m_published; }

  // Gives the file the name `p`, in the file system it was made on (another
  // one is EXDEV). Without `replace` an existing `p` (a link or a directory
  // too) is EEXIST and nothing changes; with it an existing file at `p` is
  // replaced atomically. Under `durable`, the file is flushed before and
  // `p`'s directory after. The descriptor stays open: writes through it
  // go on reaching the published file. Publishing twice, or without a
  // file, is EINVAL (generic). Throws `filesystem_error`
  // ("orvex::filesystem::temporary_file::publish", with `p`) on failure,
  // after which the file is still unpublished (but for a failure to flush
  // the directory once the name is given, reported with the file
  // published).
  void publish(const filesystem::path& p, const publish_options& options = publish_options());
  void publish(const filesystem::path& p, error_code& ec);
  void publish(const filesystem::path& p, const publish_options& options, error_code& ec);

  // Closes the descriptor (and removes an unpublished file) now; the
  // object then holds nothing. A failing close (the first news of a failed
  // write on some file systems) is reported
  // ("orvex::filesystem::temporary_file::close", with the directory).
  void close();
  void close(error_code& ec);

 private:
  void m_make(const filesystem::path& dir, error_code* ec);
  void m_publish(const filesystem::path& p, const publish_options& options, error_code* ec);
  int m_release() noexcept;

  int m_fd = -1;
  int m_dir_fd = -1;   // the directory the file is made in
  std::string m_name;  // its temporary name there, empty for a file without a name
  filesystem::path m_dir;
  bool m_published = false;
};

}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_CXX17
#endif  // ORVEX_FILESYSTEM_FILES_HPP

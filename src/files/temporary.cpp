// SPDX-License-Identifier: MIT

// Temporary directories, removed whole when done with, and temporary files,
// removed unless published under a name.

#include "orvex/filesystem/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "files/files_internal.hpp"
#include "internal.hpp"
#include "orvex/filesystem/operations.hpp"

namespace orvex {
namespace filesystem {

namespace {

using detail::files::failure;
using detail::files::outcome;
using detail::files::refusal;
namespace file_message = detail::files::file_message;

// Makes uniquely named temporaries and ties their lifetime to an owning object. A directory is
// held only as an absolute path, and an empty path means there is nothing to remove. A file is
// held as two descriptors, the file's and its directory's, plus a name that stays empty when the
// file has none. Constructors go through m_make, and a file's closing, move assignment and
// destruction go through m_release. Publishing must come before closing and can succeed once per
// file; a null error_code pointer turns reported failures into exceptions.
constexpr int name_attempts = 64;

// The directory a temporary is made in when none is given, or `ec`'s
// failure reported as the temporary's own.
path default_parent(error_code* ec, const char* message) {
  // A local code catches the lookup's failure, so that it can be reported again under the
  // temporary's own message.
  error_code e;
  path dir = detail::temp_directory_path(&e);
  if (e) {
    report(e, dir, ec, message);
    return path();
  }
  return dir;
}

// `p` made absolute against the working directory, so that a later change
// of it does not move the temporary's path; false when the working
// directory could not be read (reported with `p`).
bool make_absolute(path& p, error_code* ec, const char* message) {
  // An absolute path returns without touching `ec`. With a null `ec` a failure throws, so false is
  // seen only by callers that passed a code.
  if (p.is_absolute()) return true;
  error_code e;
  const path cwd = detail::current_path(&e);
  if (e) {
    report(e, p, ec, message);
    return false;
  }
  p = cwd / p;
  return true;
}

}  // namespace

// --- temporary_directory ---------------------------------------------------------

void temporary_directory::m_make(const filesystem::path& parent, error_code* ec) {
  const char* message = file_message::temporary_directory;
  if (reject_nul(parent, ec, message)) return;
  // Joined to the working directory, an empty parent would put the temporary there, so it is
  // refused first.
  if (parent.empty()) {
    report(error_code(ENOENT, generic_category()), parent, ec, message);
    return;
  }
  filesystem::path base = parent;
  if (!make_absolute(base, ec, message)) return;
  static const char hex_digits[] = "0123456789abcdef";
  for (int attempt = 0; attempt < name_attempts; ++attempt) {
    std::string name = "tmp.";
    std::uint64_t r = detail::files::random_word();
    // Sixteen steps of four bits use up the 64-bit word, lowest digit first: a word ending in 0x2f
    // gives a name starting "tmp.f2".
    for (int i = 0; i < 16; ++i, r >>= 4) name += hex_digits[r & 0xf];
    filesystem::path made = base / name;
    // mkdir creates the directory or fails with EEXIST in one step, so no check for a free name is
    // needed beforehand.
    if (::mkdir(made.c_str(), 0700) == 0) {
      m_path = std::move(made);
      clear_code(ec);
      return;
    }
    // Only a taken name is worth another try; a missing parent, say, would fail the same way for
    // any name.
    if (errno != EEXIST) break;
  }
  error(errno, parent, ec, message);
}

temporary_directory::temporary_directory() {
  const filesystem::path parent = default_parent(nullptr, file_message::temporary_directory);
  m_make(parent, nullptr);
}

temporary_directory::temporary_directory(error_code& ec) {
  const filesystem::path parent = default_parent(&ec, file_message::temporary_directory);
  // On failure the parent is empty and `ec` already says why; going on would overwrite that code
  // with ENOENT.
  if (!parent.empty()) m_make(parent, &ec);
}

temporary_directory::temporary_directory(const filesystem::path& parent) {
  m_make(parent, nullptr);
}

temporary_directory::temporary_directory(const filesystem::path& parent, error_code& ec) {
  m_make(parent, &ec);
}

temporary_directory::temporary_directory(temporary_directory&& other) noexcept
    : m_path(std::move(other.m_path)) {
  // A moved-from path need not be empty, and a leftover one would make the other object's
  // destructor remove this directory.
  other.m_path.clear();
}

temporary_directory& temporary_directory::operator=(temporary_directory&& other) noexcept {
  if (this != &other) {
    // `old` lives to the end of this block, so its tree is removed after this object has taken
    // over the new path.
    const temporary_directory old(std::move(*this));  // removed as it goes
    m_path = std::move(other.m_path);
    other.m_path.clear();
  }
  return *this;
}

temporary_directory::~temporary_directory() {
  if (m_path.empty()) return;
  // An exception leaving a destructor would end the program, so even a failed allocation is
  // swallowed here.
  try {
    error_code ignored;  // the destructor reports nothing: remove() does
    detail::remove_all(m_path, &ignored);
  } catch (...) {
  }
}

void temporary_directory::remove() {
  if (m_path.empty()) return;
  // If this throws, the path is kept, so that remove() can be called again or the destructor can
  // make another attempt.
  detail::remove_all(m_path, nullptr);
  m_path.clear();
}

void temporary_directory::remove(error_code& ec) {
  if (m_path.empty()) {
    ec.clear();
    return;
  }
  detail::remove_all(m_path, &ec);
  if (!ec) m_path.clear();
}

filesystem::path temporary_directory::release() noexcept {
  // From here the caller owns the directory: with the path cleared, the destructor leaves it on
  // disk.
  filesystem::path kept = std::move(m_path);
  m_path.clear();
  return kept;
}

// --- temporary_file ----------------------------------------------------------------

void temporary_file::m_make(const filesystem::path& dir, error_code* ec) {
  const char* message = file_message::temporary_file;
  if (reject_nul(dir, ec, message)) return;
  if (dir.empty()) {
    report(error_code(ENOENT, generic_category()), dir, ec, message);
    return;
  }
  // The directory stays open for the object's life. Later unlinks and renames go through this
  // descriptor, so a relative `dir` needs no absolute form and a change of working directory does
  // no harm.
  descriptor dir_fd(detail::files::open_directory(dir.native(), false));
  if (!dir_fd.valid()) {
    error(errno, dir, ec, message);
    return;
  }
  int fd = -1;
  if (detail::files::unnamed_linkable()) {
    fd = detail::files::open_unnamed(dir_fd.get(), O_RDWR, 0600);
    // An errno that means unnamed files are unsupported here falls through with `fd` negative, to
    // the named file below; other errors are final.
    if (fd < 0 && !detail::files::unnamed_unsupported(errno)) {
      error(errno, dir, ec, message);
      return;
    }
  }
  // Left empty for an unnamed file. m_publish and m_release tell the two kinds apart by this
  // alone.
  std::string name;
  if (fd < 0) {
    char tmp[detail::files::temporary_size];
    fd = detail::files::create_temporary(dir_fd.get(), "tmp", O_RDWR, 0600, tmp);
    if (fd < 0) {
      error(errno, dir, ec, message);
      return;
    }
    name = tmp;
  }
  m_fd = fd;
  // Ownership passes to the object, so the local owner no longer closes the descriptor on return.
  m_dir_fd = dir_fd.release();
  m_name = std::move(name);
  m_dir = dir;
  m_published = false;
  clear_code(ec);
}

temporary_file::temporary_file() {
  const filesystem::path dir = default_parent(nullptr, file_message::temporary_file);
  m_make(dir, nullptr);
}

temporary_file::temporary_file(error_code& ec) {
  const filesystem::path dir = default_parent(&ec, file_message::temporary_file);
  if (!dir.empty()) m_make(dir, &ec);
}

temporary_file::temporary_file(const filesystem::path& dir) { m_make(dir, nullptr); }

temporary_file::temporary_file(const filesystem::path& dir, error_code& ec) { m_make(dir, &ec); }

temporary_file::temporary_file(temporary_file&& other) noexcept
    : m_fd(other.m_fd),
      m_dir_fd(other.m_dir_fd),
      m_name(std::move(other.m_name)),
      m_dir(std::move(other.m_dir)),
      m_published(other.m_published) {
  // Both descriptors are reset so that the other object's destructor neither closes them nor
  // unlinks the file.
  other.m_fd = -1;
  other.m_dir_fd = -1;
  other.m_name.clear();
  other.m_dir.clear();
  other.m_published = false;
}

temporary_file& temporary_file::operator=(temporary_file&& other) noexcept {
  if (this != &other) {
    // The file held until now is closed, and deleted if it is named and unpublished; a failing
    // close goes unreported here.
    m_release();
    m_fd = other.m_fd;
    m_dir_fd = other.m_dir_fd;
    m_name = std::move(other.m_name);
    m_dir = std::move(other.m_dir);
    m_published = other.m_published;
    other.m_fd = -1;
    other.m_dir_fd = -1;
    other.m_name.clear();
    other.m_dir.clear();
    other.m_published = false;
  }
  return *this;
}

temporary_file::~temporary_file() { m_release(); }

// Gives up both descriptors and returns the errno of closing the file, or 0. A second call finds
// nothing open and returns 0.
int temporary_file::m_release() noexcept {
  int e = 0;
  if (m_fd >= 0) {
    e = ::close(m_fd) == 0 ? 0 : errno;  // never retried: the descriptor is gone
    m_fd = -1;
  }
  if (m_dir_fd >= 0) {
    // Must run before the directory descriptor is closed, since the name is relative to it. An
    // unnamed file needs no unlink: it vanishes with its last descriptor.
    if (!m_published && !m_name.empty()) ::unlinkat(m_dir_fd, m_name.c_str(), 0);
    ::close(m_dir_fd);  // only ever used for *at calls
    m_dir_fd = -1;
  }
  m_name.clear();
  m_published = false;
  return e;
}

void temporary_file::close() {
  // Copied because the member is cleared before error(), which may throw and needs the path for
  // its report.
  const filesystem::path dir = m_dir;
  const int e = m_release();
  m_dir.clear();
  error(e, dir, nullptr, file_message::close);
}

void temporary_file::close(error_code& ec) {
  const filesystem::path dir = m_dir;
  const int e = m_release();
  m_dir.clear();
  error(e, dir, &ec, file_message::close);
}

void temporary_file::publish(const filesystem::path& p, const publish_options& options) {
  m_publish(p, options, nullptr);
}

void temporary_file::publish(const filesystem::path& p, error_code& ec) {
  m_publish(p, publish_options(), &ec);
}

void temporary_file::publish(const filesystem::path& p, const publish_options& options,
                             error_code& ec) {
  m_publish(p, options, &ec);
}

void temporary_file::m_publish(const filesystem::path& p, const publish_options& options,
                               error_code* ec) {
  const char* message = file_message::publish;
  if (reject_nul(p, ec, message)) return;
  const auto fail = [&](const outcome& r) { report(detail::files::code_of(r), p, ec, message); };
  // Refuses an object that was closed, moved from or already published.
  if (m_fd < 0 || m_published) return fail(refusal(EINVAL));
  std::string dir_text, name;
  const outcome placed = detail::files::split_place(p.native(), dir_text, name);
  if (placed.error != 0) return fail(placed);
  // Opened before anything is linked or renamed, so a bad destination leaves the temporary as it
  // was.
  descriptor dir(detail::files::open_directory(dir_text, options.durable));
  if (!dir.valid()) return fail(failure(errno));
  // The contents are flushed before the file gets its name, so that a crash should not leave the
  // name on incomplete data.
  if (options.durable) {
    const int e = detail::files::flush_all(m_fd);
    if (e != 0) return fail(failure(e));
  }

  outcome r;
  if (m_name.empty()) {
    bool impossible = false;
    if (!options.replace) {
      r = failure(detail::files::link_unnamed(m_fd, dir.get(), name.c_str(), impossible));
    } else {
      char tmp[detail::files::temporary_size];
      // A link cannot take the place of an existing file, but a rename can: the file first gets a
      // temporary name in the target directory, then is renamed over the old one.
      r = failure(
          detail::files::link_unnamed_temporary(m_fd, dir.get(), name.c_str(), tmp, impossible));
      if (r.error == 0 && ::renameat(dir.get(), tmp, dir.get(), name.c_str()) != 0) {
        // The errno is saved before the unlink below, which could change it.
        r = failure(errno);
        ::unlinkat(dir.get(), tmp, 0);  // the file keeps no name but its descriptor
      }
    }
  } else if (!options.replace) {
    r = detail::files::rename_no_replace(m_dir_fd, m_name.c_str(), dir.get(), name.c_str());
  } else if (::renameat(m_dir_fd, m_name.c_str(), dir.get(), name.c_str()) != 0) {
    // A rename cannot cross file systems: a named temporary in one and a target in another end
    // here with EXDEV.
    r = failure(errno);
  }
  // Up to this point the object still owns an unpublished file, so the caller may publish again,
  // perhaps elsewhere.
  if (r.error != 0) return fail(r);
  // Set before the directory is flushed: the file already has its final name, so a failure
  // reported below does not undo the publication, and a second publish is refused.
  m_published = true;
  m_name.clear();
  if (options.durable) {
    // The new name is an entry in the directory, so flushing the file alone would not make it
    // durable.
    const int e = detail::files::flush_all(dir.get());
    if (e != 0) return fail(failure(e));
  }
  const int closed = dir.close();
  if (closed != 0) return fail(failure(closed));
  clear_code(ec);
}

}  // namespace filesystem
}  // namespace orvex

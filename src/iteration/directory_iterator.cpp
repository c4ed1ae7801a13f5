// SPDX-License-Identifier: MIT

// Directory entries with their status caches, and the single-level
// iterator: its shared record, the read buffer and the reads.

#include "orvex/filesystem/directory.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "dir_itr_imp.hpp"
#include "internal.hpp"
#include "orvex/filesystem/file_status.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/filesystem/path_traits.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

namespace {

// A cached status answers a query only when both its kind and its
// permissions were learned: a failed query ({status_error, perms_not_known})
// and an unrecognised kind ({type_unknown, perms_not_known}) are asked again.
bool status_cached(const file_status& s) noexcept {
  return s.type() != status_error && s.permissions() != perms_not_known;
}

}  // namespace

void directory_entry::replace_filename(const filesystem::path& p, file_status st,
                                       file_status symlink_st) {
  const std::string& text = m_path.native();
  if (&p != &m_path && !text.empty() && text.back() != '/' &&
      p.native().find('/') == std::string::npos) {
    // The last element is a plain name, so the new text is no longer than
    // the old one followed by `p`. When the storage could not hold that,
    // appending `p` to the name first grows it while leaving the parent as it
    // is; if that allocation fails the entry is untouched. The cut and the
    // append below then reuse the storage and cannot fail, which keeps an
    // iterator usable after running out of memory without a copy per member.
    if (text.capacity() - text.size() < p.size()) m_path += p;
    m_path.remove_filename();
    m_path /= p;
  } else {
    filesystem::path next(m_path);
    next.remove_filename();
    next /= p;
    m_path.swap(next);
  }
  m_status = st;
  m_symlink_status = symlink_st;
}

file_status directory_entry::m_get_status(system::error_code* ec) const {
  if (!status_cached(m_status)) {
    // For anything but a link, the member's own status is also the status
    // its path resolves to, so a known one saves the stat call.
    if (!status_cached(m_symlink_status) || m_symlink_status.type() == symlink_file) {
      m_status = query_status(m_path, ec, true);
      return m_status;
    }
    m_status = m_symlink_status;
  }
  clear_code(ec);
  return m_status;
}

file_status directory_entry::m_get_symlink_status(system::error_code* ec) const {
  if (!status_cached(m_symlink_status)) {
    m_symlink_status = query_status(m_path, ec, false);
    return m_symlink_status;
  }
  clear_code(ec);
  return m_symlink_status;
}

namespace path_traits {

void dispatch(const directory_entry& de, std::string& to, const codecvt_type&) {
  to = de.path().native();
}

void dispatch(const directory_entry& de, std::string& to) { to = de.path().native(); }

}  // namespace path_traits

namespace detail {

// --- directory iterator ----------------------------------------------------------

// The parent of `p/name` is the same for every name (a name holds no '/'),
// so where remove_filename cuts and where /= then puts the name are found
// once, on the pending ".", instead of on every member's path.
void dir_itr_imp::start(const path& p) {
  dir_entry.assign(p / ".");
  const path& entry = dir_entry.m_path;
  const std::size_t end = entry.m_parent_path_end();
  if (end == std::string::npos || end == 0) {
    // Only "//" gets here: "//." is a root name of its own, so cutting its
    // last element would leave nothing, and the members would come out as
    // bare names that the system resolves against the working directory.
    // Each name goes where the pending "." stands instead ("//etc").
    name_pos = entry.m_text.size() - 1;
    return;
  }
  // Unless the parent ends with the root directory, /= puts a '/' after it,
  // and the text has one there already: the first of those remove_filename
  // dropped.
  name_pos = entry.m_text[end - 1] == '/' ? end : end + 1;
}

void dir_itr_imp::step(const char* name) {
  std::string& text = dir_entry.m_path.m_text;
  // In place while the storage holds the new text; a string that must grow
  // and cannot is left unchanged.
  text.replace(name_pos, text.size() - name_pos, name, std::strlen(name));
  dir_entry.m_status = file_status();
  dir_entry.m_symlink_status = file_status();
}

void intrusive_ptr_add_ref(dir_itr_imp* p) noexcept { add_reference(p); }

void intrusive_ptr_release(dir_itr_imp* p) noexcept {
  if (drop_reference(p)) {
    dir_itr_close(p->handle, p->buffer);
    delete p;
  }
}

error_code dir_itr_close(void*& handle, void*& buffer) noexcept {
  std::free(buffer);
  buffer = nullptr;
  if (handle == nullptr) return ok;
  DIR* dir = static_cast<DIR*>(handle);
  handle = nullptr;
  if (::closedir(dir) != 0) return error_code(errno, system_category());
  return error_code(0, system_category());
}

}  // namespace detail

namespace {

// Reads the next raw member of `handle` into `buffer`. Returns 0 and sets
// `result` (null at the end of the directory), or returns the error number.
int read_dir(void* handle, void* buffer, struct dirent*& result) noexcept {
  DIR* dir = static_cast<DIR*>(handle);
  struct dirent* entry = static_cast<struct dirent*>(buffer);
  errno = 0;
  if (::sysconf(_SC_THREAD_SAFE_FUNCTIONS) >= 0) {
    // readdir_r is deprecated by glibc in favour of readdir, whose stream
    // buffer is per directory; it is still the call that promises thread
    // safety wherever the platform claims thread-safe functions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const int rc = ::readdir_r(dir, entry, &result);
#pragma GCC diagnostic pop
    if (rc != 0) {
      result = nullptr;
      return errno != 0 ? errno : rc;
    }
    return 0;
  }
  errno = 0;
  struct dirent* raw = ::readdir(dir);
  if (raw == nullptr) {
    result = nullptr;
    return errno;
  }
  std::strcpy(entry->d_name, raw->d_name);
  result = entry;
  return 0;
}

}  // namespace

directory_iterator::directory_iterator(const path& p) : m_imp(new detail::dir_itr_imp()) {
  detail::directory_iterator_construct(*this, p, nullptr);
}

directory_iterator::directory_iterator(const path& p, system::error_code& ec) {
  detail::dir_itr_imp* imp = new (std::nothrow) detail::dir_itr_imp();
  if (imp == nullptr) {
    ec.assign(ENOMEM, generic_category());
    return;
  }
  m_imp.reset(imp);
  detail::directory_iterator_construct(*this, p, &ec);
}

const directory_entry& directory_iterator::operator*() const noexcept { return m_imp->dir_entry; }

bool directory_iterator::m_closed() const noexcept { return m_imp->handle == nullptr; }

namespace detail {

void directory_iterator_construct(directory_iterator& it, const path& p, error_code* ec) {
  try {
    if (p.empty()) {
      // The record stays, with no stream open, so the iterator equals the end.
      report(not_found_error_code, p, ec, message_of::directory_construct);
      return;
    }
    if (reject_nul(p, ec, message_of::directory_construct)) {
      it.m_imp.reset();
      return;
    }
    clear_code(ec);

    dir_itr_imp& imp = *it.m_imp;
    imp.handle = ::opendir(p.c_str());
    if (imp.handle == nullptr) {
      const int e = errno;
      it.m_imp.reset();
      error(e, p, ec, message_of::directory_construct);
      return;
    }
    void* buffer = std::malloc(dir_buffer_size);
    if (buffer == nullptr) {
      it.m_imp.reset();  // closes the stream
      error(ENOMEM, p, ec, message_of::directory_construct);
      return;
    }
    std::memset(buffer, 0, dir_buffer_size);
    imp.buffer = buffer;

    // The pending name is ".", which the first increment skips on its way to
    // the first real member; its replacement keeps `p` as the parent.
    imp.start(p);
    directory_iterator_increment(it, ec);
    // A failure there is already the end, but running out of memory leaves
    // the record standing on "."; a fresh iterator never shows that.
    if (ec && ec->failed()) it.m_imp.reset();
  } catch (const std::bad_alloc&) {
    it.m_imp.reset();
    if (ec == nullptr) throw;
    ec->assign(ENOMEM, generic_category());
  }
}

void directory_iterator_increment(directory_iterator& it, error_code* ec) {
  clear_code(ec);
  dir_itr_imp& imp = *it.m_imp;
  // The number of a failed read or close, from the system. A plain number
  // keeps the making of a code out of the step.
  int failure = 0;
  try {
    for (;;) {
      struct dirent* result = nullptr;
      failure = read_dir(imp.handle, imp.buffer, result);
      if (failure != 0) break;
      if (result == nullptr) {
        failure = dir_itr_close(imp.handle, imp.buffer).value();
        if (failure != 0) break;
        it.m_imp.reset();
        return;
      }
      if (is_dot_or_dot_dot(result->d_name)) continue;
      imp.step(result->d_name);
      return;
    }
  } catch (const std::bad_alloc&) {
    if (ec == nullptr) throw;
    ec->assign(ENOMEM, generic_category());
    return;
  }

  // The iterator becomes the end at once; other copies keep the record,
  // which is released here (or while the exception leaves) if none does.
  intrusive_ptr<dir_itr_imp> held;
  held.swap(it.m_imp);
  if (ec) {
    ec->assign(failure, system_category());
    return;
  }
  throw filesystem_error(message_of::directory_increment, held->dir_entry.path().parent_path(),
                         error_code(failure, system_category()));
}

}  // namespace detail

}  // namespace filesystem
}  // namespace orvex

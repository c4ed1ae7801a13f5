// src/copy/copy_entry.hpp (not installed)
//
// What the copy of anything (copy_tree.cpp) shares between the entries it
// copies: the reporting of its failures with both paths, the progress
// totals, and the copy of a link or a FIFO under the options for an
// existing destination (copy_entry.cpp). Regular files go through
// regular_copy.hpp.

#ifndef ORVEX_FS_SRC_COPY_ENTRY_HPP
#define ORVEX_FS_SRC_COPY_ENTRY_HPP

#include <sys/stat.h>

#include <string>

#include "internal.hpp"
#include "orvex/filesystem/copy.hpp"
#include "orvex/filesystem/walk.hpp"
#include "orvex/system/error_code.hpp"
#include "regular_copy.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

// Where the failures of one copy go: to the caller's callback, whose
// answer decides how the copy goes on; or, without one, the first failure
// ends the copy and `finish` reports it (stored in `ec`, or thrown). A
// `deferred` failure (an entry of a kind that is not copied) does not end
// the copy; it is reported at the end unless a failure that did end it
// comes after.
class copy_reporter {
 public:
  copy_reporter(walk_error_fn on_error, void* context) noexcept
      : m_on_error(on_error), m_context(context) {}

  walk_action fail(const error_code& code, const std::string& from, const std::string& to,
                   bool deferred = false);
  walk_action fail(const copy_result& r, const std::string& from, const std::string& to) {
    return fail(code_of(r), from, to);
  }

  // True once a failure has ended the copy (without a callback).
  bool ended() const noexcept { return m_ended; }

  // The copy is over: the failure kept is reported, else `ec` is cleared.
  void finish(error_code* ec);

 private:
  walk_error_fn m_on_error;
  void* m_context;
  bool m_kept = false;
  bool m_ended = false;
  error_code m_code;
  std::string m_from, m_to;
};

// The totals handed to the caller's progress callback, if any.
class copy_counter {
 public:
  copy_counter(copy_progress_fn on_progress, void* context) noexcept
      : m_on_progress(on_progress), m_context(context) {}

  void made(std::uint64_t bytes) {
    ++m_totals.entries;
    m_totals.bytes += bytes;
    if (m_on_progress) m_on_progress(m_context, m_totals);
  }

 private:
  copy_progress_fn m_on_progress;
  void* m_context;
  copy_progress m_totals;
};

// A link or a FIFO to copy: `link_text` is a link's text, null for a
// FIFO; `st` the source's own status (a link's, not its target's).
struct special_source {
  const char* link_text;
  const struct stat* st;
};

// Makes `name` in `to_dir` a copy of `src` under valid `options`, as
// copy_opened_regular does for a file: created anew (symlinkat, or
// mkfifoat given its mode by descriptor), or, for an existing destination,
// nothing (EEXIST) without an option for it, left alone under
// keep_existing, and under the replacing options made under a temporary
// name renamed over the old one. Only a regular file, a link or a FIFO is
// replaced: a directory there is EISDIR, any other kind EINVAL, the source
// itself EINVAL (all judged). keep_times gives the copy the source's times
// (a link's own). On failure, what was made is removed.
ORVEX_FS_HIDDEN copy_result copy_special(const special_source& src, int to_dir, const char* to_name,
                                         copy_options options) noexcept;

// The text of the link `name` in `dir` into `text`. 0 or an errno (EINVAL:
// not a link).
ORVEX_FS_HIDDEN int read_link_at(int dir, const char* name, std::string& text);

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_FS_SRC_COPY_ENTRY_HPP

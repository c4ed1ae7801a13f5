// SPDX-License-Identifier: MIT

// Paths resolved against the file system: absolute, system_complete,
// canonical (every link, "." and ".." resolved), weakly canonical,
// relative and proximate.

#include "orvex/filesystem/operations.hpp"

#include <cerrno>
#include <climits>
#include <string>

#include "internal.hpp"
#include "orvex/filesystem/file_status.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

namespace {

// A scan that a tree changed under it keeps sending back to a link could go
// on for ever; the system gives up path resolution after this many links,
// and canonical gives up after as many restarts.
#ifdef SYMLOOP_MAX
constexpr int max_link_restarts = SYMLOOP_MAX;
#else
constexpr int max_link_restarts = 40;  // the Linux kernel's limit
#endif

bool is_dot_element(const path& element) noexcept {
  const std::string& s = element.native();
  return s.size() == 1 && s[0] == '.';
}

bool is_dot_dot_element(const path& element) noexcept {
  const std::string& s = element.native();
  return s.size() == 2 && s[0] == '.' && s[1] == '.';
}

}  // namespace

path absolute(const path& p, const path& base) {
  const path abs_base =
      base.has_root_directory() ? base : absolute(base, detail::current_path(nullptr));
  if (p.empty()) return abs_base;

  if (p.has_root_name()) {
    if (p.has_root_directory()) return p;
    path result = p.root_name();
    result /= abs_base.root_directory();
    result /= abs_base.relative_path();
    result /= p.relative_path();
    return result;
  }
  if (p.has_root_directory()) {
    path result = abs_base.root_name();
    if (result.empty()) return p;
    result /= p;
    return result;
  }
  path result = abs_base;
  result /= p;
  return result;
}

namespace detail {

// The error code is accepted for symmetry with the other operations and never
// written: the only failure, reading the working directory, always throws.
path system_complete(const path& p, error_code*) {
  if (p.empty() || p.has_root_directory()) return p;
  path result = current_path(nullptr);
  result /= p;
  return result;
}

path canonical(const path& p, const path& base, error_code* ec) {
  path made_absolute;
  if (!p.has_root_directory()) made_absolute = absolute(p, base);
  const path& original = made_absolute.empty() ? p : made_absolute;
  if (reject_nul(original, ec, message_of::canonical)) return path();

  error_code local;
  const file_status whole = status(original, &local);
  if (whole.type() == file_not_found) {
    report(error_code(ENOENT, generic_category()), original, ec, message_of::canonical);
    return path();
  }
  if (local.value() != 0) {
    report(local, original, ec, message_of::canonical);
    return path();
  }

  // The first scan walks the original itself; each restart walks a rewritten
  // source.
  const path* scanned = &original;
  path source;
  int restarts = 0;

  // Without a caller's code the element queries still report into one, so
  // that an element vanishing during the scan is thrown rather than taken
  // for a plain name.
  error_code* const probe = ec ? ec : &local;
  // Taken from the original once: a restart does not move it.
  const path root = original.root_path();
  path result;
  for (;;) {
    result.clear();
    bool restarted = false;
    const path::iterator last = scanned->end();
    for (path::iterator itr = scanned->begin(); itr != last; ++itr) {
      const path& element = *itr;
      if (is_dot_element(element)) continue;
      if (is_dot_dot_element(element)) {
        if (result.compare(root) != 0) result.remove_filename();
        continue;
      }
      result /= element;
      // Built from the checked source and link texts, which hold no NUL.
      const file_status st = query_checked_status(result, probe, false);
      if (probe->value() != 0) {
        if (!ec) throw filesystem_error(message_of::status, result, local);
        return path();
      }
      if (st.type() != symlink_file) continue;

      if (restarts == max_link_restarts) {
        error(ELOOP, original, ec, message_of::canonical);
        return path();
      }
      ++restarts;
      path next = read_symlink(result, ec);
      if (ec && ec->value() != 0) return path();
      result.remove_filename();
      if (!next.has_root_directory()) next = result / next;
      for (++itr; itr != last; ++itr) next /= *itr;
      source.swap(next);
      scanned = &source;
      restarted = true;
      break;
    }
    if (!restarted) break;
  }
  clear_code(ec);
  return result;
}

path weakly_canonical(const path& p, error_code* ec) {
  if (reject_nul(p, ec, message_of::weakly_canonical)) return path();

  path head(p);
  path tail;
  error_code local;
  path::iterator itr = p.end();

  while (!head.empty()) {
    const file_status st = status(head, &local);
    if (st.type() == status_error) {
      error(local.value(), head, ec, message_of::weakly_canonical);
      return path();
    }
    clear_code(ec);
    if (st.type() != file_not_found) break;
    head.remove_filename();
    --itr;
  }

  bool has_dots = false;
  for (const path::iterator last = p.end(); itr != last; ++itr) {
    has_dots = has_dots || is_dot_element(*itr) || is_dot_dot_element(*itr);
    tail /= *itr;
  }

  if (head.empty()) {
    clear_code(ec);
    return p.lexically_normal();
  }

  path resolved = canonical(head, current_path(nullptr), &local);
  if (error(local.value(), head, ec, message_of::weakly_canonical)) return path();

  if (tail.empty()) return resolved;
  resolved /= tail;
  if (has_dots) return resolved.lexically_normal();
  return resolved;
}

namespace {

// `p` and `base` made weakly canonical, the base first; false when one of
// them failed, which is reported with that operand.
bool resolve_both(const path& p, const path& base, path& resolved_p, path& resolved_base,
                  error_code* ec, const char* message) {
  if (reject_nul(base, ec, message) || reject_nul(p, ec, message)) return false;
  error_code local;
  resolved_base = weakly_canonical(base, &local);
  if (error(local.value(), base, ec, message)) return false;
  resolved_p = weakly_canonical(p, &local);
  return !error(local.value(), p, ec, message);
}

}  // namespace

path relative(const path& p, const path& base, error_code* ec) {
  path wc_p, wc_base;
  if (!resolve_both(p, base, wc_p, wc_base, ec, message_of::relative)) return path();
  return wc_p.lexically_relative(wc_base);
}

path proximate(const path& p, const path& base, error_code* ec) {
  path wc_p, wc_base;
  if (!resolve_both(p, base, wc_p, wc_base, ec, message_of::proximate)) return path();
  return wc_p.lexically_proximate(wc_base);
}

}  // namespace detail

}  // namespace filesystem
}  // namespace orvex

// SPDX-License-Identifier: MIT

// orvex/filesystem/glob.hpp
//
// Patterns over paths: `glob_pattern`, a compiled shell pattern that can be
// matched against names and relative paths, and `glob`, every existing path
// a pattern matches, found on the tree engine that `walk` uses.
//
// The language is the shell's pathname expansion, byte for byte as bash 5.2
// expands it under `LC_ALL=C` with `shopt -s globstar nullglob` and
// `shopt -u dotglob extglob` (docs/guide/queries.md lists the few places
// where the results differ, and why):
// - `*` matches any run of bytes in a name, `?` any one byte;
// - `[...]` one byte of a set: single bytes, ranges `a-z` (by byte value),
//   classes `[:alpha:]` `[:digit:]` `[:alnum:]` `[:upper:]` `[:lower:]`
//   `[:space:]` `[:blank:]` `[:punct:]` `[:print:]` `[:graph:]` `[:cntrl:]`
//   `[:xdigit:]` `[:word:]` (as in the C locale), `[=c=]` and `[.c.]` for the
//   byte c, `[.name.]` for the characters POSIX names (`[.hyphen.]`); `!` or
//   `^` first negates it; `]` first is a member; `\` escapes a member. A `[`
//   without its closing `]` is an ordinary byte, as bash takes it, and so is
//   a member bash does not know (an unknown class matches no byte);
// - `\` makes the next byte ordinary;
// - `/` separates elements and is matched by itself alone (never by `*`,
//   `?` or a set); an element that is exactly `**` matches zero or more
//   directories, and as the last element everything below (`dir/**` gives
//   `dir/` itself and all below it); `**` inside an element (`a**b`) is `*`;
//   a trailing `/` (`*/`) matches directories only;
// - a name starting with `.` is matched only by an element that writes the
//   `.` (`.*`, `.git`), and `**` neither matches nor enters such names,
//   unless `glob_flags::hidden`; `.` and `..` are never matched by an
//   element holding a wildcard.
// Matching is on the bytes of the native text: no locale, no character
// decoding (`?` matches one byte of a UTF-8 sequence), no case folding
// unless `glob_flags::ignore_case` (ASCII letters only).
//
// Thread safety: a `glob_pattern` is immutable once made; one pattern may be
// matched, copied and globbed with from any number of threads at once
// (copies share the compiled form). `glob` starts threads only when
// `glob_options::threads` asks for more than one, and every one has joined
// before it returns (also when it throws); then `glob_each`'s callback is
// called from all of them at once (the caller's thread among them) and must
// be safe for that. The number is a request, as for `walk`: fewer may run
// (the descriptor limit, a thread the system will not start). Searches may
// run at the same time on any threads.
//
// Failures: a pattern the shell could not have written (a NUL byte, a `\` at
// the very end) is refused when it is made: EINVAL, generic category,
// "orvex::filesystem::glob_pattern", the pattern's text as the path. In
// `glob`, a literal start of the pattern that does not exist (or is not a
// directory) gives no results, not a failure; a directory the walk cannot
// open or read, an entry whose kind cannot be learned, an evicted directory
// that cannot be re-entered as itself and a cycle of followed links are
// failures ("orvex::filesystem::glob", the path concerned), in the three
// forms of `walk`: thrown at the first one, stored in an `error_code` at the
// first one (which ends the search and gives no results), or handed one by one to `on_error(const filesystem_error&)`,
// whose `walk_action` decides (`proceed`, `skip` the rest of that
// directory, `stop`). With `skip_denied`, a directory that may not be opened
// is passed over silently. Exceptions from the callbacks and from
// allocation propagate.

#ifndef ORVEX_FILESYSTEM_GLOB_HPP
#define ORVEX_FILESYSTEM_GLOB_HPP

#include "orvex/system/config.hpp"
#ifdef ORVEX_CXX17

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "orvex/filesystem/exception.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/filesystem/walk.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

// How a pattern matches, combined with `|`.
enum class glob_flags : unsigned {
  none = 0,
  hidden = 1u << 0,       // wildcards and `**` match names starting with `.` too
                          // (never `.` and `..`), as bash's dotglob
  ignore_case = 1u << 1,  // ASCII letters match either case, as bash's nocaseglob
};

// The flags combined, intersected, and tested for any of `which`.
constexpr glob_flags operator|(glob_flags a, glob_flags b) noexcept {
  return static_cast<glob_flags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr glob_flags operator&(glob_flags a, glob_flags b) noexcept {
  return static_cast<glob_flags>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}
constexpr bool has(glob_flags flags, glob_flags which) noexcept {
  return (flags & which) != glob_flags::none;
}

namespace detail {
struct glob_pattern_imp;
struct glob_access;
}  // namespace detail

// A compiled pattern (see the language above).
class ORVEX_API glob_pattern {
 public:
  // The empty pattern, which matches nothing.
  glob_pattern() noexcept = default;

  // Compiles `text`. Throws `filesystem_error` (EINVAL, generic category,
  // "orvex::filesystem::glob_pattern", `text` as the path) when it holds a
  // NUL byte or ends in a lone `\`; std::bad_alloc.
  explicit glob_pattern(const std::string& text, glob_flags flags = glob_flags::none);
  // As above; a refusal is stored in `ec` and leaves the empty pattern.
  glob_pattern(const std::string& text, glob_flags flags, system::error_code& ec);

  // The text it was made from, and its flags.
  const std::string& text() const noexcept;
  glob_flags flags() const noexcept;

  // Whether the pattern is one element (no `/` of its own) that matches
  // the name `name` (no `/` in it: a name holding `/` never matches).
  // Never throws.
  bool match(const std::string& name) const noexcept;
  bool match(const char* name) const noexcept;

  // Whether the pattern matches the relative path `relative`, elements
  // split at `/` (runs of `/` count as one). A `relative` ending in `/`
  // names a directory: only such a path matches a pattern ending in `/`, or
  // the zero case of a last `**` (`src/**` matches "src/", not "src"). An
  // absolute pattern matches only an absolute path. Throws std::bad_alloc
  // only.
  bool match_path(const std::string& relative) const;

 private:
  friend struct detail::glob_access;
  std::shared_ptr<const detail::glob_pattern_imp> m_imp;
};

// Where `glob` starts, how it treats links and unreadable directories, and
// on how many threads it lists.
struct glob_options {
  // Where relative patterns start (empty: the working directory); absolute
  // patterns ignore it. Results are spelled as the pattern spells them,
  // relative to `base`; failures name paths with `base` in front. The base
  // is taken as part of the pattern's literal start: it is not opened
  // unless the pattern lists it (one that may be passed through but not
  // read serves "dir/*"), and one that does not exist gives no results.
  path base;
  // Links to directories are entered where an element other than `**`
  // matches them, as bash enters them; `**` matches a link's name but never
  // enters it (so that the search cannot go round a cycle), and a link that
  // leads back up the branch is a failure (ELOOP) and not entered. Without
  // it no link is entered nor taken for a directory (a trailing `/` does
  // not match it); links are matched as names either way. The literal
  // start of a pattern is opened as the system resolves it, links and all.
  bool follow_symlinks = false;
  // Directories that may not be opened (EACCES, EPERM) are passed over, not
  // reported.
  bool skip_denied = false;
  // Threads to search on; 0 counts as 1.
  unsigned threads = 1;
};

namespace detail {

using glob_match_fn = walk_action (*)(void* context, const path& match);

// The search behind the public forms: `on_match` null collects into
// `results` (sorted at the end); `on_error` null reports through `ec`
// (null: throw) and stops at the first failure.
ORVEX_API void glob(const glob_pattern& pattern, const glob_options& options,
                    std::vector<path>* results, glob_match_fn on_match, void* match_context,
                    walk_error_fn on_error, void* error_context, system::error_code* ec);

// A pattern compiled for the forms that take its text; a refusal is
// reported as `glob_pattern` reports it, with `ec` or without.
ORVEX_API glob_pattern compile_glob(const std::string& text, system::error_code* ec);

template <class OnMatch>
walk_action glob_match_call(void* context, const path& match) {
  OnMatch& on_match = *static_cast<OnMatch*>(context);
  using result = decltype(on_match(match));
  if constexpr (std::is_void<result>::value) {
    on_match(match);
    return walk_action::proceed;
  } else {
    return on_match(match);
  }
}

template <class T>
using not_error_code = std::enable_if_t<!std::is_same<std::decay_t<T>, system::error_code>::value>;

}  // namespace detail

// Every existing path that `pattern` matches, sorted by the bytes of each
// whole path (as bash sorts them under LC_ALL=C), each once; directories
// matched by a pattern ending in `/` carry that `/`. Throws
// `filesystem_error` at the first failure (see above).
inline std::vector<path> glob(const glob_pattern& pattern,
                              const glob_options& options = glob_options()) {
  std::vector<path> results;
  detail::glob(pattern, options, &results, nullptr, nullptr, nullptr, nullptr, nullptr);
  return results;
}

// As above; the first failure is stored in `ec`, ends the search and gives
// no results.
inline std::vector<path> glob(const glob_pattern& pattern, const glob_options& options,
                              system::error_code& ec) {
  std::vector<path> results;
  detail::glob(pattern, options, &results, nullptr, nullptr, nullptr, nullptr, &ec);
  return results;
}

// As above; every failure goes to `on_error(const filesystem_error&)`,
// whose answer decides how the search goes on.
template <class OnError, class = detail::not_error_code<OnError>>
std::vector<path> glob(const glob_pattern& pattern, const glob_options& options,
                       OnError&& on_error) {
  using E = std::remove_reference_t<OnError>;
  std::vector<path> results;
  detail::glob(pattern, options, &results, nullptr, nullptr, &detail::walk_error_call<E>,
               detail::walk_context(on_error), nullptr);
  return results;
}

// The forms above for a pattern's text, compiled with no flags: a refused
// pattern is thrown, stored in `ec` or handed to `on_error` (whose answer
// then does not matter) as `glob_pattern` reports it.
inline std::vector<path> glob(const std::string& pattern,
                              const glob_options& options = glob_options()) {
  return glob(detail::compile_glob(pattern, nullptr), options);
}
inline std::vector<path> glob(const std::string& pattern, const glob_options& options,
                              system::error_code& ec) {
  const glob_pattern compiled = detail::compile_glob(pattern, &ec);
  if (ec) return std::vector<path>();
  return glob(compiled, options, ec);
}
template <class OnError, class = detail::not_error_code<OnError>>
std::vector<path> glob(const std::string& pattern, const glob_options& options,
                       OnError&& on_error) {
  system::error_code ec;
  const glob_pattern compiled = detail::compile_glob(pattern, &ec);
  if (ec) {
    on_error(filesystem_error("orvex::filesystem::glob_pattern", path(pattern), ec));
    return std::vector<path>();
  }
  return glob(compiled, options, std::forward<OnError>(on_error));
}

// Calls `on_match(const path&)` for every existing path `pattern` matches,
// as it is found: unsorted, and with several threads from all of them at
// once. It returns a `walk_action` (or nothing, meaning `proceed`): `stop`
// ends the search; `skip` goes on, but not below that match.
// Throws `filesystem_error` at the first failure; exceptions of `on_match`
// propagate.
template <class OnMatch>
void glob_each(const glob_pattern& pattern, OnMatch&& on_match,
               const glob_options& options = glob_options()) {
  using M = std::remove_reference_t<OnMatch>;
  detail::glob(pattern, options, nullptr, &detail::glob_match_call<M>,
               detail::walk_context(on_match), nullptr, nullptr, nullptr);
}

// As above; the first failure is stored in `ec` and ends the search.
template <class OnMatch>
void glob_each(const glob_pattern& pattern, OnMatch&& on_match, const glob_options& options,
               system::error_code& ec) {
  using M = std::remove_reference_t<OnMatch>;
  detail::glob(pattern, options, nullptr, &detail::glob_match_call<M>,
               detail::walk_context(on_match), nullptr, nullptr, &ec);
}

// As above; every failure goes to `on_error(const filesystem_error&)`.
template <class OnMatch, class OnError, class = detail::not_error_code<OnError>>
void glob_each(const glob_pattern& pattern, OnMatch&& on_match, const glob_options& options,
               OnError&& on_error) {
  using M = std::remove_reference_t<OnMatch>;
  using E = std::remove_reference_t<OnError>;
  detail::glob(pattern, options, nullptr, &detail::glob_match_call<M>,
               detail::walk_context(on_match), &detail::walk_error_call<E>,
               detail::walk_context(on_error), nullptr);
}

}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_CXX17
#endif  // ORVEX_FILESYSTEM_GLOB_HPP

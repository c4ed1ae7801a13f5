// SPDX-License-Identifier: MIT

// The search for the paths a pattern matches: the literal start of the
// pattern opened directly, then the tree engine below it, entering only the
// directories whose members can still match. Each directory's set of
// elements its members may match next travels with it as the engine's tag
// (a bit mask, or for patterns longer than the tag has bits a set kept in a
// table of this search), so that a directory handed to another thread keeps
// it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal.hpp"
#include "orvex/filesystem/glob.hpp"
#include "query/glob_imp.hpp"
#include "query/query_report.hpp"
#include "tree/tree_engine.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

namespace {

// The wide sets of one search, each kept once; a tag is the address of
// one of them.
class wide_sets {
 public:
  std::uintptr_t intern(const std::vector<std::uint64_t>& set) {
    std::vector<std::uint64_t> key = set;
    while (!key.empty() && key.back() == 0) key.pop_back();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sets.emplace(std::move(key), 0).first;
    return reinterpret_cast<std::uintptr_t>(&it->first);
  }
  static const std::vector<std::uint64_t>& of(std::uintptr_t tag) noexcept {
    return *reinterpret_cast<const std::vector<std::uint64_t>*>(tag);
  }

 private:
  std::mutex m_mutex;
  std::map<std::vector<std::uint64_t>, int> m_sets;
};

// The byte of `s` at `d`, or -1 past its end (which sorts first).
inline int byte_at(std::string_view s, std::size_t d) noexcept {
  return d < s.size() ? static_cast<unsigned char>(s[d]) : -1;
}

// Sorts texts that agree on their first `d` bytes, by their bytes: a
// three-way radix quicksort, which looks at each byte of the long common
// starts of a search's results (a directory's path before each name) once
// rather than in every comparison. No recursion deeper than log2(n).
void sort_texts(std::string_view* a, std::size_t n, std::size_t d) {
  while (n > 1) {
    if (n < 12) {
      for (std::size_t i = 1; i < n; ++i)
        for (std::size_t k = i; k > 0 && a[k].substr(d) < a[k - 1].substr(d); --k)
          std::swap(a[k], a[k - 1]);
      return;
    }
    const int pivot = byte_at(a[n / 2], d);
    std::size_t lt = 0, i = 0, gt = n;
    while (i < gt) {
      const int c = byte_at(a[i], d);
      if (c < pivot)
        std::swap(a[lt++], a[i++]);
      else if (c > pivot)
        std::swap(a[i], a[--gt]);
      else
        ++i;
    }
    // The three parts: below the pivot, above it (both still from `d`),
    // and equal to it (from d + 1; none left when they all ended at d). The
    // two smaller are sorted by recursion, the largest by the loop, so the
    // depth of the recursion stays below log2(n).
    struct part {
      std::string_view* a;
      std::size_t n, d;
    } parts[3] = {{a, lt, d}, {a + gt, n - gt, d}, {a + lt, pivot < 0 ? 0 : gt - lt, d + 1}};
    std::size_t largest = 0;
    for (std::size_t k = 1; k < 3; ++k)
      if (parts[k].n > parts[largest].n) largest = k;
    for (std::size_t k = 0; k < 3; ++k)
      if (k != largest) sort_texts(parts[k].a, parts[k].n, parts[k].d);
    a = parts[largest].a;
    n = parts[largest].n;
    d = parts[largest].d;
  }
}

// What one thread found: the texts one after another, and where each starts.
struct found_texts {
  std::string bytes;
  std::vector<std::size_t> starts;
};

class glob_visitor final : public tree::visitor {
 public:
  glob_visitor(const glob_pattern_imp& p, bool wide, glob_match_fn on_match, void* match_context, query_reporter& report,
               const std::string& base)
      : m_p(p),
        m_first(p.prefix_count),
        m_wide(wide),
        m_on_match(on_match),
        m_match_context(match_context),
        m_report(report),
        m_base(base) {}

  wide_sets& sets() noexcept { return m_sets; }

  // A result (with a '/' after it when `slash`): collected per thread, or
  // handed to the caller's callback.
  tree::step found(const std::string& text, bool slash = false) {
    if (m_on_match) return tree::step_of(m_on_match(m_match_context, path(slash ? text + '/' : text)));
    found_texts& f = m_found.local();
    f.starts.push_back(f.bytes.size());
    f.bytes += text;
    if (slash) f.bytes += '/';
    return tree::step::proceed;
  }

  tree::step visit(tree::entry& e) override {
    if (e.what == tree::event::post) return tree::step::proceed;
    const bool is_dir = e.what == tree::event::pre;
    const std::size_t len = std::strlen(e.name);
    bool match;
    std::uintptr_t next = 0;
    if (!m_wide) {
      const glob_step s = step_over(m_p, m_first, static_cast<std::uint64_t>(e.parent_tag),
                                    e.name, len, is_dir, e.followed);
      match = s.match;
      next = static_cast<std::uintptr_t>(s.next);
    } else {
      glob_wide_step& s = m_step.local();
      step_over_wide(m_p, m_first, wide_sets::of(e.parent_tag), e.name, len, is_dir, e.followed,
                     s);
      match = s.match;
      bool any = false;
      for (std::uint64_t w : s.next) any = any || w != 0;
      if (any) next = m_sets.intern(s.next);
    }
    if (match) {
      const tree::step answer = found(*e.path, m_p.dir_only);
      if (answer == tree::step::stop) return answer;
      if (answer == tree::step::skip) return is_dir ? tree::step::skip : tree::step::proceed;
    }
    if (!is_dir) return tree::step::proceed;
    if (next == 0) return tree::step::skip;
    e.tag = next;
    return tree::step::proceed;
  }

  tree::step failed(const tree::failure& f) override { return m_report.fail(f.code, where(*f.path)); }

  // A path of the search as the caller knows it: below the base.
  std::string where(const std::string& spelled) const {
    if (m_base.empty() || (!spelled.empty() && spelled[0] == '/')) return spelled;
    std::string w = m_base;
    if (w.back() != '/') w += '/';
    return w + spelled;
  }

  // Everything found, sorted by the bytes of each whole path. The texts are
  // sorted where they lie, each thread's packed in one buffer, and become
  // paths only then.
  void collect_sorted(std::vector<path>& out) {
    std::vector<std::string_view> views;
    m_found.for_each([&](found_texts& f) {
      for (std::size_t i = 0; i < f.starts.size(); ++i) {
        const std::size_t end = i + 1 < f.starts.size() ? f.starts[i + 1] : f.bytes.size();
        views.emplace_back(f.bytes.data() + f.starts[i], end - f.starts[i]);
      }
    });
    sort_texts(views.data(), views.size(), 0);
    out.clear();
    out.reserve(views.size());
    for (const std::string_view& v : views) out.emplace_back(std::string(v));
  }

 private:
  const glob_pattern_imp& m_p;
  const std::size_t m_first;
  const bool m_wide;
  glob_match_fn m_on_match;
  void* m_match_context;
  query_reporter& m_report;
  const std::string& m_base;
  per_thread<found_texts> m_found;
  per_thread<glob_wide_step> m_step;
  wide_sets m_sets;
};

bool denied(int err) noexcept { return err == EACCES || err == EPERM; }

}  // namespace

void glob(const glob_pattern& pattern, const glob_options& options, std::vector<path>* results,
          glob_match_fn on_match, void* match_context, walk_error_fn on_error,
          void* error_context, error_code* ec) {
  clear_code(ec);
  query_reporter report(query_message::glob, on_error, error_context, ec);
  const glob_pattern_imp* pp = glob_access::imp(pattern);
  if (!pp) return;
  const glob_pattern_imp& p = *pp;
  if (p.elements.empty() && !p.absolute) return;
  if (holds_nul(options.base)) {
    report.fail(error_code(EINVAL, generic_category()), options.base.native());
    return;
  }
  const std::string& base = options.base.native();

  // Relative patterns start from the base, which is never opened itself
  // unless the pattern lists it: a base one may pass through but not read
  // serves a pattern with a literal start.
  auto system_path = [&](const std::string& spelled) {
    if (p.absolute || base.empty()) return spelled.empty() ? std::string(".") : spelled;
    std::string w = base;
    if (w.back() != '/') w += '/';
    return w + spelled;
  };

  // A set travels as the engine's tag: as a bit mask while it fits in one
  // (32 elements on a 32-bit system, 64 on a 64-bit one).
  const bool wide = p.elements.size() - p.prefix_count > sizeof(std::uintptr_t) * 8;
  glob_visitor v(p, wide, on_match, match_context, report, base);
  // What the search found, handed over unless the `ec` form failed.
  auto finish = [&] {
    if (!results) return;
    results->clear();
    if (!(ec && report.failed())) v.collect_sorted(*results);
  };

  // A pattern without a wildcard past its literal start names one path:
  // asked of the system, never listed.
  if (p.prefix_count == p.elements.size() || (p.prefix_count + 1 == p.elements.size() &&
                                              p.elements.back().kind == glob_element::literal)) {
    std::string spelled = p.prefix_text;
    if (!p.elements.empty()) spelled += p.elements.back().text;
    struct stat st;
    const int flags = p.dir_only ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::fstatat(AT_FDCWD, system_path(spelled).c_str(), &st, flags) != 0) {
      const int err = errno;
      if (err != ENOENT && err != ENOTDIR && !(options.skip_denied && denied(err)))
        report.fail(err, v.where(spelled));
    } else if (!p.dir_only || S_ISDIR(st.st_mode)) {
      v.found(spelled, p.dir_only && (spelled.empty() || spelled.back() != '/'));
    }
    finish();
    return;
  }

  // The literal start, opened as the system resolves it.
  const std::string& start = p.start_text;
  const std::string start_path = system_path(p.prefix_text);
  descriptor root(::open(start_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR && !(options.skip_denied && denied(err)))
      report.fail(err, start_path);
    return;
  }

  tree::options opts;
  opts.follow = options.follow_symlinks;
  opts.skip_denied = options.skip_denied;
  opts.threads = options.threads == 0 ? 1 : options.threads;
  // The elements the start's members may match; the start itself is a
  // result when a run of `**` ends the pattern ("dir/**" gives "dir/").
  bool start_matches;
  if (!wide) {
    std::uint64_t set = 0;
    start_matches = close_over(p, p.prefix_count, p.prefix_count, set);
    opts.root_tag = static_cast<std::uintptr_t>(set);
  } else {
    std::vector<std::uint64_t> set;
    start_matches = close_over_wide(p, p.prefix_count, p.prefix_count, set);
    opts.root_tag = v.sets().intern(set);
  }
  if (start_matches && !start.empty() && v.found(start) == tree::step::stop) {
    finish();
    return;
  }
  tree::run(root.release(), start, opts, v);
  finish();
}

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

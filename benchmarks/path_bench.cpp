// SPDX-License-Identifier: MIT

// Lexical path operations on real paths: this library against the standard
// library's path type (as a peer) and, where the operation allows it, a bare
// loop over the string doing the same work.
//
// The corpus is every path under /usr/include (or under the directory named
// by ORVEX_BENCH_ROOT), gathered once at startup. Each benchmark runs over the
// whole corpus per iteration and reports paths per second. For figures worth
// comparing, run them all interleaved and repeated:
//   path_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//              --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "orvex/filesystem/path.hpp"

namespace {

namespace ofs = orvex::filesystem;
namespace sfs = std::filesystem;

// Depth first, without following links; the stream is closed on every way
// out of a level.
void gather(const std::string& dir, std::vector<std::string>& out) {
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return;
  std::vector<std::string> subdirs;
  while (const dirent* entry = readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    std::string child = dir + "/" + entry->d_name;
    if (entry->d_type == DT_DIR) subdirs.push_back(child);
    out.push_back(std::move(child));
  }
  closedir(stream);
  for (const std::string& sub : subdirs) gather(sub, out);
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> paths = [] {
    const char* root = std::getenv("ORVEX_BENCH_ROOT");
    std::vector<std::string> out;
    gather(root != nullptr ? root : "/usr/include", out);
    if (out.empty()) out = {"/usr/include/stdio.h", "/usr/include/sys/types.h", "a/b/c.d"};
    return out;
  }();
  return paths;
}

// The same real paths made untidy the way hand-written ones are: doubled
// separators, "." elements, a detour through a sibling and back, a trailing
// separator. Used to give lexically_normal something to do.
const std::vector<std::string>& untidy_corpus() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    std::size_t n = 0;
    for (const std::string& p : corpus()) {
      std::string q;
      std::size_t seps = 0;
      for (char c : p) {
        q += c;
        if (c != '/') continue;
        switch ((n + seps++) % 4) {
          case 0:
            q += "./";
            break;
          case 1:
            q += '/';
            break;
          case 2:
            q += "x/../";
            break;
          default:
            break;
        }
      }
      if (n++ % 3 == 0) q += '/';
      out.push_back(std::move(q));
    }
    return out;
  }();
  return paths;
}

template <class Path>
std::vector<Path> built(const std::vector<std::string>& texts) {
  return std::vector<Path>(texts.begin(), texts.end());
}

void set_items(benchmark::State& state, std::size_t per_iteration) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * per_iteration));
}

// The characters one pass produced, shown beside the time so that the
// contenders can be seen to do the same work.
void set_chars(benchmark::State& state, std::size_t chars) {
  state.counters["chars"] = static_cast<double>(chars);
}

// --- construction -------------------------------------------------------

template <class Path>
void construct(benchmark::State& state) {
  const auto& texts = corpus();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      Path p(t);
      benchmark::DoNotOptimize(p);
    }
  }
  set_items(state, texts.size());
}

void construct_string_copy(benchmark::State& state) {
  const auto& texts = corpus();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      std::string s(t);
      benchmark::DoNotOptimize(s);
    }
  }
  set_items(state, texts.size());
}

// --- construction plus the four common parts ----------------------------

template <class Path>
std::size_t parts_size(const Path& p) {
  return p.filename().native().size() + p.parent_path().native().size() +
         p.extension().native().size() + p.stem().native().size();
}

template <class Path>
void construct_and_decompose(benchmark::State& state) {
  const auto& texts = corpus();
  for (auto _ : state) {
    std::size_t total = 0;
    for (const std::string& t : texts) {
      const Path p(t);
      total += parts_size(p);
    }
    benchmark::DoNotOptimize(total);
  }
  set_items(state, texts.size());
}

template <class Path>
void decompose(benchmark::State& state) {
  const std::vector<Path> paths = built<Path>(corpus());
  for (auto _ : state) {
    std::size_t total = 0;
    for (const Path& p : paths) total += parts_size(p);
    benchmark::DoNotOptimize(total);
  }
  set_items(state, paths.size());
}

// The same four pieces cut from the string by hand, for texts with no
// trailing separator, root name or dot names, which holds for this corpus
// of real file names. The floor any path type pays for copying the pieces.
void decompose_string_scan(benchmark::State& state) {
  const auto& texts = corpus();
  for (auto _ : state) {
    std::size_t total = 0;
    for (const std::string& t : texts) {
      const std::size_t slash = t.rfind('/');
      const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
      const std::string name = t.substr(name_at);
      const std::string parent =
          t.substr(0, slash == 0 ? 1 : (slash == std::string::npos ? 0 : slash));
      const std::size_t dot = name.rfind('.');
      const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
      const std::string stem = name.substr(0, dot);
      total += name.size() + parent.size() + ext.size() + stem.size();
    }
    benchmark::DoNotOptimize(total);
  }
  set_items(state, texts.size());
}

// --- counting elements by iteration -------------------------------------

template <class Path>
void count_elements(benchmark::State& state) {
  const std::vector<Path> paths = built<Path>(corpus());
  for (auto _ : state) {
    std::size_t total = 0;
    for (const Path& p : paths)
      total += static_cast<std::size_t>(std::distance(p.begin(), p.end()));
    benchmark::DoNotOptimize(total);
  }
  set_items(state, paths.size());
}

template <class Path>
void construct_and_count_elements(benchmark::State& state) {
  const auto& texts = corpus();
  for (auto _ : state) {
    std::size_t total = 0;
    for (const std::string& t : texts) {
      const Path p(t);
      total += static_cast<std::size_t>(std::distance(p.begin(), p.end()));
    }
    benchmark::DoNotOptimize(total);
  }
  set_items(state, texts.size());
}

// Runs of non-separators, plus one for a leading separator: the element
// count of texts without a root name or trailing separator.
void count_elements_string_scan(benchmark::State& state) {
  const auto& texts = corpus();
  for (auto _ : state) {
    std::size_t total = 0;
    for (const std::string& t : texts) {
      std::size_t count = !t.empty() && t[0] == '/';
      bool in_name = false;
      for (char c : t) {
        if (c == '/') {
          in_name = false;
        } else if (!in_name) {
          in_name = true;
          ++count;
        }
      }
      total += count;
    }
    benchmark::DoNotOptimize(total);
  }
  set_items(state, texts.size());
}

// --- walking the elements, one string per element -----------------------

// The bare loops' scans: past a separator run, and to the end of a name
// (with memchr, the faster way for names of every length here).
std::size_t skip_separators(const std::string& t, std::size_t i) {
  while (i != t.size() && t[i] == '/') ++i;
  return i;
}

std::size_t name_end(const std::string& t, std::size_t i) {
  const void* sep = std::memchr(t.data() + i, '/', t.size() - i);
  return sep ? static_cast<std::size_t>(static_cast<const char*>(sep) - t.data()) : t.size();
}

// Each element is handed out as a string and read: its length goes into the
// total, and its text is made visible so that the copy cannot be skipped.
template <class Path>
void iterate_elements(benchmark::State& state) {
  const std::vector<Path> paths = built<Path>(corpus());
  std::size_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (const Path& p : paths) {
      for (const Path& element : p) {
        benchmark::DoNotOptimize(element.native().data());
        total += element.native().size();
      }
    }
    benchmark::DoNotOptimize(total);
  }
  set_chars(state, total);
  set_items(state, paths.size());
}

// The same walk by hand, for texts without a root name: a leading separator
// run gives "/", each name between separators one element, a trailing
// separator ".".
template <class HandOut>
void bare_elements(const std::string& t, HandOut&& hand_out) {
  std::size_t i = 0;
  if (!t.empty() && t[0] == '/') {
    hand_out("/", 1);
    i = skip_separators(t, 0);
  }
  while (i != t.size()) {
    const std::size_t end = name_end(t, i);
    hand_out(t.data() + i, end - i);
    i = skip_separators(t, end);
    if (i == t.size() && end != i) hand_out(".", 1);
  }
}

// Like the path iterator, each walk copies every element into one string
// whose storage it reuses. Checked once against the library's elements.
void iterate_elements_bare(benchmark::State& state) {
  const auto& texts = corpus();
  for (const std::string& t : texts) {
    std::vector<std::string> bare, library;
    bare_elements(t, [&](const char* data, std::size_t size) { bare.emplace_back(data, size); });
    const ofs::path p(t);
    for (const ofs::path& element : p) library.push_back(element.native());
    if (bare != library) {
      state.SkipWithError(("the bare walk differs on " + t).c_str());
      return;
    }
  }
  std::size_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (const std::string& t : texts) {
      std::string element;
      bare_elements(t, [&](const char* data, std::size_t size) {
        element.assign(data, size);
        benchmark::DoNotOptimize(element.data());
        total += element.size();
      });
    }
    benchmark::DoNotOptimize(total);
  }
  set_chars(state, total);
  set_items(state, texts.size());
}

// --- lexically_relative -------------------------------------------------

// Each path against its neighbour in the listing (mostly a sibling or a
// directory above), or against the path half the corpus away (mostly in
// another part of the tree).
enum class pairing { neighbour, distant };

std::size_t base_index(std::size_t i, std::size_t n, pairing how) {
  return how == pairing::neighbour ? (i == 0 ? n - 1 : i - 1) : (i + n / 2) % n;
}

template <class Path>
void relative(benchmark::State& state, pairing how) {
  const std::vector<Path> paths = built<Path>(corpus());
  const std::size_t n = paths.size();
  std::size_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (std::size_t i = 0; i < n; ++i)
      total += paths[i].lexically_relative(paths[base_index(i, n, how)]).native().size();
    benchmark::DoNotOptimize(total);
  }
  set_chars(state, total);
  set_items(state, n);
}

template <class Path>
void relative_neighbour(benchmark::State& state) {
  relative<Path>(state, pairing::neighbour);
}

template <class Path>
void relative_distant(benchmark::State& state) {
  relative<Path>(state, pairing::distant);
}

// The relative form by hand, for texts without a root name or trailing
// separator: both texts split into names in place, the common names passed,
// then one '..' per name left in the base and the names left in the path,
// written into one string of the right size.
std::string relative_bare(const std::string& p, const std::string& base) {
  const bool p_absolute = !p.empty() && p[0] == '/';
  if (p.empty() || base.empty() || p_absolute != (base[0] == '/')) return std::string();
  bool common = p_absolute;
  std::size_t i = skip_separators(p, 0), j = skip_separators(base, 0);
  while (i != p.size() && j != base.size()) {
    const std::size_t i_end = name_end(p, i), j_end = name_end(base, j);
    if (i_end - i != j_end - j || p.compare(i, i_end - i, base, j, j_end - j) != 0) break;
    common = true;
    i = skip_separators(p, i_end);
    j = skip_separators(base, j_end);
  }
  if (!common) return std::string();
  if (i == p.size() && j == base.size()) return ".";
  std::size_t up = 0;
  for (std::size_t k = j; k != base.size(); k = skip_separators(base, name_end(base, k))) ++up;
  std::string out;
  out.reserve(3 * up + (p.size() - i));
  for (; up != 0; --up) out.append(out.empty() ? ".." : "/..");
  while (i != p.size()) {
    const std::size_t end = name_end(p, i);
    if (!out.empty()) out += '/';
    out.append(p, i, end - i);
    i = skip_separators(p, end);
  }
  return out;
}

// Checked once against the library's results.
void relative_bare(benchmark::State& state, pairing how) {
  const auto& texts = corpus();
  const std::size_t n = texts.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& base = texts[base_index(i, n, how)];
    if (relative_bare(texts[i], base) != ofs::path(texts[i]).lexically_relative(base).native()) {
      state.SkipWithError(("the bare loop differs on " + texts[i] + " from " + base).c_str());
      return;
    }
  }
  std::size_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (std::size_t i = 0; i < n; ++i)
      total += relative_bare(texts[i], texts[base_index(i, n, how)]).size();
    benchmark::DoNotOptimize(total);
  }
  set_chars(state, total);
  set_items(state, n);
}

void relative_neighbour_bare(benchmark::State& state) { relative_bare(state, pairing::neighbour); }
void relative_distant_bare(benchmark::State& state) { relative_bare(state, pairing::distant); }

// --- comparison of neighbours -------------------------------------------

template <class Path>
void compare_neighbours(benchmark::State& state) {
  const std::vector<Path> paths = built<Path>(corpus());
  for (auto _ : state) {
    int total = 0;
    for (std::size_t i = 1; i < paths.size(); ++i) total += paths[i - 1].compare(paths[i]);
    benchmark::DoNotOptimize(total);
  }
  set_items(state, paths.size() - 1);
}

// Plain text order: not the element order, but the floor of any comparison.
void compare_neighbours_string(benchmark::State& state) {
  const auto& texts = corpus();
  for (auto _ : state) {
    int total = 0;
    for (std::size_t i = 1; i < texts.size(); ++i) total += texts[i - 1].compare(texts[i]) < 0;
    benchmark::DoNotOptimize(total);
  }
  set_items(state, texts.size() - 1);
}

// --- lexically_normal ---------------------------------------------------

template <class Path>
void normal(benchmark::State& state, const std::vector<std::string>& texts) {
  const std::vector<Path> paths = built<Path>(texts);
  for (auto _ : state) {
    std::size_t total = 0;
    for (const Path& p : paths) total += p.lexically_normal().native().size();
    benchmark::DoNotOptimize(total);
  }
  set_items(state, paths.size());
}

template <class Path>
void normal_real(benchmark::State& state) {
  normal<Path>(state, corpus());
}

template <class Path>
void normal_untidy(benchmark::State& state) {
  normal<Path>(state, untidy_corpus());
}

BENCHMARK_TEMPLATE(construct, ofs::path);
BENCHMARK_TEMPLATE(construct, sfs::path);
BENCHMARK(construct_string_copy);

BENCHMARK_TEMPLATE(construct_and_decompose, ofs::path);
BENCHMARK_TEMPLATE(construct_and_decompose, sfs::path);
BENCHMARK_TEMPLATE(decompose, ofs::path);
BENCHMARK_TEMPLATE(decompose, sfs::path);
BENCHMARK(decompose_string_scan);

BENCHMARK_TEMPLATE(count_elements, ofs::path);
BENCHMARK_TEMPLATE(count_elements, sfs::path);
BENCHMARK_TEMPLATE(construct_and_count_elements, ofs::path);
BENCHMARK_TEMPLATE(construct_and_count_elements, sfs::path);
BENCHMARK(count_elements_string_scan);

BENCHMARK_TEMPLATE(iterate_elements, ofs::path);
BENCHMARK_TEMPLATE(iterate_elements, sfs::path);
BENCHMARK(iterate_elements_bare);

BENCHMARK_TEMPLATE(relative_neighbour, ofs::path);
BENCHMARK_TEMPLATE(relative_neighbour, sfs::path);
BENCHMARK(relative_neighbour_bare);
BENCHMARK_TEMPLATE(relative_distant, ofs::path);
BENCHMARK_TEMPLATE(relative_distant, sfs::path);
BENCHMARK(relative_distant_bare);

BENCHMARK_TEMPLATE(compare_neighbours, ofs::path);
BENCHMARK_TEMPLATE(compare_neighbours, sfs::path);
BENCHMARK(compare_neighbours_string);

BENCHMARK_TEMPLATE(normal_real, ofs::path);
BENCHMARK_TEMPLATE(normal_real, sfs::path);
BENCHMARK_TEMPLATE(normal_untidy, ofs::path);
BENCHMARK_TEMPLATE(normal_untidy, sfs::path);

}  // namespace

BENCHMARK_MAIN();

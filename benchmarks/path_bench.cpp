// Lexical path operations on real paths: this library against the standard
// library's path type (as a peer) and, where the operation allows it, a bare
// scan of the string.
//
// The corpus is every path under /usr/include (or under the directory named
// by ORVEX_BENCH_ROOT), gathered once at startup. Each benchmark runs over the
// whole corpus per iteration and reports paths per second.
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

BENCHMARK_TEMPLATE(compare_neighbours, ofs::path);
BENCHMARK_TEMPLATE(compare_neighbours, sfs::path);
BENCHMARK(compare_neighbours_string);

BENCHMARK_TEMPLATE(normal_real, ofs::path);
BENCHMARK_TEMPLATE(normal_real, sfs::path);
BENCHMARK_TEMPLATE(normal_untidy, ofs::path);
BENCHMARK_TEMPLATE(normal_untidy, sfs::path);

}  // namespace

BENCHMARK_MAIN();

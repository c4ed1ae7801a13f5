// SPDX-License-Identifier: MIT

// Narrow/wide conversion of path text around the stack-buffer limits (85
// narrow, 63 wide characters), with the standard library's path as a peer,
// and unique names from the default model. The peer converts only ASCII
// (it uses the "C" locale's converter), so the comparison uses ASCII text;
// the library's own runs also convert two-octet characters.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "orvex/filesystem.hpp"

namespace {

namespace fs = orvex::filesystem;

// `octets` octets: ASCII only, or with a two-octet character at every
// eighth position.
std::string narrow_text(std::size_t octets, bool ascii) {
  std::string s;
  while (s.size() + 2 <= octets) s += (!ascii && s.size() % 8 == 6) ? "\xC3\xA9" : "a";
  while (s.size() < octets) s += 'a';
  return s;
}

std::wstring wide_text(std::size_t count, bool ascii) {
  return std::wstring(count, ascii ? L'a' : L'\xE9');
}

template <bool Ascii>
void BM_NarrowToWide(benchmark::State& state) {
  const fs::path p(narrow_text(static_cast<std::size_t>(state.range(0)), Ascii));
  for (auto _ : state) benchmark::DoNotOptimize(p.wstring());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.native().size()));
}
BENCHMARK_TEMPLATE(BM_NarrowToWide, false)->Arg(16)->Arg(85)->Arg(86)->Arg(1000);
BENCHMARK_TEMPLATE(BM_NarrowToWide, true)->Arg(16)->Arg(85)->Arg(86)->Arg(1000);

void BM_StdNarrowToWideAscii(benchmark::State& state) {
  const std::filesystem::path p(narrow_text(static_cast<std::size_t>(state.range(0)), true));
  for (auto _ : state) benchmark::DoNotOptimize(p.wstring());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.native().size()));
}
BENCHMARK(BM_StdNarrowToWideAscii)->Arg(16)->Arg(85)->Arg(86)->Arg(1000);

template <bool Ascii>
void BM_WideToNarrow(benchmark::State& state) {
  const std::wstring text = wide_text(static_cast<std::size_t>(state.range(0)), Ascii);
  for (auto _ : state) benchmark::DoNotOptimize(fs::path(text));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_TEMPLATE(BM_WideToNarrow, false)->Arg(16)->Arg(63)->Arg(64)->Arg(1000);
BENCHMARK_TEMPLATE(BM_WideToNarrow, true)->Arg(16)->Arg(63)->Arg(64)->Arg(1000);

void BM_StdWideToNarrowAscii(benchmark::State& state) {
  const std::wstring text = wide_text(static_cast<std::size_t>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(std::filesystem::path(text));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StdWideToNarrowAscii)->Arg(16)->Arg(63)->Arg(64)->Arg(1000);

void BM_UniquePathDefaultModel(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fs::unique_path());
}
BENCHMARK(BM_UniquePathDefaultModel);

void BM_PortableFileName(benchmark::State& state) {
  const std::string name = "some_report-2026.txt";
  for (auto _ : state) benchmark::DoNotOptimize(fs::portable_file_name(name));
}
BENCHMARK(BM_PortableFileName);

}  // namespace

BENCHMARK_MAIN();

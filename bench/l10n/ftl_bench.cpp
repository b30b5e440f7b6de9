// Reading a large FTL text, and formatting a small one that references
// references: both must stay linear in what they are given.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "features/l10n/bundle.hpp"
#include "features/l10n/ftl.hpp"

namespace l10n = quenlo::features::l10n;

namespace {

void BM_ParseEntries(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) text += fmt::format("key-{} = Value {} of {{ $n }}\n", i, i);
  for (auto _ : state) {
    l10n::ftl::Resource r = l10n::ftl::parse(text);
    benchmark::DoNotOptimize(r.entries.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseEntries)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// 303 bytes: eleven references to eleven references, six times over.
void BM_FormatReferencesToReferences(benchmark::State& state) {
  std::string text = "a0 = LOL\n";
  for (int i = 1; i <= 6; ++i) {
    text += fmt::format("a{} =", i);
    for (int j = 0; j < 11; ++j) text += fmt::format("{{a{}}}", i - 1);
    text += "\n";
  }
  auto bundle = l10n::build_bundle("en", text, "en").value();
  size_t size = 0;
  for (auto _ : state) {
    auto formatted = bundle->format("a6", {});
    size = formatted ? formatted->text.size() : 0;
    benchmark::DoNotOptimize(size);
  }
  state.counters["output_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_FormatReferencesToReferences)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

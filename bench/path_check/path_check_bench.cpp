// The agent's path check on a viewer's path of many components whose names do not exist yet
// (the walk up to the deepest existing folder), and on one past the platform's path limit
// (refused at once). Reported with its complexity in the component count.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "path_check/path_check.hpp"

namespace {

namespace pc = brimvale::capture_agent::path_check;

std::string path_of(std::size_t components) {
  std::string text = std::filesystem::temp_directory_path().string();
  for (std::size_t i = 0; i < components; ++i) text += "/x";
  return text;
}

void BM_NamesToBeMade(benchmark::State& state) {
  const std::string text = path_of(static_cast<std::size_t>(state.range(0)));
  pc::SafeRoot root(brimvale::platform::Environment{});
  const std::atomic<bool> unrestricted{true};
  for (auto _ : state) benchmark::DoNotOptimize(pc::resolve_file_op_path(text, false, root, unrestricted));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NamesToBeMade)->RangeMultiplier(2)->Range(16, 2000)->Complexity();

void BM_PastThePathLimit(benchmark::State& state) {
  const std::string text = path_of(static_cast<std::size_t>(state.range(0)));
  pc::SafeRoot root(brimvale::platform::Environment{});
  const std::atomic<bool> unrestricted{true};
  for (auto _ : state) benchmark::DoNotOptimize(pc::resolve_file_op_path(text, false, root, unrestricted));
}
BENCHMARK(BM_PastThePathLimit)->Arg(20'000)->Arg(200'000);

}  // namespace

BENCHMARK_MAIN();

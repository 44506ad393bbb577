// Throughput of the base64 writer and readers on byte fields of typical sizes (clipboard
// images and file chunks), and the cost of refusing a bad text.

#include <benchmark/benchmark.h>

#include <random>

#include "brimvale/base/base64.hpp"

namespace {

brimvale::Bytes random_data(std::size_t n) {
  std::mt19937 rng(7);
  brimvale::Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

void BM_Encode(benchmark::State& state) {
  const auto data = random_data(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(brimvale::base64_encode(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_DecodeTolerant(benchmark::State& state) {
  const auto text = brimvale::base64_encode(random_data(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(brimvale::base64_decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_DecodeStrict(benchmark::State& state) {
  const auto text = brimvale::base64_encode(random_data(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(brimvale::base64_decode_strict(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A long text whose last group lacks its fill: refused without decoding into a buffer.
void BM_StrictRefusesBadLength(benchmark::State& state) {
  auto text = brimvale::base64_encode(random_data(static_cast<std::size_t>(state.range(0))));
  text.pop_back();
  for (auto _ : state) {
    try {
      brimvale::base64_decode_strict(text);
    } catch (const brimvale::Base64StrictError& e) {
      benchmark::DoNotOptimize(e.failure());
    }
  }
}

constexpr int64_t kSmall = 64;
constexpr int64_t kChunk = 64 * 1024;
constexpr int64_t kImage = 4 * 1024 * 1024;

BENCHMARK(BM_Encode)->Arg(kSmall)->Arg(kChunk)->Arg(kImage);
BENCHMARK(BM_DecodeTolerant)->Arg(kSmall)->Arg(kChunk)->Arg(kImage);
BENCHMARK(BM_DecodeStrict)->Arg(kSmall)->Arg(kChunk)->Arg(kImage);
BENCHMARK(BM_StrictRefusesBadLength)->Arg(kChunk);

}  // namespace

BENCHMARK_MAIN();

// Reads and writes a typical control message: a 20-field record of texts, integers,
// flags, floats, an optional and a short list. Messages per second are reported as
// items_per_second.
#include <benchmark/benchmark.h>

#include "brimvale/base/json.hpp"

namespace {

struct Control {
  std::string session_id;
  std::uint64_t request_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  bool is_primary = false;
  bool audio = false;
  bool clipboard = false;
  bool file_transfer = false;
  float scale = 0;
  float x = 0;
  float y = 0;
  std::int64_t timestamp_us = 0;
  std::string display_name;
  std::string codec;
  std::optional<std::string> note;
  std::vector<std::uint32_t> monitors;
  std::uint32_t quality = 0;
  std::string region;
};

}  // namespace

template <>
struct brimvale::json::Record<Control> {
  static constexpr std::string_view name = "Control";
  static constexpr auto fields = std::tuple{
      field("session_id", &Control::session_id), field("request_id", &Control::request_id),
      field("width", &Control::width),           field("height", &Control::height),
      field("fps", &Control::fps),               field("bitrate_kbps", &Control::bitrate_kbps),
      field("is_primary", &Control::is_primary), field("audio", &Control::audio),
      field("clipboard", &Control::clipboard),   field("file_transfer", &Control::file_transfer),
      field("scale", &Control::scale),           field("x", &Control::x),
      field("y", &Control::y),                   field("timestamp_us", &Control::timestamp_us),
      field("display_name", &Control::display_name), field("codec", &Control::codec),
      field("note", &Control::note),             field("monitors", &Control::monitors),
      field("quality", &Control::quality),       field("region", &Control::region)};
};

namespace {

Control sample() {
  return Control{"3f1c2a9e-5b7d-4c21-9a0e-77d1c2b3a4f5", 1234567, 1920, 1080, 60, 8000, true, true, false, true,
                 1.25f, 640.5f, 360.25f, 1765432109876543, "Reception desk \"front\"", "h264", std::nullopt,
                 {0, 1}, 2, "eu-west"};
}

void BM_WriteControl(benchmark::State& state) {
  const Control msg = sample();
  std::string out;
  for (auto _ : state) {
    out.clear();
    brimvale::json::append_json(out, msg);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteControl);

void BM_ReadControl(benchmark::State& state) {
  const std::string text = brimvale::json::to_json(sample());
  for (auto _ : state) {
    auto msg = brimvale::json::from_json<Control>(text);
    benchmark::DoNotOptimize(msg);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadControl);

}  // namespace

BENCHMARK_MAIN();

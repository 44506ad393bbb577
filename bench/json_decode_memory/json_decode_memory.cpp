// Peak memory of decoding one large internally tagged frame, as a multiple of the frame's
// size. Every allocation of the process goes through a counting operator new, so the
// figure is the most heap the decoder held at once beyond what was live before it began.
// Also prints the time of one decode. Run it without arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "brimvale/base/json.hpp"
#include "brimvale/proto/file_stream.hpp"
#include "brimvale/testing/heap_counter.hpp"

namespace bench {

struct Moved {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Moved&) const = default;
};
struct Typed {
  std::string text;
  bool operator==(const Typed&) const = default;
};
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Event : std::variant<Moved, Typed, Idle> {
  using variant::variant;
};

}  // namespace bench

template <>
struct brimvale::json::Record<bench::Moved> {
  static constexpr std::string_view name = "Moved";
  static constexpr auto fields = std::tuple{field("x", &bench::Moved::x), field("y", &bench::Moved::y)};
};
template <>
struct brimvale::json::Record<bench::Typed> {
  static constexpr std::string_view name = "Typed";
  static constexpr auto fields = std::tuple{field("text", &bench::Typed::text)};
};
template <>
struct brimvale::json::Enum<bench::Event> {
  static constexpr std::string_view name = "Event";
  static constexpr auto style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 3> names = {"moved", "typed", "idle"};
};

namespace {

constexpr std::size_t kFrameBytes = std::size_t{16} << 20;

// An array of zeros under an unknown key: the densest padding in values.
std::string padding(std::size_t bytes) {
  std::string out = "[0";
  out.reserve(bytes + 2);
  while (out.size() + 3 <= bytes) out += ",0";
  out += ']';
  return out;
}

struct Frame {
  const char* name;
  std::string text;
  bool file_stream = false;  // a viewer file-stream message rather than the bench's own
};

Frame padded_frame(const char* name, bool before, bool after) {
  const std::string head = R"({"kind":"moved","x":1,"y":2)";
  const std::size_t pads = (before ? 1 : 0) + (after ? 1 : 0);
  const std::size_t each = (kFrameBytes - head.size() - 32) / pads;
  std::string text = "{";
  if (before) text += R"("pad_a":)" + padding(each) + ",";
  text += R"("kind":"moved","x":1,"y":2)";
  if (after) text += R"(,"pad_b":)" + padding(each);
  text += "}";
  return Frame{name, std::move(text)};
}

Frame large_field_frame() {
  std::string text = R"({"kind":"typed","text":")";
  text.append(kFrameBytes - 40, 'a');
  text += R"("})";
  return Frame{"tag first, one 16 MiB declared string field", std::move(text)};
}

// A viewer file-stream upload chunk, padded before and after its tag as above.
Frame file_stream_frame() {
  const std::string pad = padding((kFrameBytes - 128) / 2);
  std::string text = R"({"pad_a":)" + pad + R"(,"kind":"UploadChunk","transfer_id":1,"offset":0,"bytes":"QQ==",)";
  text += R"("pad_b":)" + pad + "}";
  return Frame{"file-stream upload chunk, padding both sides", std::move(text), true};
}

}  // namespace

int main() {
  Frame frames[] = {
      padded_frame("padding before the tag", true, false),
      padded_frame("padding after the tag", false, true),
      padded_frame("padding before and after the tag", true, true),
      large_field_frame(),
      file_stream_frame(),
  };
  std::printf("%-46s %12s %14s %10s %10s\n", "frame", "frame bytes", "peak bytes", "peak/frame", "seconds");
  for (const Frame& f : frames) {
    const std::size_t base = brimvale::testing::heap_mark();
    const auto start = std::chrono::steady_clock::now();
    if (f.file_stream) {
      const auto msg = brimvale::proto::decode_file_stream_client(f.text);
      if (msg.index() != 2) std::puts("unexpected variant");
    } else {
      const auto event = brimvale::json::from_json<bench::Event>(f.text);
      if (event.index() == 2) std::puts("unexpected variant");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t peak = brimvale::testing::heap_peak_since(base);
    std::printf("%-46s %12zu %14zu %10.2f %10.3f\n", f.name, f.text.size(), peak,
                static_cast<double>(peak) / static_cast<double>(f.text.size()), seconds);
  }
  return 0;
}

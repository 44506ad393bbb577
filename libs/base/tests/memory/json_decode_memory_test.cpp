// How much heap decoding a large internally tagged frame takes, counted through a
// replaced operator new in this test program: bounded by a small multiple of the frame,
// whatever the frame pads itself with and wherever its tag stands.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "brimvale/base/json.hpp"
#include "brimvale/testing/heap_counter.hpp"

namespace brimvale::json {
namespace {

struct Leaf {
  std::uint32_t v = 0;
};
struct Branch : std::variant<Leaf> {
  using variant::variant;
};
struct Moved {
  std::int32_t x = 0;
  Branch inner;
};
struct Typed {
  std::string text;
};
struct Msg : std::variant<Moved, Typed> {
  using variant::variant;
};

}  // namespace

template <>
struct Record<Leaf> {
  [[maybe_unused]] static constexpr std::string_view name = "Leaf";
  static constexpr auto fields = std::tuple{field("v", &Leaf::v)};
};
template <>
struct Enum<Branch> {
  static constexpr std::string_view name = "Branch";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "t";
  static constexpr std::array<std::string_view, 1> names{"leaf"};
};
template <>
struct Record<Moved> {
  [[maybe_unused]] static constexpr std::string_view name = "Moved";
  static constexpr auto fields = std::tuple{field("x", &Moved::x), field("inner", &Moved::inner)};
};
template <>
struct Record<Typed> {
  [[maybe_unused]] static constexpr std::string_view name = "Typed";
  static constexpr auto fields = std::tuple{field("text", &Typed::text)};
};
template <>
struct Enum<Msg> {
  static constexpr std::string_view name = "Msg";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 2> names{"moved", "typed"};
};

namespace {

constexpr std::size_t kPadBytes = std::size_t{2} << 20;

// The densest padding in values: an array of zeros.
std::string zeros() {
  std::string out = "[0";
  while (out.size() + 3 <= kPadBytes) out += ",0";
  return out + "]";
}

// The most heap held at once while decoding `text`, beyond what was live before.
template <class T>
std::size_t peak_of_decoding(const std::string& text) {
  const std::size_t base = brimvale::testing::heap_mark();
  {
    T value = from_json<T>(text);
    (void)value;
  }
  return brimvale::testing::heap_peak_since(base);
}

TEST(JsonDecodeMemory, PaddingUnderUnknownKeysIsNotStored) {
  const std::string pad = zeros();
  const std::string body = R"("x":1,"inner":{"pad":)" + pad + R"(,"t":"leaf","v":2,"pad2":)" + pad + "}";
  const std::string frames[] = {
      R"({"kind":"moved",)" + body + R"(,"pad":)" + pad + "}",
      R"({"pad":)" + pad + "," + body + R"(,"kind":"moved","pad2":)" + pad + "}",
      R"({"pad":)" + pad + R"(,"kind":"moved",)" + body + "}",
  };
  for (const std::string& frame : frames) {
    EXPECT_EQ(std::get<Leaf>(std::get<Moved>(from_json<Msg>(frame)).inner).v, 2u);
    EXPECT_LT(peak_of_decoding<Msg>(frame), frame.size() / 16) << frame.size();
  }
}

TEST(JsonDecodeMemory, ALargeDeclaredFieldCostsAboutItsOwnSize) {
  // Escapes make the reader unescape into its scratch text before the value is built.
  std::string text;
  for (std::size_t i = 0; i < kPadBytes / 2; ++i) text += "a\\n";
  const std::string frames[] = {
      R"({"kind":"typed","text":")" + text + R"("})",
      R"({"pad":)" + zeros() + R"(,"text":")" + text + R"(","kind":"typed"})",
  };
  for (const std::string& frame : frames) {
    EXPECT_EQ(std::get<Typed>(from_json<Msg>(frame)).text.size(), kPadBytes);
    EXPECT_LE(peak_of_decoding<Msg>(frame), 3 * frame.size()) << frame.size();
  }
}

}  // namespace

}  // namespace brimvale::json

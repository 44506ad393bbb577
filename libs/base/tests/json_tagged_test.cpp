// Internally tagged enums read from text: the reader checks the value and finds its tag,
// then reads the other keys straight from the text under the rules of buffered content.
// These tests hold it to the buffered reading (every other key kept as content, the body
// read from that), which stays here as the reference: same values, same error texts and
// positions, wherever the tag stands.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brimvale/base/json.hpp"

namespace brimvale::json {
namespace {

struct Mods {
  bool shift = false;
  bool ctrl = false;
};
enum class Color { Red, Green };
struct Dot {};
struct Line {
  std::uint8_t w = 0;
};
struct Shape : std::variant<Dot, Line> {
  using variant::variant;
};
struct Leaf {
  std::uint16_t v = 0;
};
struct Empty {};
struct Inner : std::variant<Leaf, Empty> {
  using variant::variant;
};
struct KeyPress {
  std::uint32_t code = 0;
  Mods mods;
  std::optional<std::string> text;
  std::array<std::uint8_t, 2> pair{};
};
struct Pair {
  std::uint8_t a = 0;
  Inner b;
  std::vector<std::uint16_t> list;
  std::map<std::string, Inner> named;
};
struct Styled {
  Shape s;
  Color c = Color::Red;
  float f = 0;
  Content extra;
};
struct Ping {};
struct Other {};
struct Ev : std::variant<KeyPress, Pair, Styled, Ping, Other> {
  using variant::variant;
};
struct StrictEv : std::variant<KeyPress, Ping> {
  using variant::variant;
};

// The reference: the whole value buffered as content, then the body read from that.
template <class E>
struct Buffered {
  E value;
};

template <class T>
struct Outer {
  std::int32_t a = 0;
  T ev;
  std::optional<T> opt;
  std::vector<T> list;
};

}  // namespace

template <>
struct Record<Mods> {
  static constexpr std::string_view name = "Mods";
  static constexpr auto fields = std::tuple{field("shift", &Mods::shift), field("ctrl", &Mods::ctrl).defaulted()};
};
template <>
struct StringEnum<Color> {
  static constexpr std::array<std::string_view, 2> names{"red", "green"};
  static constexpr int catch_all = -1;
};
template <>
struct Record<Line> {
  [[maybe_unused]] static constexpr std::string_view name = "Line";
  static constexpr auto fields = std::tuple{field("w", &Line::w)};
};
template <>
struct Enum<Shape> {
  static constexpr std::string_view name = "Shape";
  static constexpr TagStyle style = TagStyle::External;
  static constexpr std::array<std::string_view, 2> names{"Dot", "Line"};
};
template <>
struct Record<Leaf> {
  [[maybe_unused]] static constexpr std::string_view name = "Leaf";
  static constexpr auto fields = std::tuple{field("v", &Leaf::v)};
};
template <>
struct Enum<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "t";
  static constexpr std::array<std::string_view, 2> names{"leaf", "empty"};
};
template <>
struct Record<KeyPress> {
  [[maybe_unused]] static constexpr std::string_view name = "KeyPress";
  static constexpr auto fields =
      std::tuple{field("code", &KeyPress::code), field("mods", &KeyPress::mods), field("text", &KeyPress::text),
                 field("pair", &KeyPress::pair).defaulted()};
};
template <>
struct Record<Pair> {
  [[maybe_unused]] static constexpr std::string_view name = "Pair";
  static constexpr auto fields = std::tuple{field("a", &Pair::a).alias_of("alpha"), field("b", &Pair::b),
                                            field("list", &Pair::list).defaulted(),
                                            field("named", &Pair::named).defaulted()};
};
template <>
struct Record<Styled> {
  [[maybe_unused]] static constexpr std::string_view name = "Styled";
  static constexpr auto fields = std::tuple{field("s", &Styled::s), field("c", &Styled::c),
                                            field("f", &Styled::f).defaulted(),
                                            field("extra", &Styled::extra).defaulted()};
};
template <>
struct Enum<Ev> {
  static constexpr std::string_view name = "Ev";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 5> names{"key", "pair", "styled", "ping", "other"};
  static constexpr int catch_all = 4;
};
template <>
struct Enum<StrictEv> {
  static constexpr std::string_view name = "StrictEv";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 2> names{"key", "ping"};
};
template <class T>
struct Record<Outer<T>> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields = std::tuple{field("a", &Outer<T>::a), field("ev", &Outer<T>::ev),
                                            field("opt", &Outer<T>::opt), field("list", &Outer<T>::list).defaulted()};
};

template <class E>
struct Codec<Buffered<E>> {
  template <class R>
  static Buffered<E> read(R& r) {
    if constexpr (std::is_same_v<R, TextReader>) {
      detail::Tagged tagged =
          r.read_any_tagged(Expect{"internally tagged enum ", Enum<E>::name}, detail::TagVisitor<E>{});
      ContentReader body(tagged.rest);
      return {detail::read_variant_by_index<E>(tagged.index, body,
                                               std::make_index_sequence<detail::kVariantCount<E>>{})};
    } else {
      return {Codec<E>::read(r)};
    }
  }
  static void write(Writer& w, const Buffered<E>& v) { Codec<E>::write(w, v.value); }
};

namespace {

// The value written back, or the error's whole text with its position.
template <class T>
std::string outcome(std::string_view text) {
  try {
    return "value " + to_json(from_json<T>(text));
  } catch (const std::exception& e) {
    return "error " + describe(e);
  }
}

// Bodies of every shape: tag first, last and in the middle; unknown keys before and
// after; duplicate keys; nested objects and nested tagged values; the array form; and
// faults of syntax and of type in every order, so that which one wins is pinned too.
const std::vector<std::string> kMessages = {
    // accepted, tag anywhere
    R"({"kind":"key","code":5,"mods":{"shift":true}})",
    R"({"code":5,"mods":{"shift":true},"kind":"key"})",
    R"({"code":5,"kind":"key","mods":{"shift":true,"ctrl":true},"text":"h\u00e9"})",
    R"({"pad":[1,2,{"x":[null,true]}],"kind":"key","code":5,"mods":[true],"pad2":"z"})",
    R"({"pad":{"kind":"nested","code":"no"},"code":5,"mods":{"shift":false},"kind":"key","x":-1.5e3})",
    R"( { "kind" : "ping" , "anything" : [ 1 , 2 ] } )",
    R"({"k\u0069nd":"ping"})",
    R"({"kind":"whatever","code":"ignored"})",
    R"({"kind":"pair","alpha":1,"b":{"v":3,"t":"leaf"},"list":[1,2,3]})",
    R"({"kind":"pair","a":1,"b":{"t":1}})",
    R"({"kind":"pair","a":1,"b":{"t":0,"v":9}})",
    R"({"kind":"pair","a":1,"b":["leaf",4]})",
    R"({"kind":"pair","a":1,"b":["empty"],"named":{"x":{"t":"empty"},"y":["leaf",2]}})",
    R"({"kind":"styled","s":"Dot","c":"green"})",
    R"({"kind":"styled","s":{"Dot":null},"c":{"red":null}})",
    R"({"kind":"styled","s":{"Dot":{}},"c":{"red":{ }}})",
    R"({"kind":"styled","s":{"Line":{"w":2}},"c":"red","f":1.5,"extra":{"a":[1,-2,0.5,"s"],"a":null}})",
    R"({"kind":"styled","s":{"Line":[2]},"c":"red"})",
    R"({"kind":"key","code":5,"mods":{"shift":true},"pair":[1,2]})",
    R"(["key",5,{"shift":true}])",
    R"(["key",5,[true,false],"t",[3,4]])",
    R"(["ping"])",
    R"(["pair",1,{"t":"leaf","v":1}])",
    // faults of type or value
    R"({"kind":"key","code":"5","mods":{"shift":true}})",
    R"({"code":-5,"kind":"key","mods":{"shift":true}})",
    R"({"kind":"key","code":5})",
    R"({"kind":"key","mods":{"shift":true}})",
    R"({"kind":"key","code":5,"code":6,"mods":{"shift":true}})",
    R"({"code":5,"kind":"key","code":6,"mods":{"shift":true}})",
    R"({"kind":"key","code":5,"mods":{"shift":true,"shift":false}})",
    R"({"kind":"key","code":5,"mods":[true,false,true]})",
    R"({"kind":"key","code":5,"mods":{"shift":true},"pair":[1,2,3]})",
    R"({"kind":"key","code":5,"mods":{"shift":true},"pair":[1]})",
    R"({"kind":"key","code":5,"mods":{"shift":true},"text":7})",
    R"({"kind":"pair","a":300,"b":{"t":"leaf","v":1}})",
    R"({"kind":"pair","a":1,"alpha":2,"b":{"t":"leaf","v":1}})",
    R"({"kind":"pair","a":1,"b":{"t":2}})",
    R"({"kind":"pair","a":1,"b":{"t":-1}})",
    R"({"kind":"pair","a":1,"b":{"t":1.5}})",
    R"({"kind":"pair","a":1,"b":{"t":"leaf"}})",
    R"({"kind":"pair","a":1,"b":{"v":1}})",
    R"({"kind":"pair","a":1,"b":{"t":"leaf","v":1,"t":"leaf"}})",
    R"({"kind":"pair","a":1,"b":{"t":"tree"}})",
    R"({"kind":"pair","a":1,"b":"leaf"})",
    R"({"kind":"pair","a":1,"b":[]})",
    R"({"kind":"pair","a":1,"b":["empty",1]})",
    R"({"kind":"pair","a":1,"b":["leaf",1,2]})",
    R"({"kind":"pair","a":1,"b":{"t":"leaf","v":1},"list":[1,"x"]})",
    R"({"kind":"pair","a":1,"b":{"t":"leaf","v":1},"named":{"x":{"t":"nope"}}})",
    R"({"kind":"styled","s":{"Dot":{"a":1}},"c":"red"})",
    R"({"kind":"styled","s":{"Line":{"w":1},"Dot":null},"c":"red"})",
    R"({"kind":"styled","s":{},"c":"red"})",
    R"({"kind":"styled","s":5,"c":"red"})",
    R"({"kind":"styled","s":["Dot"],"c":"red"})",
    R"({"kind":"styled","s":"Line","c":"red"})",
    R"({"kind":"styled","s":"Dot","c":"blue"})",
    R"({"kind":"styled","s":"Dot","c":{"red":1}})",
    R"({"kind":"styled","s":"Dot","c":"red","f":1e300})",
    R"({"kind":"styled","s":"Dot","c":"red","f":"x"})",
    R"(["key",5])",
    R"(["key",5,{"shift":true},null,[1,2],9])",
    R"(["ping",1,2])",
    R"(["key","5",{"shift":true}])",
    // faults of the tag
    R"({"code":5})",
    R"({})",
    R"([])",
    R"({"kind":5})",
    R"({"kind":null,"code":5})",
    R"({"kind":"ping","kind":"ping"})",
    R"({"kind":"key","code":"bad","kind":"key"})",
    R"({"code":"bad","kind":"key","mods":[],"kind":"ping"})",
    R"([5])",
    R"("ping")",
    R"(null)",
    R"(7)",
    // faults of syntax: they win over any fault of type, wherever they stand
    R"({"kind":"key","code":"bad","pad":[1,2,]})",
    R"({"kind":"key","code":5,"mods":{"shift":true},"pad":[1 2]})",
    R"({"code":"bad","kind":"key",})",
    R"({"code":"bad","kind":"key" "x":1})",
    R"({"kind":"key","code":5,"mods":{"shift":tru}})",
    R"({"kind":"key","code":1e999})",
    R"({"kind":"key","code":"\x"})",
    R"({"kind":"pair","a":1,"b":{"t":"leaf","v":1,}})",
    R"({"kind":"key","code":5)",
    R"({"kind":"key","code")",
    R"(["key",5,{"shift":true},])",
    R"(["key",5,{"shift":true})",
    R"({"kind":"key","code":5,"mods":{"shift":true}} x)",
};

TEST(JsonTagged, TextReadingMatchesTheBufferedReadingOnEveryMessage) {
  for (const std::string& text : kMessages) {
    EXPECT_EQ(outcome<Ev>(text), outcome<Buffered<Ev>>(text)) << text;
    EXPECT_EQ(outcome<StrictEv>(text), outcome<Buffered<StrictEv>>(text)) << text;
  }
}

TEST(JsonTagged, TextReadingMatchesTheBufferedReadingInsideOtherValues) {
  for (const std::string& text : kMessages) {
    const std::string wrapped[] = {
        R"({"a":1,"ev":)" + text + R"(,"opt":null})",
        "{\n  \"opt\": " + text + " ,\n  \"a\": 2, \"ev\": {\"kind\":\"ping\"}\n}",
        R"({"list":[{"kind":"ping"},)" + text + R"(,["ping"]],"ev":["ping"],"a":3,"opt":)" + text + "}",
        "[3, " + text + ",\n" + text + "]",
    };
    for (const std::string& outer : wrapped) {
      EXPECT_EQ(outcome<Outer<Ev>>(outer), outcome<Outer<Buffered<Ev>>>(outer)) << outer;
    }
  }
}

TEST(JsonTagged, TheTagMayStandAnywhere) {
  // The same message with its tag moved through every place among the other keys.
  const std::vector<std::string> keys = {R"("pad":[0,{"kind":"x"}])", R"("code":5)", R"("zz":{"a":{"b":[]}})",
                                         R"("mods":{"shift":true})", R"("text":null)"};
  const std::string expected = R"(value {"kind":"key","code":5,"mods":{"shift":true,"ctrl":false},"text":null,)"
                               R"("pair":[0,0]})";
  for (std::size_t at = 0; at <= keys.size(); ++at) {
    std::vector<std::string> parts = keys;
    parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(at), R"("kind":"key")");
    std::string text = "{";
    for (const std::string& part : parts) text += (text.size() > 1 ? "," : "") + part;
    text += "}";
    EXPECT_EQ(outcome<Ev>(text), expected) << text;
    EXPECT_EQ(outcome<Buffered<Ev>>(text), expected) << text;
  }
}

TEST(JsonTagged, BodyFaultsHaveNoPositionAndSyntaxFaultsKeepTheirs) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"key","code":"5"})", R"(error invalid type: string "5", expected u32)"},
      {R"({"code":5,"kind":"key"})", "error missing field `mods`"},
      {R"({"kind":"key","code":"bad","pad":[1,2,]})", "error trailing comma at line 1 column 39"},
      {R"({"kind":"key","code":"bad","kind":"key"})", "error duplicate field `kind` at line 1 column 33"},
      {R"({"kind":"pair","a":1,"b":{"t":1}})", R"(value {"kind":"pair","a":1,"b":{"t":"empty"},"list":[],"named":{}})"},
      {R"(["ping",1])", "error invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome<Ev>(text), expected) << text;
}

}  // namespace
}  // namespace brimvale::json

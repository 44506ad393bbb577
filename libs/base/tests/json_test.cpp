#include "brimvale/testing/error_text.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "brimvale/base/json.hpp"
#include "brimvale/base/text_forms.hpp"

namespace brimvale::json {
namespace {

// ---- fixtures: small types shaped like the messages ----

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct MonitorInfo {
  std::uint32_t id = 0;
  std::string name;
  bool is_primary = false;
  std::vector<DisplayMode> available_modes;
};
struct MonitorList {
  std::vector<MonitorInfo> monitors;
};
struct Limits {
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  std::uint8_t u8 = 0;
};
struct WithOptional {
  std::string id;
  std::optional<std::string> note;
  std::optional<std::string> hidden;
  bool flag = false;
  std::uint32_t count = 7;
};
struct WithAlias {
  std::optional<std::string> device_credential;
};

enum class StreamQuality { Low, Medium, High };

struct MouseMove {
  float x = 0;
  float y = 0;
};
struct Key {
  std::string code;
  bool down = false;
};
struct Ping {};
struct Unknown {};
struct Event : std::variant<MouseMove, Key, Ping, Unknown> {
  using variant::variant;
};
struct Strict : std::variant<MouseMove, Ping> {
  using variant::variant;
};

struct Hello {
  std::uint32_t version = 0;
};
struct Shutdown {};
struct Bridge : std::variant<Hello, Shutdown> {
  using variant::variant;
};

}  // namespace

template <>
struct Record<DisplayMode> {
  static constexpr std::string_view name = "DisplayMode";
  static constexpr auto fields = std::tuple{field("width", &DisplayMode::width), field("height", &DisplayMode::height)};
};
template <>
struct Record<MonitorInfo> {
  static constexpr std::string_view name = "MonitorInfo";
  static constexpr auto fields =
      std::tuple{field("id", &MonitorInfo::id), field("name", &MonitorInfo::name),
                 field("is_primary", &MonitorInfo::is_primary),
                 field("available_modes", &MonitorInfo::available_modes).defaulted()};
};
template <>
struct Record<MonitorList> {
  static constexpr std::string_view name = "MonitorList";
  static constexpr auto fields = std::tuple{field("monitors", &MonitorList::monitors)};
};
template <>
struct Record<Limits> {
  static constexpr std::string_view name = "Limits";
  static constexpr auto fields =
      std::tuple{field("u32", &Limits::u32).defaulted(), field("u64", &Limits::u64).defaulted(),
                 field("i64", &Limits::i64).defaulted(), field("f32", &Limits::f32).defaulted(),
                 field("u8", &Limits::u8).defaulted()};
};
template <>
struct Record<WithOptional> {
  static constexpr std::string_view name = "WithOptional";
  static constexpr auto fields =
      std::tuple{field("id", &WithOptional::id), field("note", &WithOptional::note),
                 field("hidden", &WithOptional::hidden).skip_if_none(),
                 field("flag", &WithOptional::flag).defaulted().skip_if_false(),
                 field("count", &WithOptional::count).defaulted(+[]() -> std::uint32_t { return 7; })};
};
template <>
struct Record<WithAlias> {
  static constexpr std::string_view name = "WithAlias";
  static constexpr auto fields =
      std::tuple{field("device_credential", &WithAlias::device_credential).alias_of("machine_credential")};
};
template <>
struct StringEnum<StreamQuality> {
  static constexpr std::array<std::string_view, 3> names{"low", "medium", "high"};
  static constexpr int catch_all = -1;
};
template <>
struct Record<MouseMove> {
  [[maybe_unused]] static constexpr std::string_view name = "MouseMove";
  static constexpr auto fields = std::tuple{field("x", &MouseMove::x), field("y", &MouseMove::y)};
};
template <>
struct Record<Key> {
  [[maybe_unused]] static constexpr std::string_view name = "Key";
  static constexpr auto fields = std::tuple{field("code", &Key::code), field("down", &Key::down)};
};
template <>
struct Enum<Event> {
  static constexpr std::string_view name = "Event";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 4> names{"MouseMove", "Key", "Ping", "Unknown"};
  static constexpr int catch_all = 3;
};
template <>
struct Enum<Strict> {
  static constexpr std::string_view name = "Strict";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 2> names{"mouse_move", "ping"};
};
template <>
struct Record<Hello> {
  [[maybe_unused]] static constexpr std::string_view name = "Hello";
  static constexpr auto fields = std::tuple{field("version", &Hello::version)};
};
template <>
struct Enum<Bridge> {
  static constexpr std::string_view name = "Bridge";
  static constexpr TagStyle style = TagStyle::External;
  static constexpr std::array<std::string_view, 2> names{"Hello", "Shutdown"};
};

namespace {

template <class T>
std::string decode_error(std::string_view text) {
  return brimvale::testing::json_decode_error<T>(text);
}

template <class T>
std::string content_error(std::string_view text) {
  const Content c = from_json<Content>(text);
  try {
    (void)from_content<T>(c);
  } catch (const JsonError& e) {
    return e.what();
  }
  return "<no error>";
}

struct ErrorCase {
  std::string_view input;
  std::string_view expected;
};

TEST(JsonRecord, ErrorTextsFromText) {
  const ErrorCase cases[] = {
      {R"({})", "missing field `monitors` at line 1 column 2"},
      {R"({"monitors":[],"monitors":[]})", "duplicate field `monitors` at line 1 column 25"},
      {R"([])", "invalid length 0, expected struct MonitorList with 1 element at line 1 column 2"},
      {R"([[],[]])", "trailing characters at line 1 column 5"},
      {R"("x")", "invalid type: string \"x\", expected struct MonitorList at line 1 column 3"},
      {R"({"monitors":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
      {R"({"monitors":[{"id":1,"name":"a"}]})", "missing field `is_primary` at line 1 column 32"},
      {R"({"monitors":[{"id":1,"name":"a","is_primary":1}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 46"},
      {R"({"monitors":[]} x)", "trailing characters at line 1 column 17"},
      {"{\"monitors\":\n[", "EOF while parsing a list at line 2 column 1"},
      {R"({"monitors":[],})", "trailing comma at line 1 column 16"},
      {R"({"monitors" []})", "expected `:` at line 1 column 13"},
      {R"()", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error<MonitorList>(c.input), c.expected) << c.input;
  }
}

TEST(JsonRecord, ErrorTextsFromContentCarryNoPosition) {
  const ErrorCase cases[] = {
      {R"({})", "missing field `monitors`"},
      {R"({"monitors":[],"monitors":[]})", "duplicate field `monitors`"},
      {R"([])", "invalid length 0, expected struct MonitorList with 1 element"},
      {R"([[],[]])", "invalid length 2, expected 1 element in sequence"},
      {R"(5)", "invalid type: integer `5`, expected struct MonitorList"},
      {R"({"monitors":[{"id":-1,"name":"a","is_primary":true}]})", "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_error<MonitorList>(c.input), c.expected) << c.input;
  }
}

TEST(JsonRecord, UnknownKeysAreSkippedEvenNested) {
  const auto list = from_json<MonitorList>(
      R"({"extra":{"a":[1,{"b":null}],"c":"}"},"monitors":[{"id":2,"name":"x","is_primary":true,"zzz":[[]]}]})");
  ASSERT_EQ(list.monitors.size(), 1u);
  EXPECT_EQ(list.monitors[0].id, 2u);
  EXPECT_TRUE(list.monitors[0].available_modes.empty());
  const auto from_array = from_json<MonitorList>(R"([[[3,"y",false,[[640,480]]]]])");
  EXPECT_EQ(from_array.monitors.at(0).available_modes.at(0).height, 480u);
}

TEST(JsonNumbers, RangesAndKinds) {
  const ErrorCase cases[] = {
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"u32":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"u32":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 10"},
      {R"({"u32":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 10"},
      {R"({"u32":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 10"},
      {R"({"u32":null})", "invalid type: null, expected u32 at line 1 column 11"},
      {R"({"u32":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 9"},
      {R"({"u64":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"f32":1e39})", "invalid value: floating point `1e39`, expected f32 at line 1 column 11"},
      {R"({"f32":null})", "invalid type: null, expected f32 at line 1 column 11"},
      {R"({"u32":01})", "invalid number at line 1 column 9"},
      {R"({"u32":1.})", "invalid number at line 1 column 10"},
      {R"({"f32":1e400})", "number out of range at line 1 column 12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error<Limits>(c.input), c.expected) << c.input;
  }
  const auto ok = from_json<Limits>(
      R"({"u32":4294967295,"u64":18446744073709551615,"i64":-9223372036854775808,"f32":1,"u8":255})");
  EXPECT_EQ(ok.u32, 4294967295u);
  EXPECT_EQ(ok.u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(ok.i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ok.f32, 1.0f);
  EXPECT_EQ(content_error<Limits>(R"({"f32":1e39})"), "invalid value: floating point `1e39`, expected f32");
}

TEST(JsonOptional, AbsentNullDefaultsAndAliases) {
  const auto a = from_json<WithOptional>(R"({"id":"x"})");
  EXPECT_FALSE(a.note);
  EXPECT_EQ(a.count, 7u);
  EXPECT_EQ(to_json(a), R"({"id":"x","note":null,"count":7})");
  const auto b = from_json<WithOptional>(R"({"id":"x","note":"n","hidden":"h","flag":true,"count":1})");
  EXPECT_EQ(to_json(b), R"({"id":"x","note":"n","hidden":"h","flag":true,"count":1})");
  EXPECT_EQ(decode_error<WithOptional>(R"({"id":null})"), "invalid type: null, expected a string at line 1 column 10");
  EXPECT_EQ(decode_error<WithOptional>(R"({"id":"x","note":nul})"), "expected ident at line 1 column 21");

  EXPECT_EQ(from_json<WithAlias>(R"({"machine_credential":"c"})").device_credential, "c");
  EXPECT_EQ(to_json(from_json<WithAlias>(R"({"machine_credential":"c"})")), R"({"device_credential":"c"})");
  EXPECT_EQ(decode_error<WithAlias>(R"({"machine_credential":"c","device_credential":"d"})"),
            "duplicate field `device_credential` at line 1 column 45");
}

TEST(JsonStringEnum, BothFormsAndErrors) {
  EXPECT_EQ(from_json<StreamQuality>(R"("high")"), StreamQuality::High);
  EXPECT_EQ(from_json<StreamQuality>(R"({"high":null})"), StreamQuality::High);
  EXPECT_EQ(from_content<StreamQuality>(from_json<Content>(R"({"high":{}})")), StreamQuality::High);
  EXPECT_EQ(content_error<StreamQuality>(R"(2)"), "invalid type: integer `2`, expected string or map");
  EXPECT_EQ(decode_error<StreamQuality>(R"("High")"),
            "unknown variant `High`, expected one of `low`, `medium`, `high` at line 1 column 6");
  EXPECT_EQ(content_error<StreamQuality>(R"({"high":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(content_error<StreamQuality>(R"({"low":null,"high":null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(content_error<StreamQuality>(R"({})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(content_error<StreamQuality>(R"(true)"), "invalid type: boolean `true`, expected string or map");
  EXPECT_EQ(to_json(StreamQuality::Medium), R"("medium")");
}

TEST(JsonTaggedEnum, TagAnywhereCatchAllAndErrors) {
  const auto key = from_json<Event>(R"({"down":true,"code":"KeyA","kind":"Key"})");
  ASSERT_EQ(key.index(), 1u);
  EXPECT_EQ(to_json(key), R"({"kind":"Key","code":"KeyA","down":true})");
  EXPECT_EQ(from_json<Event>(R"({"kind":"key","code":5})").index(), 3u) << "case differs: catch-all, body dropped";
  EXPECT_EQ(to_json(from_json<Event>(R"({"kind":"Nope","x":[1]})")), R"({"kind":"Unknown"})");
  EXPECT_EQ(to_json(Event{MouseMove{0.5f, std::numeric_limits<float>::infinity()}}),
            R"({"kind":"MouseMove","x":0.5,"y":null})");

  const ErrorCase cases[] = {
      {R"({"code":"a"})", "missing field `kind` at line 1 column 12"},
      {R"({"kind":"Key","kind":"Key"})", "duplicate field `kind` at line 1 column 20"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"Key","code":"a"})", "missing field `down`"},
      {R"({"kind":"MouseMove","x":1,"y":"2"})", "invalid type: string \"2\", expected f32"},
      {R"("Key")", "invalid type: string \"Key\", expected internally tagged enum Event at line 1 column 5"},
      {R"(["Key","a"])", "invalid length 1, expected struct variant Event::Key with 2 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error<Event>(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(decode_error<Strict>(R"({"kind":"Ping"})"),
            "unknown variant `Ping`, expected `mouse_move` or `ping` at line 1 column 14");
  EXPECT_EQ(decode_error<Strict>(R"(["mouse_move",1])"),
            "invalid length 1, expected struct variant Strict::MouseMove with 2 elements")
      << "snake_case tags are named by their declared variant names";
}

TEST(JsonTaggedEnum, DeclaredVariantNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"send_ctrl_alt_del", "SendCtrlAltDel"}, {"ui", "Ui"}, {"MouseMove", "MouseMove"}, {"unknown", "Unknown"},
      {"version_mismatch", "VersionMismatch"}, {"", ""},
  };
  for (const auto& [tag, name] : cases) EXPECT_EQ(declared_variant_name(tag), name) << tag;
}

TEST(JsonTaggedEnum, VariantWithoutFieldsTakesNothingInArrayForm) {
  EXPECT_EQ(from_json<Event>(R"(["Ping"])").index(), 2u);
  EXPECT_EQ(from_json<Event>(R"({"kind":"Ping","x":[1],"y":{}})").index(), 2u);
  EXPECT_EQ(from_content<Event>(from_json<Content>(R"([3])")).index(), 3u);
  const ErrorCase cases[] = {
      {R"(["Ping","x"])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["Nope",1,2])", "invalid length 2, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error<Event>(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(content_error<Event>(R"([99,"x"])"), "invalid length 1, expected 0 elements in sequence")
      << "an index past the named variants selects the catch-all, which takes nothing";
}

TEST(JsonExternalEnum, BareStringAndSingleKeyObject) {
  EXPECT_EQ(from_json<Bridge>(R"("Shutdown")").index(), 1u);
  EXPECT_EQ(std::get<Hello>(from_json<Bridge>(R"({"Hello":{"version":5}})")).version, 5u);
  EXPECT_EQ(to_json(Bridge{Shutdown{}}), R"("Shutdown")");
  EXPECT_EQ(to_json(Bridge{Hello{5}}), R"({"Hello":{"version":5}})");
  EXPECT_EQ(decode_error<Bridge>(R"({"hello":{"version":5}})"),
            "unknown variant `hello`, expected `Hello` or `Shutdown` at line 1 column 8");
  EXPECT_EQ(decode_error<Bridge>(R"("Hello")"), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(decode_error<Bridge>(R"({"Hello":{"version":5},"x":1})"), "expected value at line 1 column 22");
}

TEST(JsonText, EscapesAndUnicode) {
  EXPECT_EQ(to_json(std::string("q\"b\\t\t\x01/\xC3\xA9")), R"("q\"b\\t\t\u0001/é")");
  EXPECT_EQ(to_json(std::string("\b\f\n\r")), R"("\b\f\n\r")");
  EXPECT_EQ(to_json(std::string("bad\xFF")), "\"bad\xEF\xBF\xBD\"") << "invalid UTF-8 is replaced, never fails";
  EXPECT_EQ(from_json<std::string>(R"("\ud83d\ude00\u00e9\/")"), "\xF0\x9F\x98\x80\xC3\xA9/");
  EXPECT_EQ(decode_error<std::string>(R"("\ud83d")"), "unexpected end of hex escape at line 1 column 7");
  EXPECT_EQ(decode_error<std::string>(R"("\ude00")"), "lone leading surrogate in hex escape at line 1 column 7");
  EXPECT_EQ(decode_error<std::string>("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3");
  EXPECT_EQ(decode_error<std::string>(R"("\q")"), "invalid escape at line 1 column 3");
  EXPECT_EQ(decode_error<std::string>(R"("abc)"), "EOF while parsing a string at line 1 column 4");
  EXPECT_EQ(from_json<std::string>("\"x\"\n"), "x");
  EXPECT_EQ(decode_error<std::string>(R"("x" "y")"), "trailing characters at line 1 column 5");
}

TEST(JsonFloat, ShortestWireForms) {
  const std::pair<double, std::string_view> cases[] = {
      {1.0, "1.0"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e21, "1e21"}, {1e15, "1000000000000000.0"},
      {1.5e-7, "1.5e-7"}, {0.0001, "0.0001"}, {123456.789, "123456.789"}, {0.0, "0.0"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(to_json(v), text) << v;
  EXPECT_EQ(to_json(0.1f), "0.1");
  EXPECT_EQ(to_json(std::nanf("")), "null");
  EXPECT_EQ(decode_error<float>("null"), "invalid type: null, expected f32 at line 1 column 4");
}

TEST(TextForms, FloatDebugFormsOfF32) {
  const std::pair<float, std::string_view> cases[] = {
      {0.5f, "0.5"}, {0.25f, "0.25"}, {1.0f, "1.0"}, {0.0f, "0.0"}, {-0.0f, "-0.0"}, {0.1f, "0.1"},
      {0.3f, "0.3"}, {-2.5f, "-2.5"}, {16777216.0f, "16777216.0"}, {1e15f, "1000000000000000.0"},
      {1e16f, "1e16"}, {1.5e17f, "1.5e17"}, {0.0001f, "0.0001"}, {0.00012f, "0.00012"}, {0.00001f, "1e-5"},
      {-1.5e-5f, "-1.5e-5"}, {3.4028235e38f, "3.4028235e38"}, {1e-45f, "1e-45"},
      {std::numeric_limits<float>::infinity(), "inf"}, {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::nanf(""), "NaN"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_float_debug(v), text) << text;
  EXPECT_EQ(format_float_debug(0.0001), "0.0001");
  EXPECT_EQ(format_float_debug(9.9e-5), "9.9e-5");
  EXPECT_EQ(format_float_debug(1e16), "1e16");
  EXPECT_EQ(format_float_debug(0.1), "0.1");
}

TEST(JsonArrays, FixedLengths) {
  using Code = std::array<std::uint8_t, 9>;
  EXPECT_EQ(to_json(Code{49, 50, 51, 52, 53, 54, 55, 56, 57}), "[49,50,51,52,53,54,55,56,57]");
  EXPECT_EQ(decode_error<Code>("[1,2,3,4,5,6,7,8]"), "invalid length 8, expected an array of length 9 at line 1 column 17");
  EXPECT_EQ(decode_error<Code>("[1,2,3,4,5,6,7,8,9,10]"), "trailing characters at line 1 column 20");
  EXPECT_EQ(content_error<Code>("[1,2,3,4,5,6,7,8,9,10]"), "invalid length 10, expected 9 elements in sequence");
  EXPECT_EQ(decode_error<Code>("[1,2,3,4,5,6,7,8,256]"), "invalid value: integer `256`, expected u8 at line 1 column 20");
}

TEST(JsonPretty, IndentedLayout) {
  WithOptional v{"x", std::nullopt, std::nullopt, false, 3};
  EXPECT_EQ(to_json_pretty(v), "{\n  \"id\": \"x\",\n  \"note\": null,\n  \"count\": 3\n}");
  EXPECT_EQ(to_json_pretty(MonitorList{}), "{\n  \"monitors\": []\n}");
}

TEST(JsonContent, KeepsOrderDuplicatesAndNumberKinds) {
  const auto c = from_json<Content>(R"({"b":1,"a":-1,"b":1.5,"s":[true,null]})");
  EXPECT_EQ(to_json(c), R"({"b":1,"a":-1,"b":1.5,"s":[true,null]})");
  std::string deep(200, '[');
  EXPECT_EQ(decode_error<Content>(deep), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace brimvale::json

#pragma once
// Errors of the JSON reader. Their texts are part of what peers and logs see, so each
// failure kind has one fixed template; an error raised while reading JSON text carries
// the position where reading stopped (" at line L column C"), one raised while reading
// buffered content carries none.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "brimvale/base/error.hpp"

namespace brimvale::json {

// What the reader found, for "invalid type" and "invalid value" texts.
struct Unexpected {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, Str, Seq, Map, UnitVariant };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string_view text;

  static Unexpected null() { return {}; }
  static Unexpected of_bool(bool b) { Unexpected u{Kind::Bool}; u.boolean = b; return u; }
  static Unexpected of_unsigned(std::uint64_t v) { Unexpected u{Kind::Unsigned}; u.unsigned_value = v; return u; }
  static Unexpected of_signed(std::int64_t v) { Unexpected u{Kind::Signed}; u.signed_value = v; return u; }
  static Unexpected of_float(double v) { Unexpected u{Kind::Float}; u.float_value = v; return u; }
  static Unexpected of_str(std::string_view s) { Unexpected u{Kind::Str}; u.text = s; return u; }
  static Unexpected seq() { return Unexpected{Kind::Seq}; }
  static Unexpected map() { return Unexpected{Kind::Map}; }
  static Unexpected unit_variant() { return Unexpected{Kind::UnitVariant}; }

  // "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
  // "sequence", "map".
  std::string describe() const;
};

class JsonError : public Error {
 public:
  // A text without position; `line` 0 means none.
  explicit JsonError(std::string text, std::size_t line = 0, std::size_t column = 0);

  const std::string& text() const noexcept { return text_; }
  bool has_position() const noexcept { return line_ != 0; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  JsonError at(std::size_t line, std::size_t column) const { return JsonError(text_, line, column); }

  static JsonError invalid_type(const Unexpected& found, std::string_view expected);
  static JsonError invalid_value(const Unexpected& found, std::string_view expected);
  static JsonError invalid_length(std::size_t length, std::string_view expected);
  // `names` in declaration order: "`a` or `b`" for two, "one of `a`, `b`, `c`" otherwise.
  static JsonError unknown_variant(std::string_view name, const std::string_view* names, std::size_t count);
  static JsonError missing_field(std::string_view field);
  static JsonError duplicate_field(std::string_view field);
  static JsonError custom(std::string text) { return JsonError(std::move(text)); }

 private:
  std::string text_;
  std::size_t line_;
  std::size_t column_;
};

// "1 element in sequence" / "N elements in sequence".
std::string elements_in_sequence(std::size_t count);

}  // namespace brimvale::json

#include <fmt/format.h>

#include "brimvale/base/json/content.hpp"
#include "brimvale/base/json/error.hpp"
#include "brimvale/base/text_forms.hpp"

namespace brimvale::json {
namespace {

std::string with_position(const std::string& text, std::size_t line, std::size_t column) {
  if (line == 0) return text;
  return fmt::format("{} at line {} column {}", text, line, column);
}

}  // namespace

JsonError::JsonError(std::string text, std::size_t line, std::size_t column)
    : Error(with_position(text, line, column)), text_(std::move(text)), line_(line), column_(column) {}

std::string Unexpected::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", boolean);
    case Kind::Unsigned: return fmt::format("integer `{}`", unsigned_value);
    case Kind::Signed: return fmt::format("integer `{}`", signed_value);
    case Kind::Float: return fmt::format("floating point `{}`", format_float_wire(float_value));
    case Kind::Str: return "string " + debug_quote(text);
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
    case Kind::UnitVariant: return "unit variant";
  }
  return "value";
}

JsonError JsonError::invalid_type(const Unexpected& found, std::string_view expected) {
  return JsonError(fmt::format("invalid type: {}, expected {}", found.describe(), expected));
}

JsonError JsonError::invalid_value(const Unexpected& found, std::string_view expected) {
  return JsonError(fmt::format("invalid value: {}, expected {}", found.describe(), expected));
}

JsonError JsonError::invalid_length(std::size_t length, std::string_view expected) {
  return JsonError(fmt::format("invalid length {}, expected {}", length, expected));
}

JsonError JsonError::unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
  std::string expected;
  if (count == 0) {
    expected = "there are no variants";
  } else if (count == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (count == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return JsonError(fmt::format("unknown variant `{}`, expected {}", name, expected));
}

JsonError JsonError::missing_field(std::string_view field) {
  return JsonError(fmt::format("missing field `{}`", field));
}

JsonError JsonError::duplicate_field(std::string_view field) {
  return JsonError(fmt::format("duplicate field `{}`", field));
}

std::string elements_in_sequence(std::size_t count) {
  return count == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", count);
}

const Content* Content::find(std::string_view key) const {
  if (const auto* map = as_map()) {
    for (const auto& [k, v] : *map) {
      if (k == key) return &v;
    }
  }
  return nullptr;
}

}  // namespace brimvale::json

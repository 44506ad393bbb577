#include <cmath>

#include "brimvale/base/json/content_reader.hpp"

namespace brimvale::json {

Unexpected ContentReader::unexpected(const Content& c) {
  struct Visit {
    Unexpected operator()(std::monostate) const { return Unexpected::null(); }
    Unexpected operator()(bool b) const { return Unexpected::of_bool(b); }
    Unexpected operator()(std::uint64_t u) const { return Unexpected::of_unsigned(u); }
    Unexpected operator()(std::int64_t i) const { return Unexpected::of_signed(i); }
    Unexpected operator()(double d) const { return Unexpected::of_float(d); }
    Unexpected operator()(const std::string& s) const { return Unexpected::of_str(s); }
    Unexpected operator()(const Content::Seq&) const { return Unexpected::seq(); }
    Unexpected operator()(const Content::Map&) const { return Unexpected::map(); }
  };
  return std::visit(Visit{}, c.value);
}

bool ContentReader::read_bool() {
  if (const auto* b = std::get_if<bool>(&c_.value)) return *b;
  throw invalid_type("a boolean");
}

std::uint64_t ContentReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  if (const auto* u = std::get_if<std::uint64_t>(&c_.value)) {
    if (*u <= max) return *u;
    throw JsonError::invalid_value(Unexpected::of_unsigned(*u), expected);
  }
  if (const auto* i = std::get_if<std::int64_t>(&c_.value)) {
    if (*i >= 0 && static_cast<std::uint64_t>(*i) <= max) return static_cast<std::uint64_t>(*i);
    throw JsonError::invalid_value(Unexpected::of_signed(*i), expected);
  }
  throw invalid_type(expected);
}

std::int64_t ContentReader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  if (const auto* u = std::get_if<std::uint64_t>(&c_.value)) {
    if (*u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(*u);
    throw JsonError::invalid_value(Unexpected::of_unsigned(*u), expected);
  }
  if (const auto* i = std::get_if<std::int64_t>(&c_.value)) {
    if (*i >= min && *i <= max) return *i;
    throw JsonError::invalid_value(Unexpected::of_signed(*i), expected);
  }
  throw invalid_type(expected);
}

double ContentReader::read_f64() {
  if (const auto* u = std::get_if<std::uint64_t>(&c_.value)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&c_.value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&c_.value)) return *d;
  throw invalid_type("f64");
}

float ContentReader::read_f32() {
  if (!std::holds_alternative<std::uint64_t>(c_.value) && !std::holds_alternative<std::int64_t>(c_.value) &&
      !std::holds_alternative<double>(c_.value)) {
    throw invalid_type("f32");
  }
  const auto f = static_cast<float>(read_f64());
  // A number beyond the 32-bit range would silently become infinity.
  if (!std::isfinite(f)) throw JsonError::invalid_value(unexpected(c_), "f32");
  return f;
}

std::string ContentReader::read_string() {
  if (const auto* s = c_.as_string()) return *s;
  throw invalid_type("a string");
}

void ContentReader::read_unit() {
  if (c_.is_null()) return;
  if (const auto* map = c_.as_map(); map && map->empty()) return;
  throw invalid_type("unit");
}

std::size_t ContentReader::identify(std::string_view name, const std::string_view* names, std::size_t count,
                                    int catch_all) const {
  for (std::size_t k = 0; k < count; ++k) {
    if (names[k] == name) return k;
  }
  if (catch_all >= 0) return static_cast<std::size_t>(catch_all);
  throw JsonError::unknown_variant(name, names, count);
}

std::size_t ContentReader::read_identifier(const std::string_view* names, std::size_t count, int catch_all) {
  if (const auto* name = c_.as_string()) return identify(*name, names, count, catch_all);
  if (const auto* index = std::get_if<std::uint64_t>(&c_.value)) {
    if (*index < count) return static_cast<std::size_t>(*index);
    if (catch_all >= 0) return static_cast<std::size_t>(catch_all);
    throw JsonError::invalid_value(Unexpected::of_unsigned(*index),
                                   "variant index 0 <= i < " + std::to_string(count));
  }
  throw invalid_type("variant identifier");
}

}  // namespace brimvale::json

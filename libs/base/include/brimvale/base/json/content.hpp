#pragma once
// Buffered JSON content: a value tree that keeps object keys in their order, duplicates
// included, and keeps unsigned, signed and floating-point numbers apart as they were read.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brimvale::json {

struct Content {
  using Seq = std::vector<Content>;
  using Map = std::vector<std::pair<std::string, Content>>;
  using Value = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Seq, Map>;

  Value value;

  Content() = default;
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  Content(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  bool is_null() const { return std::holds_alternative<std::monostate>(value); }
  const std::string* as_string() const { return std::get_if<std::string>(&value); }
  const Map* as_map() const { return std::get_if<Map>(&value); }
  const Seq* as_seq() const { return std::get_if<Seq>(&value); }
  // The value found under `key` (first occurrence), or nullptr.
  const Content* find(std::string_view key) const;
  bool operator==(const Content&) const = default;
};

}  // namespace brimvale::json

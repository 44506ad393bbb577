#pragma once
// Reads values from buffered content (a value held as Content). Same acceptance rules and
// texts as TextReader, without positions; in addition a variant may be named by its index,
// the unit value may be an empty map, an externally tagged value must be a map with a single
// key, and elements left over in a sequence fail the read. The body of an internally
// tagged message follows these rules even when read from text (TextReader::read_tagged).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brimvale/base/json/content.hpp"
#include "brimvale/base/json/error.hpp"
#include "brimvale/base/json/text_reader.hpp"

namespace brimvale::json {

class ContentReader {
 public:
  // `content` must outlive the reader.
  explicit ContentReader(const Content& content) : c_(content) {}

  bool read_bool();
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  float read_f32();
  double read_f64();
  std::string read_string();
  bool read_null() { return c_.is_null(); }
  void read_unit();
  Content read_content() { return c_; }
  void skip_value() {}
  std::size_t read_identifier(const std::string_view* names, std::size_t count, int catch_all);

  template <class V>
  auto read_struct(const Expect& expect, V&& visitor);
  template <class V>
  auto read_seq(const Expect& expect, V&& visitor);
  template <class V>
  auto read_map(const Expect& expect, V&& visitor);
  template <class V>
  auto read_any_tagged(const Expect& expect, V&& visitor) { return read_struct(expect, visitor); }
  template <class Body>
  auto read_external(const std::string_view* names, std::size_t count, int catch_all, Body&& body);

  [[noreturn]] void fail(const JsonError& e) const { throw e; }
  JsonError invalid_type(std::string_view expected) const { return JsonError::invalid_type(unexpected(c_), expected); }
  static Unexpected unexpected(const Content& c);

  class MapAccess {
   public:
    explicit MapAccess(const Content::Map& m) : m_(m) {}
    bool next_key(std::string_view& key) {
      if (i_ >= m_.size()) return false;
      key = m_[i_].first;
      return true;
    }
    template <class F>
    decltype(auto) next_value(F&& read) {
      ContentReader r(m_[i_++].second);
      return read(r);
    }
    void skip_value() { ++i_; }

   private:
    const Content::Map& m_;
    std::size_t i_ = 0;
  };

  class SeqAccess {
   public:
    explicit SeqAccess(const Content::Seq& s) : s_(s) {}
    template <class F>
    bool next_element(F&& read) {
      if (i_ >= s_.size()) return false;
      ContentReader r(s_[i_++]);
      read(r);
      return true;
    }
    std::size_t size_hint() const { return s_.size() - i_; }
    // Values left over after the visitor is done fail the read.
    void end() const {
      if (i_ < s_.size()) throw JsonError::invalid_length(s_.size(), elements_in_sequence(i_));
    }

   private:
    const Content::Seq& s_;
    std::size_t i_ = 0;
  };

 private:
  std::size_t identify(std::string_view name, const std::string_view* names, std::size_t count, int catch_all) const;
  const Content& c_;
};

template <class V>
auto ContentReader::read_struct(const Expect& expect, V&& visitor) {
  if (c_.as_seq()) return read_seq(expect, visitor);
  return read_map(expect, visitor);
}

template <class V>
auto ContentReader::read_seq(const Expect& expect, V&& visitor) {
  if (const auto* seq = c_.as_seq()) {
    SeqAccess access(*seq);
    auto out = visitor.visit_seq(access);
    access.end();
    return out;
  }
  throw invalid_type(expect.text());
}

template <class V>
auto ContentReader::read_map(const Expect& expect, V&& visitor) {
  if (const auto* map = c_.as_map()) {
    MapAccess access(*map);
    return visitor.visit_map(access);
  }
  throw invalid_type(expect.text());
}

template <class Body>
auto ContentReader::read_external(const std::string_view* names, std::size_t count, int catch_all, Body&& body) {
  if (const auto* name = c_.as_string()) {
    return body(identify(*name, names, count, catch_all), static_cast<ContentReader*>(nullptr));
  }
  if (const auto* map = c_.as_map()) {
    if (map->size() != 1) throw JsonError::invalid_value(Unexpected::map(), "map with a single key");
    const std::size_t index = identify(map->front().first, names, count, catch_all);
    ContentReader value(map->front().second);
    return body(index, &value);
  }
  throw invalid_type("string or map");
}

}  // namespace brimvale::json

#pragma once
// Reads JSON values straight from the text of one frame, reporting failures with the
// position where reading stopped. Every reader of the system goes through this class or
// ContentReader; their acceptance rules and error texts are identical apart from positions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brimvale/base/json/content.hpp"
#include "brimvale/base/json/error.hpp"

namespace brimvale::json {

// An expectation text ("struct MonitorList", "struct variant InputEvent::Key"), joined
// only when an error needs it.
struct Expect {
  std::string_view a, b, c, d;
  std::string text() const {
    std::string s;
    s.reserve(a.size() + b.size() + c.size() + d.size());
    s.append(a).append(b).append(c).append(d);
    return s;
  }
};

class TextReader {
 public:
  // `text` must outlive the reader. Not thread-safe; one reader per message.
  explicit TextReader(std::string_view text) : s_(text) {}

  // After the value: only blanks may follow, else "trailing characters".
  void end();

  bool read_bool();
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  // Any JSON number; a value that is not finite as a 32-bit float is refused.
  float read_f32();
  double read_f64();
  std::string read_string();
  // For optional values: consumes a literal null and returns true; otherwise consumes nothing.
  bool read_null();
  // The unit value (`null`).
  void read_unit();
  Content read_content();
  void skip_value();

  // A variant name (a JSON string) matched against `names`; an unlisted name selects
  // `catch_all` when it is not negative, else fails as unknown variant.
  std::size_t read_identifier(const std::string_view* names, std::size_t count, int catch_all);

  // Objects and arrays; `visitor` has visit_map(MapAccess&) and visit_seq(SeqAccess&).
  template <class V>
  auto read_struct(const Expect& expect, V&& visitor);
  // Only an array; visitor.visit_seq(SeqAccess&).
  template <class V>
  auto read_seq(const Expect& expect, V&& visitor);
  // Only an object; visitor.visit_map(MapAccess&).
  template <class V>
  auto read_map(const Expect& expect, V&& visitor);
  // An object or an array (the tagged forms); any other value fails as invalid type.
  template <class V>
  auto read_any_tagged(const Expect& expect, V&& visitor);
  // An externally tagged enum: a bare string (unit variant) or an object with one key.
  // body(index, TextReader* value) reads the variant; value is null in the bare form.
  template <class Body>
  auto read_external(const std::string_view* names, std::size_t count, int catch_all, Body&& body);

  // An internally tagged value, read as buffered content would be but straight from the
  // text. First scan(*this) reads the value through read_any_tagged, checking all of it and
  // finding its tag (errors there carry their position). Then the reader goes back to the
  // value and body(tag, *this) reads its other keys with the rules of buffered content
  // (see ContentReader): errors there carry no position, as they would from content. The
  // reader ends after the value either way. Nothing of the value is stored between the
  // two steps, so unknown keys cost nothing and the tag may stand anywhere.
  template <class Scan, class Body>
  auto read_tagged(const Expect& expect, Scan&& scan, Body&& body);
  // In the body step: reads the value at the reader (an object or array whose tag was
  // found) without its tag, as visitor.visit_map over the object's keys other than
  // `tag_key`, or visitor.visit_seq over the array's elements after the first.
  template <class V>
  auto read_tagged_rest(std::string_view tag_key, V&& visitor);
  // Whether reading follows the rules of buffered content (the body step above).
  bool content_rules() const { return content_rules_; }

  class MapAccess {
   public:
    explicit MapAccess(TextReader& r) : r_(r) {}
    // Keys equal to `skipped` are passed over with their values.
    MapAccess(TextReader& r, std::string_view skipped) : r_(r), skipped_(skipped) {}
    // The next key, valid until the next read; false at the end of the object.
    bool next_key(std::string_view& key);
    template <class F>
    decltype(auto) next_value(F&& read) {
      r_.parse_object_colon();
      return read(r_);
    }
    void skip_value() {
      r_.parse_object_colon();
      r_.skip_value();
    }

   private:
    bool next_raw_key(std::string_view& key);
    TextReader& r_;
    std::string_view skipped_;
    bool first_ = true;
  };

  class SeqAccess {
   public:
    explicit SeqAccess(TextReader& r) : r_(r) {}
    // Reads the next element with read(reader); false at the end of the array.
    template <class F>
    bool next_element(F&& read) {
      if (!advance()) return false;
      ++count_;
      read(r_);
      return true;
    }
    std::size_t size_hint() const { return 0; }
    // The elements read so far.
    std::size_t count() const { return count_; }

   private:
    bool advance();
    TextReader& r_;
    bool first_ = true;
    std::size_t count_ = 0;
  };

  // Low-level access, for the readers above.
  [[noreturn]] void fail(const JsonError& e) const { throw fix(e); }
  JsonError fix(const JsonError& e) const;
  JsonError error_here(std::string_view code) const;
  JsonError peek_error(std::string_view code) const;
  JsonError peek_invalid_type(std::string_view expected);

 private:
  friend class MapAccess;
  friend class SeqAccess;

  int peek_ws();  // skips blanks; the next byte, or -1 at the end
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void eat() { ++i_; }
  void parse_ident(std::string_view rest);
  void parse_object_colon();
  void end_map();
  void end_seq();
  void enter();
  void leave() { ++depth_; }
  std::string_view parse_str();  // after the opening quote; view valid until the next parse
  struct Number {
    enum Kind { U64, I64, F64 } kind;
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  Number parse_number();  // at '-' or a digit
  Unexpected unexpected_of(const Number& n) const;
  void skip_str();
  // Under content rules: elements the visitor left fail the read, as from content.
  // `not_counted` leading elements are not part of the sequence.
  void refuse_leftovers(SeqAccess& access, std::size_t not_counted = 0);
  // Under content rules: the number of keys of the object at the reader, which is left
  // where it was.
  std::size_t count_keys();

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 128;
  std::string scratch_;
  bool content_rules_ = false;
};

namespace detail {
// Error codes of the text reader.
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kTrailingComma = "trailing comma";
}  // namespace detail

template <class V>
auto TextReader::read_struct(const Expect& expect, V&& visitor) {
  const int c = peek_ws();
  if (c < 0) throw peek_error(detail::kEofValue);
  if (c == '{') return read_map(expect, visitor);
  if (c == '[') return read_seq(expect, visitor);
  throw peek_invalid_type(expect.text());
}

template <class V>
auto TextReader::read_map(const Expect& expect, V&& visitor) {
  const int c = peek_ws();
  if (c < 0) throw peek_error(detail::kEofValue);
  if (c != '{') throw peek_invalid_type(expect.text());
  enter();
  eat();
  MapAccess access(*this);
  try {
    auto out = visitor.visit_map(access);
    leave();
    end_map();
    return out;
  } catch (const JsonError& e) {
    if (e.has_position()) throw;
    try {
      end_map();
    } catch (const JsonError&) {
    }
    throw fix(e);
  }
}

template <class V>
auto TextReader::read_seq(const Expect& expect, V&& visitor) {
  const int c = peek_ws();
  if (c < 0) throw peek_error(detail::kEofValue);
  if (c != '[') throw peek_invalid_type(expect.text());
  enter();
  eat();
  SeqAccess access(*this);
  try {
    auto out = visitor.visit_seq(access);
    if (content_rules_) refuse_leftovers(access);
    leave();
    end_seq();
    return out;
  } catch (const JsonError& e) {
    if (e.has_position()) throw;
    try {
      end_seq();
    } catch (const JsonError&) {
    }
    throw fix(e);
  }
}

template <class V>
auto TextReader::read_any_tagged(const Expect& expect, V&& visitor) {
  const int c = peek_ws();
  if (c == '{') return read_map(expect, visitor);
  if (c == '[') return read_seq(expect, visitor);
  if (c < 0) throw peek_error(detail::kEofValue);
  if (c == 'n' || c == 't' || c == 'f' || c == '"' || c == '-' || (c >= '0' && c <= '9')) {
    throw peek_invalid_type(expect.text());
  }
  throw peek_error(detail::kExpectedValue);
}

template <class Body>
auto TextReader::read_external(const std::string_view* names, std::size_t count, int catch_all, Body&& body) {
  const int c = peek_ws();
  if (content_rules_) {
    if (c == '{' && count_keys() != 1) throw JsonError::invalid_value(Unexpected::map(), "map with a single key");
    if (c != '{' && c != '"') throw peek_invalid_type("string or map");
  }
  if (c == '"') {
    const std::size_t index = read_identifier(names, count, catch_all);
    return body(index, static_cast<TextReader*>(nullptr));
  }
  if (c == '{') {
    enter();
    eat();
    peek_ws();
    const std::size_t index = read_identifier(names, count, catch_all);
    parse_object_colon();
    auto out = body(index, this);
    leave();
    const int close = peek_ws();
    if (close == '}') {
      eat();
      return out;
    }
    if (close < 0) throw error_here(detail::kEofObject);
    throw error_here(detail::kExpectedValue);
  }
  if (c < 0) throw peek_error(detail::kEofValue);
  throw peek_error(detail::kExpectedValue);
}

template <class Scan, class Body>
auto TextReader::read_tagged(const Expect& expect, Scan&& scan, Body&& body) {
  peek_ws();
  const std::size_t start = i_;
  const auto tag = read_any_tagged(expect, scan);
  // Puts the reader after the value again, however the body step ends.
  struct Restore {
    TextReader& r;
    std::size_t end;
    int depth;
    bool rules;
    ~Restore() {
      r.i_ = end;
      r.depth_ = depth;
      r.content_rules_ = rules;
    }
  } restore{*this, i_, depth_, content_rules_};
  i_ = start;
  content_rules_ = true;
  try {
    return body(tag, *this);
  } catch (const JsonError& e) {
    throw JsonError(e.text());
  }
}

template <class V>
auto TextReader::read_tagged_rest(std::string_view tag_key, V&& visitor) {
  const int c = peek_ws();
  enter();
  eat();
  if (c == '{') {
    MapAccess access(*this, tag_key);
    return visitor.visit_map(access);
  }
  SeqAccess access(*this);
  access.next_element([](TextReader& r) { r.skip_value(); });  // the tag
  auto out = visitor.visit_seq(access);
  refuse_leftovers(access, 1);
  return out;
}

}  // namespace brimvale::json

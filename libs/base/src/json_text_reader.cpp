#include <charconv>
#include <cmath>
#include <limits>

#include "brimvale/base/hex.hpp"
#include "brimvale/base/json/text_reader.hpp"
#include "brimvale/base/utf8.hpp"

namespace brimvale::json {
namespace {

constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

using detail::kEofList;
using detail::kEofObject;
using detail::kEofValue;
using detail::kExpectedValue;
using detail::kTrailingCharacters;
using detail::kTrailingComma;

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---- positions and errors ----

namespace {
void position_of(std::string_view s, std::size_t index, std::size_t& line, std::size_t& column) {
  line = 1;
  column = 0;
  for (std::size_t k = 0; k < index && k < s.size(); ++k) {
    if (s[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
}
}  // namespace

JsonError TextReader::fix(const JsonError& e) const {
  if (e.has_position()) return e;
  std::size_t line, column;
  position_of(s_, i_, line, column);
  return e.at(line, column);
}

JsonError TextReader::error_here(std::string_view code) const {
  std::size_t line, column;
  position_of(s_, i_, line, column);
  return JsonError(std::string(code), line, column);
}

JsonError TextReader::peek_error(std::string_view code) const {
  std::size_t line, column;
  position_of(s_, std::min(s_.size(), i_ + 1), line, column);
  return JsonError(std::string(code), line, column);
}

int TextReader::peek_ws() {
  while (i_ < s_.size() && is_blank(static_cast<unsigned char>(s_[i_]))) ++i_;
  return peek();
}

void TextReader::enter() {
  if (--depth_ == 0) throw peek_error(kRecursionLimit);
}

void TextReader::end() {
  if (peek_ws() >= 0) throw peek_error(kTrailingCharacters);
}

void TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    const int c = peek();
    if (c < 0) throw error_here(kEofValue);
    eat();
    if (c != static_cast<unsigned char>(expected)) throw error_here(kExpectedIdent);
  }
}

void TextReader::parse_object_colon() {
  const int c = peek_ws();
  if (c == ':') {
    eat();
    return;
  }
  if (c < 0) throw peek_error(kEofObject);
  throw peek_error(kExpectedColon);
}

void TextReader::end_map() {
  const int c = peek_ws();
  if (c == '}') {
    eat();
    return;
  }
  if (c == ',') throw peek_error(kTrailingComma);
  if (c < 0) throw peek_error(kEofObject);
  throw peek_error(kTrailingCharacters);
}

void TextReader::end_seq() {
  const int c = peek_ws();
  if (c == ']') {
    eat();
    return;
  }
  if (c == ',') {
    eat();
    if (peek_ws() == ']') throw peek_error(kTrailingComma);
    throw peek_error(kTrailingCharacters);
  }
  if (c < 0) throw peek_error(kEofList);
  throw peek_error(kTrailingCharacters);
}

// ---- strings ----

std::string_view TextReader::parse_str() {
  const std::size_t start = i_;
  // Fast path: no escapes, the text is a view of the input.
  while (i_ < s_.size()) {
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      std::string_view out = s_.substr(start, i_ - start);
      if (!is_valid_utf8(out)) throw error_here(kInvalidUnicode);
      eat();
      return out;
    }
    if (c == '\\') break;
    if (c < 0x20) {
      eat();
      throw error_here(kControlCharacter);
    }
    ++i_;
  }
  if (i_ >= s_.size()) throw error_here(kEofString);
  scratch_.assign(s_.substr(start, i_ - start));
  while (true) {
    if (i_ >= s_.size()) throw error_here(kEofString);
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      eat();
      if (!is_valid_utf8(scratch_)) throw error_here(kInvalidUnicode);
      return scratch_;
    }
    if (c < 0x20) {
      eat();
      throw error_here(kControlCharacter);
    }
    if (c != '\\') {
      scratch_ += static_cast<char>(c);
      eat();
      continue;
    }
    eat();
    if (i_ >= s_.size()) throw error_here(kEofString);
    const char e = s_[i_];
    eat();
    switch (e) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': {
        auto hex4 = [&]() -> std::uint32_t {
          if (i_ + 4 > s_.size()) {
            i_ = s_.size();
            throw error_here(kEofString);
          }
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = hex_digit_value(s_[i_ + k]);
            if (h < 0) {
              i_ += k + 1;
              throw error_here(kInvalidEscape);
            }
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          i_ += 4;
          return v;
        };
        std::uint32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) throw error_here(kLoneSurrogate);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (peek() != '\\') {
            if (peek() < 0) throw error_here(kEofString);
            throw error_here(kUnexpectedEndOfHex);
          }
          eat();
          if (peek() != 'u') {
            if (peek() < 0) throw error_here(kEofString);
            throw error_here(kUnexpectedEndOfHex);
          }
          eat();
          const std::uint32_t low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) throw error_here(kLoneSurrogate);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch_, cp);
        break;
      }
      default:
        throw error_here(kInvalidEscape);
    }
  }
}

void TextReader::skip_str() { parse_str(); }

// ---- numbers ----

TextReader::Number TextReader::parse_number() {
  const std::size_t start = i_;
  const bool negative = peek() == '-';
  if (negative) eat();
  const int first = peek();
  if (first < 0) throw error_here(kEofValue);
  if (!is_digit(first)) {
    eat();
    throw error_here(kInvalidNumber);
  }
  eat();
  bool integral = true;
  bool overflow = false;
  std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
  if (first == '0') {
    if (is_digit(peek())) throw peek_error(kInvalidNumber);
  } else {
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      eat();
    }
  }
  bool exponent_negative = false;
  if (peek() == '.') {
    integral = false;
    eat();
    if (!is_digit(peek())) {
      if (peek() < 0) throw peek_error(kEofValue);
      throw peek_error(kInvalidNumber);
    }
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    integral = false;
    eat();
    if (peek() == '+' || peek() == '-') {
      exponent_negative = peek() == '-';
      eat();
    }
    const int d = peek();
    if (d < 0) throw error_here(kEofValue);
    eat();
    if (!is_digit(d)) throw error_here(kInvalidNumber);
    while (is_digit(peek())) eat();
  }
  Number n{};
  if (integral && !overflow) {
    if (!negative) {
      n.kind = Number::U64;
      n.u = significand;
      return n;
    }
    // "-0" and values below the signed range become floats.
    if (significand != 0 && significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      n.kind = Number::I64;
      n.i = static_cast<std::int64_t>(0 - significand);
      return n;
    }
    n.kind = Number::F64;
    n.f = -static_cast<double>(significand);
    return n;
  }
  n.kind = Number::F64;
  const char* b = s_.data() + start;
  const char* e = s_.data() + i_;
  auto res = std::from_chars(b, e, n.f);
  if (res.ec == std::errc::result_out_of_range) {
    if (!exponent_negative) throw error_here(kNumberOutOfRange);
    n.f = negative ? -0.0 : 0.0;  // underflow reads as zero
  } else if (res.ec != std::errc() || std::isinf(n.f)) {
    throw error_here(kNumberOutOfRange);
  }
  return n;
}

Unexpected TextReader::unexpected_of(const Number& n) const {
  switch (n.kind) {
    case Number::U64: return Unexpected::of_unsigned(n.u);
    case Number::I64: return Unexpected::of_signed(n.i);
    case Number::F64: break;
  }
  return Unexpected::of_float(n.f);
}

JsonError TextReader::peek_invalid_type(std::string_view expected) {
  const int c = peek_ws();
  Unexpected found;
  std::string text;
  switch (c) {
    case -1: return peek_error(kEofValue);
    case 'n':
      eat();
      parse_ident("ull");
      found = Unexpected::null();
      break;
    case 't':
      eat();
      parse_ident("rue");
      found = Unexpected::of_bool(true);
      break;
    case 'f':
      eat();
      parse_ident("alse");
      found = Unexpected::of_bool(false);
      break;
    case '"':
      eat();
      text = std::string(parse_str());
      found = Unexpected::of_str(text);
      break;
    case '[': found = Unexpected::seq(); break;
    case '{': found = Unexpected::map(); break;
    default:
      if (c == '-' || is_digit(c)) {
        found = unexpected_of(parse_number());
        break;
      }
      return peek_error(kExpectedValue);
  }
  return fix(JsonError::invalid_type(found, expected));
}

// ---- scalar readers ----

bool TextReader::read_bool() {
  const int c = peek_ws();
  if (c == 't') {
    eat();
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    eat();
    parse_ident("alse");
    return false;
  }
  if (c < 0) throw peek_error(kEofValue);
  throw peek_invalid_type("a boolean");
}

std::uint64_t TextReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) throw peek_error(kEofValue);
  if (c != '-' && !is_digit(c)) throw peek_invalid_type(expected);
  const Number n = parse_number();
  if (n.kind == Number::U64) {
    if (n.u <= max) return n.u;
    fail(JsonError::invalid_value(Unexpected::of_unsigned(n.u), expected));
  }
  if (n.kind == Number::I64) fail(JsonError::invalid_value(Unexpected::of_signed(n.i), expected));
  fail(JsonError::invalid_type(Unexpected::of_float(n.f), expected));
}

std::int64_t TextReader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) throw peek_error(kEofValue);
  if (c != '-' && !is_digit(c)) throw peek_invalid_type(expected);
  const Number n = parse_number();
  if (n.kind == Number::U64) {
    if (n.u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n.u);
    fail(JsonError::invalid_value(Unexpected::of_unsigned(n.u), expected));
  }
  if (n.kind == Number::I64) {
    if (n.i >= min && n.i <= max) return n.i;
    fail(JsonError::invalid_value(Unexpected::of_signed(n.i), expected));
  }
  fail(JsonError::invalid_type(Unexpected::of_float(n.f), expected));
}

double TextReader::read_f64() {
  const int c = peek_ws();
  if (c < 0) throw peek_error(kEofValue);
  if (c != '-' && !is_digit(c)) throw peek_invalid_type("f64");
  const Number n = parse_number();
  switch (n.kind) {
    case Number::U64: return static_cast<double>(n.u);
    case Number::I64: return static_cast<double>(n.i);
    case Number::F64: break;
  }
  return n.f;
}

float TextReader::read_f32() {
  const int c = peek_ws();
  if (c < 0) throw peek_error(kEofValue);
  if (c != '-' && !is_digit(c)) throw peek_invalid_type("f32");
  const Number n = parse_number();
  double v = n.kind == Number::U64 ? static_cast<double>(n.u) : n.kind == Number::I64 ? static_cast<double>(n.i) : n.f;
  const auto f = static_cast<float>(v);
  // A number beyond the 32-bit range would silently become infinity.
  if (!std::isfinite(f)) fail(JsonError::invalid_value(unexpected_of(n), "f32"));
  return f;
}

std::string TextReader::read_string() {
  const int c = peek_ws();
  if (c == '"') {
    eat();
    return std::string(parse_str());
  }
  if (c < 0) throw peek_error(kEofValue);
  throw peek_invalid_type("a string");
}

bool TextReader::read_null() {
  if (peek_ws() != 'n') return false;
  eat();
  parse_ident("ull");
  return true;
}

void TextReader::read_unit() {
  const int c = peek_ws();
  if (c == 'n') {
    eat();
    parse_ident("ull");
    return;
  }
  if (c < 0) throw peek_error(kEofValue);
  if (content_rules_ && c == '{') {
    // Content takes an empty map for the unit value too.
    const std::size_t at = i_;
    eat();
    if (peek_ws() == '}') {
      eat();
      return;
    }
    i_ = at;
  }
  throw peek_invalid_type("unit");
}

std::size_t TextReader::read_identifier(const std::string_view* names, std::size_t count, int catch_all) {
  const int c = peek_ws();
  if (c < 0) throw peek_error(kEofValue);
  if (content_rules_ && (c == '-' || is_digit(c))) {
    // Content also names a variant by its index.
    const Number n = parse_number();
    if (n.kind != Number::U64) fail(JsonError::invalid_type(unexpected_of(n), "variant identifier"));
    if (n.u < count) return static_cast<std::size_t>(n.u);
    if (catch_all >= 0) return static_cast<std::size_t>(catch_all);
    fail(JsonError::invalid_value(Unexpected::of_unsigned(n.u), "variant index 0 <= i < " + std::to_string(count)));
  }
  if (c != '"') throw peek_invalid_type("variant identifier");
  eat();
  const std::string_view name = parse_str();
  for (std::size_t k = 0; k < count; ++k) {
    if (names[k] == name) return k;
  }
  if (catch_all >= 0) return static_cast<std::size_t>(catch_all);
  fail(JsonError::unknown_variant(name, names, count));
}

// ---- whole values ----

Content TextReader::read_content() {
  const int c = peek_ws();
  switch (c) {
    case -1: throw peek_error(kEofValue);
    case 'n':
      eat();
      parse_ident("ull");
      return Content{};
    case 't':
      eat();
      parse_ident("rue");
      return Content{true};
    case 'f':
      eat();
      parse_ident("alse");
      return Content{false};
    case '"':
      eat();
      return Content{std::string(parse_str())};
    case '[': {
      struct Visitor {
        Content visit_seq(SeqAccess& access) {
          Content::Seq seq;
          while (access.next_element([&](TextReader& r) { seq.push_back(r.read_content()); })) {
          }
          return Content{std::move(seq)};
        }
      };
      return read_seq(Expect{"a sequence"}, Visitor{});
    }
    case '{': {
      struct Visitor {
        Content visit_map(MapAccess& access) {
          Content::Map map;
          std::string_view key;
          while (access.next_key(key)) {
            std::string k(key);
            map.emplace_back(std::move(k), access.next_value([](TextReader& r) { return r.read_content(); }));
          }
          return Content{std::move(map)};
        }
      };
      return read_map(Expect{"a map"}, Visitor{});
    }
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    const Number n = parse_number();
    switch (n.kind) {
      case Number::U64: return Content{n.u};
      case Number::I64: return Content{n.i};
      case Number::F64: return Content{n.f};
    }
  }
  throw peek_error(kExpectedValue);
}

void TextReader::skip_value() {
  const int c = peek_ws();
  switch (c) {
    case -1: throw peek_error(kEofValue);
    case 'n': eat(); parse_ident("ull"); return;
    case 't': eat(); parse_ident("rue"); return;
    case 'f': eat(); parse_ident("alse"); return;
    case '"': eat(); skip_str(); return;
    case '[': {
      struct Visitor {
        int visit_seq(SeqAccess& access) {
          while (access.next_element([](TextReader& r) { r.skip_value(); })) {
          }
          return 0;
        }
      };
      read_seq(Expect{"a sequence"}, Visitor{});
      return;
    }
    case '{': {
      struct Visitor {
        int visit_map(MapAccess& access) {
          std::string_view key;
          while (access.next_key(key)) access.skip_value();
          return 0;
        }
      };
      read_map(Expect{"a map"}, Visitor{});
      return;
    }
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    parse_number();
    return;
  }
  throw peek_error(kExpectedValue);
}

bool TextReader::MapAccess::next_key(std::string_view& key) {
  while (next_raw_key(key)) {
    if (skipped_.empty() || key != skipped_) return true;
    skip_value();
  }
  return false;
}

bool TextReader::MapAccess::next_raw_key(std::string_view& key) {
  int c = r_.peek_ws();
  if (c == '}') return false;
  if (c == ',' && !first_) {
    r_.eat();
    c = r_.peek_ws();
  } else if (c < 0) {
    throw r_.peek_error(kEofObject);
  } else if (!first_) {
    throw r_.peek_error(kExpectedObjectCommaOrEnd);
  }
  first_ = false;
  if (c == '"') {
    r_.eat();
    key = r_.parse_str();
    return true;
  }
  if (c == '}') throw r_.peek_error(kTrailingComma);
  if (c < 0) throw r_.peek_error(kEofValue);
  throw r_.peek_error(kKeyMustBeString);
}

void TextReader::refuse_leftovers(SeqAccess& access, std::size_t not_counted) {
  const std::size_t read = access.count() - not_counted;
  while (access.next_element([](TextReader& r) { r.skip_value(); })) {
  }
  const std::size_t total = access.count() - not_counted;
  if (total > read) fail(JsonError::invalid_length(total, elements_in_sequence(read)));
}

std::size_t TextReader::count_keys() {
  const std::size_t at = i_;
  const int depth = depth_;
  struct Visitor {
    std::size_t visit_map(MapAccess& access) {
      std::size_t n = 0;
      std::string_view key;
      while (access.next_key(key)) {
        access.skip_value();
        ++n;
      }
      return n;
    }
  };
  const std::size_t n = read_map(Expect{"a map"}, Visitor{});
  i_ = at;
  depth_ = depth;
  return n;
}

bool TextReader::SeqAccess::advance() {
  int c = r_.peek_ws();
  if (c == ']') return false;
  if (c == ',' && !first_) {
    r_.eat();
    c = r_.peek_ws();
  } else if (c < 0) {
    throw r_.peek_error(kEofList);
  } else if (!first_) {
    throw r_.peek_error(kExpectedListCommaOrEnd);
  }
  first_ = false;
  if (c == ']') throw r_.peek_error(kTrailingComma);
  if (c < 0) throw r_.peek_error(kEofValue);
  return true;
}


}  // namespace brimvale::json

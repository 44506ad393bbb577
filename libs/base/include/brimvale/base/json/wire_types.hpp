#pragma once
// Codecs of the wire conventions shared by every message: byte fields in base64 (a tolerant
// and a strict reader), UUIDs as 36-character lower-case text, and the optional text read
// straight from JSON text.

#include <optional>
#include <string>

#include "brimvale/base/base64.hpp"
#include "brimvale/base/bytes.hpp"
#include "brimvale/base/json/codec.hpp"
#include "brimvale/base/uuid.hpp"

namespace brimvale::json {

// A bytes field read by the tolerant base64 reader (whitespace and "=" skipped, unpadded
// text accepted). Written canonical and padded.
struct Base64Tolerant {
  using value_type = Bytes;
  template <class R>
  static Bytes read(R& r) {
    const std::string text = r.read_string();
    try {
      return base64_decode(text);
    } catch (const Error& e) {
      throw JsonError::custom(e.what());
    }
  }
  static void write(Writer& w, const Bytes& v) { w.string(base64_encode(v)); }
};

// A bytes field read by the strict canonical base64 reader.
struct Base64Strict {
  using value_type = Bytes;
  template <class R>
  static Bytes read(R& r) {
    const std::string text = r.read_string();
    try {
      return base64_decode_strict(text);
    } catch (const Error& e) {
      throw JsonError::custom(e.what());
    }
  }
  static void write(Writer& w, const Bytes& v) { w.string(base64_encode(v)); }
};

template <>
struct Codec<Uuid> {
  template <class R>
  static Uuid read(R& r) {
    const std::string text = r.read_string();
    try {
      return Uuid::parse(text);
    } catch (const Error& e) {
      throw JsonError::custom(std::string("UUID parsing failed: ") + e.what());
    }
  }
  static void write(Writer& w, const Uuid& v) { w.string(v.to_string()); }
};

// An optional text read straight from JSON text: blanks, then the literal null (none) or a
// JSON string. A literal starting with n that is not null fails with "expected ident".
inline std::optional<std::string> deserialize_optional_text(TextReader& r) {
  if (r.read_null()) return std::nullopt;
  return r.read_string();
}

struct OptionalText {
  using value_type = std::optional<std::string>;
  static std::optional<std::string> read(TextReader& r) { return deserialize_optional_text(r); }
  static std::optional<std::string> read(ContentReader& r) { return Codec<std::optional<std::string>>::read(r); }
  static void write(Writer& w, const std::optional<std::string>& v) { Codec<std::optional<std::string>>::write(w, v); }
};

}  // namespace brimvale::json

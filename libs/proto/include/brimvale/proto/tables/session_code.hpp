#pragma once
// The JSON tables of session_code.hpp. Only proto sources, the peer codecs and tests that
// check the tables include this; everyone else uses the entry points of session_code.hpp.

#include "brimvale/base/json/codec.hpp"
#include "brimvale/proto/session_code.hpp"

namespace brimvale::json {

// Transparent: exactly the nine-element array ("invalid length 8, expected an array of
// length 9" for a short one).
template <>
struct Codec<proto::SessionCode> {
  using Array = std::array<std::uint8_t, proto::kSessionCodeLength>;
  template <class R>
  static proto::SessionCode read(R& r) {
    return proto::SessionCode{Codec<Array>::read(r)};
  }
  static void write(Writer& w, const proto::SessionCode& v) { Codec<Array>::write(w, v.chars); }
};

}  // namespace brimvale::json

#pragma once
// Helpers shared by the local-channel message tests.

#include "brimvale/testing/error_text.hpp"
#include <string>
#include <string_view>

#include "brimvale/base/json.hpp"

namespace brimvale::proto::testing {

// The decode error's text for `text` read as T, or "<no error>".
template <class T>
std::string decode_error(std::string_view text) {
  return brimvale::testing::json_decode_error<T>(text);
}

// Decodes `text` and encodes the value again.
template <class T>
std::string reencode(std::string_view text) {
  return json::to_json(json::from_json<T>(text));
}

struct ErrorCase {
  std::string_view input;
  std::string_view expected;
};

struct Golden {
  std::string_view json;
};

}  // namespace brimvale::proto::testing

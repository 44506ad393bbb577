#pragma once
// Helpers shared by the local-channel message tests.

#include <string>
#include <string_view>

#include "brimvale/base/json.hpp"

namespace brimvale::proto::testing {

// The decode error's text for `text` read as T, or "<no error>".
template <class T>
std::string decode_error(std::string_view text) {
  try {
    (void)json::from_json<T>(text);
  } catch (const json::JsonError& e) {
    return e.what();
  }
  return "<no error>";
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

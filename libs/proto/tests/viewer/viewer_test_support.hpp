#pragma once
// Helpers shared by the viewer and relay message tests.

#include <string>
#include <string_view>

#include "brimvale/base/json.hpp"

namespace brimvale::proto::viewer_test {

// The text of the json::JsonError that `decode` throws, or "<no error>".
template <class F>
std::string error_of(F&& decode) {
  try {
    (void)decode();
  } catch (const json::JsonError& e) {
    return e.what();
  }
  return "<no error>";
}

// `text` parsed into buffered content, as an enclosing message's reader holds it.
inline json::Content buffered(std::string_view text) { return json::from_json<json::Content>(text); }

struct ErrorCase {
  std::string_view input;
  std::string_view expected;
};

}  // namespace brimvale::proto::viewer_test

#pragma once
// Helpers shared by the local-channel message tests.

#include <string>
#include <string_view>

#include "brimvale/base/json/text_reader.hpp"
#include "brimvale/proto/decode.hpp"
#include "brimvale/testing/error_text.hpp"

namespace brimvale::proto::testing {

// The error text of decode<T>(text) (with its position), or "<no error>".
template <class T>
std::string decode_error(std::string_view text) {
  return brimvale::testing::error_text([&] { (void)decode<T>(text); });
}

struct ErrorCase {
  std::string_view input;
  std::string_view expected;
};

struct Golden {
  std::string_view json;
};

}  // namespace brimvale::proto::testing

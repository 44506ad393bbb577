#pragma once
// The text a failing call reports, for tables of expected error texts.

#include <exception>
#include <string>
#include <string_view>

#include "brimvale/base/error.hpp"
#include "brimvale/base/json.hpp"

namespace brimvale::testing {

// describe() of what f throws ("context: cause: …"), or "<no error>".
template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return describe(e);
  }
  return "<no error>";
}

// The decode error's text for `text` read as T (with its position when it has one), or
// "<no error>".
template <class T>
std::string json_decode_error(std::string_view text) {
  return error_text([&] { (void)json::from_json<T>(text); });
}

}  // namespace brimvale::testing

#pragma once
// Decoding by type, for code that is generic over the message it reads (a pipe reader
// given the message type): decode<Hello>(text). Each message header declares the
// specialisations it offers, and proto sources compile them once; asking for any other
// type does not compile.
//
// The text is one JSON document; blanks may follow it, anything else fails. A failure
// throws json::JsonError with the position where reading stopped. Pure; any thread.

#include <string_view>

#include "brimvale/base/json/error.hpp"

namespace brimvale::proto {

template <class T>
T decode(std::string_view text) = delete;

}  // namespace brimvale::proto

#pragma once
// White space in the Unicode sense (White_Space property), for the "blank after trimming"
// tests on configured URLs, tokens and reply bodies. Pure; any thread.

#include <string_view>

#include "brimvale/base/utf8.hpp"

namespace brimvale::conductor_client {

// The text without leading and trailing Unicode white space (base's one table). Bytes that
// are not valid UTF-8 count as non-space.
using ::brimvale::trim_unicode_space;

// True when the text is empty or holds only Unicode white space.
inline bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

}  // namespace brimvale::conductor_client

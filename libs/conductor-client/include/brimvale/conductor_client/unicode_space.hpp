#pragma once
// White space in the Unicode sense (White_Space property), for the "blank after trimming"
// tests on configured URLs, tokens and reply bodies. Pure; any thread.

#include <string_view>

namespace brimvale::conductor_client {

// The text without leading and trailing Unicode white space. Bytes that are not valid
// UTF-8 count as non-space.
std::string_view trim_unicode_space(std::string_view text);

// True when the text is empty or holds only Unicode white space.
inline bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

}  // namespace brimvale::conductor_client

#pragma once
// The one UTF-8 decoder and the texts built on it. Pure; any thread.
//
// Strict: a well-formed sequence is the shortest form of a code point up to U+10FFFF that is
// not a surrogate (U+D800..U+DFFF). Overlong forms ("\xC0\xA0" for a space), surrogates,
// larger values, stray continuation bytes and sequences cut short are all invalid.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale {

// Decodes the sequence at text[pos] and advances pos past it; nullopt, with pos unchanged,
// when the bytes there are not one well-formed sequence or pos is at the end.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

// The lenient form: an invalid sequence gives U+FFFD and advances pos by one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

// Each byte that does not start a well-formed sequence becomes U+FFFD; valid text comes back
// unchanged.
std::string to_valid_utf8(std::string_view text);

// Appends the encoding of cp, which the caller keeps to a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Whether cp is white space in the Unicode sense (the White_Space property): the one table of
// space characters every library uses, so that "blank" and "trimmed" mean the same everywhere.
bool is_unicode_space(char32_t cp);

// The text without leading and trailing Unicode white space; bytes that are not valid UTF-8
// count as non-space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace brimvale

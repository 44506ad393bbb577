#pragma once
// Text forms shared by the JSON writer, error texts and log lines.

#include <string>
#include <string_view>

// The UTF-8 forms used to live here; their callers still reach them through this header.
#include "brimvale/base/utf8.hpp"

namespace brimvale {

// The text in double quotes with \" \\ \n \r \t \0 escaped, other control characters and
// invisible format characters as \u{hex}, invalid UTF-8 as U+FFFD; other characters
// unchanged. This is how log fields, diagnostic forms and error texts show a text.
std::string debug_quote(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);

// Shortest decimal text that reads back as the same value, in the JSON style of the wire:
// integral values keep ".0", exponents for very large or small magnitudes ("1e21", "1.5e-7").
// Non-finite values give "null"-free texts ("inf", "-inf", "NaN"); callers writing JSON write
// null for them instead.
std::string format_float_wire(double value);
std::string format_float_wire(float value);
void append_float_wire(std::string& out, double value);
void append_float_wire(std::string& out, float value);

// The diagnostic form of a float in log lines and record dumps: shortest round-trip digits,
// integral values with ".0", scientific form ("1e16", "1e-5") outside 1e-4 <= |v| < 1e16.
std::string format_float_debug(double value);
std::string format_float_debug(float value);

}  // namespace brimvale

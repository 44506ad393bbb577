#include "brimvale/base/text_forms.hpp"

#include "brimvale/base/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace brimvale {
namespace {

// Shortest round-trip digits of a finite, non-zero value: digits without sign or point,
// and the decimal exponent of the first digit (value = 0.d1d2... * 10^point).
struct Digits {
  char buf[32];
  int len = 0;
  int point = 0;  // position of the decimal point relative to the first digit
};

template <class F>
Digits shortest_digits(F value) {
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific);
  Digits d;
  const char* p = sci;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.buf[d.len++] = *p;
  }
  int exp = 0;
  if (p < res.ptr) std::from_chars(p + (p[1] == '+' ? 2 : 1), res.ptr, exp);
  while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
  d.point = exp + 1;
  return d;
}

void append_exponent_form(std::string& out, const Digits& d) {
  out += d.buf[0];
  if (d.len > 1) {
    out += '.';
    out.append(d.buf + 1, d.len - 1);
  }
  out += 'e';
  out += std::to_string(d.point - 1);
}

void append_decimal_form(std::string& out, const Digits& d) {
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out.append(d.buf, d.len);
  } else if (d.point >= d.len) {
    out.append(d.buf, d.len);
    out.append(static_cast<std::size_t>(d.point - d.len), '0');
    out += ".0";
  } else {
    out.append(d.buf, d.point);
    out += '.';
    out.append(d.buf + d.point, d.len - d.point);
  }
}

bool append_special(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return true;
  }
  if (std::signbit(value)) out += '-';
  if (value == 0) {
    out += "0.0";
    return true;
  }
  return false;
}

// The wire style: plain digits while the point lies within `max_point` digits of the
// start and not too far right of it, the exponent form otherwise.
template <class F>
void append_wire(std::string& out, F value, int max_point, int min_point) {
  if (append_special(out, static_cast<double>(value))) return;
  const Digits d = shortest_digits(value);
  if (d.point > min_point && d.point <= max_point) {
    append_decimal_form(out, d);
  } else {
    append_exponent_form(out, d);
  }
}

template <class F>
std::string debug_form(F value) {
  std::string out;
  if (append_special(out, static_cast<double>(value))) return out;
  // The bounds in the value's own precision: 1e-4f itself lies just below 1e-4 as a double.
  const F mag = std::fabs(value);
  const Digits d = shortest_digits(value);
  if (mag >= F(1e-4) && mag < F(1e16)) {
    append_decimal_form(out, d);
  } else {
    append_exponent_form(out, d);
  }
  return out;
}

// Control characters and the invisible format characters a debug form escapes.
bool is_escaped_unprintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return true;
  switch (cp) {
    case 0xAD: case 0x61C: case 0x6DD: case 0x70F: case 0x180E: case 0xFEFF:
      return true;
    default:
      break;
  }
  return (cp >= 0x600 && cp <= 0x605) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (is_escaped_unprintable(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

void append_float_wire(std::string& out, double value) { append_wire(out, value, 16, -5); }
void append_float_wire(std::string& out, float value) { append_wire(out, value, 13, -6); }

std::string format_float_wire(double value) {
  std::string out;
  append_float_wire(out, value);
  return out;
}

std::string format_float_wire(float value) {
  std::string out;
  append_float_wire(out, value);
  return out;
}

std::string format_float_debug(double value) { return debug_form(value); }
std::string format_float_debug(float value) { return debug_form(value); }

}  // namespace brimvale

#include "brimvale/conductor_client/unicode_space.hpp"

#include "brimvale/base/utf8.hpp"

namespace brimvale::conductor_client {
namespace {

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length of the space sequence starting at `pos`, 0 when none.
std::size_t space_at(std::string_view s, std::size_t pos) {
  std::size_t end = pos;
  const auto c = decode_utf8(s, end);
  return c && is_space(*c) ? end - pos : 0;
}

// The length of the space sequence ending at `end` (exclusive), 0 when none. The longest
// sequence is four bytes; the shortest one that decodes and ends exactly at `end` is the
// character there.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    std::size_t pos = end - len;
    const auto c = decode_utf8(s, pos);
    if (c && pos == end) return is_space(*c) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace brimvale::conductor_client

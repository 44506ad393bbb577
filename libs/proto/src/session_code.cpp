#include "brimvale/proto/session_code.hpp"

#include "brimvale/base/text_forms.hpp"

namespace brimvale::proto {

std::string SessionCode::as_text() const {
  std::string text(chars.begin(), chars.end());
  if (!is_valid_utf8(text)) return std::string(kSessionCodeLength, '?');
  return text;
}

}  // namespace brimvale::proto

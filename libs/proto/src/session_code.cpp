#include "brimvale/proto/session_code.hpp"

#include "brimvale/base/text_forms.hpp"
#include "brimvale/proto/tables/debug_form.hpp"

namespace brimvale::proto {

std::string SessionCode::as_text() const {
  std::string text(chars.begin(), chars.end());
  if (!is_valid_utf8(text)) return std::string(kSessionCodeLength, '?');
  return text;
}

template void append_debug_form(std::string&, const SessionCode&);

}  // namespace brimvale::proto

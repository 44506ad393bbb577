#include "brimvale/capture/desktop.hpp"

namespace brimvale::capture {

bool is_secure_input_desktop(std::optional<std::string_view> input_desktop_name) noexcept {
  if (!input_desktop_name) return false;
  constexpr std::string_view kDefaultDesktop = "default";
  if (input_desktop_name->size() != kDefaultDesktop.size()) return true;
  for (std::size_t i = 0; i < kDefaultDesktop.size(); ++i) {
    char c = (*input_desktop_name)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDefaultDesktop[i]) return true;
  }
  return false;
}

}  // namespace brimvale::capture

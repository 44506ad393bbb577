#include "brimvale/base/os_error.hpp"

#include <fmt/format.h>

namespace brimvale {

std::string os_error_text(int error_number) {
  return os_error_text(std::error_code(error_number, std::generic_category()));
}

std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace brimvale

#pragma once
// The one error of every conductor call.

#include <cstdint>
#include <string>

#include "brimvale/base/error.hpp"

namespace brimvale::conductor_client {

// "404 Not Found": the number, a blank and the standard reason phrase of the HTTP status
// code registry, or the number and "<unknown status code>" for a code without one.
std::string status_text(std::uint16_t code);

// Its what() is the display text:
//   Transport  "transport: {}"  the HTTP layer's description of the failure
//   Status     "{}: {}"         status_text(code), then the message (possibly empty)
//   Decode     "decode: {}"     the JSON reader's text with its position
class ConductorError : public Error {
 public:
  enum class Kind { Transport, Status, Decode };

  static ConductorError transport(std::string description);
  static ConductorError status(std::uint16_t code, std::string message);
  static ConductorError decode(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The HTTP status of a Status error; 0 for the other kinds.
  std::uint16_t status_code() const noexcept { return code_; }
  // The description, the message or the reader's text, without the display prefix.
  const std::string& detail() const noexcept { return detail_; }

 private:
  ConductorError(Kind kind, std::uint16_t code, std::string detail, std::string display)
      : Error(std::move(display)), kind_(kind), code_(code), detail_(std::move(detail)) {}

  Kind kind_;
  std::uint16_t code_;
  std::string detail_;
};

}  // namespace brimvale::conductor_client

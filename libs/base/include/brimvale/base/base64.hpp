#pragma once
// Base64 of the standard alphabet (A-Z a-z 0-9 + /) with "=" fill.
//
// One writer and two readers: the tolerant reader for the agent's pipes and the strict,
// canonical-only reader for the viewer's streams. All functions are pure and may be called
// from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "brimvale/base/bytes.hpp"
#include "brimvale/base/error.hpp"

namespace brimvale {

// Canonical padded text: exactly 4 * ceil(n / 3) characters for n bytes. Never fails.
std::string base64_encode(std::span<const std::uint8_t> data);

// Tolerant reader. Tab, line feed, form feed, carriage return, space and "=" are skipped
// wherever they stand; unpadded text is accepted; the unused low bits of the last symbol are
// dropped unchecked. Throws Error with exactly "base64: invalid byte 0x<2 lower-case hex>" for
// any other character outside the alphabet, or "base64: truncated input" when one symbol is
// left over at the end.
Bytes base64_decode(std::string_view text);

// Why the strict reader refused a text.
enum class Base64StrictFailure {
  InvalidByte,        // a character outside the alphabet, or "=" where no fill may stand
  InvalidLength,      // one symbol left over in the last group: no fill can complete it
  InvalidLastSymbol,  // the last symbol's unused low bits are not zero
  InvalidPadding,     // the fill is missing or incomplete for the number of symbols
};

// The strict reader's error. Its message is the one the viewer side prints for the same
// failure, kept stable:
//   InvalidByte        "Invalid symbol <byte as decimal>, offset <index>."
//   InvalidLength      "Invalid input length."
//   InvalidLastSymbol  "Invalid last symbol <byte as decimal>, offset <index>."
//   InvalidPadding     "Invalid padding"
class Base64StrictError : public Error {
 public:
  Base64StrictError(Base64StrictFailure failure, std::size_t offset, std::uint8_t byte);

  Base64StrictFailure failure() const noexcept { return failure_; }
  // Offset and byte of the offending character (InvalidByte, InvalidLastSymbol); 0 otherwise.
  std::size_t offset() const noexcept { return offset_; }
  std::uint8_t byte() const noexcept { return byte_; }

 private:
  Base64StrictFailure failure_;
  std::size_t offset_;
  std::uint8_t byte_;
};

// Strict reader: canonical text only (length a multiple of four, "=" only as the one or two
// fill characters the length needs, no whitespace, zero unused bits in the last symbol). The
// empty text is empty data. Throws Base64StrictError. The text is read left to right and the
// first fault found is reported: an offending character first; after the whole text, a
// left-over single symbol (InvalidLength), then missing fill (InvalidPadding), then non-zero
// unused bits (InvalidLastSymbol). A "=" followed by anything but "=" is reported as an
// invalid "=" at the offset where the fill began. A refused text costs no allocation beyond
// the error itself.
Bytes base64_decode_strict(std::string_view text);

}  // namespace brimvale

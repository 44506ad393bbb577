#include "brimvale/transport/quic_pinning.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/base/hex.hpp"

namespace brimvale::transport {
namespace {

// The character whose code is `byte` (Latin-1 for bytes above 0x7F), as UTF-8 text.
std::string char_of_byte(unsigned char byte) {
  if (byte < 0x80) return std::string(1, static_cast<char>(byte));
  std::string out;
  out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
  out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  return out;
}

bool mentions_pin_failure(std::string_view text) {
  for (std::string_view needle : {"FingerprintMismatch", "fingerprint mismatch", "None fingerprint", "called with None"}) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

Fingerprint parse_fingerprint_hex(std::string_view text) {
  if (text.size() != kFingerprintHexChars) {
    throw Error(fmt::format("fingerprint must be {} hex chars; got {}", kFingerprintHexChars, text.size()));
  }
  Fingerprint out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    if (hi < 0) throw Error(fmt::format("invalid hex char: {}", char_of_byte(static_cast<unsigned char>(text[2 * i]))));
    const int lo = hex_digit_value(text[2 * i + 1]);
    if (lo < 0) throw Error(fmt::format("invalid hex char: {}", char_of_byte(static_cast<unsigned char>(text[2 * i + 1]))));
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

Fingerprint certificate_fingerprint(std::span<const std::uint8_t> der) {
  Fingerprint out{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), out.data()) < 0) {
    throw Error("SHA-256 of certificate failed");
  }
  return out;
}

FingerprintMismatch::FingerprintMismatch(std::string expected, std::string actual)
    : expected_(std::move(expected)),
      actual_(std::move(actual)),
      display_(fmt::format("relay cert fingerprint mismatch (expected {}\u2026, got {}\u2026)", expected_, actual_)) {}

std::string FingerprintMismatch::debug_string() const {
  return fmt::format("FingerprintMismatch {{ expected: {:?}, actual: {:?} }}", expected_, actual_);
}

FingerprintVerifier::FingerprintVerifier(std::optional<std::string> exempt_name, const Fingerprint& pinned)
    : exempt_name_(std::move(exempt_name)), pinned_(pinned) {}

void FingerprintVerifier::verify_server_cert(std::span<const std::uint8_t> end_entity_der,
                                             std::string_view server_name) const {
  if (exempt_name_ && server_name == *exempt_name_) return;
  const Fingerprint actual = certificate_fingerprint(end_entity_der);
  if (actual == pinned_) return;
  auto mismatch = FingerprintMismatch(hex_encode(std::span(pinned_).first(8)), hex_encode(std::span(actual).first(8)));
  throw Error("invalid peer certificate", std::make_exception_ptr(std::move(mismatch)));
}

std::string FingerprintVerifier::debug_string() const {
  return fmt::format("FingerprintVerifier({}\u2026)", hex_encode(std::span(pinned_).first(4)));
}

bool is_fingerprint_mismatch(const std::exception& e) {
  const auto chain = error_chain(e);
  std::string whole;
  for (const auto& text : chain) {
    if (mentions_pin_failure(text)) return true;
    if (!whole.empty()) whole += ": ";
    whole += text;
  }
  return mentions_pin_failure(whole);
}

bool is_fingerprint_mismatch(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return is_fingerprint_mismatch(ex);
  } catch (...) {
    return false;
  }
}

}  // namespace brimvale::transport

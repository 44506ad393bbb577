#pragma once
// Relay certificate pinning: the fingerprint's text form, the verifier that compares the relay's
// certificate with it, the mismatch error, and the test by which a caller recognises a pin failure.
// Everything here is immutable once built and safe to share between threads.

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brimvale::transport {

// SHA-256 of a certificate's DER form.
using Fingerprint = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kFingerprintHexChars = 64;

// Exactly 64 hexadecimal characters of either case, two per byte, high nibble first. Throws
// brimvale::Error "fingerprint must be 64 hex chars; got <n>" (n = byte length) or
// "invalid hex char: <c>" for the first byte that is not a digit.
Fingerprint parse_fingerprint_hex(std::string_view text);

// SHA-256 of `der`, for pins and tests.
Fingerprint certificate_fingerprint(std::span<const std::uint8_t> der);

// The error of a relay certificate that does not match the pin. `expected` and `actual` are the
// first 8 bytes of the pin and of the presented certificate's digest as 16 lower-case hex digits.
class FingerprintMismatch : public std::exception {
 public:
  FingerprintMismatch(std::string expected, std::string actual);
  // "relay cert fingerprint mismatch (expected <expected>…, got <actual>…)"
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& expected() const noexcept { return expected_; }
  const std::string& actual() const noexcept { return actual_; }
  // `FingerprintMismatch { expected: "…", actual: "…" }`
  std::string debug_string() const;

 private:
  std::string expected_;
  std::string actual_;
  std::string display_;
};

// Decides whether a server's certificate is acceptable for a client connection. Called on the
// endpoint's strand during the TLS handshake; throws to reject (the exception becomes the cause of
// the connection error). The TLS library always checks the handshake signature against the
// presented certificate's key as well, so a peer must hold the key of what it presents.
class ServerCertVerifier {
 public:
  virtual ~ServerCertVerifier() = default;
  virtual void verify_server_cert(std::span<const std::uint8_t> end_entity_der,
                                  std::string_view server_name) const = 0;
  virtual std::string debug_string() const = 0;
};

// Accepts a server whose end-entity certificate's SHA-256 equals `pinned`, or any certificate when
// the server name equals `exempt_name` byte for byte. Chains, names and validity are not consulted.
// A mismatch throws brimvale::Error("invalid peer certificate") caused by FingerprintMismatch.
class FingerprintVerifier final : public ServerCertVerifier {
 public:
  FingerprintVerifier(std::optional<std::string> exempt_name, const Fingerprint& pinned);
  void verify_server_cert(std::span<const std::uint8_t> end_entity_der,
                          std::string_view server_name) const override;
  // "FingerprintVerifier(<first 4 bytes of the pin as 8 hex digits>…)"
  std::string debug_string() const override;
  const Fingerprint& pinned() const noexcept { return pinned_; }

 private:
  std::optional<std::string> exempt_name_;
  Fingerprint pinned_;
};

// True when the text of `e` or of any error in its cause chain, or the whole chain rendered on one
// line, contains "FingerprintMismatch", "fingerprint mismatch", "None fingerprint" or
// "called with None".
bool is_fingerprint_mismatch(const std::exception& e);
bool is_fingerprint_mismatch(const std::exception_ptr& e);

}  // namespace brimvale::transport

#pragma once
// End-to-end key schedule between the host and one viewer: an ephemeral X25519 key
// pair per viewer session, a SHA-256 transcript of both public keys, HKDF-SHA256 to
// two direction keys and from them seven AES-256-GCM channel keys. Every secret is
// wiped as soon as it is no longer needed. Plain computation: call from any thread.

#include "brimvale/base/error.hpp"
#include "brimvale/transport/protocol_constants.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace brimvale::transport {

using PublicKey = std::array<std::uint8_t, kX25519KeyBytes>;

// A failure of the key schedule.
class KeyScheduleError : public Error {
 public:
  enum class Kind {
    HkdfExpand,           // "HKDF expand failed: {}"
    AeadKeyConstruction,  // "AEAD key construction failed"
    KeyAgreement,         // the X25519 exchange was refused (low-order peer key)
  };
  KeyScheduleError(Kind kind, std::string detail = {});
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// An ephemeral X25519 key pair. The secret is kept exactly as drawn and clamped
// (RFC 7748) wherever it is used. Move-only; the secret is wiped on destruction and
// when moved from.
class KeyPair {
 public:
  // The key pair of a given secret (tests, known-answer vectors).
  static KeyPair from_secret(std::span<const std::uint8_t, 32> secret);

  KeyPair(KeyPair&& other) noexcept;
  KeyPair& operator=(KeyPair&& other) noexcept;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  ~KeyPair();

  const PublicKey& public_key() const noexcept { return public_key_; }

 private:
  KeyPair() = default;
  friend class KeyScheduleAccess;
  std::array<std::uint8_t, 32> secret_{};
  PublicKey public_key_{};
};

// One direction of one channel: an AES-256-GCM key whose key schedule is expanded
// once here, and the count of frames sealed or opened so far (the next nonce).
// Move-only; used by one task at a time. The raw key is wiped on destruction.
class ChannelCipher {
 public:
  // Throws KeyScheduleError(AeadKeyConstruction) when the cipher cannot be prepared.
  explicit ChannelCipher(std::span<const std::uint8_t, kAeadKeyBytes> key_bytes,
                         std::uint64_t counter = 0);
  ChannelCipher(ChannelCipher&& other) noexcept;
  ChannelCipher& operator=(ChannelCipher&& other) noexcept;
  ChannelCipher(const ChannelCipher&) = delete;
  ChannelCipher& operator=(const ChannelCipher&) = delete;
  ~ChannelCipher();

  std::uint64_t counter() const noexcept { return counter_; }
  std::span<const std::uint8_t, kAeadKeyBytes> key_bytes() const noexcept { return key_bytes_; }

 private:
  friend class SealAccess;
  void release() noexcept;

  std::array<std::uint8_t, kAeadKeyBytes> key_bytes_{};
  std::uint64_t counter_ = 0;
  evp_cipher_ctx_st* ctx_ = nullptr;
  // Reused by write_sealed_frame so that sealing a stream's frames allocates nothing
  // once it has grown to the largest frame; holds ciphertext only.
  std::vector<std::uint8_t> wire_buffer_;
};

// The seven channel keys of one viewer session.
struct E2eKeys {
  ChannelCipher primary_h2v;
  ChannelCipher primary_v2h;
  ChannelCipher fileop_h2v;
  ChannelCipher fileop_v2h;
  ChannelCipher audio_h2v;
  ChannelCipher audio_v2h;
  ChannelCipher audio_direct_h2v;
};

// A fresh key pair from the system's random source; throws Error when the source fails.
KeyPair generate_ephemeral_keypair();

// Host side: transcript = prefix ‖ viewer_public ‖ host_public, shared secret with
// viewer_public. Consumes the key pair. Throws "E2E handshake finish: {}" (also for a
// low-order viewer key, whose shared secret would be all zeros) or
// "derive <channel> <direction> subkey: {}"; nothing derived survives a failure.
E2eKeys finish_e2e_handshake(KeyPair host, const PublicKey& viewer_public,
                             const PublicKey& host_public);

// Viewer side of the same schedule (the test viewer): the same transcript order
// (viewer key first), shared secret with host_public; yields the host's keys. The
// viewer seals with the *_v2h keys and opens with the *_h2v keys.
E2eKeys finish_e2e_handshake_as_viewer(KeyPair viewer, const PublicKey& host_public,
                                       const PublicKey& viewer_public);

// HKDF-SHA256 (salt of 32 zero bytes) of one direction key with a channel label, as a
// ChannelCipher with counter 0. Throws KeyScheduleError.
ChannelCipher derive_channel_key(std::span<const std::uint8_t, kAeadKeyBytes> direction_key,
                                 std::string_view label);

}  // namespace brimvale::transport

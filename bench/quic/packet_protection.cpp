#include "packet_protection.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/transport/quic_config.hpp"

namespace brimvale::bench {
namespace {

constexpr std::size_t kKeyBytes = 16;
constexpr std::size_t kIvBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kCidBytes = 16;  // the connection ids the endpoint issues
constexpr std::size_t kPnBytes = 2;    // the shortest number the stack writes in steady state
constexpr std::size_t kHeaderBytes = 1 + kCidBytes + kPnBytes;
// A STREAM frame with offset and length ahead of the data: type, stream id, 8-byte offset, length.
constexpr std::size_t kStreamFrameBytes = 1 + 1 + 8 + 2;
constexpr std::size_t kDatagramBytes = transport::kMaxDatagramBytes;
constexpr std::size_t kPayloadBytes = kDatagramBytes - kHeaderBytes - kTagBytes;
constexpr std::size_t kSampleOffset = 1 + kCidBytes + 4;  // the sample assumes a 4-byte number

void check(int rv, const char* what) {
  if (rv != 0) throw Error(fmt::format("packet protection: {}", what));
}

}  // namespace

struct PacketProtection::Impl {
  ngtcp2_crypto_aead aead{reinterpret_cast<void*>(static_cast<std::intptr_t>(GNUTLS_CIPHER_AES_128_GCM)),
                          kTagBytes};
  ngtcp2_crypto_cipher hp{reinterpret_cast<void*>(static_cast<std::intptr_t>(GNUTLS_CIPHER_AES_128_CBC))};
  ngtcp2_crypto_aead_ctx seal{};
  ngtcp2_crypto_aead_ctx open{};
  // The stack masks headers with AES-128 in CBC mode and an all-zero IV, set per packet.
  ngtcp2_crypto_cipher_ctx mask{};
  ngtcp2_crypto_cipher_ctx unmask{};
  std::array<std::uint8_t, kIvBytes> iv{};
  std::array<std::uint8_t, kDatagramBytes> packet{};
  std::array<std::uint8_t, kDatagramBytes> opened{};
  std::uint64_t pn = 0;

  ~Impl() {
    ngtcp2_crypto_aead_ctx_free(&seal);
    ngtcp2_crypto_aead_ctx_free(&open);
    for (auto* ctx : {&mask, &unmask}) {
      if (ctx->native_handle) gnutls_cipher_deinit(static_cast<gnutls_cipher_hd_t>(ctx->native_handle));
    }
  }

  void nonce_for(std::uint64_t number, std::uint8_t* nonce) const {
    std::memcpy(nonce, iv.data(), kIvBytes);
    for (std::size_t i = 0; i < 8; ++i) nonce[kIvBytes - 1 - i] ^= static_cast<std::uint8_t>(number >> (8 * i));
  }

  void apply_mask(const ngtcp2_crypto_cipher_ctx& ctx) {
    std::uint8_t m[NGTCP2_HP_MASKLEN];
    check(ngtcp2_crypto_hp_mask(m, &hp, &ctx, packet.data() + kSampleOffset), "header mask");
    packet[0] ^= m[0] & 0x1f;
    for (std::size_t i = 0; i < kPnBytes; ++i) packet[1 + kCidBytes + i] ^= m[1 + i];
  }
};

PacketProtection::PacketProtection() : impl_(std::make_unique<Impl>()) {
  std::array<std::uint8_t, kKeyBytes> key{};
  std::array<std::uint8_t, kKeyBytes> hp_key{};
  check(gnutls_rnd(GNUTLS_RND_NONCE, key.data(), key.size()), "random key");
  check(gnutls_rnd(GNUTLS_RND_NONCE, hp_key.data(), hp_key.size()), "random header key");
  check(gnutls_rnd(GNUTLS_RND_NONCE, impl_->iv.data(), impl_->iv.size()), "random iv");
  check(ngtcp2_crypto_aead_ctx_encrypt_init(&impl_->seal, &impl_->aead, key.data(), kIvBytes), "seal key");
  check(ngtcp2_crypto_aead_ctx_decrypt_init(&impl_->open, &impl_->aead, key.data(), kIvBytes), "open key");
  const gnutls_datum_t hp_datum{hp_key.data(), static_cast<unsigned>(hp_key.size())};
  for (auto* ctx : {&impl_->mask, &impl_->unmask}) {
    gnutls_cipher_hd_t hd = nullptr;
    check(gnutls_cipher_init(&hd, GNUTLS_CIPHER_AES_128_CBC, &hp_datum, nullptr), "header key");
    ctx->native_handle = hd;
  }
  impl_->packet.fill(0x5a);
}

PacketProtection::~PacketProtection() = default;

std::size_t PacketProtection::round_trip() {
  Impl& s = *impl_;
  std::uint8_t* const header = s.packet.data();
  std::uint8_t* const payload = header + kHeaderBytes;
  const std::uint64_t number = s.pn++;
  header[0] = 0x40 | (kPnBytes - 1);
  header[1 + kCidBytes] = static_cast<std::uint8_t>(number >> 8);
  header[2 + kCidBytes] = static_cast<std::uint8_t>(number);
  std::uint8_t nonce[kIvBytes];

  // Sender: seal in place (the header is the associated data), then mask the header.
  s.nonce_for(number, nonce);
  check(ngtcp2_crypto_encrypt(payload, &s.aead, &s.seal, payload, kPayloadBytes, nonce, kIvBytes, header,
                              kHeaderBytes),
        "seal");
  s.apply_mask(s.mask);

  // Receiver: unmask, then open into its own buffer, as the stack does.
  s.apply_mask(s.unmask);
  s.nonce_for(number, nonce);
  check(ngtcp2_crypto_decrypt(s.opened.data(), &s.aead, &s.open, payload, kPayloadBytes + kTagBytes, nonce, kIvBytes,
                              header, kHeaderBytes),
        "open");
  return kPayloadBytes - kStreamFrameBytes;
}

}  // namespace brimvale::bench

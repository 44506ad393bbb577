#include "brimvale/transport/e2e.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace brimvale::transport {

namespace {

std::string key_schedule_text(KeyScheduleError::Kind kind, const std::string& detail) {
  switch (kind) {
    case KeyScheduleError::Kind::HkdfExpand:
      return fmt::format("HKDF expand failed: {}", detail);
    case KeyScheduleError::Kind::AeadKeyConstruction:
      return "AEAD key construction failed";
    case KeyScheduleError::Kind::KeyAgreement:
      return fmt::format("X25519 key agreement failed: {}", detail);
  }
  return "key schedule failed";
}

// The most recent OpenSSL error of this thread, for error texts; clears the queue.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// A fixed-size secret that wipes itself.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  std::uint8_t* data() { return bytes.data(); }
};

// RFC 7748 clamping of an X25519 scalar.
void clamp(std::array<std::uint8_t, 32>& scalar) {
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The X25519 key of the clamped secret; OpenSSL keeps its copy in memory it wipes on free.
PkeyPtr private_key_of(const std::array<std::uint8_t, 32>& secret) {
  Secret<32> clamped;
  clamped.bytes = secret;
  clamp(clamped.bytes);
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, clamped.data(), 32));
  if (!key) {
    throw KeyScheduleError(KeyScheduleError::Kind::KeyAgreement, openssl_error_text());
  }
  return key;
}

PublicKey public_key_of(const std::array<std::uint8_t, 32>& secret) {
  const PkeyPtr key = private_key_of(secret);
  PublicKey pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    throw KeyScheduleError(KeyScheduleError::Kind::KeyAgreement, openssl_error_text());
  }
  return pub;
}

// X25519 of the clamped secret with the peer's public key. A low-order peer key gives
// an all-zero secret, which would make every key predictable: refused.
void x25519_shared(const std::array<std::uint8_t, 32>& secret, const PublicKey& peer,
                   Secret<32>& shared) {
  const PkeyPtr own = private_key_of(secret);
  const PkeyPtr theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!theirs) throw KeyScheduleError(KeyScheduleError::Kind::KeyAgreement, openssl_error_text());
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  std::size_t len = shared.bytes.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.bytes.size()) {
    // OpenSSL refuses the all-zero result itself; report it the same way either way.
    ERR_clear_error();
    throw KeyScheduleError(KeyScheduleError::Kind::KeyAgreement,
                           "shared secret is all zeros (low-order public key)");
  }
  static constexpr std::array<std::uint8_t, 32> kZeros{};
  if (CRYPTO_memcmp(shared.data(), kZeros.data(), kZeros.size()) == 0) {
    throw KeyScheduleError(KeyScheduleError::Kind::KeyAgreement,
                           "shared secret is all zeros (low-order public key)");
  }
}

// HKDF-SHA256 (RFC 5869) extract-and-expand into `out`.
void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::string_view info, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) throw KeyScheduleError(KeyScheduleError::Kind::HkdfExpand, openssl_error_text());
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw KeyScheduleError(KeyScheduleError::Kind::HkdfExpand, openssl_error_text());
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    throw KeyScheduleError(KeyScheduleError::Kind::HkdfExpand, openssl_error_text());
  }
}

// The direction keys; exist only inside the handshake.
struct SessionKeys {
  Secret<32> v2h;
  Secret<32> h2v;
};

// Shared secret, transcript hash as salt, 64 bytes of HKDF output split into v2h | h2v.
// The secret passed in, the shared secret and the output are wiped on every path.
void derive_session_keys(Secret<32>& secret, const PublicKey& dh_peer, EVP_MD_CTX* transcript,
                         SessionKeys& out) {
  Secret<32> shared;
  x25519_shared(secret.bytes, dh_peer, shared);
  OPENSSL_cleanse(secret.data(), secret.bytes.size());

  std::array<std::uint8_t, 32> transcript_hash{};
  unsigned int hash_len = 0;
  if (EVP_DigestFinal_ex(transcript, transcript_hash.data(), &hash_len) != 1 ||
      hash_len != transcript_hash.size()) {
    throw KeyScheduleError(KeyScheduleError::Kind::HkdfExpand, openssl_error_text());
  }
  Secret<64> okm;
  hkdf_sha256(transcript_hash, shared.bytes, kE2eSessionLabel, okm.bytes);
  std::copy_n(okm.bytes.begin(), 32, out.v2h.bytes.begin());
  std::copy_n(okm.bytes.begin() + 32, 32, out.h2v.bytes.begin());
}

// The whole schedule; `first` and `second` are hashed after the prefix in this order.
E2eKeys run_schedule(KeyPair own, const PublicKey& dh_peer, const PublicKey& first,
                     const PublicKey& second);

}  // namespace

// Gives the schedule the secret of a consumed key pair.
class KeyScheduleAccess {
 public:
  static void take_secret(KeyPair& pair, Secret<32>& into) {
    into.bytes = pair.secret_;
    OPENSSL_cleanse(pair.secret_.data(), pair.secret_.size());
  }
  static KeyPair make(std::span<const std::uint8_t, 32> secret) {
    KeyPair pair;
    std::copy(secret.begin(), secret.end(), pair.secret_.begin());
    pair.public_key_ = public_key_of(pair.secret_);
    return pair;
  }
};

KeyScheduleError::KeyScheduleError(Kind kind, std::string detail)
    : Error(key_schedule_text(kind, detail)), kind_(kind) {}

KeyPair KeyPair::from_secret(std::span<const std::uint8_t, 32> secret) {
  return KeyScheduleAccess::make(secret);
}

KeyPair::KeyPair(KeyPair&& other) noexcept : secret_(other.secret_), public_key_(other.public_key_) {
  OPENSSL_cleanse(other.secret_.data(), other.secret_.size());
}

KeyPair& KeyPair::operator=(KeyPair&& other) noexcept {
  if (this != &other) {
    secret_ = other.secret_;
    public_key_ = other.public_key_;
    OPENSSL_cleanse(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

KeyPair::~KeyPair() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

KeyPair generate_ephemeral_keypair() {
  Secret<32> secret;
  if (RAND_bytes(secret.data(), static_cast<int>(secret.bytes.size())) != 1) {
    throw Error(fmt::format("generate ephemeral X25519 key pair: system random source failed: {}",
                            openssl_error_text()));
  }
  return KeyPair::from_secret(secret.bytes);
}

namespace {

E2eKeys run_schedule(KeyPair own, const PublicKey& dh_peer, const PublicKey& first,
                     const PublicKey& second) {
  Secret<32> secret;
  KeyScheduleAccess::take_secret(own, secret);

  SessionKeys session;
  try {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> transcript(EVP_MD_CTX_new());
    if (!transcript || EVP_DigestInit_ex(transcript.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(transcript.get(), kE2eTranscriptPrefix.data(), kE2eTranscriptPrefix.size()) != 1 ||
        EVP_DigestUpdate(transcript.get(), first.data(), first.size()) != 1 ||
        EVP_DigestUpdate(transcript.get(), second.data(), second.size()) != 1) {
      throw KeyScheduleError(KeyScheduleError::Kind::HkdfExpand, openssl_error_text());
    }
    derive_session_keys(secret, dh_peer, transcript.get(), session);
  } catch (...) {
    rethrow_with_context("E2E handshake finish");
  }

  // Each step names its channel and direction; keys derived before a failure are
  // wiped by their destructors as the exception unwinds.
  const auto derive = [](const Secret<32>& direction, std::string_view label,
                         const char* context) {
    try {
      return derive_channel_key(direction.bytes, label);
    } catch (...) {
      rethrow_with_context(context);
    }
  };
  return E2eKeys{
      derive(session.h2v, kE2ePrimaryChannelLabel, "derive primary h2v subkey"),
      derive(session.v2h, kE2ePrimaryChannelLabel, "derive primary v2h subkey"),
      derive(session.h2v, kE2eFileOpChannelLabel, "derive fileop h2v subkey"),
      derive(session.v2h, kE2eFileOpChannelLabel, "derive fileop v2h subkey"),
      derive(session.h2v, kE2eAudioChannelLabel, "derive audio h2v subkey"),
      derive(session.v2h, kE2eAudioChannelLabel, "derive audio v2h subkey"),
      derive(session.h2v, kE2eAudioDirectChannelLabel, "derive audio-direct h2v subkey"),
  };
}

}  // namespace

E2eKeys finish_e2e_handshake(KeyPair host, const PublicKey& viewer_public,
                             const PublicKey& host_public) {
  return run_schedule(std::move(host), viewer_public, viewer_public, host_public);
}

E2eKeys finish_e2e_handshake_as_viewer(KeyPair viewer, const PublicKey& host_public,
                                       const PublicKey& viewer_public) {
  return run_schedule(std::move(viewer), host_public, viewer_public, host_public);
}

ChannelCipher derive_channel_key(std::span<const std::uint8_t, kAeadKeyBytes> direction_key,
                                 std::string_view label) {
  static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
  Secret<kAeadKeyBytes> key;
  hkdf_sha256(kZeroSalt, direction_key, label, key.bytes);
  return ChannelCipher(key.bytes);
}

}  // namespace brimvale::transport

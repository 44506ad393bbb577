#include "brimvale/transport/e2e.hpp"

#include "brimvale/transport/sealed.hpp"

#include <gtest/gtest.h>

#include <array>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace brimvale::transport {
namespace {

std::array<std::uint8_t, 32> from_hex32(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::vector<const ChannelCipher*> all_keys(const E2eKeys& k) {
  return {&k.primary_h2v, &k.primary_v2h, &k.fileop_h2v,      &k.fileop_v2h,
          &k.audio_h2v,   &k.audio_v2h,   &k.audio_direct_h2v};
}

std::vector<ChannelCipher*> all_keys(E2eKeys& k) {
  return {&k.primary_h2v, &k.primary_v2h, &k.fileop_h2v,      &k.fileop_v2h,
          &k.audio_h2v,   &k.audio_v2h,   &k.audio_direct_h2v};
}

// RFC 7748 section 6.1: Alice plays the host, Bob the viewer.
constexpr std::string_view kHostSecret = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kHostPublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kViewerSecret = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view kViewerPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

// The seven keys of that pair, computed apart from this code base (Python's
// hashlib/hmac HKDF over the protocol constants) to pin the schedule byte for byte.
constexpr std::array<std::string_view, 7> kExpectedKeys = {
    "f2ef1d1d9ae6035b03cb0a9f4369a01b945f94c2740a66f085ec602d25fee339",  // primary_h2v
    "c45c76341da9acc21b04f322ce9aa91f72c48a3248a9d51e4be932ac6f274d48",  // primary_v2h
    "63924d0c7c8fdd3716ccb29c308f7dd3ac411881af22af4f2c728611f3407398",  // fileop_h2v
    "94a789a6d6eb2fb3065990d77dfe5a7ec7cbab47063e082128c85fbb405e199e",  // fileop_v2h
    "1f52ed388d4c87427049468197f935ab135fa99edd0731a30260382288fc413f",  // audio_h2v
    "997913254c8e2a578bff0d6df919cc3ef12e8d50a39ee219c1a49107160c7bff",  // audio_v2h
    "44501b93675350014a2ba2d514dc1dc1308aec9f1c25e07a4190f39716d96803",  // audio_direct_h2v
};

TEST(KeySchedule, MatchesTheReferenceVectors) {
  auto host = KeyPair::from_secret(from_hex32(kHostSecret));
  auto viewer = KeyPair::from_secret(from_hex32(kViewerSecret));
  ASSERT_EQ(to_hex(host.public_key()), kHostPublic);
  ASSERT_EQ(to_hex(viewer.public_key()), kViewerPublic);
  const PublicKey host_pub = host.public_key();
  const PublicKey viewer_pub = viewer.public_key();

  const E2eKeys host_keys = finish_e2e_handshake(std::move(host), viewer_pub, host_pub);
  const E2eKeys viewer_keys = finish_e2e_handshake_as_viewer(std::move(viewer), host_pub, viewer_pub);
  const auto hk = all_keys(host_keys);
  const auto vk = all_keys(viewer_keys);
  for (std::size_t i = 0; i < hk.size(); ++i) {
    EXPECT_EQ(to_hex(hk[i]->key_bytes()), kExpectedKeys[i]) << "key " << i;
    EXPECT_EQ(to_hex(vk[i]->key_bytes()), kExpectedKeys[i]) << "key " << i;
    EXPECT_EQ(hk[i]->counter(), 0u);
  }
}

TEST(KeySchedule, FreshPairsAgreeAndEachDirectionOpensOnTheOtherSide) {
  auto host = generate_ephemeral_keypair();
  auto viewer = generate_ephemeral_keypair();
  const PublicKey host_pub = host.public_key();
  const PublicKey viewer_pub = viewer.public_key();
  E2eKeys host_keys = finish_e2e_handshake(std::move(host), viewer_pub, host_pub);
  E2eKeys viewer_keys = finish_e2e_handshake_as_viewer(std::move(viewer), host_pub, viewer_pub);

  auto hk = all_keys(host_keys);
  auto vk = all_keys(viewer_keys);
  const Bytes message{'f', 'r', 'a', 'm', 'e'};
  for (std::size_t i = 0; i < hk.size(); ++i) {
    ASSERT_TRUE(std::ranges::equal(hk[i]->key_bytes(), vk[i]->key_bytes())) << "key " << i;
    // Even indices are host-to-viewer: the host seals, the viewer opens; odd the reverse.
    ChannelCipher& sealer = i % 2 == 0 || i == 6 ? *hk[i] : *vk[i];
    ChannelCipher& opener = i % 2 == 0 || i == 6 ? *vk[i] : *hk[i];
    EXPECT_EQ(open_frame(opener, seal_frame(sealer, message)), message) << "key " << i;
  }
}

TEST(KeySchedule, SwappingTheTranscriptOrderChangesEveryKey) {
  const auto secret = from_hex32(kHostSecret);
  const PublicKey host_pub = from_hex32(kHostPublic);
  const PublicKey viewer_pub = from_hex32(kViewerPublic);
  const E2eKeys normal = finish_e2e_handshake(KeyPair::from_secret(secret), viewer_pub, host_pub);
  // Same shared secret (host secret with the viewer's key), transcript host key first.
  const E2eKeys swapped =
      finish_e2e_handshake_as_viewer(KeyPair::from_secret(secret), viewer_pub, host_pub);
  const auto a = all_keys(normal);
  const auto b = all_keys(swapped);
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_FALSE(std::ranges::equal(a[i]->key_bytes(), b[i]->key_bytes())) << "key " << i;
  }
}

TEST(KeySchedule, KeysArePairwiseDistinctWithinAndAcrossSessions) {
  std::set<std::string> seen;
  for (int session = 0; session < 2; ++session) {
    auto host = generate_ephemeral_keypair();
    auto viewer = generate_ephemeral_keypair();
    const PublicKey host_pub = host.public_key();
    const E2eKeys keys = finish_e2e_handshake(std::move(host), viewer.public_key(), host_pub);
    for (const ChannelCipher* k : all_keys(keys)) seen.insert(to_hex(k->key_bytes()));
  }
  EXPECT_EQ(seen.size(), 14u);
}

TEST(KeySchedule, LowOrderViewerKeysAreRefused) {
  // Points of small order on Curve25519: each gives an all-zero shared secret.
  const std::string_view low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (auto hex : low_order) {
    auto host = generate_ephemeral_keypair();
    const PublicKey host_pub = host.public_key();
    try {
      finish_e2e_handshake(std::move(host), from_hex32(hex), host_pub);
      ADD_FAILURE() << "accepted " << hex;
    } catch (const Error& e) {
      EXPECT_EQ(describe(e),
                "E2E handshake finish: X25519 key agreement failed: shared secret is all zeros "
                "(low-order public key)")
          << hex;
      const auto* cause = find_cause<KeyScheduleError>(e);
      ASSERT_NE(cause, nullptr);
      EXPECT_EQ(cause->kind(), KeyScheduleError::Kind::KeyAgreement);
    }
  }
}

TEST(KeySchedule, ClampingIsAppliedToTheSecret) {
  // The secret is kept as drawn; the bits that clamping fixes do not change the key.
  auto secret = from_hex32(kHostSecret);
  secret[0] |= 7;
  secret[31] = static_cast<std::uint8_t>((secret[31] | 128) & ~64);
  EXPECT_EQ(to_hex(KeyPair::from_secret(secret).public_key()), kHostPublic);
}

TEST(ChannelCipherLifetime, RawKeyIsWipedOnDestructionAndMove) {
  const auto key = from_hex32(kExpectedKeys[0]);
  alignas(ChannelCipher) unsigned char storage[sizeof(ChannelCipher)];
  auto* cipher = new (storage) ChannelCipher(key);
  const auto offset = reinterpret_cast<const unsigned char*>(cipher->key_bytes().data()) - storage;
  ASSERT_TRUE(std::ranges::equal(cipher->key_bytes(), key));
  cipher->~ChannelCipher();
  const std::span<const unsigned char> left(storage + offset, 32);
  EXPECT_TRUE(std::ranges::all_of(left, [](unsigned char b) { return b == 0; }));

  ChannelCipher from(key, 5);
  ChannelCipher to(std::move(from));
  EXPECT_TRUE(std::ranges::all_of(from.key_bytes(), [](auto b) { return b == 0; }));  // NOLINT
  EXPECT_TRUE(std::ranges::equal(to.key_bytes(), key));
  EXPECT_EQ(to.counter(), 5u);
}

}  // namespace
}  // namespace brimvale::transport

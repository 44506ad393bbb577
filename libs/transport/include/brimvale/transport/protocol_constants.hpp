#pragma once
// Fixed values of the end-to-end protocol shared by the host and every viewer
// (the test viewer in testing/ includes this header too). Changing any byte here
// breaks interoperability with existing viewers: a new schedule needs a new label.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brimvale/base/endian.hpp"

namespace brimvale::transport {

// HKDF info of the two direction keys derived from the X25519 secret.
inline constexpr std::string_view kE2eSessionLabel = "brimvale/session/1";
static_assert(kE2eSessionLabel.size() == 18);

// Opens the handshake transcript: an ASCII label, a NUL, then the schedule's
// version as a 32-bit big-endian number (1).
inline constexpr std::string_view kE2eTranscriptLabel = "brimvale/transcript/x25519/v1";
static_assert(kE2eTranscriptLabel.size() == 29);
inline constexpr std::array<std::uint8_t, 34> kE2eTranscriptPrefix = [] {
  std::array<std::uint8_t, 34> prefix{};
  for (std::size_t i = 0; i < kE2eTranscriptLabel.size(); ++i) {
    prefix[i] = static_cast<std::uint8_t>(kE2eTranscriptLabel[i]);
  }
  // prefix[29] stays zero: the NUL.
  store_be32(prefix.data() + 30, 1);
  return prefix;
}();

// HKDF info of each channel's keys; both directions of a channel use the same label.
inline constexpr std::string_view kE2ePrimaryChannelLabel = "primary";
inline constexpr std::string_view kE2eFileOpChannelLabel = "fileop";
inline constexpr std::string_view kE2eAudioChannelLabel = "audio";
inline constexpr std::string_view kE2eAudioDirectChannelLabel = "audio-direct";
static_assert(kE2ePrimaryChannelLabel.size() == 7);
static_assert(kE2eFileOpChannelLabel.size() == 6);
static_assert(kE2eAudioChannelLabel.size() == 5);
static_assert(kE2eAudioDirectChannelLabel.size() == 12);

// Sizes of the sealed-frame format: AES-256-GCM with the tag in front.
inline constexpr std::size_t kX25519KeyBytes = 32;
inline constexpr std::size_t kAeadKeyBytes = 32;
inline constexpr std::size_t kAeadTagBytes = 16;
inline constexpr std::size_t kAeadNonceBytes = 12;

// Largest payload a frame's 32-bit length word can announce.
inline constexpr std::uint64_t kFramePayloadMaxBytes = 0xFFFF'FFFFu;

// Per-reader maxima of payload / plaintext bytes.
inline constexpr std::uint64_t kRelayHelloMaxBytes = 65'536;
inline constexpr std::uint64_t kInputEventMaxPlaintextBytes = 65'536;
inline constexpr std::uint64_t kFileStreamMaxPlaintextBytes = 22'373'716;

}  // namespace brimvale::transport

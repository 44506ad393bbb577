#include "brimvale/testing/error_text.hpp"
#include "brimvale/transport/sealed.hpp"

#include "test_streams.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::transport {
namespace {

namespace asio = boost::asio;
using testing::frame_bytes;
using testing::RecordingWriteStream;
using testing::run;
using testing::ScriptedReadStream;

constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes pattern(std::size_t n) {
  Bytes out(n);
  std::iota(out.begin(), out.end(), std::uint8_t{7});
  return out;
}

// primary_h2v of the reference handshake (see e2e_test.cpp).
const Bytes kKey = from_hex("f2ef1d1d9ae6035b03cb0a9f4369a01b945f94c2740a66f085ec602d25fee339");

ChannelCipher cipher(std::uint64_t counter = 0) {
  return ChannelCipher(std::span<const std::uint8_t, 32>(kKey.data(), 32), counter);
}

// AES-256-GCM straight from OpenSSL with an explicit nonce, tag first: an
// independent sealer for building authentic frames at any counter.
Bytes raw_seal(std::uint64_t counter, const Bytes& plaintext) {
  const auto nonce = frame_nonce(counter);
  Bytes out(16 + plaintext.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nonce.data()), 1);
  if (!plaintext.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data() + 16, &len, plaintext.data(),
                                static_cast<int>(plaintext.size())), 1);
  }
  std::uint8_t scratch[16];
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, scratch, &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

AeadError::Kind aead_kind(const std::function<void()>& f) {
  try {
    f();
  } catch (const AeadError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no AeadError";
  return AeadError::Kind::SealFailed;
}

using brimvale::testing::error_text;

TEST(SealedFrame, NonceIsFourZeroBytesThenTheCounterBigEndian) {
  EXPECT_EQ(frame_nonce(0), (std::array<std::uint8_t, 12>{}));
  EXPECT_EQ(frame_nonce(1), (std::array<std::uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(frame_nonce(0x0102030405060708),
            (std::array<std::uint8_t, 12>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(frame_nonce(kLast),
            (std::array<std::uint8_t, 12>{0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255}));
}

TEST(SealedFrame, MatchesReferenceFramesTagFirst) {
  // Computed apart from this code base (Python's AES-GCM, nonces 0 and 1, no AAD).
  ChannelCipher c = cipher();
  EXPECT_EQ(seal_frame(c, {}), from_hex("97c9bb64249df27716144658a2d72523"));
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(seal_frame(c, hello), from_hex("b91275ef96183626421f7edb2e7381f186ce4b3dd0"));
  EXPECT_EQ(c.counter(), 2u);
  // And they match the independent sealer at those counters.
  EXPECT_EQ(raw_seal(1, hello), from_hex("b91275ef96183626421f7edb2e7381f186ce4b3dd0"));
}

TEST(SealedFrame, EmptyPlaintextIsASixteenByteFrame) {
  ChannelCipher sealer = cipher();
  ChannelCipher opener = cipher();
  const Bytes frame = seal_frame(sealer, {});
  EXPECT_EQ(frame.size(), 16u);
  EXPECT_TRUE(open_frame(opener, frame).empty());
  EXPECT_EQ(sealer.counter(), 1u);
  EXPECT_EQ(opener.counter(), 1u);
}

TEST(SealedFrame, ShortFrameIsTooShortAndKeepsTheCounter) {
  ChannelCipher sealer = cipher();
  ChannelCipher opener = cipher();
  const Bytes frame = seal_frame(sealer, {});
  const Bytes short_frame(frame.begin(), frame.begin() + 15);
  EXPECT_EQ(aead_kind([&] { open_frame(opener, short_frame); }), AeadError::Kind::TooShort);
  EXPECT_EQ(opener.counter(), 0u);
  EXPECT_TRUE(open_frame(opener, frame).empty());
}

TEST(SealedFrame, AnyFlippedBitFailsAndLeavesTheCounter) {
  ChannelCipher sealer = cipher();
  const Bytes first = seal_frame(sealer, pattern(5));
  const Bytes second = seal_frame(sealer, pattern(40));
  ChannelCipher opener = cipher();
  for (std::size_t bit = 0; bit < first.size() * 8; ++bit) {
    Bytes tampered = first;
    tampered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(aead_kind([&] { open_frame(opener, tampered); }), AeadError::Kind::OpenFailed)
        << "bit " << bit;
    ASSERT_EQ(opener.counter(), 0u);
  }
  // Out of order: frame 1 before frame 0 fails too.
  EXPECT_EQ(aead_kind([&] { open_frame(opener, second); }), AeadError::Kind::OpenFailed);
  EXPECT_EQ(opener.counter(), 0u);
  EXPECT_EQ(open_frame(opener, first), pattern(5));
  EXPECT_EQ(open_frame(opener, second), pattern(40));
  EXPECT_EQ(opener.counter(), 2u);
}

TEST(SealedFrame, ExhaustedCounterRefusesSealAndAuthenticOpenButNotForgeries) {
  ChannelCipher sealer = cipher(kLast);
  EXPECT_EQ(aead_kind([&] { seal_frame(sealer, pattern(3)); }), AeadError::Kind::CounterExhausted);
  EXPECT_EQ(sealer.counter(), kLast);

  ChannelCipher opener = cipher(kLast);
  const Bytes authentic = raw_seal(kLast, pattern(3));
  EXPECT_EQ(aead_kind([&] { open_frame(opener, authentic); }), AeadError::Kind::CounterExhausted);
  Bytes forged = authentic;
  forged.back() ^= 1;
  EXPECT_EQ(aead_kind([&] { open_frame(opener, forged); }), AeadError::Kind::OpenFailed);
  EXPECT_EQ(opener.counter(), kLast);

  // The one before the last still works, once.
  ChannelCipher almost = cipher(kLast - 1);
  EXPECT_EQ(open_frame(almost, raw_seal(kLast - 1, pattern(3))), pattern(3));
  EXPECT_EQ(almost.counter(), kLast);
}

TEST(SealedFrame, SealsInPlaceAndIntoACallerBuffer) {
  const Bytes plaintext = pattern(1000);
  ChannelCipher a = cipher();
  ChannelCipher b = cipher();
  Bytes apart(2000);
  const std::size_t n = seal_frame_into(a, plaintext, apart);
  ASSERT_EQ(n, 1016u);
  Bytes in_place(1016);
  std::copy(plaintext.begin(), plaintext.end(), in_place.begin() + 16);
  seal_frame_into(b, std::span(in_place).subspan(16), in_place);
  EXPECT_TRUE(std::equal(in_place.begin(), in_place.end(), apart.begin()));

  Bytes too_small(1015);
  EXPECT_EQ(aead_kind([&] { seal_frame_into(a, plaintext, too_small); }), AeadError::Kind::SealFailed);
  EXPECT_EQ(a.counter(), 1u);

  ChannelCipher opener = cipher();
  Bytes body(apart.begin() + 16, apart.begin() + 1016);
  open_frame_in_place(opener, std::span<const std::uint8_t, 16>(apart.data(), 16), body);
  EXPECT_EQ(body, plaintext);
}

TEST(SealedFrame, FailedOpenLeavesNoPlaintextBehind) {
  ChannelCipher sealer = cipher();
  Bytes frame = seal_frame(sealer, pattern(64));
  frame[0] ^= 1;  // tag
  ChannelCipher opener = cipher();
  Bytes body(frame.begin() + 16, frame.end());
  EXPECT_EQ(aead_kind([&] {
              open_frame_in_place(opener, std::span<const std::uint8_t, 16>(frame.data(), 16), body);
            }),
            AeadError::Kind::OpenFailed);
  EXPECT_TRUE(std::ranges::all_of(body, [](auto b) { return b == 0; }));
}

// After frames were lost on the way, a frame may lie ahead of the opener's counter: it opens at
// the first counter at or up to max_ahead past the opener's, never at one below (a replay).
TEST(SealedFrame, OpensAheadWithinTheBoundAndNeverBehind) {
  struct AheadCase {
    const char* name;
    std::uint64_t opener_at;
    std::uint64_t sealed_at;
    std::uint64_t max_ahead;
    std::optional<std::uint64_t> skipped;  // none: refused
  };
  const std::vector<AheadCase> cases = {
      {"at the counter", 5, 5, 8, 0},
      {"three ahead", 5, 8, 8, 3},
      {"at the bound", 5, 13, 8, 8},
      {"past the bound", 5, 14, 8, std::nullopt},
      {"a replay", 5, 4, 8, std::nullopt},
      {"nothing ahead allowed", 5, 6, 0, std::nullopt},
      {"the last counter", kLast - 2, kLast, 8, std::nullopt},
  };
  for (const AheadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelCipher opener = cipher(c.opener_at);
    const Bytes frame = raw_seal(c.sealed_at, pattern(48));
    Bytes body(frame.begin() + 16, frame.end());
    const auto tag = std::span<const std::uint8_t, 16>(frame.data(), 16);
    if (c.skipped) {
      EXPECT_EQ(open_frame_in_place_ahead(opener, tag, body, c.max_ahead), *c.skipped);
      EXPECT_EQ(body, pattern(48));
      EXPECT_EQ(opener.counter(), c.sealed_at + 1);
    } else {
      EXPECT_NE(aead_kind([&] { (void)open_frame_in_place_ahead(opener, tag, body, c.max_ahead); }),
                AeadError::Kind::SealFailed);
      EXPECT_EQ(opener.counter(), c.opener_at);
      EXPECT_TRUE(std::ranges::all_of(body, [](auto b) { return b == 0; }));
    }
  }
}

class SealedStream : public ::testing::Test {
 protected:
  asio::io_context io;
};

TEST_F(SealedStream, WrittenFramesReadBackInOrderWhateverTheReadSize) {
  ChannelCipher sealer = cipher();
  RecordingWriteStream sink(io.get_executor(), 1000);
  const std::vector<Bytes> messages{pattern(0), pattern(1), pattern(70'000), pattern(16)};
  for (const auto& m : messages) run(io, write_sealed_frame(sink, sealer, m));
  EXPECT_EQ(sealer.counter(), messages.size());

  // The wire holds plain length-prefixed frames of tag + ciphertext.
  EXPECT_EQ(Bytes(sink.written().begin(), sink.written().begin() + 4), (Bytes{0, 0, 0, 16}));

  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
    ChannelCipher opener = cipher();
    ScriptedReadStream source(io.get_executor(), sink.written(), chunk);
    for (const auto& m : messages) {
      EXPECT_EQ(run(io, read_sealed_frame(source, opener, 70'000)), m) << "chunk " << chunk;
    }
    EXPECT_EQ(opener.counter(), messages.size());
  }
}

TEST_F(SealedStream, ReaderLimitIsThePlaintextMaximumPlusTheTag) {
  ChannelCipher sealer = cipher();
  const Bytes at_limit = seal_frame(sealer, pattern(65'536));
  ChannelCipher opener = cipher();
  ScriptedReadStream ok(io.get_executor(), frame_bytes(65'552, at_limit));
  EXPECT_EQ(run(io, read_sealed_frame(ok, opener, 65'536)), pattern(65'536));

  ScriptedReadStream over(io.get_executor(), frame_bytes(65'553, pattern(65'553)));
  EXPECT_EQ(error_text([&] { run(io, read_sealed_frame(over, opener, 65'536)); }),
            "frame exceeds max_len: 65553 > 65552");
  EXPECT_EQ(over.consumed(), 4u);
  EXPECT_EQ(opener.counter(), 1u);

  // A limit near the top saturates instead of wrapping to a tiny maximum.
  ChannelCipher wide = cipher();
  ChannelCipher wide_sealer = cipher();
  ScriptedReadStream big(io.get_executor(), frame_bytes(26, seal_frame(wide_sealer, pattern(10))));
  EXPECT_EQ(run(io, read_sealed_frame(big, wide, kLast - 3)), pattern(10));
}

TEST_F(SealedStream, ReadFailuresCarryTheirContext) {
  ChannelCipher sealer = cipher();
  Bytes tampered = seal_frame(sealer, pattern(20));
  tampered[20] ^= 0x80;
  struct Case {
    const char* name;
    Bytes wire;
    std::string expected;
  };
  const Case cases[] = {
      {"short frame", frame_bytes(15, pattern(15)),
       "AEAD open (tampering, wrong key, or out-of-order frame): ciphertext shorter than AEAD tag "
       "length"},
      {"tampered frame", frame_bytes(36, tampered),
       "AEAD open (tampering, wrong key, or out-of-order frame): AEAD open failed (tampering, "
       "wrong key, or out-of-order frame)"},
      {"end inside the tag", frame_bytes(36, pattern(10)),
       "read payload (36 bytes): stream ended early: 10 of 36 bytes received"},
      {"end inside the ciphertext", frame_bytes(36, pattern(30)),
       "read payload (36 bytes): stream ended early: 30 of 36 bytes received"},
      {"end inside the prefix", {0, 0, 1},
       "read length prefix: stream ended early: 3 of 4 bytes received"},
  };
  for (const auto& c : cases) {
    ChannelCipher opener = cipher();
    ScriptedReadStream source(io.get_executor(), c.wire);
    EXPECT_EQ(error_text([&] { run(io, read_sealed_frame(source, opener, 1000)); }), c.expected)
        << c.name;
    EXPECT_EQ(opener.counter(), 0u) << c.name;
  }
}

TEST_F(SealedStream, AFrameWhoseWriteFailedIsWrittenAgainOnAnotherStream) {
  ChannelCipher sealer = cipher();
  RecordingWriteStream broken(io.get_executor(), SIZE_MAX, 10);
  RecordingWriteStream healthy(io.get_executor());
  run(io, write_sealed_frame(healthy, sealer, pattern(3)));

  const std::span<const std::uint8_t> wire = seal_wire_frame(sealer, pattern(40));
  EXPECT_EQ(sealer.counter(), 2u);
  const Bytes kept(wire.begin(), wire.end());
  EXPECT_EQ(kept.size(), 4u + 16u + 40u);
  EXPECT_EQ(error_text([&] { run(io, write_wire_frame(broken, kept)); }),
            "Broken pipe");
  // The kept copy carries the counter already used: it goes out as it is, then the next.
  run(io, write_wire_frame(healthy, kept));
  run(io, write_sealed_frame(healthy, sealer, pattern(5)));

  ChannelCipher opener = cipher();
  ScriptedReadStream source(io.get_executor(), healthy.written());
  for (std::size_t n : {3, 40, 5}) EXPECT_EQ(run(io, read_sealed_frame(source, opener, 100)), pattern(n));
  EXPECT_EQ(opener.counter(), 3u);
}

TEST_F(SealedStream, RefusedSealWritesNothing) {
  ChannelCipher sealer = cipher(kLast);
  RecordingWriteStream sink(io.get_executor());
  EXPECT_EQ(error_text([&] { run(io, write_sealed_frame(sink, sealer, pattern(4))); }),
            "AEAD seal: nonce counter exhausted (2^64 frames in one session); rekey required");
  EXPECT_TRUE(sink.written().empty());
}

TEST_F(SealedStream, OversizedPlaintextIsRefusedBeforeUsingACounter) {
  if constexpr (sizeof(std::size_t) > 4) {
    const std::uint8_t byte = 0;
    const std::span<const std::uint8_t> huge(&byte, std::size_t{0xFFFF'FFF0});
    ChannelCipher sealer = cipher();
    RecordingWriteStream sink(io.get_executor());
    EXPECT_EQ(error_text([&] { run(io, write_sealed_frame(sink, sealer, huge)); }),
              "frame too large: 4294967296");
    EXPECT_EQ(sealer.counter(), 0u);
    EXPECT_TRUE(sink.written().empty());
  }
}

}  // namespace
}  // namespace brimvale::transport

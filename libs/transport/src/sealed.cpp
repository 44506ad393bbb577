#include "brimvale/transport/sealed.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "brimvale/base/endian.hpp"

namespace brimvale::transport {

namespace {

const char* aead_text(AeadError::Kind kind) {
  switch (kind) {
    case AeadError::Kind::SealFailed:
      return "AEAD seal failed";
    case AeadError::Kind::OpenFailed:
      return "AEAD open failed (tampering, wrong key, or out-of-order frame)";
    case AeadError::Kind::CounterExhausted:
      return "nonce counter exhausted (2^64 frames in one session); rekey required";
    case AeadError::Kind::TooShort:
      return "ciphertext shorter than AEAD tag length";
  }
  return "AEAD failure";
}

constexpr std::uint64_t kLastCounter = std::numeric_limits<std::uint64_t>::max();
// EVP update calls take an int length; larger frames go through in pieces.
constexpr std::size_t kUpdateChunkBytes = std::size_t{1} << 30;

}  // namespace

AeadError::AeadError(Kind kind) : Error(aead_text(kind)), kind_(kind) {}

std::array<std::uint8_t, kAeadNonceBytes> frame_nonce(std::uint64_t counter) noexcept {
  std::array<std::uint8_t, kAeadNonceBytes> nonce{};
  store_be64(nonce.data() + 4, counter);
  return nonce;
}

// ---- ChannelCipher ----

ChannelCipher::ChannelCipher(std::span<const std::uint8_t, kAeadKeyBytes> key_bytes,
                             std::uint64_t counter)
    : counter_(counter) {
  std::copy(key_bytes.begin(), key_bytes.end(), key_bytes_.begin());
  ctx_ = EVP_CIPHER_CTX_new();
  // The AES key schedule and GHASH key are expanded here, once; frames only set the nonce.
  if (ctx_ == nullptr ||
      EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key_bytes_.data(), nullptr) != 1) {
    ERR_clear_error();
    release();
    throw KeyScheduleError(KeyScheduleError::Kind::AeadKeyConstruction);
  }
}

ChannelCipher::ChannelCipher(ChannelCipher&& other) noexcept
    : key_bytes_(other.key_bytes_),
      counter_(other.counter_),
      ctx_(std::exchange(other.ctx_, nullptr)),
      wire_buffer_(std::move(other.wire_buffer_)) {
  OPENSSL_cleanse(other.key_bytes_.data(), other.key_bytes_.size());
}

ChannelCipher& ChannelCipher::operator=(ChannelCipher&& other) noexcept {
  if (this != &other) {
    release();
    key_bytes_ = other.key_bytes_;
    counter_ = other.counter_;
    ctx_ = std::exchange(other.ctx_, nullptr);
    wire_buffer_ = std::move(other.wire_buffer_);
    OPENSSL_cleanse(other.key_bytes_.data(), other.key_bytes_.size());
  }
  return *this;
}

ChannelCipher::~ChannelCipher() { release(); }

void ChannelCipher::release() noexcept {
  // EVP_CIPHER_CTX_free wipes the expanded key schedule it holds.
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
  OPENSSL_cleanse(key_bytes_.data(), key_bytes_.size());
}

// ---- seal and open ----

class SealAccess {
 public:
  static std::size_t seal(ChannelCipher& c, std::span<const std::uint8_t> plaintext,
                          std::span<std::uint8_t> out) {
    const std::size_t n = plaintext.size();
    if (c.ctx_ == nullptr || out.size() < n + kAeadTagBytes) {
      throw AeadError(AeadError::Kind::SealFailed);
    }
    // The last counter value is never used, so the counter cannot wrap.
    if (c.counter_ == kLastCounter) throw AeadError(AeadError::Kind::CounterExhausted);

    const auto nonce = frame_nonce(c.counter_);
    if (EVP_EncryptInit_ex(c.ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) {
      fail_seal(out);
    }
    std::uint8_t* dst = out.data() + kAeadTagBytes;
    const std::uint8_t* src = plaintext.data();
    for (std::size_t left = n; left > 0;) {
      const std::size_t piece = std::min(left, kUpdateChunkBytes);
      int produced = 0;
      if (EVP_EncryptUpdate(c.ctx_, dst, &produced, src, static_cast<int>(piece)) != 1) {
        fail_seal(out);
      }
      (void)produced;  // GCM is a stream mode: all of the piece comes out at once
      dst += piece;
      src += piece;
      left -= piece;
    }
    // GCM's final step writes no bytes; a scratch block keeps the call well-defined.
    std::array<std::uint8_t, 16> scratch{};
    int tail = 0;
    if (EVP_EncryptFinal_ex(c.ctx_, scratch.data(), &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx_, EVP_CTRL_GCM_GET_TAG, kAeadTagBytes, out.data()) != 1) {
      fail_seal(out);
    }
    ++c.counter_;
    return n + kAeadTagBytes;
  }

  static void open(ChannelCipher& c, std::span<const std::uint8_t, kAeadTagBytes> tag,
                   std::span<std::uint8_t> ciphertext) {
    if (c.ctx_ == nullptr) throw AeadError(AeadError::Kind::OpenFailed);
    const auto nonce = frame_nonce(c.counter_);
    bool ok = EVP_DecryptInit_ex(c.ctx_, nullptr, nullptr, nullptr, nonce.data()) == 1;
    std::uint8_t* p = ciphertext.data();
    for (std::size_t left = ciphertext.size(); ok && left > 0;) {
      const std::size_t piece = std::min(left, kUpdateChunkBytes);
      int produced = 0;
      ok = EVP_DecryptUpdate(c.ctx_, p, &produced, p, static_cast<int>(piece)) == 1;
      p += piece;
      left -= piece;
    }
    std::array<std::uint8_t, kAeadTagBytes> expected{};
    std::copy(tag.begin(), tag.end(), expected.begin());
    std::array<std::uint8_t, 16> scratch{};
    int tail = 0;
    // DecryptFinal compares the tags in constant time.
    ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx_, EVP_CTRL_GCM_SET_TAG, kAeadTagBytes, expected.data()) == 1 &&
         EVP_DecryptFinal_ex(c.ctx_, scratch.data(), &tail) == 1;
    if (!ok) {
      ERR_clear_error();
      OPENSSL_cleanse(ciphertext.data(), ciphertext.size());
      throw AeadError(AeadError::Kind::OpenFailed);
    }
    if (c.counter_ == kLastCounter) {
      OPENSSL_cleanse(ciphertext.data(), ciphertext.size());
      throw AeadError(AeadError::Kind::CounterExhausted);
    }
    ++c.counter_;
  }

  static std::vector<std::uint8_t>& wire_buffer(ChannelCipher& c) { return c.wire_buffer_; }
  static void set_counter(ChannelCipher& c, std::uint64_t counter) noexcept { c.counter_ = counter; }

 private:
  [[noreturn]] static void fail_seal(std::span<std::uint8_t> out) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    throw AeadError(AeadError::Kind::SealFailed);
  }
};

std::size_t seal_frame_into(ChannelCipher& cipher, std::span<const std::uint8_t> plaintext,
                            std::span<std::uint8_t> out) {
  return SealAccess::seal(cipher, plaintext, out);
}

void open_frame_in_place(ChannelCipher& cipher, std::span<const std::uint8_t, kAeadTagBytes> tag,
                         std::span<std::uint8_t> ciphertext) {
  SealAccess::open(cipher, tag, ciphertext);
}

std::uint64_t open_frame_in_place_ahead(ChannelCipher& cipher, std::span<const std::uint8_t, kAeadTagBytes> tag,
                                        std::span<std::uint8_t> ciphertext, std::uint64_t max_ahead) {
  const std::uint64_t base = cipher.counter();
  Bytes sealed(ciphertext.begin(), ciphertext.end());
  std::optional<AeadError> last;
  for (std::uint64_t ahead = 0; ahead <= max_ahead && ahead <= kLastCounter - base; ++ahead) {
    SealAccess::set_counter(cipher, base + ahead);
    try {
      SealAccess::open(cipher, tag, ciphertext);
      OPENSSL_cleanse(sealed.data(), sealed.size());
      return ahead;
    } catch (const AeadError& e) {
      last = e;
      if (e.kind() != AeadError::Kind::OpenFailed) break;
    }
    std::copy(sealed.begin(), sealed.end(), ciphertext.begin());
  }
  SealAccess::set_counter(cipher, base);
  OPENSSL_cleanse(ciphertext.data(), ciphertext.size());
  throw last.value_or(AeadError(AeadError::Kind::OpenFailed));
}

Bytes seal_frame(ChannelCipher& cipher, std::span<const std::uint8_t> plaintext) {
  Bytes frame(plaintext.size() + kAeadTagBytes);
  SealAccess::seal(cipher, plaintext, frame);
  return frame;
}

Bytes open_frame(ChannelCipher& cipher, std::span<const std::uint8_t> frame) {
  if (frame.size() < kAeadTagBytes) throw AeadError(AeadError::Kind::TooShort);
  Bytes plaintext(frame.begin() + kAeadTagBytes, frame.end());
  SealAccess::open(cipher, frame.first<kAeadTagBytes>(), plaintext);
  return plaintext;
}

// ---- the caller's buffer for opened frames ----

std::span<std::uint8_t> FrameBuffer::prepare(std::size_t n) {
  if (n > capacity_) {
    // Not zero-filled: the bytes are read into before anything looks at them.
    data_.reset(new std::uint8_t[n]);
    capacity_ = n;
  }
  return {data_.get(), n};
}

namespace detail {

std::size_t sealed_wire_bytes(std::size_t plaintext_bytes) {
  // Checked before sealing: a frame that cannot be written must not use up a counter.
  if (plaintext_bytes > kFramePayloadMaxBytes - kAeadTagBytes) throw_frame_too_large(plaintext_bytes + kAeadTagBytes);
  return 4 + plaintext_bytes + kAeadTagBytes;
}

void seal_wire_into(ChannelCipher& cipher, std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  const std::size_t frame_len = plaintext.size() + kAeadTagBytes;
  try {
    SealAccess::seal(cipher, plaintext, out.subspan(4, frame_len));
  } catch (const AeadError&) {
    rethrow_with_context("AEAD seal");
  }
  store_be32(out.data(), static_cast<std::uint32_t>(frame_len));
}

void withdraw_sealed_wire(ChannelCipher& cipher, std::uint64_t counter_before, std::span<std::uint8_t> wire) noexcept {
  // The ciphertext never left this process, so its nonce may be used again for the next frame.
  OPENSSL_cleanse(wire.data(), wire.size());
  SealAccess::set_counter(cipher, counter_before);
}

std::span<const std::uint8_t> seal_for_wire(ChannelCipher& cipher,
                                            std::span<const std::uint8_t> plaintext) {
  const std::size_t wire = sealed_wire_bytes(plaintext.size());
  auto& buffer = SealAccess::wire_buffer(cipher);
  if (buffer.size() < wire) buffer.resize(wire);
  seal_wire_into(cipher, plaintext, std::span(buffer.data(), wire));
  return {buffer.data(), wire};
}

void open_for_read(ChannelCipher& cipher, std::span<const std::uint8_t, kAeadTagBytes> tag,
                   std::span<std::uint8_t> ciphertext) {
  try {
    SealAccess::open(cipher, tag, ciphertext);
  } catch (const AeadError&) {
    rethrow_with_context("AEAD open (tampering, wrong key, or out-of-order frame)");
  }
}

std::uint64_t open_for_read_ahead(ChannelCipher& cipher, std::span<const std::uint8_t, kAeadTagBytes> tag,
                                  std::span<std::uint8_t> ciphertext, std::uint64_t max_ahead) {
  try {
    return open_frame_in_place_ahead(cipher, tag, ciphertext, max_ahead);
  } catch (const AeadError&) {
    rethrow_with_context("AEAD open (tampering, wrong key, or out-of-order frame)");
  }
}

void throw_too_short() {
  throw Error("AEAD open (tampering, wrong key, or out-of-order frame)",
              std::make_exception_ptr(AeadError(AeadError::Kind::TooShort)));
}

}  // namespace detail
}  // namespace brimvale::transport

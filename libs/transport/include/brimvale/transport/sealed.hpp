#pragma once
// Sealed frames: AES-256-GCM under a ChannelCipher, laid out as the 16-byte tag then
// the ciphertext, no associated data. The nonce is never sent: it is four zero bytes
// and the cipher's 64-bit big-endian frame counter, so both ends open frames in the
// order they were sealed. A counter advances only when a frame was sealed or opened.

#include "brimvale/base/error.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/framing.hpp"
#include "brimvale/transport/protocol_constants.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace brimvale::transport {

// The failure of sealing or opening one frame; the texts are fixed.
class AeadError : public Error {
 public:
  enum class Kind {
    SealFailed,        // "AEAD seal failed"
    OpenFailed,        // "AEAD open failed (tampering, wrong key, or out-of-order frame)"
    CounterExhausted,  // "nonce counter exhausted (2^64 frames in one session); rekey required"
    TooShort,          // "ciphertext shorter than AEAD tag length"
  };
  explicit AeadError(Kind kind);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The nonce of the frame with this counter: 4 zero bytes, then the counter big-endian.
std::array<std::uint8_t, kAeadNonceBytes> frame_nonce(std::uint64_t counter) noexcept;

// Seals `plaintext` into out[0, n + 16) (tag, then ciphertext) and returns n + 16.
// `out` must hold at least n + 16 bytes; `plaintext` may be out[16, 16 + n) itself
// (sealing in place) but must not overlap `out` otherwise. Allocates nothing.
// Throws AeadError (SealFailed, CounterExhausted); the counter moves only on success.
std::size_t seal_frame_into(ChannelCipher& cipher, std::span<const std::uint8_t> plaintext,
                            std::span<std::uint8_t> out);

// Opens a frame whose tag and ciphertext are given apart, decrypting `ciphertext` in
// place. Allocates nothing. On failure the decrypted bytes are overwritten with zeros,
// the counter stays, and AeadError (OpenFailed, CounterExhausted) is thrown.
void open_frame_in_place(ChannelCipher& cipher, std::span<const std::uint8_t, kAeadTagBytes> tag,
                         std::span<std::uint8_t> ciphertext);

// Opens a frame sealed at the cipher's counter or at most `max_ahead` counters past it, for a
// reader that knows frames were lost in between: the first counter at which the frame opens is
// taken, and the counter then stands one past it. A counter below the cipher's is never tried, so
// a replayed frame stays refused. Returns how many counters were passed over. Each try decrypts a
// copy; on failure `ciphertext` is wiped, the counter stays and AeadError (OpenFailed,
// CounterExhausted) is thrown. Allocates one copy of the ciphertext.
std::uint64_t open_frame_in_place_ahead(ChannelCipher& cipher, std::span<const std::uint8_t, kAeadTagBytes> tag,
                                        std::span<std::uint8_t> ciphertext, std::uint64_t max_ahead);

// The sealed frame of `plaintext` as a new buffer. Throws AeadError.
Bytes seal_frame(ChannelCipher& cipher, std::span<const std::uint8_t> plaintext);

// The plaintext of a sealed frame as a new buffer. Throws AeadError (TooShort for a
// frame under 16 bytes, OpenFailed, CounterExhausted); the counter moves only on success.
Bytes open_frame(ChannelCipher& cipher, std::span<const std::uint8_t> frame);

// A caller-owned buffer that read_sealed_frame can open frames into: it grows to the largest
// frame read so far and is never zero-filled ahead. It holds the last frame's plaintext until
// the next read into it. Move-only; one reader at a time.
class FrameBuffer {
 public:
  // Room for n bytes at the start of the buffer, growing it if needed; the contents are
  // unspecified. Throws std::bad_alloc.
  std::span<std::uint8_t> prepare(std::size_t n);
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

namespace detail {

// The bytes on the wire (length prefix, tag, ciphertext) of a frame of `plaintext_bytes`.
// Throws "frame too large: {}" when that frame cannot be written.
std::size_t sealed_wire_bytes(std::size_t plaintext_bytes);
// Writes the length prefix and seals `plaintext` behind it into `out`, which holds exactly
// sealed_wire_bytes(plaintext.size()) bytes; `plaintext` must not overlap it. Allocates
// nothing. Throws "AEAD seal: {}" with the counter unchanged.
void seal_wire_into(ChannelCipher& cipher, std::span<const std::uint8_t> plaintext,
                    std::span<std::uint8_t> out);

// Takes back a frame that seal_wire_into sealed but that was never written, nor handed to
// anything that could write it: wipes `wire` and sets the counter back to `counter_before`, the
// value it had before that frame, which the cipher's holder has not used since.
void withdraw_sealed_wire(ChannelCipher& cipher, std::uint64_t counter_before, std::span<std::uint8_t> wire) noexcept;

// Seals into the cipher's own reused buffer, with the 4-byte length prefix in front,
// and returns the bytes to write. Throws "frame too large: {}" (before sealing, so the
// counter stays) or "AEAD seal: {}".
std::span<const std::uint8_t> seal_for_wire(ChannelCipher& cipher,
                                            std::span<const std::uint8_t> plaintext);
// Opens with the fixed context "AEAD open (tampering, wrong key, or out-of-order frame)".
void open_for_read(ChannelCipher& cipher, std::span<const std::uint8_t, kAeadTagBytes> tag,
                   std::span<std::uint8_t> ciphertext);
// open_frame_in_place_ahead with the same fixed context as open_for_read; returns the counters
// passed over.
std::uint64_t open_for_read_ahead(ChannelCipher& cipher, std::span<const std::uint8_t, kAeadTagBytes> tag,
                                  std::span<std::uint8_t> ciphertext, std::uint64_t max_ahead);
[[noreturn]] void throw_too_short();
// The frame limit for max_plaintext plaintext bytes: max_plaintext + 16, saturating.
constexpr std::uint64_t sealed_frame_limit(std::uint64_t max_plaintext) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return max_plaintext > kMax - kAeadTagBytes ? kMax : max_plaintext + kAeadTagBytes;
}

}  // namespace detail

// Sealing and writing as two steps, for a writer that must be able to write a frame
// whose write failed once more on another stream: its counter value is used up, so
// the peer can only open what follows once it has that very frame.
//
// The wire form of one sealed frame (length prefix, tag, ciphertext), in the cipher's
// own reused buffer: valid until the cipher seals again, so copy it to keep it.
// Throws "AEAD seal: {}" or "frame too large: {}" (counter unchanged).
inline std::span<const std::uint8_t> seal_wire_frame(ChannelCipher& cipher,
                                                     std::span<const std::uint8_t> plaintext) {
  return detail::seal_for_wire(cipher, plaintext);
}

// Writes wire bytes from seal_wire_frame (or a copy of them) unchanged, completely.
// Throws the stream's error.
template <class AsyncWriteStream>
boost::asio::awaitable<void> write_wire_frame(AsyncWriteStream& stream,
                                              std::span<const std::uint8_t> wire) {
  auto [ec, written] = co_await boost::asio::async_write(
      stream, boost::asio::buffer(wire.data(), wire.size()),
      boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)written;
  if (ec) detail::throw_write_error(ec);
}

// Seals `plaintext` and writes it as one frame. Allocates nothing once the cipher's
// buffer has grown to the largest frame. (A QUIC SendStream has its own overload in
// quic.hpp that seals straight into the stream's send buffer.) The stream and the cipher are held
// exclusively until the write completes. Throws "AEAD seal: {}" (nothing written),
// "frame too large: {}" (nothing written, counter unchanged) or the stream's error.
template <class AsyncWriteStream>
boost::asio::awaitable<void> write_sealed_frame(AsyncWriteStream& stream, ChannelCipher& cipher,
                                                std::span<const std::uint8_t> plaintext) {
  const std::span<const std::uint8_t> wire = seal_wire_frame(cipher, plaintext);
  co_await write_wire_frame(stream, wire);
}

// How far past the cipher's counter the first frame after lost frames may open: up to
// `max_ahead` counters (see open_frame_in_place_ahead), with `skipped` set to how many were
// passed over.
struct OpenAhead {
  std::uint64_t max_ahead;
  std::uint64_t& skipped;
};

namespace detail {

// Where a sealed frame is opened: a new buffer of its own...
class IntoNewBytes {
 public:
  std::span<std::uint8_t> prepare(std::size_t n) {
    bytes_.resize(n);
    return bytes_;
  }
  Bytes opened(std::span<std::uint8_t>) { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

// ...or the caller's reused buffer, which keeps the plaintext.
class IntoFrameBuffer {
 public:
  explicit IntoFrameBuffer(FrameBuffer& buffer) : buffer_(buffer) {}
  std::span<std::uint8_t> prepare(std::size_t n) { return buffer_.prepare(n); }
  std::span<const std::uint8_t> opened(std::span<std::uint8_t> plaintext) { return plaintext; }

 private:
  FrameBuffer& buffer_;
};

// The one reader of the forms below; they hand back its coroutine as it stands: deeper nesting
// would outgrow the runtime's frame cache.
template <class AsyncReadStream, class Into>
boost::asio::awaitable<decltype(std::declval<Into&>().opened({}))> read_sealed_frame_into(
    AsyncReadStream& stream, ChannelCipher& cipher, std::uint64_t max_plaintext, Into into,
    std::optional<OpenAhead> ahead) {
  const std::uint32_t declared = co_await read_frame_length(stream, sealed_frame_limit(max_plaintext));
  std::array<std::uint8_t, kAeadTagBytes> tag{};
  if (declared < kAeadTagBytes) {
    co_await read_payload_part(stream, std::span(tag.data(), declared), declared, 0);
    throw_too_short();
  }
  const std::span<std::uint8_t> plaintext = into.prepare(declared - kAeadTagBytes);
  // Tag and ciphertext in one read: one pass through the stream per frame.
  const std::array<boost::asio::mutable_buffer, 2> parts{
      boost::asio::buffer(tag), boost::asio::buffer(plaintext.data(), plaintext.size())};
  auto [ec, got] = co_await boost::asio::async_read(stream, parts,
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec || got != declared) throw_payload_error(declared, ec, got);
  if (ahead) {
    ahead->skipped = open_for_read_ahead(cipher, tag, plaintext, ahead->max_ahead);
  } else {
    open_for_read(cipher, tag, plaintext);
  }
  co_return into.opened(plaintext);
}

}  // namespace detail

// Reads one sealed frame of at most max_plaintext plaintext bytes (the frame limit is
// max_plaintext + 16, saturating) and opens it. The tag and the ciphertext are read
// straight into place, and the length is checked before anything is allocated.
// Throws the framing errors unchanged, or "AEAD open (tampering, wrong key, or
// out-of-order frame): {}" with the AeadError's text.
template <class AsyncReadStream>
boost::asio::awaitable<Bytes> read_sealed_frame(AsyncReadStream& stream, ChannelCipher& cipher,
                                                std::uint64_t max_plaintext) {
  return detail::read_sealed_frame_into(stream, cipher, max_plaintext, detail::IntoNewBytes{}, std::nullopt);
}

// The same, opening into `buffer` instead of a new one, which is not zero-filled ahead:
// returns the plaintext, which lives in `buffer` until the next read into it. Allocates
// only to grow the buffer (after the length check). On failure the buffer's contents are
// unspecified; the decrypted bytes of a frame that fails to open are wiped. With `ahead`, the
// frame may open ahead of the cipher's counter as it says; the same errors.
template <class AsyncReadStream>
boost::asio::awaitable<std::span<const std::uint8_t>> read_sealed_frame(AsyncReadStream& stream,
                                                                        ChannelCipher& cipher,
                                                                        std::uint64_t max_plaintext,
                                                                        FrameBuffer& buffer,
                                                                        std::optional<OpenAhead> ahead = std::nullopt) {
  return detail::read_sealed_frame_into(stream, cipher, max_plaintext, detail::IntoFrameBuffer(buffer), ahead);
}

}  // namespace brimvale::transport

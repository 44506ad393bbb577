#pragma once
// JSON messages inside sealed frames: one compact JSON document per frame, never split.

#include "brimvale/base/error.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/proto/input_event.hpp"
#include "brimvale/transport/sealed.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brimvale::transport {

namespace detail {

// Decodes a decrypted frame with `decode` (text to value); a failure becomes "deserialize
// JSON from decrypted frame" caused by the reader's error.
template <class Decode>
auto decode_decrypted_with(std::span<const std::uint8_t> plaintext, Decode&& decode) {
  try {
    return decode(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
  } catch (...) {
    rethrow_with_context("deserialize JSON from decrypted frame");
  }
}

// Decodes exactly one T from a decrypted frame (only blanks may follow).
template <class T>
T decode_decrypted(std::span<const std::uint8_t> plaintext) {
  return decode_decrypted_with(plaintext, [](std::string_view text) { return json::from_json<T>(text); });
}

}  // namespace detail

// Encodes `message` as compact JSON and writes it as one sealed frame. Takes the stream
// and the cipher exclusively until written. Throws "serialize to JSON" (caused by the
// encoder's error; nothing written), or the errors of write_sealed_frame.
template <class T, class AsyncWriteStream>
boost::asio::awaitable<void> send_encrypted_json(AsyncWriteStream& stream, ChannelCipher& cipher,
                                                 const T& message) {
  std::string text;
  try {
    json::append_json(text, message);
  } catch (...) {
    rethrow_with_context("serialize to JSON");
  }
  co_await write_sealed_frame(
      stream, cipher,
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Reads one sealed frame of at most max_plaintext bytes and decodes it as one T.
// A frame that opens but does not decode throws "deserialize JSON from decrypted
// frame"; its counter step is taken, so the next call reads the next frame.
template <class T, class AsyncReadStream>
boost::asio::awaitable<T> recv_encrypted_json(AsyncReadStream& stream, ChannelCipher& cipher,
                                              std::uint64_t max_plaintext) {
  const Bytes plaintext = co_await read_sealed_frame(stream, cipher, max_plaintext);
  co_return detail::decode_decrypted<T>(plaintext);
}

// Reads the viewer's next input event from its primary stream: one sealed frame of at
// most 65,536 plaintext bytes holding one InputEvent. A frame that opens but does not
// decode throws "deserialize JSON from decrypted frame" and uses up its counter step,
// so the caller may log it and call again: the stream stays in step.
template <class AsyncReadStream>
boost::asio::awaitable<proto::InputEvent> recv_input_event(AsyncReadStream& stream,
                                                           ChannelCipher& cipher) {
  const Bytes plaintext = co_await read_sealed_frame(stream, cipher, kInputEventMaxPlaintextBytes);
  co_return detail::decode_decrypted_with(plaintext, proto::decode_input_event);
}

// The same, opening each frame into the reader's own `buffer` (see read_sealed_frame), so a
// long-lived reader allocates no buffer per event. With `ahead`, for the first event after
// events were lost on the way: its frame may have been sealed that far past the cipher's counter.
template <class AsyncReadStream>
boost::asio::awaitable<proto::InputEvent> recv_input_event(AsyncReadStream& stream, ChannelCipher& cipher,
                                                           FrameBuffer& buffer,
                                                           std::optional<OpenAhead> ahead = std::nullopt) {
  const std::span<const std::uint8_t> plaintext =
      co_await read_sealed_frame(stream, cipher, kInputEventMaxPlaintextBytes, buffer, ahead);
  co_return detail::decode_decrypted_with(plaintext, proto::decode_input_event);
}

}  // namespace brimvale::transport

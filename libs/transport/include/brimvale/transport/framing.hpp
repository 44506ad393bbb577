#pragma once
// Length-prefixed frames: a 4-byte big-endian payload length, then the payload.
// Works over any Asio byte stream (TCP, local sockets, QUIC stream halves, test
// pipes): anything async_read / async_write accept.

#include "brimvale/base/bytes.hpp"
#include "brimvale/base/endian.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/transport/protocol_constants.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brimvale::transport {

// A read or write that the stream itself refused or cut short; carries the
// stream's error code so that callers can tell a reset from a lost connection.
class StreamError : public Error {
 public:
  StreamError(boost::system::error_code code, std::string message)
      : Error(std::move(message)), code_(code) {}
  const boost::system::error_code& code() const noexcept { return code_; }

 private:
  boost::system::error_code code_;
};

namespace detail {

// The stream's own error text; a stream that ended early says how far it got.
StreamError stream_error(const boost::system::error_code& code, std::size_t got,
                         std::size_t wanted);
[[noreturn]] void throw_prefix_error(const boost::system::error_code& code, std::size_t got);
[[noreturn]] void throw_payload_error(std::uint32_t declared, const boost::system::error_code& code,
                                      std::size_t got);
[[noreturn]] void throw_frame_exceeds(std::uint32_t declared, std::uint64_t max_len);
[[noreturn]] void throw_frame_too_large(std::size_t length);
[[noreturn]] void throw_write_error(const boost::system::error_code& code);

// Reads the prefix and checks it against max_len; nothing of the payload is read.
template <class AsyncReadStream>
boost::asio::awaitable<std::uint32_t> read_frame_length(AsyncReadStream& stream,
                                                        std::uint64_t max_len) {
  std::array<std::uint8_t, 4> prefix{};
  auto [ec, got] = co_await boost::asio::async_read(
      stream, boost::asio::buffer(prefix), boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec || got != prefix.size()) throw_prefix_error(ec, got);
  const std::uint32_t declared = load_be32(prefix.data());
  if (declared > max_len) throw_frame_exceeds(declared, max_len);
  co_return declared;
}

// Reads `into` completely as part `offset` onwards of a payload of `declared` bytes.
template <class AsyncReadStream>
boost::asio::awaitable<void> read_payload_part(AsyncReadStream& stream, std::span<std::uint8_t> into,
                                               std::uint32_t declared, std::size_t offset) {
  if (into.empty()) co_return;
  auto [ec, got] = co_await boost::asio::async_read(
      stream, boost::asio::buffer(into.data(), into.size()),
      boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec || got != into.size()) throw_payload_error(declared, ec, offset + got);
}

}  // namespace detail

// Reads one frame whose payload may hold at most max_len bytes (max_len itself is
// accepted). The length is checked before anything is allocated. Takes the stream
// exclusively for the call; abandoning the call leaves the stream off a frame boundary.
// Throws "read length prefix: …", "frame exceeds max_len: N > M" or
// "read payload (N bytes): …"; the stream is not resynchronised after an error.
template <class AsyncReadStream>
boost::asio::awaitable<Bytes> read_frame(AsyncReadStream& stream, std::uint64_t max_len) {
  const std::uint32_t declared = co_await detail::read_frame_length(stream, max_len);
  Bytes payload;
  if (declared == 0) co_return payload;
  payload.resize(declared);
  co_await detail::read_payload_part(stream, payload, declared, 0);
  co_return payload;
}

// Writes one frame: the 4-byte length, then the payload, complete. Neither flushes
// nor finishes the stream. Throws "frame too large: N" (nothing written) for a payload
// above 4,294,967,295 bytes, or a StreamError with the stream's own text.
template <class AsyncWriteStream>
boost::asio::awaitable<void> write_frame(AsyncWriteStream& stream,
                                         std::span<const std::uint8_t> payload) {
  if (payload.size() > kFramePayloadMaxBytes) detail::throw_frame_too_large(payload.size());
  std::array<std::uint8_t, 4> prefix{};
  store_be32(prefix.data(), static_cast<std::uint32_t>(payload.size()));
  const std::array<boost::asio::const_buffer, 2> buffers{
      boost::asio::buffer(prefix), boost::asio::buffer(payload.data(), payload.size())};
  auto [ec, written] = co_await boost::asio::async_write(
      stream, buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)written;
  if (ec) detail::throw_write_error(ec);
}

}  // namespace brimvale::transport

#pragma once
// The plain exchange that opens a relay connection: the host writes one RelayRequest
// (RegisterHost) and reads RelayHello messages, each one length-prefixed frame holding
// one compact JSON document. Nothing here is sealed: the relay reads it.

#include "brimvale/proto/relay.hpp"
#include "brimvale/transport/framing.hpp"
#include "brimvale/transport/protocol_constants.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brimvale::transport {

// Encodes `request` as compact JSON (every key present, absent values as null) and
// writes it as one frame. Takes the send half exclusively. Throws the errors of
// write_frame unchanged. The request carries the pairing password: never log it.
template <class AsyncWriteStream>
boost::asio::awaitable<void> write_relay_request(AsyncWriteStream& stream,
                                                 const proto::RelayRequest& request) {
  const std::string text = proto::encode(request);
  co_await write_frame(stream, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Reads one frame of at most 65,536 bytes and decodes it as one RelayHello (blanks may
// follow the value). Takes the receive half exclusively. Throws the errors of
// read_frame unchanged, or the JSON reader's own error without added text.
template <class AsyncReadStream>
boost::asio::awaitable<proto::RelayHello> read_relay_hello(AsyncReadStream& stream) {
  const Bytes payload = co_await read_frame(stream, kRelayHelloMaxBytes);
  co_return proto::decode_relay_hello(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace brimvale::transport

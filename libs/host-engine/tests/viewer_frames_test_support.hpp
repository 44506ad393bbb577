#pragma once
// A host and a viewer on loopback for the engine's writer tests: real QUIC connections
// (the viewer's end is the test relay's endpoint), real keys from the key schedule, and a
// viewer that opens what the host writes with its own copy of the channel cipher.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/testing/relay.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/quic.hpp"
#include "brimvale/transport/sealed.hpp"

namespace brimvale::host_engine::test {

namespace asio = boost::asio;
using asio::awaitable;
using testing::run_async;

// Both ends of one viewer's primary host-to-viewer channel.
struct PrimaryKeys {
  transport::ChannelCipher host;
  transport::ChannelCipher viewer;
};
inline PrimaryKeys make_primary_keys() {
  transport::KeyPair host_pair = transport::generate_ephemeral_keypair();
  transport::KeyPair viewer_pair = transport::generate_ephemeral_keypair();
  const transport::PublicKey host_public = host_pair.public_key();
  const transport::PublicKey viewer_public = viewer_pair.public_key();
  transport::E2eKeys host = transport::finish_e2e_handshake(std::move(host_pair), viewer_public, host_public);
  transport::E2eKeys viewer =
      transport::finish_e2e_handshake_as_viewer(std::move(viewer_pair), host_public, viewer_public);
  return PrimaryKeys{std::move(host.primary_h2v), std::move(viewer.primary_h2v)};
}

// One QUIC connection from the host to the viewer.
struct Link {
  std::unique_ptr<testing::TestRelay> viewer_endpoint;
  transport::QuicEndpoint host_endpoint;
  transport::Connection host;
  transport::Connection viewer;
};
inline awaitable<Link> connect_link() {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  Link link;
  link.viewer_endpoint = std::make_unique<testing::TestRelay>(ex);
  link.host_endpoint = transport::make_relay_endpoint(ex, {asio::ip::address_v4::loopback(), 0},
                                                      link.viewer_endpoint->fingerprint());
  auto [viewer, host] = co_await (link.viewer_endpoint->accept_connection() &&
                                  link.host_endpoint.connect(link.viewer_endpoint->endpoint(), "localhost"));
  link.host = std::move(host);
  link.viewer = std::move(viewer);
  co_return link;
}

// Closes the connection from the viewer's side and waits until the host has seen it go,
// so that every later host write on it fails.
inline awaitable<void> cut_link(Link& link) {
  link.viewer.close(0, "viewer gone");
  co_await link.host.closed();
}

// A stream the host writes and the viewer reads. The viewer learns of it with the first
// bytes the host writes, so it accepts lazily, on its first read.
struct Channel {
  Link* link = nullptr;
  transport::RecvStream host_recv;  // kept so that the stream stays whole
  std::optional<transport::RecvStream> viewer_recv;
};
inline awaitable<std::pair<transport::SendStream, Channel>> open_channel(Link& link) {
  transport::BiStream bi = co_await link.host.open_bi();
  co_return std::pair{std::move(bi.send), Channel{&link, std::move(bi.recv), std::nullopt}};
}
inline awaitable<transport::RecvStream*> viewer_side(Channel& channel) {
  if (!channel.viewer_recv) channel.viewer_recv = (co_await channel.link->viewer.accept_bi()).recv;
  co_return &*channel.viewer_recv;
}

struct ViewerFrame {
  VideoFrameHeader header;
  std::string payload;  // bytes as text: JSON payloads compare readably
};

// The next frame the viewer opens on `channel`; its header must describe its payload.
inline awaitable<ViewerFrame> read_viewer_frame(Channel& channel, transport::ChannelCipher& cipher) {
  transport::RecvStream& in = *co_await viewer_side(channel);
  const Bytes plain = co_await transport::read_sealed_frame(in, cipher, 1 << 24);
  if (plain.size() < kVideoFrameHeaderBytes) throw Error("viewer frame shorter than its header");
  const auto header =
      VideoFrameHeader::read_from(std::span<const std::uint8_t, kVideoFrameHeaderBytes>(plain.data(), 16));
  if (header.length != plain.size() - kVideoFrameHeaderBytes) throw Error("viewer frame length mismatch");
  co_return ViewerFrame{header, std::string(plain.begin() + kVideoFrameHeaderBytes, plain.end())};
}

// True when the host finished the stream with nothing more to read.
inline awaitable<bool> viewer_reads_end(Channel& channel) {
  transport::RecvStream& in = *co_await viewer_side(channel);
  std::uint8_t byte = 0;
  auto [ec, n] = co_await in.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  co_return ec == asio::error::eof && n == 0;
}

}  // namespace brimvale::host_engine::test

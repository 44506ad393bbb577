#include "brimvale/testing/brokering_relay.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/testing/proto/peer_codecs.hpp"
#include "brimvale/transport/candidates.hpp"
#include "brimvale/transport/framing.hpp"
#include "brimvale/transport/protocol_constants.hpp"
#include "brimvale/transport/sealed.hpp"

namespace brimvale::testing {

namespace asio = boost::asio;
using asio::awaitable;
using transport::Connection;
using udp = asio::ip::udp;

namespace {

// A brokered host waiting for its viewer.
struct WaitingHost {
  RelayPeer peer;
  proto::relay_request::RegisterHost request;
  proto::SessionCode code;
};

awaitable<void> send_hello(transport::SendStream& stream, const proto::RelayHello& hello) {
  co_await write_raw_frame(stream, proto::peer::encode(hello));
}

}  // namespace

struct BrokeringRelay::State {
  State(asio::any_io_executor strand_in, BrokerOptions options_in)
      : strand(std::move(strand_in)), relay(strand), options(std::move(options_in)) {
    auto [tx, rx] = runtime::unbounded_channel<HostRegistration>();
    registrations_tx.emplace(std::move(tx));
    registrations_rx.emplace(std::move(rx));
  }

  asio::any_io_executor strand;  // every coroutine of the relay runs here
  TestRelay relay;
  const BrokerOptions options;
  asio::cancellation_signal stop_accepting;  // emitted on the strand only

  mutable std::mutex mutex;
  bool stopped = false;
  std::vector<Connection> connections;  // closed at stop
  std::vector<WaitingHost> waiting;
  std::optional<runtime::MpscSender<HostRegistration>> registrations_tx;
  std::optional<runtime::MpscReceiver<HostRegistration>> registrations_rx;

  // False once stopped: the connection is then closed at once.
  bool keep(const Connection& conn) {
    {
      std::lock_guard lock(mutex);
      if (!stopped) {
        connections.push_back(conn);
        return true;
      }
    }
    Connection(conn).close(0, "relay stopped");
    return false;
  }

  void publish(HostRegistration registration) {
    std::lock_guard lock(mutex);
    if (registrations_tx) (void)registrations_tx->try_send(std::move(registration));
  }

  // Runs on the strand.
  void stop() {
    std::vector<Connection> to_close;
    std::vector<WaitingHost> dropped;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      to_close.swap(connections);
      dropped.swap(waiting);
      registrations_tx.reset();
    }
    stop_accepting.emit(asio::cancellation_type::terminal);
    for (auto& conn : to_close) conn.close(0, "relay stopped");
  }
};

namespace {

using RelayState = BrokeringRelay::State;

awaitable<void> play_script(std::shared_ptr<RelayState> s, RelayPeer peer, HostRegistration registration) {
  const RelayScript& script = *s->options.script;
  for (const auto& hello : script.hellos) {
    if (const auto* raw = std::get_if<std::string>(&hello)) {
      co_await write_raw_frame(peer.primary.send, *raw);
    } else {
      co_await send_hello(peer.primary.send, std::get<proto::RelayHello>(hello));
    }
  }
  if (script.finish) peer.primary.send.finish();
  s->publish(std::move(registration));
  // Holding the streams keeps them open until the host leaves or the relay stops.
  (void)co_await peer.conn.closed();
}

awaitable<void> register_host(std::shared_ptr<RelayState> s, RelayPeer peer, std::string raw) {
  HostRegistration registration;
  registration.raw = std::move(raw);
  registration.from = peer.conn.remote_endpoint();
  try {
    auto request = proto::peer::decode_relay_request(registration.raw);
    if (auto* host = std::get_if<proto::relay_request::RegisterHost>(&request)) registration.request = *host;
  } catch (const std::exception&) {
    // Left without a request: answered with an error below.
  }
  if (!registration.request) {
    s->publish(std::move(registration));
    co_await send_hello(peer.primary.send, proto::relay_hello::Error{"expected RegisterHost or JoinViewer"});
    peer.primary.send.finish();
    (void)co_await peer.conn.closed();
    co_return;
  }
  if (s->options.script) {
    co_await play_script(s, std::move(peer), std::move(registration));
    co_return;
  }
  const proto::SessionCode code = registration.request->desired_code.value_or(s->options.assigned_code);
  registration.assigned_code = code;
  co_await send_hello(peer.primary.send, proto::relay_hello::HostRegistered{code, std::nullopt});
  co_await send_hello(peer.primary.send, proto::relay_hello::WaitingForViewer{});
  {
    std::lock_guard lock(s->mutex);
    if (s->stopped) co_return;
    s->waiting.push_back(WaitingHost{std::move(peer), *registration.request, code});
  }
  s->publish(std::move(registration));
}

// The first waiting host that the join names, taken out of the list; hosts that left are dropped.
std::optional<WaitingHost> take_host(RelayState& s, const proto::relay_request::JoinViewer& join) {
  std::lock_guard lock(s.mutex);
  std::erase_if(s.waiting, [](const WaitingHost& w) { return w.peer.conn.close_info().has_value(); });
  auto it = std::find_if(s.waiting.begin(), s.waiting.end(), [&](const WaitingHost& w) {
    return w.code == join.code && w.request.password == join.password;
  });
  if (it == s.waiting.end()) return std::nullopt;
  WaitingHost host = std::move(*it);
  s.waiting.erase(it);
  return host;
}

awaitable<void> broker_viewer(std::shared_ptr<RelayState> s, RelayPeer viewer,
                              proto::relay_request::JoinViewer join) {
  std::optional<WaitingHost> host = take_host(*s, join);
  if (!host) {
    co_await send_hello(viewer.primary.send, proto::relay_hello::Error{"no host waits with that code and password"});
    viewer.primary.send.finish();
    // Closing now could discard the error unread: the viewer leaves once it has read it.
    (void)co_await viewer.conn.closed();
    co_return;
  }
  auto& to_host = host->peer.primary.send;
  co_await send_hello(to_host, proto::relay_hello::PeerConnected{});
  if (s->options.viewer_info) co_await send_hello(to_host, *s->options.viewer_info);
  co_await send_hello(to_host, proto::relay_hello::PeerCandidate{socket_address_text(viewer.conn.remote_endpoint()),
                                                                 join.e2e_pubkey, join.local_addrs});
  co_await send_hello(viewer.primary.send,
                      proto::relay_hello::PeerCandidate{socket_address_text(host->peer.conn.remote_endpoint()),
                                                        host->request.e2e_pubkey, host->request.local_addrs});
  co_await s->relay.splice(std::move(host->peer), std::move(viewer));
}

awaitable<void> serve_connection(std::shared_ptr<RelayState> s, Connection conn) {
  try {
    RelayPeer peer{conn, co_await conn.accept_bi()};
    std::string first = co_await read_raw_frame_text(peer.primary.recv, transport::kRelayHelloMaxBytes);
    std::optional<proto::relay_request::JoinViewer> join;
    try {
      auto request = proto::peer::decode_relay_request(first);
      if (auto* j = std::get_if<proto::relay_request::JoinViewer>(&request)) join = std::move(*j);
    } catch (const std::exception&) {
      // Not a join: kept as a (malformed) registration.
    }
    if (join) {
      co_await broker_viewer(s, std::move(peer), std::move(*join));
    } else {
      co_await register_host(s, std::move(peer), std::move(first));
    }
  } catch (const std::exception&) {
    // A peer that leaves or misbehaves ends only its own connection.
    conn.close(0, "relay: connection ended");
  }
}

awaitable<void> accept_loop(std::shared_ptr<RelayState> s) {
  for (;;) {
    Connection conn = co_await s->relay.accept_connection();
    if (!s->keep(conn)) co_return;
    asio::co_spawn(s->strand, serve_connection(s, std::move(conn)), asio::detached);
  }
}

}  // namespace

BrokeringRelay::BrokeringRelay(asio::any_io_executor executor, BrokerOptions options)
    : state_(std::make_shared<State>(asio::make_strand(executor), std::move(options))) {
  asio::co_spawn(state_->strand, accept_loop(state_),
                 asio::bind_cancellation_slot(state_->stop_accepting.slot(), [](std::exception_ptr) {}));
}

BrokeringRelay::~BrokeringRelay() {
  asio::post(state_->strand, [s = state_] { s->stop(); });
}

udp::endpoint BrokeringRelay::endpoint() const { return state_->relay.endpoint(); }

std::string BrokeringRelay::address() const { return socket_address_text(endpoint()); }

transport::Fingerprint BrokeringRelay::fingerprint() const { return state_->relay.fingerprint(); }

std::string BrokeringRelay::fingerprint_hex() const { return state_->relay.fingerprint_hex(); }

awaitable<HostRegistration> BrokeringRelay::next_registration() {
  auto registration = co_await state_->registrations_rx->recv();
  if (!registration) throw Error("brokering relay stopped");
  co_return std::move(*registration);
}

std::size_t BrokeringRelay::waiting_hosts() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->waiting.begin(), state_->waiting.end(), [](const WaitingHost& w) {
    return !w.peer.conn.close_info().has_value();
  }));
}

// ---- the viewer

awaitable<PairingViewer> PairingViewer::join(asio::any_io_executor executor, udp::endpoint relay,
                                             const transport::Fingerprint& relay_pin, std::string_view code,
                                             std::string password, JoinOptions options) {
  const auto session_code = transport::parse_session_code(code);
  if (!session_code) throw Error(fmt::format("join code \"{}\" does not hold nine digits", code));
  PairingViewer viewer;
  viewer.link = co_await TestViewer::connect(std::move(executor), relay, relay_pin);
  transport::KeyPair key_pair = transport::generate_ephemeral_keypair();
  const proto::E2ePublicKey public_key = key_pair.public_key();
  viewer.own_key = options.announced_key.value_or(public_key);

  proto::relay_request::JoinViewer join;
  join.code = *session_code;
  join.password = std::move(password);
  join.e2e_pubkey = viewer.own_key;
  join.local_addrs = std::move(options.local_addrs);
  co_await write_raw_frame(viewer.link.primary.send, proto::encode(proto::RelayRequest{std::move(join)}));

  for (;;) {
    const std::string text = co_await read_raw_frame_text(viewer.link.primary.recv, transport::kRelayHelloMaxBytes);
    proto::RelayHello hello = proto::decode_relay_hello(text);
    if (auto* error = std::get_if<proto::relay_hello::Error>(&hello)) {
      throw Error(fmt::format("relay refused the viewer: {}", error->message));
    }
    if (auto* candidate = std::get_if<proto::relay_hello::PeerCandidate>(&hello)) {
      viewer.host = std::move(*candidate);
      break;
    }
  }
  viewer.host_key = viewer.host.peer_e2e_pubkey;
  if (!options.announced_key) {
    viewer.keys.emplace(transport::finish_e2e_handshake_as_viewer(std::move(key_pair), viewer.host_key, public_key));
  }
  co_return viewer;
}

awaitable<PairingViewer> PairingViewer::join(const BrokeringRelay& relay, std::string_view code, std::string password,
                                             JoinOptions options) {
  co_return co_await join(co_await asio::this_coro::executor, relay.endpoint(), relay.fingerprint(), code,
                          std::move(password), std::move(options));
}

namespace {

// The viewer's own reading of the little-endian header fields.
std::uint64_t viewer_load_le(const std::uint8_t* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

namespace {

ViewerFrame parse_viewer_frame(const Bytes& plaintext) {
  if (plaintext.size() < 16) {
    throw Error(fmt::format("viewer frame: {} bytes, shorter than the 16-byte header", plaintext.size()));
  }
  ViewerFrame frame;
  frame.pts_us = viewer_load_le(plaintext.data(), 8);
  frame.flags = static_cast<std::uint32_t>(viewer_load_le(plaintext.data() + 8, 4));
  frame.length = static_cast<std::uint32_t>(viewer_load_le(plaintext.data() + 12, 4));
  if (frame.length != plaintext.size() - 16) {
    throw Error(fmt::format("viewer frame: header says {} payload bytes, {} follow", frame.length,
                            plaintext.size() - 16));
  }
  frame.payload.assign(plaintext.begin() + 16, plaintext.end());
  return frame;
}

}  // namespace

awaitable<ViewerFrame> PairingViewer::read_frame() {
  if (!keys) throw Error("viewer frame: this viewer derived no keys");
  transport::RecvStream& from = on_direct ? direct_stream->recv : link.primary.recv;
  co_return parse_viewer_frame(co_await transport::read_sealed_frame(from, keys->primary_h2v, kViewerFrameMaxBytes));
}

awaitable<void> PairingViewer::accept_host_streams() {
  if (!keys) throw Error("host streams: this viewer derived no keys");
  while (!fileop_stream || !audio_stream) {
    transport::BiStream stream = co_await link.conn.accept_bi();
    const Bytes sealed = co_await transport::read_frame(stream.recv, kViewerFrameMaxBytes + transport::kAeadTagBytes);
    // A frame that does not open leaves the cipher's counter where it was.
    try {
      fileop_first = transport::open_frame(keys->fileop_h2v, sealed);
      fileop_stream = std::move(stream);
      continue;
    } catch (const std::exception&) {
    }
    try {
      audio_first = parse_viewer_frame(transport::open_frame(keys->audio_h2v, sealed));
      audio_stream = std::move(stream);
    } catch (const std::exception&) {
      rethrow_with_context("host streams: a first frame opens under neither the file-operation nor the audio key");
    }
  }
}

awaitable<ViewerFrame> PairingViewer::read_audio_frame() {
  if (!audio_stream) throw Error("audio frame: the host's audio stream was not taken");
  if (audio_first) co_return *std::exchange(audio_first, std::nullopt);
  co_return parse_viewer_frame(
      co_await transport::read_sealed_frame(audio_stream->recv, keys->audio_h2v, kViewerFrameMaxBytes));
}

awaitable<void> PairingViewer::send_input(const proto::InputEvent& event) {
  if (!keys) throw Error("send_input: this viewer derived no keys");
  const std::string text = proto::peer::encode(event);
  transport::SendStream& to = input_on_direct.value_or(on_direct) ? direct_stream->send : link.primary.send;
  co_await transport::write_sealed_frame(to, keys->primary_v2h,
                                         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

awaitable<void> PairingViewer::follow_direct(Connection connection) {
  direct = std::move(connection);
  // Streams show in no fixed order (a later one may be announced first, e.g. by the host stopping
  // its receive half): the host's first is the one with the lowest number, 0 or 1 by role.
  for (;;) {
    transport::BiStream stream = co_await direct.accept_bi();
    if (stream.send.id() < 4) {
      direct_stream = std::move(stream);
      break;
    }
    direct_others.push_back(std::move(stream));
  }
  on_direct = true;
}

std::string socket_address_text(const udp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace brimvale::testing

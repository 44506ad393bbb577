#pragma once
// A brokering relay and a pairing viewer on loopback, for tests of a whole relay session.
//
// BrokeringRelay serves every connection by itself once started. A connection whose first frame is a
// JoinViewer is a viewer; any other first frame is a host's registration, kept raw for the test to
// inspect. A registering host is then either played the relay's scripted RelayHello messages (when
// RelayScript is given) or brokered:
//   host   <- HostRegistered {code: its desired code, else BrokerOptions::assigned_code},
//             WaitingForViewer; then it waits for a viewer.
//   viewer -> JoinViewer {code, password, e2e_pubkey, local_addrs}. A viewer whose code and password
//             match no waiting host gets Error {message} and is closed once it has read it (when it
//             leaves, or at stop); the hosts are told nothing.
//   host   <- PeerConnected, ViewerInfo (when BrokerOptions::viewer_info is set),
//             PeerCandidate {addr: the viewer's address as the relay sees it, the viewer's key, its
//             local_addrs};
//   viewer <- PeerCandidate {addr: the host's address, the host's e2e_pubkey, its local_addrs};
//   then the two connections are spliced (TestRelay::splice): later streams pass through too.
// Each registered host serves one viewer; a host may register again for the next.
//
// PairingViewer joins through such a relay, derives the session keys as a viewer does, reads the
// host's sealed frames on the primary stream and sends sealed input on it; it can follow the host
// onto a direct connection and back.
//
// Threads: as TestRelay and TestViewer. The relay's own coroutines run on a strand of the executor
// it was built with; its members may be called from any thread. A PairingViewer is used by one task
// at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brimvale/proto/input_event.hpp"
#include "brimvale/proto/relay.hpp"
#include "brimvale/testing/relay.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/quic.hpp"

namespace brimvale::testing {

// The relay's side of a registration played from a list: each entry is sent to the host as one
// frame, a raw JSON text as it stands (malformed ones included) or a typed message encoded.
struct RelayScript {
  std::vector<std::variant<std::string, proto::RelayHello>> hellos;
  // Then finish the relay's sending half (the host reads the end); otherwise keep it open.
  bool finish = false;
};

struct BrokerOptions {
  // The code a host gets when it asked for none.
  proto::SessionCode assigned_code{{'1', '2', '3', '4', '5', '6', '7', '8', '9'}};
  // Sent to the host between PeerConnected and PeerCandidate.
  std::optional<proto::relay_hello::ViewerInfo> viewer_info;
  // When set, every registering host is played this script and never brokered.
  std::optional<RelayScript> script;
};

// One registration as the relay received it.
struct HostRegistration {
  std::string raw;  // the first frame's payload, exactly as sent
  // The decoded request; absent when the frame was not a well-formed RegisterHost (the relay then
  // answered Error and closed the connection).
  std::optional<proto::relay_request::RegisterHost> request;
  // The code the relay assigned (brokered registrations only).
  std::optional<proto::SessionCode> assigned_code;
  boost::asio::ip::udp::endpoint from;
};

class BrokeringRelay {
 public:
  // Binds to 127.0.0.1 on a free port and starts serving on a strand of `executor`.
  explicit BrokeringRelay(boost::asio::any_io_executor executor, BrokerOptions options = {});
  // Stops serving: closes every connection it holds (spliced ones included) and stops accepting.
  ~BrokeringRelay();
  BrokeringRelay(const BrokeringRelay&) = delete;
  BrokeringRelay& operator=(const BrokeringRelay&) = delete;

  boost::asio::ip::udp::endpoint endpoint() const;
  // "127.0.0.1:<port>": the relay address a host is given.
  std::string address() const;
  transport::Fingerprint fingerprint() const;
  std::string fingerprint_hex() const;

  // The next registration, in arrival order (it has been answered already). Waits for one; one
  // task at a time. Throws "brokering relay stopped" once the relay stopped and none is left.
  boost::asio::awaitable<HostRegistration> next_registration();

  // Registrations received so far that wait for a viewer.
  std::size_t waiting_hosts() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One frame from the host, opened: the 16-byte header's fields (little-endian) and the payload.
struct ViewerFrame {
  std::uint64_t pts_us = 0;
  std::uint32_t flags = 0;
  std::uint32_t length = 0;
  std::vector<std::uint8_t> payload;
};

struct JoinOptions {
  std::vector<std::string> local_addrs;
  // Announce this key instead of the viewer's own (e.g. a low-order point). The viewer then derives
  // no keys: read_frame and send_input throw.
  std::optional<proto::E2ePublicKey> announced_key;
};

// Largest plaintext read_frame accepts.
inline constexpr std::uint64_t kViewerFrameMaxBytes = 64 * 1024 * 1024;

class PairingViewer {
 public:
  // Dials the relay pinned to its certificate, sends JoinViewer with `code` (nine digits; other
  // characters are skipped) and `password`, waits for the host's key and derives the session keys.
  // Throws "relay refused the viewer: {message}" when the relay answers Error, and the transport's
  // errors (e.g. the relay closed first).
  static boost::asio::awaitable<PairingViewer> join(boost::asio::any_io_executor executor,
                                                    boost::asio::ip::udp::endpoint relay,
                                                    const transport::Fingerprint& relay_pin, std::string_view code,
                                                    std::string password, JoinOptions options = {});
  static boost::asio::awaitable<PairingViewer> join(const BrokeringRelay& relay, std::string_view code,
                                                    std::string password, JoinOptions options = {});

  // Opens the next sealed frame of the primary stream with the primary host-to-viewer key. Throws on
  // a read or open failure, and "viewer frame: ..." when the plaintext is shorter than its header or
  // its length field disagrees with what follows.
  boost::asio::awaitable<ViewerFrame> read_frame();
  // Seals one input event with the primary viewer-to-host key and writes it. Throws on a write error.
  boost::asio::awaitable<void> send_input(const proto::InputEvent& event);

  // Follows the host onto a direct connection (dialled from or accepted on link.endpoint): takes
  // the first stream the host opens on it, which shows once the host writes there, as the stream of
  // read_frame and send_input. The relay stream stays open for a fallback.
  boost::asio::awaitable<void> follow_direct(transport::Connection connection);
  // Reads and sends on the relay stream again (the direct stream is kept).
  void use_relay() { on_direct = false; }

  // Takes the host's file-operation and audio streams from the relay. They show in no fixed
  // order (the audio stream's higher send priority may put its first frame ahead), so each is
  // told apart by the key its first frame opens under. Throws when a first frame opens under
  // neither key.
  boost::asio::awaitable<void> accept_host_streams();
  // Opens the next frame of the audio stream with the audio key (the first is the host's wake
  // frame: no payload). Throws as read_frame does.
  boost::asio::awaitable<ViewerFrame> read_audio_frame();

  TestViewer link;                          // endpoint, connection, primary stream
  transport::Connection direct;             // set by follow_direct
  std::optional<transport::BiStream> direct_stream;
  std::vector<transport::BiStream> direct_others;  // the host's later streams (audio)
  std::optional<transport::BiStream> fileop_stream;  // set by accept_host_streams
  std::vector<std::uint8_t> fileop_first;          // the first plaintext on it: the host's greeting
  std::optional<transport::BiStream> audio_stream;   // set by accept_host_streams
  std::optional<ViewerFrame> audio_first;            // its first frame, until read_audio_frame
  bool on_direct = false;
  // Where send_input writes when set (true: the direct stream), for a viewer whose input moves at
  // another moment than its video; unset: where on_direct says.
  std::optional<bool> input_on_direct;
  proto::E2ePublicKey own_key{};            // the key announced in JoinViewer
  proto::E2ePublicKey host_key{};           // from the relay's PeerCandidate
  proto::relay_hello::PeerCandidate host;   // the relay's whole answer
  std::optional<transport::E2eKeys> keys;   // absent with JoinOptions::announced_key
};

// "a.b.c.d:port" or "[v6]:port".
std::string socket_address_text(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace brimvale::testing

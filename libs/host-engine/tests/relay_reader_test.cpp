// The relay reader over real QUIC on loopback: a viewer seals its input with the viewer-to-host key
// on a relay stream and, after its SwapMarker, on a direct stream; the reader hands the events on.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/host_engine/relay_reader.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/testing/proto/peer_codecs.hpp"
#include "brimvale/testing/relay.hpp"
#include "brimvale/transport/encrypted_json.hpp"
#include "brimvale/transport/framing.hpp"
#include "brimvale/transport/relay_hello.hpp"
#include "brimvale/transport/sealed.hpp"

namespace brimvale::host_engine {
namespace relay_reader_test {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using proto::InputEvent;
using transport::ChannelCipher;

proto::InputEvent typed(std::string text) { return proto::input_event::TypeChar{std::move(text)}; }
const proto::InputEvent kSwapMarker = proto::input_event::SwapMarker{};

// One path between the host and the viewer: a connection and a stream the host opened on it (as the
// direct-path upgrade does), of which the reader reads the viewer-to-host direction.
struct ReaderPath {
  transport::Connection host_conn;
  transport::Connection viewer_conn;
  transport::BiStream host;
  transport::BiStream viewer;
};

// The host side listens on a loopback QUIC endpoint; the viewer dials it once per path.
struct ReaderRig {
  std::unique_ptr<testing::TestRelay> host_endpoint;
  transport::QuicEndpoint viewer_endpoint;
  std::optional<ChannelCipher> host_v2h;
  std::optional<ChannelCipher> viewer_v2h;
  std::optional<ChannelCipher> stranger_v2h;  // the same channel of another session

  awaitable<ReaderPath> open_path() {
    ReaderPath p;
    auto [host_conn, viewer_conn] = co_await (host_endpoint->accept_connection() &&
                                              viewer_endpoint.connect(host_endpoint->endpoint(), "localhost"));
    p.host_conn = std::move(host_conn);
    p.viewer_conn = std::move(viewer_conn);
    p.host = co_await p.host_conn.open_bi();
    // The viewer learns of the stream with its first byte.
    co_await testing::write_raw_frame(p.host.send, std::string_view("hi"));
    p.viewer = co_await p.viewer_conn.accept_bi();
    co_return p;
  }

  awaitable<void> send(transport::SendStream& stream, const InputEvent& event) {
    co_await send_text(stream, proto::peer::encode(event));
  }
  awaitable<void> send_text(transport::SendStream& stream, std::string_view text) {
    co_await transport::write_sealed_frame(
        stream, *viewer_v2h, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
};

std::pair<transport::E2eKeys, transport::E2eKeys> session_keys() {
  auto host = transport::generate_ephemeral_keypair();
  auto viewer = transport::generate_ephemeral_keypair();
  const auto host_public = host.public_key();
  const auto viewer_public = viewer.public_key();
  return {transport::finish_e2e_handshake(std::move(host), viewer_public, host_public),
          transport::finish_e2e_handshake_as_viewer(std::move(viewer), host_public, viewer_public)};
}

awaitable<ReaderRig> make_rig() {
  auto ex = co_await asio::this_coro::executor;
  ReaderRig rig;
  rig.host_endpoint = std::make_unique<testing::TestRelay>(ex);
  rig.viewer_endpoint = transport::make_relay_endpoint(ex, {asio::ip::address_v4::loopback(), 0},
                                                       rig.host_endpoint->fingerprint());
  auto [host_keys, viewer_keys] = session_keys();
  rig.host_v2h.emplace(std::move(host_keys.primary_v2h));
  rig.viewer_v2h.emplace(std::move(viewer_keys.primary_v2h));
  auto [stranger_host, stranger_viewer] = session_keys();
  rig.stranger_v2h.emplace(std::move(stranger_viewer.primary_v2h));
  co_return rig;
}

// The reader running as its own task, with the two ends the test holds.
struct RunningReader {
  std::optional<runtime::OneshotSender<transport::RecvStream>> handoff;
  std::optional<runtime::MpscReceiver<InputEvent>> events;
  std::optional<runtime::JoinHandle<void>> task;

  // "<no error>" when the reader ended with success, else its error text.
  awaitable<std::string> outcome() {
    try {
      co_await task->join();
    } catch (const std::exception& e) {
      co_return describe(e);
    }
    co_return "<no error>";
  }
  // The events until the queue closes.
  awaitable<std::vector<InputEvent>> drain() {
    std::vector<InputEvent> all;
    while (auto event = co_await events->recv()) all.push_back(std::move(*event));
    co_return all;
  }
};

awaitable<RunningReader> start_reader(ReaderRig& rig, transport::RecvStream relay_stream) {
  auto ex = co_await asio::this_coro::executor;
  RunningReader r;
  auto [handoff_tx, handoff_rx] = runtime::oneshot_channel<transport::RecvStream>();
  auto [events_tx, events_rx] = runtime::mpsc_channel<InputEvent>(kRelayInputQueueCapacity);
  r.handoff.emplace(std::move(handoff_tx));
  r.events.emplace(std::move(events_rx));
  r.task.emplace(runtime::spawn(ex, relay_reader(std::move(*rig.host_v2h), std::move(handoff_rx),
                                                 std::move(events_tx), std::move(relay_stream))));
  co_return r;
}

// Lets every other ready handler run once more (no clock involved).
awaitable<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Lines of the engine at `level` ("WARN", "INFO") whose message is `message` (fields may follow).
std::size_t engine_lines(const log::CaptureLogs& logs, std::string_view level, std::string_view message) {
  const std::string head = fmt::format("{} brimvale_host_engine: {}", level, message);
  const auto lines = logs.lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    const auto at = line.find(head);
    if (at == std::string::npos) return false;
    const auto rest = std::string_view(line).substr(at + head.size());
    return rest.empty() || rest.front() == ' ';
  }));
}

TEST(RelayReader, AcceptsAPlaintextOfExactlyTheLimitAndRefusesOneByteMore) {
  struct Case {
    std::size_t plaintext_bytes;
    std::string outcome;
  };
  const Case cases[] = {
      {65'536, "relay_reader recv_json: read length prefix: stream ended early: 0 of 4 bytes received"},
      {65'537, "relay_reader recv_json: frame exceeds max_len: 65553 > 65552"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plaintext_bytes);
    testing::run_async([&]() -> awaitable<void> {
      ReaderRig rig = co_await make_rig();
      ReaderPath relay = co_await rig.open_path();
      RunningReader reader = co_await start_reader(rig, std::move(relay.host.recv));
      // An event padded with blanks, which a JSON reader skips, to the exact size.
      std::string text = proto::peer::encode(typed("big"));
      text.resize(c.plaintext_bytes, ' ');
      try {
        co_await rig.send_text(relay.viewer.send, text);
        relay.viewer.send.finish();
      } catch (const std::exception&) {
        // The reader refuses an over-long frame by its length alone and stops the stream,
        // which may fail the viewer's write of the rest.
        if (c.plaintext_bytes == 65'536) throw;
      }
      const std::vector<InputEvent> got = co_await reader.drain();
      if (c.plaintext_bytes == 65'536) {
        EXPECT_EQ(got, std::vector<InputEvent>{typed("big")});
      } else {
        EXPECT_TRUE(got.empty());
      }
      EXPECT_EQ(co_await reader.outcome(), c.outcome);
    });
  }
}

TEST(RelayReader, AFailureOnTheRelayStreamEndsTheReaderAndReleasesItsEnds) {
  enum class Failure { Finish, Reset, Malformed, WrongKey };
  struct Case {
    Failure failure;
    std::string outcome;  // the whole text, or its start when the rest is the transport's
    bool exact;
  };
  const Case cases[] = {
      {Failure::Finish, "relay_reader recv_json: read length prefix: stream ended early: 0 of 4 bytes received", true},
      {Failure::Reset, "relay_reader recv_json: read length prefix: ", false},
      {Failure::Malformed, "relay_reader recv_json: deserialize JSON from decrypted frame: ", false},
      {Failure::WrongKey,
       "relay_reader recv_json: AEAD open (tampering, wrong key, or out-of-order frame): AEAD open failed "
       "(tampering, wrong key, or out-of-order frame)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.failure));
    testing::run_async([&]() -> awaitable<void> {
      ReaderRig rig = co_await make_rig();
      ReaderPath relay = co_await rig.open_path();
      RunningReader reader = co_await start_reader(rig, std::move(relay.host.recv));
      co_await rig.send(relay.viewer.send, typed("before"));
      // Read before the failure: a reset discards what has not been delivered yet.
      EXPECT_EQ(co_await reader.events->recv(), std::optional(typed("before")));
      switch (c.failure) {
        case Failure::Finish:
          relay.viewer.send.finish();
          break;
        case Failure::Reset:
          relay.viewer.send.reset(7);
          break;
        case Failure::Malformed:
          co_await rig.send_text(relay.viewer.send, "not an input event");
          break;
        case Failure::WrongKey: {
          const std::string text = proto::peer::encode(typed("stranger"));
          co_await transport::write_sealed_frame(
              relay.viewer.send, *rig.stranger_v2h,
              std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
          break;
        }
      }
      EXPECT_EQ(co_await reader.drain(), std::vector<InputEvent>{});
      const std::string outcome = co_await reader.outcome();
      if (c.exact) {
        EXPECT_EQ(outcome, c.outcome);
      } else {
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
        EXPECT_GT(outcome.size(), c.outcome.size()) << outcome;
      }
      // The hand-off was released with the reader: the upgrade learns that it is gone.
      EXPECT_TRUE(reader.handoff->is_closed());
    });
  }
}

TEST(RelayReader, AFullQueueStopsTheReadingAndDropsNothing) {
  testing::run_async([]() -> awaitable<void> {
    ReaderRig rig = co_await make_rig();
    ReaderPath relay = co_await rig.open_path();
    RunningReader reader = co_await start_reader(rig, std::move(relay.host.recv));
    constexpr int kSent = static_cast<int>(kRelayInputQueueCapacity) + 1;
    for (int i = 0; i < kSent; ++i) co_await rig.send(relay.viewer.send, typed(std::to_string(i)));
    // A frame that would end the reader at once if it were read ahead of a full queue.
    co_await rig.send_text(relay.viewer.send, "not an input event");

    while (reader.events->size() < kRelayInputQueueCapacity) co_await yield_once();
    for (int i = 0; i < 16; ++i) co_await yield_once();
    EXPECT_EQ(reader.events->size(), kRelayInputQueueCapacity);
    EXPECT_FALSE(reader.task->is_finished());

    const std::vector<InputEvent> got = co_await reader.drain();
    std::vector<InputEvent> want;
    for (int i = 0; i < kSent; ++i) want.push_back(typed(std::to_string(i)));
    EXPECT_EQ(got, want);
    const std::string outcome = co_await reader.outcome();
    EXPECT_EQ(outcome.rfind("relay_reader recv_json: deserialize JSON from decrypted frame", 0), 0u) << outcome;
  });
}

TEST(RelayReader, ASwapMarkerWaitsForTheDirectStreamAndIsNeverPassedOn) {
  testing::run_async([]() -> awaitable<void> {
    log::CaptureLogs logs;
    ReaderRig rig = co_await make_rig();
    ReaderPath relay = co_await rig.open_path();
    ReaderPath direct = co_await rig.open_path();
    RunningReader reader = co_await start_reader(rig, std::move(relay.host.recv));

    co_await rig.send(relay.viewer.send, typed("relay"));
    co_await rig.send(relay.viewer.send, kSwapMarker);
    co_await rig.send(direct.viewer.send, typed("direct 1"));
    co_await rig.send(direct.viewer.send, typed("direct 2"));
    // The relay stream is kept, not read, while the direct stream is active.
    co_await rig.send(relay.viewer.send, typed("unread"));

    EXPECT_EQ(co_await reader.events->recv(), std::optional(typed("relay")));
    for (int i = 0; i < 16; ++i) co_await yield_once();
    EXPECT_EQ(reader.events->size(), 0u);  // waiting for the hand-off, reading nothing
    EXPECT_TRUE(reader.handoff->send(std::move(direct.host.recv)));

    EXPECT_EQ(co_await reader.events->recv(), std::optional(typed("direct 1")));
    EXPECT_EQ(co_await reader.events->recv(), std::optional(typed("direct 2")));
    EXPECT_EQ(engine_lines(logs, "INFO", "relay_reader: swapping recv to direct stream"), 1u);

    reader.task->abort();
    EXPECT_EQ(co_await reader.drain(), std::vector<InputEvent>{});
    EXPECT_NE(co_await reader.outcome(), "<no error>");
  });
}

TEST(RelayReader, AHandOffDroppedWithoutDeliveringEndsTheReader) {
  for (const bool drop_before_marker : {true, false}) {
    SCOPED_TRACE(drop_before_marker);
    testing::run_async([&]() -> awaitable<void> {
      ReaderRig rig = co_await make_rig();
      ReaderPath relay = co_await rig.open_path();
      RunningReader reader = co_await start_reader(rig, std::move(relay.host.recv));
      if (drop_before_marker) reader.handoff.reset();
      co_await rig.send(relay.viewer.send, typed("first"));
      co_await rig.send(relay.viewer.send, kSwapMarker);
      EXPECT_EQ(co_await reader.events->recv(), std::optional(typed("first")));
      if (!drop_before_marker) reader.handoff.reset();
      EXPECT_EQ(co_await reader.drain(), std::vector<InputEvent>{});
      EXPECT_EQ(co_await reader.outcome(), "relay_reader: SwapMarker received but probe oneshot dropped");
    });
  }
}

TEST(RelayReader, FallsBackToTheRelayOnceWhenTheDirectStreamFails) {
  enum class DirectFailure { Finish, Reset, Malformed, Unopenable };
  for (const DirectFailure failure :
       {DirectFailure::Finish, DirectFailure::Reset, DirectFailure::Malformed, DirectFailure::Unopenable}) {
    SCOPED_TRACE(static_cast<int>(failure));
    testing::run_async([&]() -> awaitable<void> {
      log::CaptureLogs logs;
      ReaderRig rig = co_await make_rig();
      ReaderPath relay = co_await rig.open_path();
      ReaderPath direct = co_await rig.open_path();
      RunningReader reader = co_await start_reader(rig, std::move(relay.host.recv));
      EXPECT_TRUE(reader.handoff->send(std::move(direct.host.recv)));

      co_await rig.send(relay.viewer.send, typed("relay 1"));
      co_await rig.send(relay.viewer.send, kSwapMarker);
      co_await rig.send(direct.viewer.send, typed("direct 1"));
      co_await rig.send(direct.viewer.send, kSwapMarker);  // a duplicate on the direct stream
      co_await rig.send(direct.viewer.send, typed("direct 2"));
      // Read before the failure: a reset discards what has not been delivered yet.
      for (const char* want : {"relay 1", "direct 1", "direct 2"}) {
        EXPECT_EQ(co_await reader.events->recv(), std::optional(typed(want)));
      }
      switch (failure) {
        case DirectFailure::Finish:
          direct.viewer.send.finish();
          break;
        case DirectFailure::Reset:
          direct.viewer.send.reset(9);
          break;
        case DirectFailure::Malformed:
          co_await rig.send_text(direct.viewer.send, "{\"kind\":");
          break;
        case DirectFailure::Unopenable: {
          const std::vector<std::uint8_t> junk(40, 0x5a);
          co_await transport::write_frame(direct.viewer.send, junk);
          break;
        }
      }
      // Back on the relay, where reading stopped; a later SwapMarker is a duplicate too.
      co_await rig.send(relay.viewer.send, typed("relay 2"));
      co_await rig.send(relay.viewer.send, kSwapMarker);
      co_await rig.send(relay.viewer.send, typed("relay 3"));
      relay.viewer.send.finish();

      EXPECT_EQ(co_await reader.drain(), (std::vector<InputEvent>{typed("relay 2"), typed("relay 3")}));
      EXPECT_EQ(co_await reader.outcome(),
                "relay_reader recv_json: read length prefix: stream ended early: 0 of 4 bytes received");
      EXPECT_EQ(engine_lines(logs, "INFO", "relay_reader: swapping recv to direct stream"), 1u);
      EXPECT_EQ(engine_lines(logs, "WARN", "direct input recv failed; falling back to relay"), 1u);
      EXPECT_EQ(engine_lines(logs, "WARN", "relay_reader: duplicate InputEvent::SwapMarker ignored"), 2u);
      const auto lines = logs.lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("direct input recv failed; falling back to relay error=") != std::string::npos;
      }));
    });
  }
}

// A direct path that dies silently takes the viewer's frames in flight with it, each of which used
// up a counter: after the fallback the first relay frame may lie a bounded number of counters
// ahead, never behind (a replay stays refused).
TEST(RelayReader, AfterTheFallbackTheFirstRelayFramePassesOverInputLostWithTheDirectPath) {
  struct LossCase {
    const char* name;
    std::uint64_t lost;     // frames sealed for the direct path that never arrive
    bool replay;            // then the viewer's first direct frame again, on the relay
    bool opens;             // the relay frame after them is read
  };
  const std::vector<LossCase> cases = {
      {"nothing lost", 0, false, true},
      {"three lost", 3, false, true},
      {"as many as the bound", kFallbackInputSkipMaxFrames, false, true},
      {"one more than the bound", kFallbackInputSkipMaxFrames + 1, false, false},
      {"a replay of an earlier frame", 0, true, false},
  };
  for (const LossCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::run_async([&]() -> awaitable<void> {
      log::CaptureLogs logs;
      ReaderRig rig = co_await make_rig();
      ReaderPath relay = co_await rig.open_path();
      ReaderPath direct = co_await rig.open_path();
      RunningReader reader = co_await start_reader(rig, std::move(relay.host.recv));
      EXPECT_TRUE(reader.handoff->send(std::move(direct.host.recv)));

      co_await rig.send(relay.viewer.send, kSwapMarker);
      const std::string first = proto::peer::encode(typed("direct 1"));
      const std::span<const std::uint8_t> first_wire = transport::seal_wire_frame(
          *rig.viewer_v2h, std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()));
      const std::vector<std::uint8_t> replayed(first_wire.begin(), first_wire.end());
      co_await transport::write_wire_frame(direct.viewer.send, std::span<const std::uint8_t>(replayed));
      EXPECT_EQ(co_await reader.events->recv(), std::optional(typed("direct 1")));
      const std::string lost = proto::peer::encode(typed("lost"));
      for (std::uint64_t i = 0; i < c.lost; ++i) {
        (void)transport::seal_frame(*rig.viewer_v2h,
                                    std::span(reinterpret_cast<const std::uint8_t*>(lost.data()), lost.size()));
      }
      direct.viewer_conn.close(0, "path lost");
      if (c.replay) co_await transport::write_wire_frame(relay.viewer.send, std::span<const std::uint8_t>(replayed));
      co_await rig.send(relay.viewer.send, typed("relay 2"));
      co_await rig.send(relay.viewer.send, typed("relay 3"));
      relay.viewer.send.finish();

      const std::vector<InputEvent> events = co_await reader.drain();
      const std::string outcome = co_await reader.outcome();
      const std::size_t skip_warnings =
          engine_lines(logs, "WARN", "relay_reader: input frames lost with the direct path; resuming on relay");
      if (c.opens) {
        EXPECT_EQ(events, (std::vector<InputEvent>{typed("relay 2"), typed("relay 3")}));
        EXPECT_EQ(outcome, "relay_reader recv_json: read length prefix: stream ended early: 0 of 4 bytes received");
        EXPECT_EQ(skip_warnings, c.lost > 0 ? 1u : 0u);
        if (c.lost > 0) {
          const std::string field = fmt::format("resuming on relay skipped={}", c.lost);
          EXPECT_NE(logs.text().find(field), std::string::npos) << logs.text();
        }
      } else {
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(outcome,
                  "relay_reader recv_json: AEAD open (tampering, wrong key, or out-of-order frame): "
                  "AEAD open failed (tampering, wrong key, or out-of-order frame)");
        EXPECT_EQ(skip_warnings, 0u);
      }
    });
  }
}

TEST(RelayReader, EndsWithSuccessWhenItsConsumerIsGone) {
  testing::run_async([]() -> awaitable<void> {
    log::CaptureLogs logs;
    ReaderRig rig = co_await make_rig();
    ReaderPath relay = co_await rig.open_path();
    RunningReader reader = co_await start_reader(rig, std::move(relay.host.recv));
    reader.events.reset();
    co_await rig.send(relay.viewer.send, typed("lost"));
    EXPECT_EQ(co_await reader.outcome(), "<no error>");
    EXPECT_TRUE(reader.handoff->is_closed());
    const auto lines = logs.lines();
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("brimvale_host_engine") != std::string::npos;
    }));
  });
}

TEST(RelayReader, CancelledWhileWaitingForTheHandOffReleasesIt) {
  testing::run_async([]() -> awaitable<void> {
    ReaderRig rig = co_await make_rig();
    ReaderPath relay = co_await rig.open_path();
    RunningReader reader = co_await start_reader(rig, std::move(relay.host.recv));
    co_await rig.send(relay.viewer.send, kSwapMarker);
    co_await rig.send(relay.viewer.send, typed("after"));
    for (int i = 0; i < 16; ++i) co_await yield_once();
    reader.task->abort();
    co_await reader.handoff->closed();
    EXPECT_EQ(co_await reader.drain(), std::vector<InputEvent>{});
    EXPECT_NE(co_await reader.outcome(), "<no error>");
  });
}

// The whole road: a host registered with the brokering relay, a pairing viewer, the reader on the
// host's primary stream.
TEST(RelayReader, ReadsAViewerPairedThroughTheRelay) {
  testing::run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    testing::BrokeringRelay relay(ex);
    auto host_endpoint = transport::make_relay_endpoint(ex, {asio::ip::address_v4::loopback(), 0}, relay.fingerprint());
    auto conn = co_await host_endpoint.connect(relay.endpoint(), "localhost");
    auto primary = co_await conn.open_bi();
    auto key_pair = transport::generate_ephemeral_keypair();
    const auto host_public = key_pair.public_key();
    proto::relay_request::RegisterHost request;
    request.password = "pw";
    request.e2e_pubkey = host_public;
    co_await transport::write_relay_request(primary.send, proto::RelayRequest{request});
    (void)co_await relay.next_registration();

    testing::PairingViewer viewer = co_await testing::PairingViewer::join(relay, "123456789", "pw");
    std::optional<proto::E2ePublicKey> viewer_key;
    while (!viewer_key) {
      const proto::RelayHello hello = co_await transport::read_relay_hello(primary.recv);
      if (const auto* c = std::get_if<proto::relay_hello::PeerCandidate>(&hello)) viewer_key = c->peer_e2e_pubkey;
    }
    transport::E2eKeys keys = transport::finish_e2e_handshake(std::move(key_pair), *viewer_key, host_public);

    auto [handoff_tx, handoff_rx] = runtime::oneshot_channel<transport::RecvStream>();
    auto [events_tx, events_rx] = runtime::mpsc_channel<InputEvent>(kRelayInputQueueCapacity);
    auto task = runtime::spawn(ex, relay_reader(std::move(keys.primary_v2h), std::move(handoff_rx),
                                                std::move(events_tx), std::move(primary.recv)));
    const InputEvent move = proto::input_event::MouseMove{0.5f, 0.25f};
    co_await viewer.send_input(move);
    co_await viewer.send_input(typed("hi"));
    EXPECT_EQ(co_await events_rx.recv(), std::optional(move));
    EXPECT_EQ(co_await events_rx.recv(), std::optional(typed("hi")));
    viewer.link.primary.send.finish();
    EXPECT_EQ(co_await events_rx.recv(), std::nullopt);
    EXPECT_THROW(co_await task.join(), Error);
  });
}

}  // namespace relay_reader_test
}  // namespace brimvale::host_engine

#include "brimvale/host_engine/relay_reader.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/host_engine/log_target.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/transport/encrypted_json.hpp"

namespace brimvale::host_engine {

namespace asio = boost::asio;

namespace {

// What the reader owns. Members are destroyed in reverse order of declaration, which is the order
// the reader releases them in: hand-off, standby, active, sender, cipher.
struct RelayReaderState {
  transport::ChannelCipher cipher;
  runtime::MpscSender<proto::InputEvent> events;
  transport::RecvStream active;
  std::optional<transport::RecvStream> standby;
  std::optional<runtime::OneshotReceiver<transport::RecvStream>> handoff;
  bool on_direct = false;
  bool fell_back = false;  // until the first relay frame after the fallback has opened
  transport::FrameBuffer frames;  // each event is opened here, on either stream
};

// Moves reading to the direct stream the upgrade delivers, keeping the relay stream in reserve.
// The hand-off is used up whatever comes of it.
asio::awaitable<void> switch_to_direct(RelayReaderState& s) {
  auto handoff = std::move(*s.handoff);
  s.handoff.reset();
  std::optional<transport::RecvStream> direct = co_await handoff.recv();
  if (!direct) throw Error("relay_reader: SwapMarker received but probe oneshot dropped");
  BV_LOG_INFO(kEngineLogTarget, "relay_reader: swapping recv to direct stream");
  s.standby = std::move(s.active);
  s.active = std::move(*direct);
  s.on_direct = true;
}

}  // namespace

asio::awaitable<void> relay_reader(transport::ChannelCipher cipher,
                                   runtime::OneshotReceiver<transport::RecvStream> direct_recv,
                                   runtime::MpscSender<proto::InputEvent> events,
                                   transport::RecvStream relay_stream) {
  RelayReaderState s{std::move(cipher), std::move(events), std::move(relay_stream), std::nullopt,
                     std::move(direct_recv)};
  for (;;) {
    std::uint64_t skipped = 0;
    const bool resuming = std::exchange(s.fell_back, false);
    std::optional<transport::OpenAhead> ahead;
    if (resuming) ahead.emplace(transport::OpenAhead{kFallbackInputSkipMaxFrames, skipped});
    runtime::Attempt<proto::InputEvent> read =
        co_await runtime::attempt(transport::recv_input_event(s.active, s.cipher, s.frames, ahead));
    std::optional<proto::InputEvent>& event = read.value;
    if (const std::exception_ptr failure = read.error) {
      // A read cut short by the owner's cancellation is the end, not a stream failure.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        std::rethrow_exception(failure);
      }
      if (!s.on_direct) throw Error("relay_reader recv_json", failure);
      BV_LOG_WARN(kEngineLogTarget, "direct input recv failed; falling back to relay",
                  log::error_field("error", failure));
      s.active = std::move(*s.standby);  // releases the direct stream's receive half
      s.standby.reset();
      s.on_direct = false;
      s.fell_back = true;
      continue;
    }
    if (skipped > 0) {
      BV_LOG_WARN(kEngineLogTarget, "relay_reader: input frames lost with the direct path; resuming on relay",
                  log::field("skipped", skipped));
    }
    if (std::holds_alternative<proto::input_event::SwapMarker>(*event)) {
      if (!s.handoff) {
        BV_LOG_WARN(kEngineLogTarget, "relay_reader: duplicate InputEvent::SwapMarker ignored");
        continue;
      }
      co_await switch_to_direct(s);
      continue;
    }
    // A consumer that has gone ends the reader quietly; the event in hand goes with it.
    if (!co_await s.events.send(std::move(*event))) co_return;
  }
}

}  // namespace brimvale::host_engine

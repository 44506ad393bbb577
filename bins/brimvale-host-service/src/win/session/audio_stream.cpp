#include "win/session/audio_stream.hpp"

#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/transport/sealed.hpp"
#include "win/session/session_shared.hpp"
#include "win/session/session_channels.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;

namespace {

using SwapReceiver = runtime::MpscReceiver<transport::SendStream>;

Bytes audio_frame(std::uint64_t pts_us, std::span<const std::uint8_t> payload) {
  return host_engine::make_viewer_frame(pts_us, host_engine::kVideoFlagAudio, payload);
}

// What the writer holds between packets.
struct AudioWriterState {
  transport::SendStream current;
  std::optional<transport::SendStream> standby;  // the relay stream after re-homing
  std::optional<transport::ChannelCipher> cipher;
  std::optional<transport::ChannelCipher> direct_cipher;
  std::optional<SwapReceiver> swap;
};

// Moves the audio onto `direct` when its wake frame can be written; either way the direct
// source is done with.
asio::awaitable<void> rehome_audio(AudioWriterState& state, transport::SendStream direct) {
  direct.set_priority(kAudioStreamPriority);
  const std::exception_ptr failure =
      co_await runtime::failure_of(transport::write_sealed_frame(direct, *state.direct_cipher, audio_frame(0, {})));
  state.swap.reset();
  if (failure) {
    BV_LOG_WARN(kSessionLogTarget, "audio writer: direct wake-frame failed; staying on relay",
                log::error_field("error", failure));
    state.direct_cipher.reset();
    co_return;  // the direct stream goes with this frame
  }
  state.standby.emplace(std::exchange(state.current, std::move(direct)));
  state.cipher.reset();  // the relay's audio key is wiped here
  state.cipher.emplace(std::move(*state.direct_cipher));
  state.direct_cipher.reset();
  BV_LOG_INFO(kSessionLogTarget, "audio writer: re-homed audio onto the direct connection");
}

// A direct stream waiting in audio_swap, taken without waiting; a closed swap is dropped.
asio::awaitable<void> take_waiting_swap(AudioWriterState& state) {
  if (!state.swap) co_return;
  auto waiting = state.swap->try_recv();
  if (waiting.index() == 0) {
    co_await rehome_audio(state, std::get<0>(std::move(waiting)));
  } else if (std::holds_alternative<runtime::Closed>(waiting)) {
    state.swap.reset();  // closed without a stream: audio stays where it is
  }
}

}  // namespace

asio::awaitable<void> audio_fanout(runtime::MpscReceiver<pipe::AudioPacket> session_audio,
                                   std::shared_ptr<AudioSubscribers> subscribers) {
  while (std::optional<pipe::AudioPacket> packet = co_await session_audio.recv()) {
    auto viewers = subscribers->lock();
    for (auto& [id, sender] : *viewers) (void)sender.try_send(*packet);
  }
}

asio::awaitable<void> audio_writer(AudioWriterInputs inputs) {
  ViewerAudioReceiver packets = std::move(inputs.packets);
  AudioWriterState state;
  state.current = std::move(inputs.relay_stream);
  state.cipher.emplace(std::move(inputs.cipher));
  state.direct_cipher.emplace(std::move(inputs.direct_cipher));
  state.swap = std::move(inputs.audio_swap);

  try {
    co_await transport::write_sealed_frame(state.current, *state.cipher, audio_frame(0, {}));
  } catch (...) {
    rethrow_with_context("audio stream wake frame");
  }

  for (;;) {
    // The direct source first whenever both are ready.
    co_await take_waiting_swap(state);
    std::optional<pipe::AudioPacket> packet;
    auto ready = packets.try_recv();
    if (ready.index() == 0) {
      packet = std::get<0>(std::move(ready));
    } else if (std::holds_alternative<runtime::Closed>(ready)) {
      break;
    } else if (state.swap) {
      // Wait for either; both results are kept, so neither a stream nor a packet taken by the
      // wait that lost is ever dropped.
      const auto ex = co_await asio::this_coro::executor;
      auto [order, swap_error, direct, packet_error, arrived] =
          co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, state.swap->recv(), asio::deferred),
                                                           asio::co_spawn(ex, packets.recv(), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      if (!swap_error) {
        if (direct) {
          co_await rehome_audio(state, std::move(*direct));
        } else {
          state.swap.reset();
        }
      }
      if (packet_error) continue;  // cancelled before it took anything
      if (!arrived) break;
      packet = std::move(arrived);
    } else {
      packet = co_await packets.recv();
      if (!packet) break;
    }

    const std::exception_ptr failure = co_await runtime::failure_of(
        transport::write_sealed_frame(state.current, *state.cipher, audio_frame(packet->pts_us, packet->encoded)));
    if (failure) {
      BV_LOG_WARN(kSessionLogTarget, "audio writer: encrypted send failed; ending", log::error_field("error", failure));
      std::rethrow_exception(failure);
    }
  }

  state.current.finish();
  if (state.standby) {
    state.standby->finish();
    state.standby.reset();
  }
}

}  // namespace brimvale::host_service::win::session

#include "audio/audio_worker.hpp"

#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "brimvale/audio/opus_packetizer.hpp"
#include "brimvale/logging/logging.hpp"

namespace brimvale::capture_agent::audio {

namespace {

using brimvale::audio::AudioPacket;
using brimvale::audio::OpusPacketizer;

void audio_worker_wait(const AudioWorkerHooks& hooks, std::chrono::milliseconds wait) {
  if (hooks.wait) {
    hooks.wait(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace

void audio_worker(EventSender packets, const std::atomic<bool>& enabled, const std::atomic<bool>& stop,
                  AudioWorkerHooks hooks) {
  while (!stop) {
    if (!enabled) {
      if (hooks.wait_switch) {
        hooks.wait_switch();
      } else {
        audio_worker_wait(hooks, kAudioIdlePoll);
      }
      continue;
    }
    std::unique_ptr<OpusPacketizer> packetizer;
    try {
      packetizer = std::make_unique<OpusPacketizer>(hooks.open_source());
    } catch (const std::exception& e) {
      BV_LOG_WARN(kAudioWorkerLogTarget, "audio capture init failed; retrying in 2s", log::error_field("error", e));
      audio_worker_wait(hooks, kAudioInitRetryDelay);
      continue;
    }
    BV_LOG_INFO(kAudioWorkerLogTarget, "audio capture started");
    while (enabled && !stop) {
      std::optional<AudioPacket> packet;
      try {
        packet = packetizer->next_packet();
      } catch (const std::exception& e) {
        BV_LOG_WARN(kAudioWorkerLogTarget, "audio capture error; restarting pipeline", log::error_field("error", e));
        break;
      }
      if (!packet) continue;  // the source's own idle wait paces the loop
      const auto sent = packets.try_send(proto::agent_event::Audio{packet->pts_us, std::move(packet->encoded)});
      if (sent == runtime::TrySend::Full) {
        BV_LOG_TRACE(kAudioWorkerLogTarget, "audio channel full; dropping packet");
      } else if (sent == runtime::TrySend::Closed) {
        return;  // the packetizer goes with the scope; audio ends for this process
      }
    }
    BV_LOG_INFO(kAudioWorkerLogTarget, "audio capture stopped");
  }
}

}  // namespace brimvale::capture_agent::audio

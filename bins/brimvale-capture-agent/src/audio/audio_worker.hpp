#pragma once
// The body of the agent's audio thread: while the service has audio switched on, the host's
// output is captured, encoded to 20 ms Opus packets and offered, never waiting, to the audio
// packet queue, whose reader writes them on the audio pipe. A failing open is retried every 2 s;
// a failure while running re-opens at once; a full queue drops the new packet; a closed queue
// (its reader gone: the audio pipe broke) ends the thread for good.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "brimvale/audio/loopback.hpp"
#include "main/shared_state.hpp"

namespace brimvale::capture_agent::audio {

inline constexpr std::string_view kAudioWorkerLogTarget = "brimvale_capture_agent::audio";
// The check of the switch while audio is off, and the wait after a failed open.
inline constexpr std::chrono::milliseconds kAudioIdlePoll{100};
inline constexpr std::chrono::milliseconds kAudioInitRetryDelay{2'000};

struct AudioWorkerHooks {
  // Opens the loopback capture; throws its error. Called on the audio thread.
  std::function<std::unique_ptr<brimvale::audio::AudioSource>()> open_source;
  // The worker's waits (kAudioIdlePoll, kAudioInitRetryDelay); null: the thread sleeps.
  std::function<void(std::chrono::milliseconds)> wait;
  // While audio is off: blocks until `enabled` may have changed or the run stops, so that an
  // agent nobody listens to sleeps; null: one kAudioIdlePoll wait per check.
  std::function<void()> wait_switch;
};

// Runs until `stop` is set or the queue closes. `enabled` is read at every turn, so a change
// takes effect within one turn. Logs under kAudioWorkerLogTarget: INFO "audio capture started",
// INFO "audio capture stopped", WARN "audio capture init failed; retrying in 2s" and WARN
// "audio capture error; restarting pipeline" (each with `error`), TRACE "audio channel full;
// dropping packet".
void audio_worker(EventSender packets, const std::atomic<bool>& enabled, const std::atomic<bool>& stop,
                  AudioWorkerHooks hooks);

}  // namespace brimvale::capture_agent::audio

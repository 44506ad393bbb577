#pragma once
// The host's audio on its way to each viewer: the relay session's audio channel (filled by the
// audio pipe through the audio sink) is copied by audio_fanout into every viewer's audio
// channel, and one audio_writer per viewer seals each packet with the viewer's audio key and
// writes it on the viewer's audio stream, moving to a direct stream when the direct-path upgrade
// hands one over. Every hand-off is a try-send: audio never waits for a slow viewer. Both are
// tasks on the session's runtime. Log lines under kSessionLogTarget, the writer's beginning
// "audio writer:".

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/quic.hpp"
#include "win/pipe/audio_pipe.hpp"
#include "win/session/code_session_hub.hpp"

namespace brimvale::host_service::win::session {

// One viewer's audio channel: this many packets wait for its writer before further ones are
// dropped for that viewer.
inline constexpr std::size_t kViewerAudioChannelCapacity = 64;
using ViewerAudioSender = runtime::MpscSender<pipe::AudioPacket>;
using ViewerAudioReceiver = runtime::MpscReceiver<pipe::AudioPacket>;
inline std::pair<ViewerAudioSender, ViewerAudioReceiver> make_viewer_audio_channel() {
  return runtime::mpsc_channel<pipe::AudioPacket>(kViewerAudioChannelCapacity);
}

// audio_subscribers: viewer id to the sender of that viewer's audio channel. The sessions that
// serve viewers register and remove their own; audio_fanout reads it once per packet.
using AudioSubscribers = PoisonableMutex<std::map<std::uint32_t, ViewerAudioSender>>;

// One viewer's entry in audio_subscribers for as long as it lives.
class AudioSubscription {
 public:
  AudioSubscription(std::shared_ptr<AudioSubscribers> subscribers, std::uint32_t viewer_id, ViewerAudioSender sender)
      : subscribers_(std::move(subscribers)), viewer_id_(viewer_id) {
    subscribers_->lock()->insert_or_assign(viewer_id_, std::move(sender));
  }
  ~AudioSubscription() { subscribers_->lock()->erase(viewer_id_); }
  AudioSubscription(const AudioSubscription&) = delete;
  AudioSubscription& operator=(const AudioSubscription&) = delete;

 private:
  std::shared_ptr<AudioSubscribers> subscribers_;
  std::uint32_t viewer_id_;
};

// Until the session audio channel closes: each packet is try-sent, as a copy, to every viewer
// registered at that moment; a full or closed viewer channel loses that copy only.
boost::asio::awaitable<void> audio_fanout(runtime::MpscReceiver<pipe::AudioPacket> session_audio,
                                          std::shared_ptr<AudioSubscribers> subscribers);

struct AudioWriterInputs {
  transport::SendStream relay_stream;       // the viewer's audio stream through the relay
  transport::ChannelCipher cipher;          // host-to-viewer of the audio channel
  transport::ChannelCipher direct_cipher;   // host-to-viewer of the audio-direct channel; used at most once
  ViewerAudioReceiver packets;              // the viewer's audio channel
  // Through which the direct-path upgrade hands over a direct audio stream (one at most).
  std::optional<runtime::MpscReceiver<transport::SendStream>> audio_swap;
};

// One viewer's audio, on the session's executor; the only writer of its streams. The wake frame
// (the 16-byte header alone: pts_us 0, the audio flag, no payload) is the first frame on every
// audio stream, under that stream's own key.
//
// Writes the wake frame on the relay stream (failure: Error "audio stream wake frame" over the
// cause), then, until the audio channel closes, takes a direct stream from audio_swap before any
// packet: it gets priority 1,000,000 and its wake frame under the audio-direct key; on success it
// becomes the current stream (INFO "audio writer: re-homed audio onto the direct
// connection"), the relay stream waits unfinished in standby and the audio key is dropped; on
// failure WARN "audio writer: direct wake-frame failed; staying on relay" {error} and the direct
// stream and key are dropped. Each packet is one frame (pts_us, the audio flag, its length, its
// bytes) sealed with the current key on the current stream; a failure logs WARN "audio writer:
// encrypted send failed; ending" {error} and ends the task with it. When the audio channel
// closes, the current stream and the standby stream are finished and the task succeeds.
boost::asio::awaitable<void> audio_writer(AudioWriterInputs inputs);

}  // namespace brimvale::host_service::win::session

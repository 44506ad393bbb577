#pragma once
// The loopback stand-in: PulseAudio's monitor of the default sink, through libpulse's
// asynchronous API on a pa_mainloop that the source runs on its own thread (the blocking
// simple API cannot tell an empty buffer, a hole or the default sink).
//
// `device_id` is the default sink's name. The record stream takes the sink's sample spec
// unchanged, buffers 100 ms and stays corked until the first read; the readable size,
// pa_stream_peek (a hole is a packet without data: silence) and pa_stream_drop stand for the
// audio client's pending packet size, GetBuffer and ReleaseBuffer.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "brimvale/audio/loopback.hpp"
#include "brimvale/platform/clock.hpp"
#include "brimvale/platform/sessions.hpp"

namespace brimvale::audio {

// Where the loopback connects.
struct SoundServer {
  // A PulseAudio server address ("unix:/path").
  std::string address;
  // The cookie that admits to it, and the account whose file it must be; none: libpulse's own
  // cookie. The file is opened once, without following a link, checked to be a regular file of
  // that account, and handed to libpulse through that descriptor.
  std::optional<std::filesystem::path> cookie;
  uid_t cookie_owner = 0;
  bool operator==(const SoundServer&) const = default;
};

// The sound server of the session's user, as the user's own programs reach it: the socket of
// PulseAudio (or of PipeWire's Pulse service) in the session's runtime folder, with the cookie
// of the user's configuration folder. A program of another account (the service's) reaches the
// user's server this way, never one of its own. None when nobody is logged on in the session
// or the session tells no runtime folder. Reads the session's processes (session_variables).
std::optional<SoundServer> session_sound_server(const platform::SessionInfo& session);
// The same from what is known of the session already: its user and its variables
// (platform::session_variables).
std::optional<SoundServer> sound_server_of(const platform::SessionUser& user, const platform::Environment& session_variables);

// Opens the loopback of the default sink: a LoopbackSource ready to read. Throws with the
// step's text and the PulseAudio error as its cause: "CoCreateInstance(MMDeviceEnumerator)"
// (no server, or a cookie that is refused), "GetDefaultAudioEndpoint(eRender)" (no default
// sink), "IMMDevice::Activate(IAudioClient)" (its description), "GetMixFormat" (its spec), the
// format errors, "IAudioClient::Initialize(loopback)" (the record stream). `server` none: the
// one libpulse finds by itself. Call on the thread that will read and destroy the source.
std::unique_ptr<AudioSource> open_pulse_loopback(const std::optional<SoundServer>& server = std::nullopt,
                                                 std::shared_ptr<const platform::Clock> clock = nullptr);

}  // namespace brimvale::audio

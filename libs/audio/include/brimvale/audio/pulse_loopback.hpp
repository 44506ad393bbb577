#pragma once
// The loopback stand-in: PulseAudio's monitor of the default sink, through libpulse's
// asynchronous API on a pa_mainloop that the source runs on its own thread (the blocking
// simple API cannot tell an empty buffer, a hole or the default sink).
//
// `device_id` is the default sink's name. The record stream takes the sink's sample spec
// unchanged, buffers 100 ms and stays corked until the first read; the readable size,
// pa_stream_peek (a hole is a packet without data: silence) and pa_stream_drop stand for the
// audio client's pending packet size, GetBuffer and ReleaseBuffer.

#include <memory>
#include <optional>
#include <string>

#include "brimvale/audio/loopback.hpp"
#include "brimvale/platform/clock.hpp"

namespace brimvale::audio {

// Opens the loopback of the default sink: a LoopbackSource ready to read. Throws with the
// step's text and the PulseAudio error as its cause: "CoCreateInstance(MMDeviceEnumerator)"
// (no server), "GetDefaultAudioEndpoint(eRender)" (no default sink), "IMMDevice::Activate(IAudioClient)"
// (its description), "GetMixFormat" (its spec), the format errors, "IAudioClient::Initialize(loopback)"
// (the record stream). `server` is a PulseAudio server address ("unix:/path"); none: the one
// libpulse finds by itself. Call on the thread that will read and destroy the source.
std::unique_ptr<AudioSource> open_pulse_loopback(const std::optional<std::string>& server = std::nullopt,
                                                 std::shared_ptr<const platform::Clock> clock = nullptr);

}  // namespace brimvale::audio

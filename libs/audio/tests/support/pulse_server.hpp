#pragma once
// A private PulseAudio server for tests: `pulseaudio -n --daemonize=no --exit-idle-time=-1`
// with its native protocol on a socket in a fresh folder (anonymous access), nothing else
// loaded. Sinks, the default sink and tones are driven through libpulse. The server is stopped
// (SIGTERM, then waited for) when the object goes.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <thread>

namespace brimvale::audio::testing {

class PulseServer {
 public:
  // How the server runs: as this process's account with anonymous access, or as another
  // account that admits only holders of its cookie (as a session user's own server does).
  struct Options {
    std::optional<std::pair<uid_t, gid_t>> account;
  };
  // Starts the server and waits until it answers; throws brimvale::Error when it does not.
  PulseServer();
  explicit PulseServer(const Options& options);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:<socket>", as libpulse takes a server address.
  const std::string& address() const { return address_; }
  // The cookie a server of another account admits with (its account's file); empty otherwise.
  const std::filesystem::path& cookie() const { return cookie_; }

  // Loads a null sink of this sample format ("float32le", "s16le", ...), rate and channel count.
  void add_null_sink(const std::string& name, const std::string& format, std::uint32_t rate, std::uint16_t channels);
  void set_default_sink(const std::string& name);

 private:
  std::filesystem::path dir_;
  std::string address_;
  std::filesystem::path cookie_;
  pid_t pid_ = -1;
};

// Plays a sine tone into a sink from a thread of its own until destroyed: float32 stereo at
// 48 kHz, the server converting to the sink's format.
class TonePlayer {
 public:
  TonePlayer(const std::string& server, const std::string& sink, double frequency_hz, float amplitude);
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace brimvale::audio::testing

#pragma once
// What the folder's sessions share besides their channels (session_channels.hpp): the policy
// switches as a request carries them, the viewer's audio stream's place among its streams, and
// the bound of a session's end.

#include <chrono>
#include <cstdint>
#include <optional>

namespace brimvale::host_service::win::session {

using TriState = std::optional<bool>;

// The eight policy switches passed through as received (unset = the consumer's default).
struct SessionPolicy {
  TriState remove_remote_wallpaper;
  TriState show_remote_cursor;
  TriState allow_input_blocking;
  TriState allow_audio;
  TriState allow_blackout;
  TriState allow_clipboard;
  TriState allow_file_transfer;
  TriState restrict_file_transfer_to_home;
};

// Send priority of the viewer's audio stream: audio goes before the other streams.
inline constexpr std::int32_t kAudioStreamPriority = 1'000'000;

// At a session's end, the longest wait for the agent writer to deliver the commands queued
// before it (the lock, the resets of what the session changed on the host); then it is stopped.
// The same bound holds for the rest of a session's tasks to end once stopped.
inline constexpr std::chrono::seconds kFinalCommandsGrace{3};

}  // namespace brimvale::host_service::win::session

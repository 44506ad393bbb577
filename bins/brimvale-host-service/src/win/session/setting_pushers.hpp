#pragma once
// The setting pushers: one-shot tasks that bring the agent-side settings of a session policy
// to the capture agent, each by putting one command on agent_bound_channel. The relay session
// starts the family when it starts and again after every agent rotation, so that a new agent
// gets the same settings.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "brimvale/proto/agent_command.hpp"
#include "win/session/session_channels.hpp"

namespace brimvale::host_service::win::session {

// The policy values the pushers read; each is unset or holds its value.
struct PushedSettings {
  std::optional<std::string> blackout_window_classes;  // one entry per line
  std::optional<std::string> blackout_title_patterns;
  std::optional<bool> remove_remote_wallpaper;
  std::optional<bool> show_remote_cursor;
  std::optional<bool> restrict_file_transfer_to_home;
  std::optional<bool> allow_audio;
};

// Whether the agent is to capture audio: allow_audio, on when unset. The session keeps it for
// its end, when audio that was switched on is switched off again.
bool audio_capture_enabled(const PushedSettings& settings);

// Whether file operations may leave the safe root: only when the restriction is explicitly
// off. Unset or on means restricted.
bool file_transfer_unrestricted(const PushedSettings& settings);

// The commands the family sends for `settings`, in the order the pushers are started:
//   set_blackout_lists       when either list is set (the unset one stays unset);
//   set_wallpaper_removed    when remove_remote_wallpaper is set, with its value;
//   set_show_host_cursor     when show_remote_cursor is set, with its value;
//   set_file_transfer_unrestricted   always, with file_transfer_unrestricted(settings): a new
//                            agent is then told the restriction explicitly instead of relying
//                            on its own default;
//   set_audio_capture        always, with audio_capture_enabled(settings).
std::vector<proto::AgentBound> setting_commands(const PushedSettings& settings);

// Starts one detached task per command of setting_commands on `executor`, each with its own
// copy of `agent_bound`, and returns at once. Each task sends once, waiting for room; when
// the channel is closed it logs WARN "could not push {Command} to agent" (SetBlackoutLists,
// SetWallpaperRemoved, SetShowHostCursor, SetFileTransferUnrestricted, SetAudioCapture) with
// `error` "channel closed", and ends. Returns audio_capture_enabled(settings).
bool start_setting_pushers(const boost::asio::any_io_executor& executor, const PushedSettings& settings,
                           const AgentBoundSender& agent_bound);

}  // namespace brimvale::host_service::win::session

#pragma once
// The setting pushers: one-shot tasks that bring the agent-side settings of a session policy
// to the capture agent, each by putting one command on agent_bound_channel. The relay session
// starts the family when it starts and again after every agent rotation, so that a new agent
// gets the same settings, and stops them at its end before it queues its resets.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "brimvale/proto/agent_command.hpp"
#include "brimvale/runtime/clock.hpp"
#include "brimvale/runtime/spawn.hpp"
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

// The tasks of one family of pushers. Dropping them leaves the pushers running.
using SettingPusherTasks = std::vector<runtime::JoinHandle<void>>;

// Starts one task per command of setting_commands on `executor`, each with its own copy of
// `agent_bound`, and returns their handles at once. Each task sends once, waiting for room;
// when the channel is closed it logs WARN "could not push {Command} to agent"
// (SetBlackoutLists, SetWallpaperRemoved, SetShowHostCursor, SetFileTransferUnrestricted,
// SetAudioCapture) with `error` "channel closed", and ends.
SettingPusherTasks start_setting_pushers(const boost::asio::any_io_executor& executor, const PushedSettings& settings,
                                         const AgentBoundSender& agent_bound);

// Stops every pusher of `tasks` and waits for their ends until `deadline` of `clock`. Once it
// returns true no pusher of the family queues anything more, so a command queued next comes after
// every setting the family did queue (a session's resets at its end). False when one had not
// ended by the deadline (it ends at its next wait).
boost::asio::awaitable<bool> stop_setting_pushers(SettingPusherTasks tasks, runtime::SteadyTime deadline,
                                                  const runtime::Clock& clock);

}  // namespace brimvale::host_service::win::session

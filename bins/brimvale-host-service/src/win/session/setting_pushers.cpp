#include "win/session/setting_pushers.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/supervisor.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;
namespace ab = proto::agent_bound;

namespace {

std::string_view pusher_warning(const proto::AgentBound& command) {
  if (std::holds_alternative<ab::SetBlackoutLists>(command)) return "could not push SetBlackoutLists to agent";
  if (std::holds_alternative<ab::SetWallpaperRemoved>(command)) return "could not push SetWallpaperRemoved to agent";
  if (std::holds_alternative<ab::SetShowHostCursor>(command)) return "could not push SetShowHostCursor to agent";
  if (std::holds_alternative<ab::SetFileTransferUnrestricted>(command)) {
    return "could not push SetFileTransferUnrestricted to agent";
  }
  return "could not push SetAudioCapture to agent";
}

asio::awaitable<void> push_one_setting(AgentBoundSender agent_bound, proto::AgentBound command) {
  const std::string_view warning = pusher_warning(command);
  if (!co_await agent_bound.send(std::move(command))) {
    BV_LOG_WARN(kSessionLogTarget, warning, log::field("error", "channel closed"));
  }
}

}  // namespace

bool audio_capture_enabled(const PushedSettings& settings) { return settings.allow_audio.value_or(true); }

bool file_transfer_unrestricted(const PushedSettings& settings) {
  return settings.restrict_file_transfer_to_home == std::optional<bool>(false);
}

std::vector<proto::AgentBound> setting_commands(const PushedSettings& settings) {
  std::vector<proto::AgentBound> commands;
  if (settings.blackout_window_classes || settings.blackout_title_patterns) {
    commands.emplace_back(ab::SetBlackoutLists{settings.blackout_window_classes, settings.blackout_title_patterns});
  }
  if (settings.remove_remote_wallpaper) {
    commands.emplace_back(ab::SetWallpaperRemoved{*settings.remove_remote_wallpaper});
  }
  if (settings.show_remote_cursor) commands.emplace_back(ab::SetShowHostCursor{*settings.show_remote_cursor});
  commands.emplace_back(ab::SetFileTransferUnrestricted{file_transfer_unrestricted(settings)});
  commands.emplace_back(ab::SetAudioCapture{audio_capture_enabled(settings)});
  return commands;
}

SettingPusherTasks start_setting_pushers(const asio::any_io_executor& executor, const PushedSettings& settings,
                                         const AgentBoundSender& agent_bound) {
  SettingPusherTasks tasks;
  for (proto::AgentBound& command : setting_commands(settings)) {
    tasks.push_back(runtime::spawn(executor, push_one_setting(agent_bound, std::move(command))));
  }
  return tasks;
}

asio::awaitable<bool> stop_setting_pushers(SettingPusherTasks tasks, runtime::SteadyTime deadline,
                                           const runtime::Clock& clock) {
  for (const runtime::JoinHandle<void>& task : tasks) task.abort();
  bool all_ended = true;
  for (runtime::JoinHandle<void>& task : tasks) {
    // A pusher stopped at its wait lets out the stop: it has ended all the same.
    if (!co_await runtime::joined_by(task, deadline, clock)) all_ended = false;
  }
  co_return all_ended;
}

}  // namespace brimvale::host_service::win::session

#include "win/session/agent_writer.hpp"

#include <array>
#include <exception>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, std::variant_size_v<proto::AgentBound::variant>> kAgentBoundTags{
    "heartbeat_ping",
    "inject_input",
    "force_keyframe",
    "set_quality",
    "set_monitor",
    "lock_workstation",
    "set_input_disabled",
    "set_blackout",
    "set_wallpaper_removed",
    "set_show_host_cursor",
    "set_file_transfer_unrestricted",
    "set_paused",
    "set_display_resolution",
    "set_capture_scale",
    "file_op",
    "file_transfer_chunk",
    "file_transfer_download_credit",
    "set_blackout_lists",
    "open_system_panel",
    "set_clipboard_files",
    "set_audio_capture",
    "shutdown",
};

bool writer_cancelled(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// The frame body of one command, or the reason it cannot be one.
std::string agent_writer_body(const proto::AgentBound& command) {
  std::string body;
  try {
    body = proto::encode(command);
  } catch (const std::exception& e) {
    throw Error("json encode: " + std::string(e.what()));
  }
  if (body.size() > ipc::kPipeFrameMaxBytes) throw Error(fmt::format("frame too large: {}", body.size()));
  return body;
}

}  // namespace

std::string_view agent_bound_tag(const proto::AgentBound& command) { return kAgentBoundTags.at(command.index()); }

asio::awaitable<void> agent_writer(AgentBoundReceiver commands, std::shared_ptr<AgentSlot> slot) {
  while (std::optional<proto::AgentBound> command = co_await commands.recv()) {
    const runtime::AsyncMutex::Guard held = co_await slot->lock.lock();
    if (!slot->writer) {
      BV_LOG_DEBUG(kSessionLogTarget, "agent_writer: no agent in slot, dropping message");
      continue;
    }
    std::string body;
    try {
      body = agent_writer_body(*command);
    } catch (const std::exception& e) {
      BV_LOG_WARN(kSessionLogTarget, "agent_writer: dropping a command the agent pipe cannot carry; agent stays attached",
                  log::field("kind", agent_bound_tag(*command)), log::error_field("error", e));
      continue;
    }
    try {
      co_await ipc::write_pipe_frame(*slot->writer, body);
    } catch (const boost::system::system_error& e) {
      if (writer_cancelled(e)) throw;
      BV_LOG_WARN(kSessionLogTarget, "agent_writer: pipe write failed (agent gone); clearing slot",
                  log::error_field("error", e));
      slot->writer.reset();
    } catch (const std::exception& e) {
      BV_LOG_WARN(kSessionLogTarget, "agent_writer: pipe write failed (agent gone); clearing slot",
                  log::error_field("error", e));
      slot->writer.reset();
    }
  }
}

}  // namespace brimvale::host_service::win::session

#include "win/session/agent_link.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "win/session/relay_session.hpp"

namespace brimvale::host_service::win::session {

namespace {

bool agent_link_is_file_op_event(const proto::AgentEvent& event) {
  return std::holds_alternative<proto::agent_event::FileOpResponse>(event) ||
         std::holds_alternative<proto::agent_event::FileTransferAck>(event) ||
         std::holds_alternative<proto::agent_event::FileTransferChunk>(event);
}

bool agent_link_cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

boost::asio::awaitable<void> agent_link_reader(ipc::PipeReader reader,
                                               runtime::BroadcastSender<host_engine::SharedOutbound> fanout,
                                               std::shared_ptr<host_engine::KeyframeCache> keyframe_cache) {
  for (;;) {
    std::optional<proto::AgentEvent> event;
    std::exception_ptr ended;
    try {
      event = co_await ipc::read_agent_frame(reader);
    } catch (...) {
      ended = std::current_exception();
    }
    if (ended) {
      // Stopped by the session: not the agent's end.
      if (agent_link_cancelled(co_await boost::asio::this_coro::cancellation_state)) std::rethrow_exception(ended);
      BV_LOG_INFO(kSessionLogTarget, "pipe reader ended; agent gone", log::error_field("error", ended));
      co_return;
    }
    if (agent_link_is_file_op_event(*event)) {
      BV_LOG_DEBUG(kSessionLogTarget, "agent_reader: file-operation event without a file-operation stream; dropping");
      continue;
    }
    const bool keyframe = [&] {
      const auto* frame = std::get_if<proto::agent_event::Frame>(&*event);
      return frame && frame->keyframe;
    }();
    auto item = std::make_shared<const host_engine::ViewerOutbound>(host_engine::viewer_outbound::Agent{std::move(*event)});
    if (keyframe) {
      std::lock_guard lock(keyframe_cache->mutex);
      keyframe_cache->item = item;
    }
    fanout.send(std::move(item));
  }
}

boost::asio::awaitable<void> agent_link_writer(runtime::MpscReceiver<proto::AgentBound> commands,
                                               ipc::PipeWriter writer) {
  std::optional<ipc::PipeWriter> slot(std::move(writer));
  for (;;) {
    auto command = co_await commands.recv();
    if (!command) co_return;
    if (!slot) {
      BV_LOG_DEBUG(kSessionLogTarget, "agent_writer: no agent in slot, dropping message");
      continue;
    }
    bool failed = false;
    std::exception_ptr error;
    try {
      co_await ipc::write_agent_bound(*slot, *command);
    } catch (...) {
      error = std::current_exception();
      failed = true;
    }
    if (failed) {
      if (agent_link_cancelled(co_await boost::asio::this_coro::cancellation_state)) std::rethrow_exception(error);
      BV_LOG_WARN(kSessionLogTarget, "agent_writer: pipe write failed (agent gone); clearing slot");
      slot.reset();
    }
  }
}

}  // namespace brimvale::host_service::win::session

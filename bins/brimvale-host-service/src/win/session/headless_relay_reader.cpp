#include "win/session/headless_relay_reader.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/input_event.hpp"
#include "brimvale/runtime/channel_end.hpp"
#include "brimvale/transport/encrypted_json.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;
namespace hc = proto::host_control;
namespace ie = proto::input_event;

namespace {

bool is_power_action(const proto::HostControlCmd& cmd) {
  return std::holds_alternative<hc::SendCtrlAltDel>(cmd) || std::holds_alternative<hc::Reboot>(cmd) ||
         std::holds_alternative<hc::Shutdown>(cmd) || std::holds_alternative<hc::LogoffActiveSession>(cmd);
}

std::string headless_unsupported(std::string_view tag) {
  return fmt::format(fmt::runtime(kHeadlessUnsupportedTemplate), tag);
}

// What a headless session does with one command; the result's error, or none.
asio::awaitable<std::optional<std::string>> carry_out_headless(const proto::HostControlCmd& cmd,
                                                               HeadlessRelayReaderInputs& in) {
  if (is_power_action(cmd)) {
    // The same power actions, on the same pool, as a session with an agent: they need none.
    auto [agent_tx, agent_rx] = make_agent_bound_channel();
    runtime::done_reading(std::move(agent_rx));
    const SharedFlag unused_flag = make_shared_flag();
    HostControlContext ctx{agent_tx,      in.input_dispatcher, unused_flag, unused_flag, std::nullopt,
                           std::nullopt, in.video_fanout,      *in.blocking_pool, *in.power};
    proto::HostControlResult result = co_await carry_out_host_control(cmd, ctx);
    co_return result.error;
  }
  if (std::holds_alternative<hc::ForceKeyframe>(cmd)) {
    in.cells->keyframe_request.store(true);
    if (in.refresh_cursor) {
      try {
        in.refresh_cursor();
      } catch (const std::exception&) {
        // the cursor stays where it is; the keyframe is asked for all the same
      }
    }
    co_return std::nullopt;
  }
  if (const auto* q = std::get_if<hc::SetQuality>(&cmd)) {
    in.cells->quality.store(static_cast<std::uint8_t>(q->quality));
    co_return std::nullopt;
  }
  if (std::holds_alternative<hc::LockWorkstation>(cmd)) {
    if (in.input_dispatcher.try_send(InputDispatcherMessage(dispatcher_message::LockWorkstation{})) ==
        runtime::TrySend::Sent) {
      co_return std::nullopt;
    }
    co_return "dispatch_tx send: " + std::string(kClosedChannelSendText);
  }
  co_return headless_unsupported(proto::host_control_tag(cmd));
}

}  // namespace

asio::awaitable<void> headless_relay_reader(HeadlessRelayReaderInputs in) {
  if (in.blocking_pool == nullptr || !in.power) throw Error("headless relay reader: started without its power actions");
  for (;;) {
    proto::InputEvent event = co_await transport::recv_input_event(in.relay_stream, in.cipher);
    if (const auto* file_op = std::get_if<ie::FileOp>(&event)) {
      BV_LOG_WARN(kSessionLogTarget, "headless: InputEvent::FileOp deprecated in v3; ignoring",
                  log::field("request_id", file_op->req.request_id));
      continue;
    }
    if (const auto* control = std::get_if<ie::HostControl>(&event)) {
      std::optional<std::string> error = co_await carry_out_headless(control->cmd, in);
      auto item = std::make_shared<const host_engine::ViewerOutbound>(host_engine::viewer_outbound::HostControlResult{
          std::string(proto::host_control_tag(control->cmd)), std::move(error)});
      if (in.video_fanout.send(std::move(item)) == 0) co_return;
      continue;
    }
    if (in.input_dispatcher.try_send(InputDispatcherMessage(std::move(event))) != runtime::TrySend::Sent) {
      // Without a dispatcher the viewer's input reaches nothing, so the session ends; say why,
      // since the run's own end line cannot.
      BV_LOG_WARN(kSessionLogTarget,
                  "headless: session-0 input dispatcher gone; ending the session (its thread logged why)");
      co_return;
    }
  }
}

}  // namespace brimvale::host_service::win::session

#include "brimvale/host_engine/p2p_upgrade.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "brimvale/base/error.hpp"
#include "brimvale/host_engine/log_target.hpp"
#include "brimvale/host_engine/relay_connection.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/failure_of.hpp"

namespace brimvale::host_engine {

namespace asio = boost::asio;

asio::awaitable<void> hand_over_direct_path(transport::Connection direct, DirectPathHandOvers hand_overs) {
  watch_direct_connection(direct);

  runtime::Attempt<transport::BiStream> primary = co_await runtime::attempt(direct.open_bi());
  if (!primary) {
    BV_LOG_WARN(kEngineLogTarget, "P2P upgrade: open_bi on direct conn failed; staying on relay",
                log::error_field("error", primary.error));
    direct.close(0, "open_bi failed");
    co_return;
  }

  // The reader first: it waits at the viewer's own marker for this half.
  if (!hand_overs.direct_recv.send(std::move(primary.value->recv))) {
    BV_LOG_WARN(kEngineLogTarget, "P2P upgrade: relay_reader gone before direct_recv handoff; aborting");
    direct.close(0, "reader gone");
    co_return;
  }
  // The marker follows, in order, every frame published before it; the writer's stream comes after.
  if (hand_overs.video_fanout.send(std::make_shared<const ViewerOutbound>(viewer_outbound::SwapMarker{})) == 0) {
    BV_LOG_WARN(kEngineLogTarget, "P2P upgrade: relay_writer gone before SwapMarker send; aborting");
    direct.close(0, "writer gone");
    co_return;
  }
  if (!co_await hand_overs.send_swap.send(std::move(primary.value->send))) {
    BV_LOG_WARN(kEngineLogTarget, "P2P upgrade: send_swap channel closed; aborting");
    direct.close(0, "swap channel closed");
    co_return;
  }

  runtime::Attempt<transport::BiStream> audio = co_await runtime::attempt(direct.open_bi());
  if (!audio) {
    BV_LOG_WARN(kEngineLogTarget, "P2P upgrade: open_bi for direct audio failed; audio stays on relay",
                log::error_field("error", audio.error));
  } else if (!co_await hand_overs.audio_swap.send(std::move(audio.value->send))) {
    BV_LOG_WARN(kEngineLogTarget, "P2P upgrade: audio_swap channel closed; audio stays on relay");
  } else {
    BV_LOG_INFO(kEngineLogTarget, "P2P upgrade: opened direct audio stream; audio re-homing to direct");
  }

  BV_LOG_INFO(kEngineLogTarget, "P2P upgrade complete; subsequent frames on direct",
              log::display("peer", socket_address_text(direct.remote_endpoint())));
}

asio::awaitable<void> run_p2p_upgrade(transport::QuicEndpoint endpoint, std::vector<asio::ip::udp::endpoint> candidates,
                                      DirectPathHandOvers hand_overs, transport::ProbeTiming timing) {
  transport::ProbeOutcome outcome =
      co_await transport::probe_direct_path(std::move(endpoint), std::move(candidates), std::move(timing));
  // Without a connection the hand-overs go with this frame: their receivers stay on the relay.
  if (!outcome.connection) co_return;
  co_await hand_over_direct_path(std::move(*outcome.connection), std::move(hand_overs));
}

}  // namespace brimvale::host_engine

#include "win/session/direct_path_start.hpp"

#include <utility>

#include "brimvale/host_engine/p2p_upgrade.hpp"

namespace brimvale::host_service::win::session {

DirectPathUpgrade prepare_direct_path_upgrade(DirectPathOffer offer, const VideoFanoutSender& video_fanout) {
  auto [stream_tx, stream_rx] = runtime::mpsc_channel<transport::SendStream>(1);
  auto [recv_tx, recv_rx] = runtime::oneshot_channel<transport::RecvStream>();
  auto [audio_tx, audio_rx] = runtime::mpsc_channel<transport::SendStream>(1);
  DirectPathUpgrade upgrade{{std::move(stream_rx), std::move(recv_rx), std::move(audio_rx)}, std::nullopt};
  if (offer.candidates.empty()) return upgrade;  // the senders go here: everything stays on the relay
  host_engine::DirectPathHandOvers hand_overs{video_fanout, std::move(recv_tx), std::move(stream_tx),
                                              std::move(audio_tx)};
  upgrade.task.emplace(host_engine::run_p2p_upgrade(std::move(offer.endpoint), std::move(offer.candidates),
                                                    std::move(hand_overs)));
  return upgrade;
}

}  // namespace brimvale::host_service::win::session

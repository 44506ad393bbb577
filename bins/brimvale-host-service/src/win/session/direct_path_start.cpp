#include "win/session/direct_path_start.hpp"

#include <utility>

#include "brimvale/host_engine/p2p_upgrade.hpp"
#include "brimvale/runtime/spawn.hpp"

namespace brimvale::host_service::win::session {

DirectPathReceivers start_direct_path_upgrade(const boost::asio::any_io_executor& executor, DirectPathOffer offer,
                                              const VideoFanoutSender& video_fanout) {
  auto [stream_tx, stream_rx] = runtime::mpsc_channel<transport::SendStream>(1);
  auto [recv_tx, recv_rx] = runtime::oneshot_channel<transport::RecvStream>();
  auto [audio_tx, audio_rx] = runtime::mpsc_channel<transport::SendStream>(1);
  DirectPathReceivers receivers{std::move(stream_rx), std::move(recv_rx), std::move(audio_rx)};
  if (offer.candidates.empty()) return receivers;  // the senders go here: everything stays on the relay
  host_engine::DirectPathHandOvers hand_overs{video_fanout, std::move(recv_tx), std::move(stream_tx),
                                              std::move(audio_tx)};
  // Detached: the upgrade ends on its own after its one attempt.
  (void)runtime::spawn(executor, host_engine::run_p2p_upgrade(std::move(offer.endpoint), std::move(offer.candidates),
                                                              std::move(hand_overs)));
  return receivers;
}

}  // namespace brimvale::host_service::win::session

#include "brimvale/host_engine/relay_writer.hpp"

#include <array>
#include <chrono>
#include <deque>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/base/overloaded.hpp"
#include "brimvale/host_engine/forward_agent_event.hpp"
#include "brimvale/host_engine/log_target.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/transport/sealed.hpp"

namespace brimvale::host_engine {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// What the writer waits for: one of its three sources had something.
struct FanoutReady {
  runtime::BroadcastRecv<SharedOutbound> received;
};
struct QueueReady {
  std::optional<SharedOutbound> item;  // nothing: the queue closed
};
struct DirectReady {
  std::optional<transport::SendStream> stream;  // nothing: the hand-over closed
};
using WriterWake = std::variant<FanoutReady, QueueReady, DirectReady>;

// Waits until cancelled: the place of a source that is no longer served.
asio::awaitable<void> idle_until_cancelled() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

bool holds_video_frame(const ViewerOutbound& item) {
  const auto* agent = std::get_if<viewer_outbound::Agent>(&item);
  return agent != nullptr && std::holds_alternative<proto::agent_event::Frame>(agent->event);
}

class RelayWriter {
 public:
  explicit RelayWriter(RelayWriterArgs args)
      : cipher_(std::move(args.cipher)),
        fanout_(std::move(args.fanout)),
        current_(std::move(args.relay_stream)),
        direct_streams_(std::move(args.direct_streams)),
        agent_bound_(std::move(args.agent_bound)),
        primed_(std::move(args.primed)),
        stream_info_(std::move(args.stream_info)),
        viewer_queue_(std::move(args.viewer_queue)),
        allow_clipboard_(args.allow_clipboard),
        allow_file_transfer_(args.allow_file_transfer) {}

  asio::awaitable<void> run() {
    co_await prime();
    for (;;) {
      WriterWake wake = co_await next_wake();
      if (auto* f = std::get_if<FanoutReady>(&wake)) {
        if (co_await serve_fanout(std::move(f->received))) co_return;
      } else if (auto* q = std::get_if<QueueReady>(&wake)) {
        co_await serve_queue(std::move(q->item));
      } else {
        co_await serve_direct(std::move(std::get<DirectReady>(wake).stream));
      }
    }
  }

 private:
  // ---- sources ----

  // The first source with something ready, checked in fixed order: video first, then
  // control, then a stream hand-over.
  asio::awaitable<WriterWake> next_wake() {
    for (;;) {
      if (auto ready = take_ready()) co_return std::move(*ready);
      // Nothing ready: wait for any source. A receive that completes while losing the
      // race keeps what it took in its slot, so nothing taken is ever lost.
      co_await (await_fanout() || await_queue() || await_direct());
    }
  }

  std::optional<WriterWake> take_ready() {
    if (fanout_slot_) return FanoutReady{*std::exchange(fanout_slot_, std::nullopt)};
    if (auto ready = try_fanout()) return ready;
    if (viewer_queue_) {
      if (queue_slot_) return QueueReady{*std::exchange(queue_slot_, std::nullopt)};
      auto q = viewer_queue_->try_recv();
      if (auto* item = std::get_if<SharedOutbound>(&q)) return QueueReady{std::move(*item)};
      if (std::holds_alternative<runtime::Closed>(q)) return QueueReady{};
    }
    if (direct_open_) {
      if (direct_slot_) return DirectReady{std::move(*std::exchange(direct_slot_, std::nullopt))};
      auto d = direct_streams_.try_recv();
      if (auto* stream = std::get_if<transport::SendStream>(&d)) return DirectReady{std::move(*stream)};
      if (std::holds_alternative<runtime::Closed>(d)) return DirectReady{};
    }
    return std::nullopt;
  }

  std::optional<WriterWake> try_fanout() {
    auto r = fanout_.try_recv();
    using Recv = runtime::BroadcastRecv<SharedOutbound>;
    return std::visit(Overloaded{
                          [](SharedOutbound& item) -> std::optional<WriterWake> {
                            return FanoutReady{Recv(std::in_place_index<0>, std::move(item))};
                          },
                          [](runtime::Lagged lagged) -> std::optional<WriterWake> { return FanoutReady{lagged}; },
                          [](runtime::Closed closed) -> std::optional<WriterWake> { return FanoutReady{closed}; },
                          [](runtime::Empty) -> std::optional<WriterWake> { return std::nullopt; },
                      },
                      r);
  }

  asio::awaitable<void> await_fanout() { fanout_slot_.emplace(co_await fanout_.recv()); }

  asio::awaitable<void> await_queue() {
    if (!viewer_queue_) {
      co_await idle_until_cancelled();
      co_return;
    }
    queue_slot_.emplace(co_await viewer_queue_->recv());
  }

  asio::awaitable<void> await_direct() {
    if (!direct_open_) {
      co_await idle_until_cancelled();
      co_return;
    }
    direct_slot_.emplace(co_await direct_streams_.recv());
  }

  // ---- serving ----

  // Sends the cached keyframe first, so that a viewer joining a running session starts
  // from a picture; anything else in the cache is not for priming.
  asio::awaitable<void> prime() {
    SharedOutbound snapshot = std::exchange(primed_, nullptr);
    if (!snapshot || !holds_video_frame(*snapshot)) co_return;
    if (const std::exception_ptr failure = co_await runtime::failure_of(write_primed(*snapshot))) {
      BV_LOG_WARN(kEngineLogTarget, "relay_writer: priming keyframe write failed", log::error_field("error", failure));
    } else {
      BV_LOG_INFO(kEngineLogTarget, "relay_writer: sent cached keyframe to prime late joiner");
    }
  }

  // The newest host and encoder info, then the cached keyframe.
  asio::awaitable<void> write_primed(const ViewerOutbound& keyframe) {
    co_await write_stream_info();
    co_await write_item(keyframe);
  }

  // True when the writer is done (the fan-out closed).
  asio::awaitable<bool> serve_fanout(runtime::BroadcastRecv<SharedOutbound> received) {
    if (std::holds_alternative<runtime::Closed>(received)) {
      if (standby_) standby_->finish();
      co_return true;
    }
    if (auto* lagged = std::get_if<runtime::Lagged>(&received)) {
      BV_LOG_WARN(kEngineLogTarget, "relay_writer: fan-out lagged; forcing keyframe to resync viewer",
                  log::field("skipped", lagged->skipped));
      request_keyframe();
      // What was skipped may have held them; the pictures after the keyframe need them.
      co_await write_stream_info();
      co_return false;
    }
    const SharedOutbound item = std::move(std::get<SharedOutbound>(received));
    // The marker on the shared fan-out announces one viewer's move to its direct path; a
    // writer that can never get a direct stream must not send its viewer looking for one.
    if (std::holds_alternative<viewer_outbound::SwapMarker>(*item) && !direct_path_possible()) co_return false;
    const bool video = holds_video_frame(*item);
    std::exception_ptr failure = co_await runtime::failure_of(write_item(*item));
    if (failure) {
      co_await after_failed_write(failure);
    } else if (video && !first_frame_logged_) {
      first_frame_logged_ = true;
      BV_LOG_INFO(kEngineLogTarget, "relay_writer: first outbound video frame written for this viewer");
    } else if (std::holds_alternative<viewer_outbound::SwapMarker>(*item) && !swapped_ && direct_open_) {
      // The viewer reads on from the direct stream after the marker, so nothing may follow it here:
      // the upgrade hands the stream over right after publishing the marker (or drops its sender).
      std::optional<transport::SendStream> stream;
      if (direct_slot_) {
        stream = std::move(*std::exchange(direct_slot_, std::nullopt));
      } else {
        stream = co_await direct_streams_.recv();
      }
      co_await serve_direct(std::move(stream));
    }
    co_return false;
  }

  asio::awaitable<void> serve_queue(std::optional<SharedOutbound> item) {
    if (!item) {
      viewer_queue_.reset();
      co_return;
    }
    const char* failure_text = std::visit(Overloaded{
                                              [](const viewer_outbound::ControlState&) {
                                                return "relay_writer: control-state write failed";
                                              },
                                              [](const viewer_outbound::ControlRequest&) {
                                                return "relay_writer: control-request write failed";
                                              },
                                              [](const viewer_outbound::JoinState&) {
                                                return "relay_writer: join-state write failed";
                                              },
                                              [](const auto&) -> const char* { return nullptr; },
                                          },
                                          static_cast<const ViewerOutbound::variant&>(**item));
    // Video, swap markers and host-control results come only through the fan-out.
    if (failure_text == nullptr) co_return;
    std::exception_ptr failure = co_await runtime::failure_of(write_item(**item));
    if (failure) BV_LOG_WARN(kEngineLogTarget, failure_text, log::error_field("error", failure));
  }

  asio::awaitable<void> serve_direct(std::optional<transport::SendStream> stream) {
    if (!stream) {
      direct_open_ = false;
      co_return;
    }
    standby_.reset();  // a previous standby is finished gracefully
    standby_ = std::exchange(current_, std::move(*stream));
    swapped_ = true;
    // What the previous stream holds unacknowledged is still delivered: it stays open as the
    // standby, or is finished gracefully.
    unacked_.clear();
    written_on_current_ = 0;
    // An empty frame at once, so that the viewer sees the new stream without waiting for video.
    std::exception_ptr failure = co_await runtime::failure_of(write_plaintext(make_viewer_frame(0, 0, {})));
    if (failure) {
      BV_LOG_WARN(kEngineLogTarget, "post-swap keepalive write failed; viewer may sit on accept_bi until first real frame",
                  log::error_field("error", failure));
    }
    BV_LOG_INFO(kEngineLogTarget, "relay_writer: swapped to direct send stream; relay kept as standby");
  }

  // Whether this writer is on a direct stream or may still be handed one. A stream found
  // waiting is kept for next_wake.
  bool direct_path_possible() {
    if (swapped_) return true;
    if (direct_slot_) return direct_slot_->has_value();
    if (!direct_open_) return false;
    auto d = direct_streams_.try_recv();
    if (auto* stream = std::get_if<transport::SendStream>(&d)) {
      direct_slot_.emplace(std::move(*stream));
      return true;
    }
    if (std::holds_alternative<runtime::Closed>(d)) {
      direct_slot_.emplace(std::nullopt);  // served as the hand-over's end
      return false;
    }
    return true;
  }

  // The one fallback from a failing direct stream to the relay stream, or the end.
  asio::awaitable<void> after_failed_write(std::exception_ptr failure) {
    if (!swapped_ || fallen_back_ || !standby_) std::rethrow_exception(failure);
    BV_LOG_WARN(kEngineLogTarget, "direct send failed; falling back to relay (one-shot)",
                log::error_field("error", failure));
    // A path that fell silent lost every frame it had not acknowledged, and each used up a
    // counter the viewer must see in turn: they go out on the relay first, in order, ahead of the
    // frame whose write failed. A viewer that closed the path itself has read what reached it,
    // acknowledged or not yet, so nothing of that is sent again.
    std::size_t unacknowledged = 0;
    if (direct_path_fell_silent()) {
      forget_acknowledged();
      unacknowledged = unacked_.size();
      while (!unacked_.empty()) {
        unsent_.push_front(std::move(unacked_.back().wire));
        unacked_.pop_back();
      }
    }
    unacked_.clear();
    current_ = std::move(*standby_);
    standby_.reset();
    written_on_current_ = 0;
    swapped_ = false;
    fallen_back_ = true;
    request_keyframe();
    if (unacknowledged > 0) {
      BV_LOG_INFO(kEngineLogTarget, "relay_writer: resending frames the direct path did not acknowledge",
                  log::field("frames", unacknowledged));
    }
    // The relay failing too ends the writer.
    co_await flush_unsent();
  }

  // Whether the direct connection ended without a word from the viewer: an idle time-out, a
  // stateless reset or a transport failure.
  bool direct_path_fell_silent() const {
    const std::optional<transport::CloseInfo> closed = current_.connection_close_info();
    if (!closed) return false;
    using Kind = transport::CloseInfo::Kind;
    return closed->kind == Kind::TimedOut || closed->kind == Kind::Reset || closed->kind == Kind::TransportError;
  }

  // Drops the kept copies of direct-stream frames whose bytes the viewer's side has acknowledged.
  void forget_acknowledged() {
    if (unacked_.empty()) return;
    const std::uint64_t acknowledged = current_.acknowledged_bytes();
    while (!unacked_.empty() && unacked_.front().end_offset <= acknowledged) unacked_.pop_front();
  }

  // The newest host and encoder info, when there are any. A failed write is treated as that
  // of a fan-out item.
  asio::awaitable<void> write_stream_info() {
    if (!stream_info_) co_return;
    std::array<SharedOutbound, 2> items;
    {
      const std::lock_guard lock(stream_info_->mutex);
      items = {stream_info_->host_info, stream_info_->encoder_info};
    }
    for (const SharedOutbound& item : items) {
      if (!item) continue;
      if (const std::exception_ptr failure = co_await runtime::failure_of(write_item(*item))) {
        co_await after_failed_write(failure);
      }
    }
  }

  void request_keyframe() {
    // Never waits: a full or closed agent queue loses the request, and video goes on.
    (void)agent_bound_.try_send(proto::AgentBound{proto::agent_bound::ForceKeyframe{}});
  }

  // ---- writing ----

  asio::awaitable<void> write_item(const ViewerOutbound& item) {
    if (const auto* agent = std::get_if<viewer_outbound::Agent>(&item)) {
      std::optional<AgentEventFrame> frame = agent_event_frame(agent->event, allow_clipboard_, allow_file_transfer_);
      if (!frame) co_return;
      co_await write_plaintext(frame->plaintext);
      note_agent_frame_written(*frame);
    } else if (const auto* result = std::get_if<viewer_outbound::HostControlResult>(&item)) {
      co_await write_plaintext(host_control_result_frame(proto::HostControlResult{result->cmd, result->error}));
    } else if (std::holds_alternative<viewer_outbound::SwapMarker>(item)) {
      co_await write_plaintext(make_viewer_frame(0, kVideoFlagSwapMarker, {}));
      BV_LOG_INFO(kEngineLogTarget, "relay_writer: wrote encrypted VIDEO_FLAG_SWAP_MARKER on relay (pre-swap)");
    } else if (const auto* state = std::get_if<viewer_outbound::ControlState>(&item)) {
      co_await write_plaintext(control_state_frame(state->state));
    } else if (const auto* request = std::get_if<viewer_outbound::ControlRequest>(&item)) {
      co_await write_plaintext(control_request_frame(request->request));
    } else if (const auto* join = std::get_if<viewer_outbound::JoinState>(&item)) {
      co_await write_plaintext(join_state_frame(join->state));
    }
  }

  // Seals and writes one frame on the current stream, after any frame sealed earlier
  // whose write failed. A frame whose write fails is kept, sealed as it is.
  // On a direct stream the frame is also kept until the viewer's side acknowledges it.
  asio::awaitable<void> write_plaintext(const Bytes& plaintext) {
    co_await flush_unsent();
    const std::span<const std::uint8_t> wire = transport::seal_wire_frame(cipher_, plaintext);
    try {
      co_await transport::write_wire_frame(current_, wire);
    } catch (...) {
      unsent_.emplace_back(wire.begin(), wire.end());  // before anything seals again
      throw;
    }
    if (swapped_) keep_until_acknowledged(Bytes(wire.begin(), wire.end()));
  }

  asio::awaitable<void> flush_unsent() {
    while (!unsent_.empty()) {
      co_await transport::write_wire_frame(current_, unsent_.front());
      Bytes written = std::move(unsent_.front());
      unsent_.pop_front();
      if (swapped_) keep_until_acknowledged(std::move(written));
    }
  }

  void keep_until_acknowledged(Bytes wire) {
    written_on_current_ += wire.size();
    unacked_.push_back(Unacknowledged{written_on_current_, std::move(wire)});
    forget_acknowledged();
  }

  transport::ChannelCipher cipher_;
  runtime::BroadcastReceiver<SharedOutbound> fanout_;
  transport::SendStream current_;
  std::optional<transport::SendStream> standby_;
  runtime::MpscReceiver<transport::SendStream> direct_streams_;
  runtime::MpscSender<proto::AgentBound> agent_bound_;
  SharedOutbound primed_;
  std::shared_ptr<KeyframeCache> stream_info_;
  std::optional<runtime::MpscReceiver<SharedOutbound>> viewer_queue_;
  bool allow_clipboard_;
  bool allow_file_transfer_;

  bool swapped_ = false;
  bool fallen_back_ = false;
  bool direct_open_ = true;
  bool first_frame_logged_ = false;
  // What a wait took from a source, until it is served (see next_wake).
  std::optional<runtime::BroadcastRecv<SharedOutbound>> fanout_slot_;
  std::optional<std::optional<SharedOutbound>> queue_slot_;
  std::optional<std::optional<transport::SendStream>> direct_slot_;
  // Sealed frames not yet written whole, oldest first (their counters are used up).
  std::deque<Bytes> unsent_;
  // Frames written whole on the direct stream that its connection has not yet acknowledged,
  // oldest first, each with the stream offset of its end. The connection's send window bounds
  // them. Empty while on the relay, which is not left behind.
  struct Unacknowledged {
    std::uint64_t end_offset;
    Bytes wire;
  };
  std::deque<Unacknowledged> unacked_;
  std::uint64_t written_on_current_ = 0;  // bytes written whole on the current direct stream
};

}  // namespace

asio::awaitable<void> relay_writer(RelayWriterArgs args) {
  RelayWriter writer(std::move(args));
  co_await writer.run();
}

}  // namespace brimvale::host_engine

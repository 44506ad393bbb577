#include "brimvale/host_session/cursor_loop.hpp"

#include <cmath>
#include <string>

#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/debug_form.hpp"

namespace brimvale::host_session {
namespace {

namespace ae = proto::agent_event;

std::string shape_text(const std::optional<proto::CursorShape>& shape) {
  if (!shape) return "None";
  return "Some(" + proto::debug_form(*shape) + ")";
}

// The loop's own state, private to its thread.
class CursorLoop {
 public:
  CursorLoop(const CursorEventSend& send, CursorLoopShared shared, CursorLoopPlatform& platform)
      : send_(send), shared_(shared), platform_(platform) {}

  void run() {
    probe_ = platform_.init_probe();
    const bool attached = platform_.attach_input_desktop();
    BV_LOG_INFO(kCursorLoopLogTarget, "cursor probe: initial desktop attach", log::field("initial_attach_ok", attached));
    last_attach_ = platform_.now();
    while (!shared_.shutdown->load()) {
      if (!pass()) break;
      platform_.sleep_for(kCursorPassPause);
    }
    BV_LOG_INFO(kCursorLoopLogTarget, "cursor probe loop: shutdown");
  }

 private:
  // One pass; false when the queue was found closed.
  bool pass() {
    if (platform_.now() - last_attach_ >= kDesktopReattachPeriod) {
      if (!platform_.attach_input_desktop()) {
        BV_LOG_DEBUG(kCursorLoopLogTarget, "cursor probe: periodic desktop re-attach failed");
      }
      last_attach_ = platform_.now();
    }

    const proto::CursorShape shape = probe_->current_shape();
    std::optional<proto::CursorImage> image;
    if (shape == proto::CursorShape::Default) image = probe_->current_image();

    if (++passes_ % kCursorDiagEveryPasses == 0) {
      BV_LOG_INFO(kCursorLoopLogTarget, "cursor probe: periodic diag", log::display("cur", proto::debug_form(shape)),
                  log::field("custom_image", image.has_value()));
    }

    if (!image) {
      last_image_.reset();
      if (!last_shape_ || *last_shape_ != shape) {
        BV_LOG_INFO(kCursorLoopLogTarget, "cursor probe: shape changed, emitting",
                    log::display("cur", proto::debug_form(shape)), log::display("prev", shape_text(last_shape_)));
        if (!send_(ae::CursorChanged{shape})) return false;
        last_shape_ = shape;
      }
    } else if (!last_image_ || *last_image_ != *image) {
      // The hotspot counts too: the same picture with a new hotspot is a different cursor.
      BV_LOG_INFO(kCursorLoopLogTarget, "cursor probe: custom image, emitting", log::field("bytes", image->png.size()));
      if (!send_(*image)) return false;
      last_image_ = std::move(image);
      last_shape_.reset();
    }

    if (shared_.show_host_cursor->load()) return send_position();
    return true;
  }

  bool send_position() {
    const std::optional<MonitorRect> rect = shared_.active_monitor_rect->get();
    if (!rect || rect->width <= 0 || rect->height <= 0) return true;
    const auto at = platform_.cursor_position();
    if (!at) return true;
    const float x = static_cast<float>(at->first - rect->left) / static_cast<float>(rect->width);
    const float y = static_cast<float>(at->second - rect->top) / static_cast<float>(rect->height);
    if (last_position_ && std::fabs(x - last_position_->first) <= kCursorPositionThreshold &&
        std::fabs(y - last_position_->second) <= kCursorPositionThreshold) {
      return true;
    }
    if (!send_(ae::CursorPosition{x, y})) return false;
    last_position_ = std::pair<float, float>(x, y);
    return true;
  }

  const CursorEventSend& send_;
  CursorLoopShared shared_;
  CursorLoopPlatform& platform_;
  std::unique_ptr<capture::CursorProbe> probe_;
  std::optional<proto::CursorShape> last_shape_;
  std::optional<proto::CursorImage> last_image_;
  std::optional<std::pair<float, float>> last_position_;
  std::uint32_t passes_ = 0;
  std::chrono::steady_clock::time_point last_attach_;
};

}  // namespace

void run_cursor_loop(const CursorEventSend& send, CursorLoopShared shared, CursorLoopPlatform& platform) {
  try {
    CursorLoop(send, shared, platform).run();
  } catch (const std::exception& e) {
    // A platform call that throws ends the thread, as a failed send does.
    BV_LOG_WARN(kCursorLoopLogTarget, "cursor probe loop failed", log::error_field("error", e));
    BV_LOG_INFO(kCursorLoopLogTarget, "cursor probe loop: shutdown");
  }
}

}  // namespace brimvale::host_session

#include "brimvale/input/input_sink.hpp"

#include <utility>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"

namespace brimvale::input {

namespace {

constexpr std::string_view kSinkLogTarget = "brimvale_input::win";

std::string monitor_id_text(const std::optional<std::string>& id) { return id ? *id : std::string("None"); }

}  // namespace

WinInput::WinInput(std::shared_ptr<InputInjector> injector, std::shared_ptr<const platform::Clock> clock)
    : injector_(std::move(injector)), clock_(std::move(clock)) {
  if (!clock_) clock_ = std::make_shared<platform::SystemClock>();
  const ScreenMetrics metrics = injector_->metrics();
  screen_w_ = metrics.primary.width();
  screen_h_ = metrics.primary.height();
  const bool initial_attach_ok = injector_->attach_input_desktop();
  last_attach_ = clock_->steady_now();
  BV_LOG_INFO(kSinkLogTarget, "WinInput initialised", log::field("screen_w", screen_w_),
              log::field("screen_h", screen_h_), log::field("initial_attach_ok", initial_attach_ok));
}

void WinInput::reattach_if_due() {
  const auto now = clock_->steady_now();
  // A clock that reads earlier than the last attachment leaves it alone.
  if (now < last_attach_ || now - last_attach_ < kInputReattachInterval) return;
  (void)injector_->attach_input_desktop();  // a failure keeps the current desktop until the next try
  last_attach_ = now;
}

void WinInput::apply(const proto::InputEvent& event) {
  const OneCallAtATime::Call call(calls_);
  reattach_if_due();
  BV_LOG_INFO(kSinkLogTarget, "InputSink::apply ENTRY", log::display("event", loggable_event(event)));
  const std::vector<InputRecord> records = build_input_records(event, mapping_);
  if (records.empty()) return;

  BV_LOG_INFO(kSinkLogTarget, "InputSink::apply POST-MATCH", log::field("inputs_len", records.size()));
  const InputRecord& first = records.front();
  const bool first_is_mouse = first.type == RecordType::Mouse;
  BV_LOG_INFO(kSinkLogTarget, "InputSink::apply diag", log::field("inputs", records.size()),
              log::field("first_abs_x", first_is_mouse ? first.dx : 0),
              log::field("first_abs_y", first_is_mouse ? first.dy : 0),
              log::field("first_flags", first_is_mouse ? first.flags : 0u),
              log::field("use_vdesk", mapping_.uses_virtual_desktop()), log::field("screen_w", screen_w_),
              log::field("screen_h", screen_h_));

  const SendResult result = injector_->send(records);
  if (result.sent != records.size()) {
    throw Error(fmt::format("SendInput partial: sent {}/{} (last_error=WIN32_ERROR({}))", result.sent,
                            records.size(), result.last_error));
  }
}

void WinInput::set_active_monitor(const std::optional<std::string>& monitor_id) {
  const OneCallAtATime::Call call(calls_);
  const ScreenRect vs = injector_->metrics().virtual_desktop;
  const std::optional<ScreenRect> found = injector_->monitor_area(monitor_id);
  const bool vs_valid = vs.width() > 0 && vs.height() > 0;
  if (!found) {
    BV_LOG_WARN(kSinkLogTarget, "WinInput: monitor rect lookup failed; falling back to primary-only mapping",
                log::field("monitor_id", monitor_id_text(monitor_id)));
  } else if (vs_valid) {
    BV_LOG_INFO(kSinkLogTarget, "WinInput: active monitor set; mouse coords will be translated to virtual desktop",
                log::field("monitor_id", monitor_id_text(monitor_id)), log::field("mon_left", found->left),
                log::field("mon_top", found->top), log::field("mon_w", found->width()),
                log::field("mon_h", found->height()), log::field("vs_left", vs.left), log::field("vs_top", vs.top),
                log::field("vs_w", vs.width()), log::field("vs_h", vs.height()));
  }
  // Each selection replaces the whole mapping, a failed one included.
  mapping_.has_active_monitor = found.has_value();
  mapping_.monitor_rect = found.value_or(ScreenRect{});
  mapping_.virtual_desktop_valid = vs_valid;
  mapping_.virtual_desktop = vs;
}

InputPlatform InputPlatform::of_host(const platform::Host& host, std::shared_ptr<const DisplayLayoutCell> layout) {
  InputPlatform platform;
  platform.display = host.display();
  platform.layout = std::move(layout);
  // The Host outlives the sink: its clock is shared without being owned.
  platform.clock = std::shared_ptr<const platform::Clock>(std::shared_ptr<void>(), &host.clock());
  return platform;
}

std::unique_ptr<InputSink> new_platform_input(const InputPlatform& platform) {
  std::shared_ptr<InputInjector> injector = platform.injector;
  if (!injector) {
    if (platform.display) {
      injector = open_xtest_injector(*platform.display, platform.layout);
    } else {
      injector = std::make_shared<RecordingInjector>(platform.layout);
    }
  }
  return std::make_unique<WinInput>(std::move(injector), platform.clock);
}

}  // namespace brimvale::input

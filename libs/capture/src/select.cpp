#include "brimvale/capture/select.hpp"

#include <cstdlib>
#include <cstring>

#include "bitblt_capture.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "dda_capture.hpp"
#include "idd_capture.hpp"

namespace brimvale::capture {
namespace {

constexpr std::string_view kSelectTarget = "brimvale_capture";
constexpr std::string_view kLoopTarget = "brimvale_host_session::capture_loop";
// What the back-ends are given when the program has no display: a name no server answers to.
constexpr const char* kNoDisplayName = "<no display>";

// The monitor id in quotes, or None unquoted when there is none.
log::Field selected_monitor_field(const std::optional<std::string>& monitor_id) {
  return monitor_id ? log::field("monitor_id", *monitor_id) : log::display("monitor_id", "None");
}

}  // namespace

CaptureContext capture_context(const platform::Host& host) {
  CaptureContext context;
  context.display = host.display().value_or(kNoDisplayName);
  context.clock = &host.clock();
  return context;
}

std::unique_ptr<Capture> make_idd_capture(const CaptureContext& context) { return IddCapture::open(context); }

std::unique_ptr<Capture> make_capture(const CaptureContext& context, const std::optional<std::string>& monitor_id) {
  std::unique_ptr<IddCapture> idd;
  try {
    idd = IddCapture::open(context);
  } catch (const std::exception&) {
    // A section that exists but cannot be used is a broken install, not a reason to capture
    // something else.
    rethrow_with_context("IDD section present but open failed; not falling back");
  }
  if (idd) {
    BV_LOG_INFO(kSelectTarget, "capture path: IDD (Brimvale shared-section)");
    return idd;
  }
  std::optional<std::string> monitor = monitor_id;
  const std::optional<DdaProbeError> probe = probe_dda(context);
  if (!probe) {
    BV_LOG_INFO(kSelectTarget, "capture path: DDA (DXGI Desktop Duplication)",
                selected_monitor_field(monitor));
    return std::make_unique<DdaCapture>(context, std::move(monitor));
  }
  if (probe->kind == DdaProbeError::Kind::AccessDenied) {
    BV_LOG_INFO(kSelectTarget, "capture path: BitBlt (DDA returned E_ACCESSDENIED — likely pre-logon SYSTEM context)");
  } else {
    BV_LOG_WARN(kSelectTarget, "DDA unavailable for non-access-denied reason; falling back to BitBlt anyway",
                log::field("error", probe->display()));
  }
  return std::make_unique<BitBltCapture>(context);
}

std::unique_ptr<Capture> make_capture_broker(const CaptureContext& context,
                                             const std::optional<std::string>& monitor_id) {
  if (monitor_id) {
    BV_LOG_INFO(kSelectTarget, "capture path (broker mode): DDA (skipping probe — explicit monitor target)",
                log::field("monitor_id", *monitor_id));
    return std::make_unique<DdaCapture>(context, monitor_id);
  }
  const std::optional<DdaProbeError> probe = probe_dda(context);
  if (!probe) {
    BV_LOG_INFO(kSelectTarget, "capture path (broker mode): DDA", selected_monitor_field(monitor_id));
    return std::make_unique<DdaCapture>(context, std::nullopt);
  }
  if (probe->kind == DdaProbeError::Kind::AccessDenied) {
    BV_LOG_INFO(kSelectTarget, "capture path (broker mode): BitBlt (DDA E_ACCESSDENIED — pre-logon)");
  } else {
    BV_LOG_WARN(kSelectTarget, "DDA unavailable (broker mode); BitBlt fallback", log::field("error", probe->display()));
  }
  return std::make_unique<BitBltCapture>(context);
}

std::unique_ptr<Capture> make_bitblt_capture(const CaptureContext& context) {
  return std::make_unique<BitBltCapture>(context);
}

bool idd_enabled_for(const char* value) noexcept {
  if (value == nullptr) return false;
  for (const char* accepted : {"1", "true", "TRUE", "yes", "YES"}) {
    if (std::strcmp(value, accepted) == 0) return true;
  }
  return false;
}

bool idd_enabled(const platform::Host& host) {
  // Read once per process: the capture loop must not change path halfway through a session.
  static const bool enabled = [&host] {
    const auto value = host.environment().raw("GF_ENABLE_IDD");
    const bool answer = idd_enabled_for(value ? value->c_str() : nullptr);
    BV_LOG_INFO(kLoopTarget, "capture mode selected (set GF_ENABLE_IDD=1 for cloud-VM headless)",
                log::field("idd_enabled", answer));
    return answer;
  }();
  return enabled;
}

}  // namespace brimvale::capture

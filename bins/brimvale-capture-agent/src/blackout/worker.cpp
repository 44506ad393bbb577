#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "blackout/overlay.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/logging/logging.hpp"

namespace brimvale::capture_agent::blackout {

std::optional<OverlayTextLayout> overlay_text_layout(int left, int top, int width, int height) {
  if (height < kOverlayTextMinHeight) return std::nullopt;
  OverlayTextLayout layout;
  layout.heading_px = std::max(height / 18, kOverlayHeadingMinPx);
  layout.body_px = 2 * layout.heading_px / 3;
  const int mid = top + height / 2;
  layout.heading = {left, mid - 2 * layout.heading_px, left + width, mid};
  layout.body = {left, mid, left + width, mid + 6 * layout.body_px};
  return layout;
}

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) throw Error("eventfd", std::make_exception_ptr(Error(os_error_text(errno))));
}

void WakeSignal::wake() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
}

void WakeSignal::drain() noexcept {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto read = ::read(fd_.get(), &count, sizeof count);
}

void run_blackout_worker(const std::string& display, BlackoutReceiver commands, std::promise<std::uint32_t> reply,
                         WakeSignal& wake) {
  try {
    reply.set_value(static_cast<std::uint32_t>(::gettid()));
  } catch (const std::future_error&) {
  }
  OverlaySet overlays(display);
  for (;;) {
    // A wake only ends the wait; what it asks for is in the queue.
    wake.drain();
    overlays.pump();
    auto item = commands.try_recv();
    if (const auto* command = std::get_if<BlackoutCommand>(&item)) {
      if (*command == BlackoutCommand::Show) {
        overlays.show();
      } else {
        overlays.hide();
      }
      continue;
    }
    if (std::holds_alternative<runtime::Closed>(item)) {
      overlays.destroy_all();
      BV_LOG_DEBUG(kBlackoutLogTarget, "blackout worker exiting");
      return;
    }
    pollfd fds[2] = {{wake.fd(), POLLIN, 0}, {overlays.connection_fd(), POLLIN, 0}};
    // Without windows or a connection nothing but a command or the wake can need the worker;
    // a lost connection is looked at again every turn while windows are up.
    const bool idle = overlays.size() == 0;
    ::poll(fds, fds[1].fd >= 0 ? 2 : 1, idle ? -1 : static_cast<int>(kBlackoutCommandWait.count()));
  }
}

}  // namespace brimvale::capture_agent::blackout

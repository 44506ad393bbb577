#include "main/cursor_routines.hpp"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "brimvale/capture/cursor_probe.hpp"
#include "brimvale/platform/clock.hpp"

namespace brimvale::capture_agent {
namespace {

class DisplayCursorPlatform final : public host_session::CursorLoopPlatform {
 public:
  DisplayCursorPlatform(std::string display, const platform::Clock& clock, std::function<void()> pass_done)
      : display_(std::move(display)), clock_(clock), pass_done_(std::move(pass_done)) {}

  std::unique_ptr<capture::CursorProbe> init_probe() override { return capture::init_cursor_probe(display_); }
  // An X session has one desktop for every client: there is nothing to move to.
  bool attach_input_desktop() override { return true; }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() override {
    if (!pointer_) {
      try {
        pointer_.emplace(display_);
      } catch (const std::exception&) {
        return std::nullopt;  // tried again at the next pass
      }
    }
    return pointer_->position();
  }
  void sleep_for(std::chrono::milliseconds pause) override {
    if (pass_done_) pass_done_();
    std::this_thread::sleep_for(pause);
  }
  std::chrono::steady_clock::time_point now() override { return clock_.steady_now(); }

 private:
  std::string display_;
  const platform::Clock& clock_;
  std::function<void()> pass_done_;
  std::optional<capture::PointerReader> pointer_;
};

}  // namespace

std::unique_ptr<host_session::CursorLoopPlatform> make_display_cursor_platform(std::string display,
                                                                               const platform::Clock& clock,
                                                                               std::function<void()> pass_done) {
  return std::make_unique<DisplayCursorPlatform>(std::move(display), clock, std::move(pass_done));
}

struct PointerNudger::Core {
  std::string display;
  std::mutex mutex;
  std::optional<capture::PointerReader> reader;
};

PointerNudger::PointerNudger(std::string display) : core_(std::make_unique<Core>()) {
  core_->display = std::move(display);
}

PointerNudger::~PointerNudger() = default;

void PointerNudger::nudge() noexcept {
  std::lock_guard lock(core_->mutex);
  try {
    if (!core_->reader) core_->reader.emplace(core_->display);
    if (!core_->reader->position()) {
      core_->reader.reset();  // lost: a new connection next time
      return;
    }
    core_->reader->nudge();
  } catch (const std::exception&) {
    core_->reader.reset();
  }
}

}  // namespace brimvale::capture_agent
